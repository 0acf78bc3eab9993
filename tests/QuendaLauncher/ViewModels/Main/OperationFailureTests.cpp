/*
 * Drives a main view model over the harness's fakes to check how a launcher operation fails,
 * stops, or is refused, and what the user, the log and the error report then get. The fixture
 * stands behind the engine's last error and last failure with its own fields, so a test plants a
 * record by assigning a field and sees the model clear it there. Beginning a transfer wipes those
 * records, so what is planted before it is stale and what is planted after it belongs to the
 * operation. Asynchronous calls are started and then waited for by pumping events, with dialogs
 * closed by the test where an answer depends on them.
 */
#include <gtest/gtest.h>

#include <QObject>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MainViewModelHarness.h"
#include "QuendaLauncher/Base/ServiceSite.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "fixtures/LogRecorder.h"

namespace QuendaLauncher {
namespace {

using Testing::LogRecorder;
using Testing::MainViewModelHarness;
using Testing::ProcessEventsUntil;
using ::testing::Return;

// Records each report and answers it as the test says: accepted (on its way) or refused at once.
class RecordingErrorReports final : public IErrorReportingService {
public:
    // Owns its strings and context, since the stage arrives as a view that need not outlive the
    // call.
    struct Sent {
        std::exception_ptr Exception;
        std::string Stage;
        std::optional<LauncherFailure> Failure;
        ErrorReportContext Context;
    };
    // The future's readiness tells the caller the outcome so far: a refusal is ready at once with
    // false, while an accepted report stays open because its promise is never fulfilled here.
    ErrorReportDelivery Report(std::exception_ptr exception, std::string_view stage,
                               const std::optional<LauncherFailure>& failure,
                               const ErrorReportContext& context) override {
        Reports.push_back({exception, std::string(stage), failure, context});
        std::promise<bool> answer;
        if (Refuse) {
            answer.set_value(false);
        } else {
            // The promise has to be kept alive: destroying it unfulfilled would make the future
            // ready with a broken-promise exception, which no longer looks like a report on its
            // way. The future is taken from the stored promise, after the move.
            pending_.push_back(std::move(answer));
            return pending_.back().get_future().share();
        }
        return answer.get_future().share();
    }
    bool Enabled() const override { return true; }
    void SetEnabled(bool) override {}

    std::vector<Sent> Reports;
    bool Refuse = false;

private:
    std::vector<std::promise<bool>> pending_;
};

// Joins the harness to a recording report service and to engine records that the tests can write
// directly.
class OperationFailureTest : public MainViewModelHarness {
protected:
    OperationFailureTest() {
        // The engine keeps what went wrong last as the real one does.
        ON_CALL(*engine, LastError()).WillByDefault([this] { return lastError; });
        // The lambdas read and reset the fixture's fields at call time, so a value assigned later
        // in a test is what the model sees next, and a clear by the model empties the field
        // itself.
        ON_CALL(*engine, ClearLastError()).WillByDefault([this] { lastError.reset(); });
        ON_CALL(*engine, LastFailure()).WillByDefault([this] { return lastFailure; });
        ON_CALL(*engine, ClearLastFailure()).WillByDefault([this] { lastFailure.reset(); });
    }

    // Builds the model on first use and returns the same one afterwards. The recorder must be put
    // into the services before they are moved into the constructor.
    MainViewModel& Vm() {
        if (!model) {
            auto services = Services();
            services.ErrorReporting = reports;
            model =
                std::make_unique<MainViewModel>(ViewModelContext{ui, pool, timers, {}}, std::move(services));
        }
        return *model;
    }

    // Starts the check; its answer lands in access once it completes.
    void StartAccessCheck(std::filesystem::path folder, bool launcherFolder) {
        // The completion callback drops any exception. A check that throws therefore leaves access
        // empty, and the test fails at its wait for a value.
        Capture(Vm().EnsureInstallationAccessAsync(std::move(folder), launcherFolder), access)
            .Start([](std::exception_ptr) {});
    }
    // The task is taken by value so that it lives in the coroutine's own frame. The answer is a
    // reference, so its target must outlive the coroutine; a fixture field does.
    static Task<> Capture(Task<bool> task, std::optional<bool>& answer) { answer = co_await std::move(task); }

    std::optional<std::string> lastError;
    std::optional<LauncherFailure> lastFailure;
    std::shared_ptr<RecordingErrorReports> reports = std::make_shared<RecordingErrorReports>();
    // Empty means that the check has not answered yet, which is different from an answer of false.
    // Reset it before starting another check, or the next wait ends at once on the old answer.
    std::optional<bool> access;
};

// The exception is stored under its static type Error, so the type named at the call is the one
// that handlers can match on.
template <class Error, class... Arguments>
std::exception_ptr Make(Arguments&&... arguments) {
    return std::make_exception_ptr(Error(std::forward<Arguments>(arguments)...));
}

TEST_F(OperationFailureTest, TheStatusLineNamesTheFailureByTheFirstRuleThatHolds) {
    struct Row {
        const char* Case;
        std::exception_ptr Error;
        std::string Expected;
    };
    const std::string website(ServiceSiteBaseUrl);
    // Type rules come before text rules: "No such host is known." in an HttpRequestError becomes a
    // server connection error, while the same words in an InvalidOperationError give the DNS line.
    // Letter case matters for some texts only: "no DATA received" is still recognised, but "no
    // such host" is not and falls through to the plain "Error: " prefix. A 404 has its own line,
    // whereas 503 keeps the exception's message.
    const std::vector<Row> rows = {
        {"missing update file", Make<NotFoundError>("Update FILE is not available on any mirror: a.pck"),
         "Update FILE is not available on any mirror: a.pck"},
        {"other missing file", Make<NotFoundError>("Could not find data/b.pck"),
         "File error: Could not find data/b.pck"},
        {"HTTP 404", Make<HttpError>("Response status code does not indicate success: 404", 404),
         "Update server unavailable (404 Not Found)"},
        {"other HTTP status", Make<HttpError>("Service Unavailable", 503),
         "Server connection error: Service Unavailable"},
        {"request without status",
         Make<HttpRequestError>("No such host is known.", HttpRequestErrorKind::NameResolution, 11001),
         "Server connection error: No such host is known."},
        {"cancelled", Make<CancelledError>(), "Request timeout exceeded"},
        {"time-out", Make<TimeoutError>("The request took longer than 100 s."), "Request timeout exceeded"},
        {"no data", Make<IoError>("no DATA received from the server"),
         "Update server stopped responding. Please check your connection and try again."},
        {"broken body",
         Make<HttpIoError>("The response ended prematurely.", HttpRequestErrorKind::ResponseEnded),
         "File error: The response ended prematurely."},
        {"disk", Make<IoError>("There is not enough space on the disk."),
         "File error: There is not enough space on the disk."},
        {"access", Make<AccessDeniedError>("Access to the path is denied."),
         "The game folder is not writable. Run the latest installer from " + website +
             "/ and keep the folder it suggests."},
        {"host in a message", Make<InvalidOperationError>("No such host is known"),
         "Update server not found (DNS error)"},
        {"refused in a message", Make<LauncherError>("Connection refused (10061)"),
         "Update server unavailable (Connection refused)"},
        {"connect in a message", Make<LauncherError>("Unable to connect to the remote server"),
         "Could not establish connection with server"},
        {"base address", Make<InvalidOperationError>("An invalid request URI was provided: BaseAddress"),
         "Update servers unavailable. Check your internet connection."},
        {"message case is exact", Make<std::runtime_error>("no such host"), "Error: no such host"},
    };
    MainViewModel& vm = Vm();
    for (const Row& row : rows) {
        EXPECT_EQ(vm.DescribeError(row.Error), row.Expected) << row.Case;
    }
}

TEST_F(OperationFailureTest, AFailureIsLoggedReportedAndWordedOnceWithItsCode) {
    MainViewModel& vm = Vm();
    vm.SetLocalVersion(40);
    vm.SetServerVersion(41);
    vm.BeginTransferOperation(LauncherState::Updating);
    const auto error = Make<HttpError>("Response status code does not indicate success: 404", 404);
    // The expected code comes from the same conversion the model's result is compared with, so the
    // test does not fix the part that follows the prefix.
    const LauncherFailure expected = LauncherFailure::From(error);
    const std::string code = expected.FormatCode("UPD");
    LogRecorder log(LogLevel::Error);

    const std::string message = vm.ReportOperationFailure(error, "UPD", "game-update", "UPDATE");

    // Searching backwards from position 0 can match at the start only, so this is a test for the
    // prefix.
    EXPECT_EQ(code.rfind("SH-UPD-", 0), 0u);
    // The line carries the failure after the code.
    ASSERT_EQ(log.At(LogLevel::Error).size(), 1u);
    // The text stops after the type name, leaving the rest of the failure's description open.
    EXPECT_EQ(log.Count(LogLevel::Error, "game-update failed: " + code + ": [HttpError"), 1);
    // Has to be fatal, because front() on an empty vector is undefined.
    ASSERT_EQ(reports->Reports.size(), 1u);
    const auto& report = reports->Reports.front();
    // Exception pointers compare equal when they refer to the same exception object, so this shows
    // that the original was passed on and not a new one.
    EXPECT_EQ(report.Exception, error);
    EXPECT_EQ(report.Stage, "game-update");
    EXPECT_EQ(report.Failure, expected);
    // The whole context is compared, so an added or missing key fails too. The lastError key is
    // present even when the engine holds no text, with an empty value.
    EXPECT_EQ(report.Context,
              (ErrorReportContext{{"code", code},
                                  {"localVersion", "40"},
                                  {"serverVersion", "41"},
                                  {"outer", "Response status code does not indicate success: 404"},
                                  {"lastError", ""}}));
    EXPECT_EQ(vm.StatusText().toStdString(), "Update server unavailable (404 Not Found) (" + code + ")");
    // The last argument is true because the recorder left its answer open, which counts as a
    // report on its way.
    EXPECT_EQ(message, LauncherFailures::FormatUserMessage(code, expected.Kind, "UPDATE", "", true));
}

TEST_F(OperationFailureTest, TheEnginesRecordAndTextOfThisOperationSayMoreThanTheException) {
    MainViewModel& vm = Vm();
    vm.BeginTransferOperation(LauncherState::Updating);
    const auto inner = Make<IoError>("There is not enough space on the disk.");
    // Planted after the operation began, since beginning it would have cleared both records. The
    // record names a.pck and the text below names b.pck, so each expectation shows which source it
    // came from: the record gives the code and the file, the text gives the status line and the
    // details.
    lastFailure = LauncherFailure{"DISK", "data/a.pck", "Installing data/a.pck failed", inner};
    lastError = "Could not download data/b.pck from update mirrors";
    reports->Refuse = true;
    const auto error = Make<InvalidOperationError>("Synchronisation failed");

    const std::string message = vm.ReportOperationFailure(error, "UPD", "game-update", "UPDATE");

    EXPECT_EQ(reports->Reports.front().Failure, lastFailure);
    EXPECT_EQ(reports->Reports.front().Context.at("lastError"), *lastError);
    EXPECT_EQ(vm.StatusText(), "Could not download data/b.pck from update mirrors (SH-UPD-DISK)");
    // A report refused at once is not announced as sent.
    EXPECT_EQ(message,
              LauncherFailures::FormatUserMessage("SH-UPD-DISK", "DISK", "UPDATE", "data/a.pck", false) +
                  "\n\nDetails: Could not download data/b.pck from update mirrors");

    // A text the message already holds is not repeated; a blank one is not shown.
    lastError = "data/a.pck";
    // The message already names data/a.pck as the failed file, so no details paragraph follows.
    // The record still applies in this second call, which shows that reporting a failure does not
    // clear it; only the operation code changes, from UPD to REP.
    EXPECT_EQ(vm.ReportOperationFailure(error, "REP", "game-repair", "REPAIR"),
              LauncherFailures::FormatUserMessage("SH-REP-DISK", "DISK", "REPAIR", "data/a.pck", false));
    lastError = "  \t";
    EXPECT_EQ(vm.ReportOperationFailure(error, "REP", "game-repair", "REPAIR"),
              LauncherFailures::FormatUserMessage("SH-REP-DISK", "DISK", "REPAIR", "data/a.pck", false));
    // With a blank engine text the status line falls back to the wording of the exception, while
    // the code still comes from the engine's record.
    EXPECT_EQ(vm.StatusText(), "Error: Synchronisation failed (SH-REP-DISK)");
}

TEST_F(OperationFailureTest, WhatTheEngineRecordedBeforeTheOperationIsNotItsFailure) {
    MainViewModel& vm = Vm();
    // The start-up check failed, and the advance download ran into trouble of its own.
    lastError = "Could not get game version from update mirrors: timed out";
    lastFailure = LauncherFailure{"NETWORK", std::nullopt, "Advance download failed", {}};
    auto prefetch = std::make_shared<CancellationSource>();
    vm.SetPrefetchCancellation(prefetch);
    std::vector<bool> prefetchStoppedWhenCleared;
    // Replaces the fixture's default, so it must reset the text itself, or the stale error would
    // survive. It also notes whether the advance download was already cancelled at the moment of
    // clearing.
    ON_CALL(*engine, ClearLastError()).WillByDefault([&] {
        prefetchStoppedWhenCleared.push_back(prefetch->IsCancelled());
        lastError.reset();
    });

    vm.BeginTransferOperation(LauncherState::Updating);
    const std::string message = vm.ReportOperationFailure(
        Make<IoError>("There is not enough space on the disk."), "UPD", "game-update", "UPDATE");

    // Exactly one clear, made after the cancellation. In the reverse order a download still
    // running could leave a fresh record behind that would pass for this operation's failure.
    EXPECT_EQ(prefetchStoppedWhenCleared, std::vector<bool>{true});
    EXPECT_EQ(
        vm.StatusText().toStdString(),
        "File error: There is not enough space on the disk. (" +
            LauncherFailure::From(Make<IoError>("There is not enough space on the disk.")).FormatCode("UPD") +
            ")");
    EXPECT_EQ(message.find("Details"), std::string::npos);
    EXPECT_EQ(message.find("timed out"), std::string::npos);
    // The report carries a failure built from the exception, not the one recorded by the advance
    // download.
    EXPECT_NE(reports->Reports.front().Failure->Detail, "Advance download failed");
}

TEST_F(OperationFailureTest, ARunningClientOfTheFolderStopsTheOperationBeforeAnyChange) {
    MainViewModel& vm = Vm();
    vm.SetState(LauncherState::Idle);
    QObject window;
    shell->Window = &window;
    clientCheck = {
        GameClientProcessState::Running, "The game is running from this folder. Close it first.", {42}};

    StartAccessCheck("/games/ridazar", false);
    ASSERT_TRUE(ProcessEventsUntil([&] { return dialogs->OpenCount() == 1; }));

    // The refusal is shown as a failed update although no transfer was begun: the flag, the
    // caption, the revealed window, the status line and the dialog all change.
    EXPECT_TRUE(vm.LastOperationFailed());
    EXPECT_EQ(vm.PatcherOperationText(), QStringLiteral("UPDATE FAILED"));
    EXPECT_EQ(shell->Reveals, 1);
    EXPECT_EQ(vm.StatusText(), "The game is running from this folder. Close it first.");
    const auto& shown = dialogs->Dialogs.front();
    EXPECT_EQ(shown.Request.Title, "Error");
    EXPECT_EQ(shown.Request.Message, "The game is running from this folder. Close it first.");
    EXPECT_EQ(shown.Request.Kind, MessageDialogKind::Error);
    EXPECT_EQ(shown.Request.Buttons, MessageDialogButtons::Ok);
    EXPECT_EQ(shown.Owner, &window);
    // The answer waits for the dialog; the folder is not tested at all.
    Drain();
    // The queue has been drained, so an answer given without waiting for the dialog would have
    // shown up by now.
    EXPECT_FALSE(access.has_value());
    dialogs->Close();
    ASSERT_TRUE(ProcessEventsUntil([&] { return access.has_value(); }));
    EXPECT_EQ(access, false);
    // One client check and no write test: the client check comes first and its refusal ends the
    // sequence.
    EXPECT_EQ(checkedFolders, std::vector<std::filesystem::path>{"/games/ridazar"});
    EXPECT_TRUE(writeTestedFolders.empty());

    // A client whose path cannot be confirmed refuses as well.
    access.reset();
    clientCheck = {
        GameClientProcessState::Unconfirmed, "A game client is running; its folder is unknown.", {}};
    StartAccessCheck("/games/ridazar", false);
    // The count can reach 1 again because the first dialog was closed.
    ASSERT_TRUE(ProcessEventsUntil([&] { return dialogs->OpenCount() == 1; }));
    dialogs->Close();
    ASSERT_TRUE(ProcessEventsUntil([&] { return access.has_value(); }));
    EXPECT_EQ(access, false);
}

TEST_F(OperationFailureTest, AFolderThatCannotBeWrittenIsRefusedWithItsProblem) {
    MainViewModel& vm = Vm();
    writeProblem = "The folder /games/ridazar is read-only.";

    // The game folder: the answer waits for the dialog, which has no owner while the window is hidden.
    StartAccessCheck("/games/ridazar", false);
    ASSERT_TRUE(ProcessEventsUntil([&] { return dialogs->OpenCount() == 1; }));
    // The status line holds a general sentence; the specific problem appears in the dialog.
    EXPECT_EQ(vm.StatusText(), "The launcher cannot write to its folder.");
    EXPECT_EQ(shell->Reveals, 1);
    EXPECT_EQ(dialogs->Dialogs.back().Request.Message, "The folder /games/ridazar is read-only.");
    EXPECT_EQ(dialogs->Dialogs.back().Owner, nullptr);
    // Unlike a running client, an unwritable folder does not mark the last operation as failed.
    EXPECT_FALSE(vm.LastOperationFailed());
    Drain();
    EXPECT_FALSE(access.has_value());
    dialogs->Close();
    ASSERT_TRUE(ProcessEventsUntil([&] { return access.has_value(); }));
    EXPECT_EQ(access, false);
    EXPECT_EQ(writeTestedFolders, std::vector<std::filesystem::path>{"/games/ridazar"});

    // The launcher's folder: no client check, the launcher's own folder tested, the answer at once.
    access.reset();
    writeProblem = "The folder /opt/launcher is read-only.";
    // With the flag set the folder argument is not the one tested: /games/ridazar goes in, and
    // /opt/launcher is what gets the write test.
    StartAccessCheck("/games/ridazar", true);
    ASSERT_TRUE(ProcessEventsUntil([&] { return access.has_value(); }));
    EXPECT_EQ(access, false);
    // The dialog is still open although the answer has arrived, so this path does not wait for it.
    EXPECT_EQ(dialogs->OpenCount(), 1u);
    EXPECT_EQ(dialogs->Dialogs.back().Request.Message, "The folder /opt/launcher is read-only.");
    // Still the single entry from the first half, so this run made no client check.
    EXPECT_EQ(checkedFolders.size(), 1u);
    EXPECT_EQ(writeTestedFolders.back(), "/opt/launcher");
    // Closes the dialog that the answer did not wait for and lets the work queued behind it run
    // before the fixture is torn down.
    dialogs->Close();
    Drain();
}

TEST_F(OperationFailureTest, AWritableFolderWithoutARunningClientLetsTheOperationGoOn) {
    Vm();
    StartAccessCheck("/games/ridazar", false);
    ASSERT_TRUE(ProcessEventsUntil([&] { return access.has_value(); }));
    EXPECT_EQ(access, true);
    access.reset();
    StartAccessCheck("/games/ridazar", true);
    ASSERT_TRUE(ProcessEventsUntil([&] { return access.has_value(); }));
    EXPECT_EQ(access, true);
    EXPECT_TRUE(dialogs->Dialogs.empty());
    EXPECT_EQ(shell->Reveals, 0);
    // One write test per check, in order: the game folder for the first, the launcher's own for
    // the second.
    EXPECT_EQ(writeTestedFolders, (std::vector<std::filesystem::path>{"/games/ridazar", "/opt/launcher"}));
}

TEST_F(OperationFailureTest, CancelStopsTheRunningOperationAndResumeClearsThePauseItEnds) {
    MainViewModel& vm = Vm();
    vm.Cancel();  // nothing runs: nothing to stop

    vm.BeginTransferOperation(LauncherState::Downloading);
    auto operation = vm.StartOperationCancellation();
    vm.Cancel();
    EXPECT_TRUE(operation->IsCancelled());
    vm.FinishTransferOperation(true, true, true, false);

    vm.BeginTransferOperation(LauncherState::Downloading);
    // Each operation gets a cancellation of its own; a source reused from the cancelled run would
    // already read as cancelled and prove nothing about the pause.
    operation = vm.StartOperationCancellation();
    // A pause stops the work through the same cancellation as Cancel does. What differs is the
    // state once the operation has finished: the transfer counts as paused and can be resumed.
    vm.PauseTransfer();
    EXPECT_TRUE(operation->IsCancelled());
    vm.FinishTransferOperation(true, true, true, false);
    ASSERT_TRUE(vm.IsTransferPaused());
    ASSERT_TRUE(vm.ResumeTransferCommand()->CanExecute());

    // Resume runs the install again; over these fakes it ends at the error dialog, closed here.
    bool done = false;
    vm.ResumeTransferAsync().Start([&](std::exception_ptr) { done = true; });
    // Dialogs are closed inside the wait itself, because the resumed install does not complete
    // while one is open.
    ASSERT_TRUE(ProcessEventsUntil([&] {
        while (dialogs->OpenCount() > 0) {
            dialogs->Close();
        }
        return done;
    }));
    // The pause is gone even though the resumed install failed, so the command cannot run a second
    // time.
    EXPECT_FALSE(vm.IsTransferPaused());
    EXPECT_EQ(vm.PausedState(), LauncherState::Idle);
    EXPECT_FALSE(vm.ResumeTransferCommand()->CanExecute());
}

TEST_F(OperationFailureTest, TheLinksOpenTheirAddressesAndAFailureIsOnlyLogged) {
    MainViewModel& vm = Vm();
    const std::string website = configuration.WebsiteUrl();
    vm.OpenWebsite();
    vm.OpenInvites();
    vm.OpenDiscord();
    EXPECT_EQ(addresses->Opened, (std::vector<std::string>{website, website + "/account#invites",
                                                           "https://chat.example.test/invite/tarnesk"}));

    addresses->Refuse = true;
    LogRecorder log(LogLevel::Error);
    // Goes through the command, as a click would, so an exception that escaped it would be caught
    // here.
    EXPECT_NO_THROW(vm.OpenWebsiteCommand()->execute());
    ASSERT_EQ(log.At(LogLevel::Error).size(), 1u);
    EXPECT_EQ(log.Count(LogLevel::Error, "Failed to open URL: " + website + ": [IoError"), 1);
}

TEST_F(OperationFailureTest, SettingsOpenOnTheLauncherTabUnlessOneIsNamed) {
    MainViewModel& vm = Vm();
    vm.SetIsGameInstalled(true);
    bool done = false;
    vm.OpenSettingsAsync({}).Start([&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
    done = false;
    vm.OpenSettingsAsync("Game").Start([&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
    // An empty tab name becomes "Launcher", while a given name is passed on unchanged.
    EXPECT_EQ(shell->SettingsTabs, (std::vector<std::string>{"Launcher", "Game"}));
    EXPECT_TRUE(shell->SettingsGameInstalled);
    EXPECT_EQ(shell->SettingsUninstall, vm.UninstallCommand());
}

}  // namespace
}  // namespace QuendaLauncher
