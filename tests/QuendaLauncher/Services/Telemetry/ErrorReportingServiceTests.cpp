/*
 * Drives ErrorReportingService from Report to the transport and checks what is sent, what is held
 * back and what is logged. A fake transport records posts and answers with a chosen status or
 * exception, and a manual clock moves through the ten-minute and hourly limits. By default the
 * fixture runs background work inside Report, so results can be checked as soon as it returns.
 * Services made in one test share the clock, the transport and the limits file, which is how a
 * restart is simulated.
 */
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "fixtures/RecordedLog.h"
#include "fixtures/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QuendaLauncher {
namespace {
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// The report endpoint as the service sees it: records what arrives and answers as told.
class RecordingTransport : public IErrorReportTransport {
public:
    // The request is recorded before the failure is thrown, so Count() includes attempts that
    // failed.
    int Post(const std::string& url, const std::string& body) override {
        std::lock_guard lock(mutex);
        urls.push_back(url);
        bodies.push_back(body);
        if (failure) {
            std::rethrow_exception(failure);
        }
        return status;
    }

    // ordered_json keeps the keys in the order they were sent, which the field order check depends
    // on.
    std::vector<nlohmann::ordered_json> Reports() {
        std::lock_guard lock(mutex);
        std::vector<nlohmann::ordered_json> reports;
        for (const auto& body : bodies) {
            reports.push_back(nlohmann::ordered_json::parse(body));
        }
        return reports;
    }

    std::size_t Count() {
        std::lock_guard lock(mutex);
        return bodies.size();
    }

    // Guards the recorded requests, because deliveries may arrive on pool threads at the same
    // time.
    std::mutex mutex;
    std::vector<std::string> urls;
    std::vector<std::string> bodies;
    // Tests set status and failure without the mutex; the tests that do so deliver on their own
    // thread.
    int status = 200;
    std::exception_ptr failure;
};

// A test changes options first and then calls Make(), which passes them to a new service. A second
// Make() shares no service object with the first, so limits can carry over just through
// LimitsFile.
class ErrorReportingServiceTest : public testing::Test {
protected:
    ErrorReportingServiceTest() {
        options.Endpoint = "https://reports.test/api/error-report.php";
        options.LauncherVersion = "1.2.3";
        options.LimitsFile = directory / ".cache" / "error-report-limits.json";
        options.ReportingId = [] { return std::string("install-1234"); };
        options.Folders = [] {
            return RedactedFolders{.LocalAppData = "/home/ann/.local/share", .Profile = "/home/ann"};
        };
        // Runs the work before Report returns. Tests about threading replace this hook.
        options.RunInBackground = [](std::function<void()> work) { work(); };
        options.Log = &log.Writer;
    }

    std::unique_ptr<ErrorReportingService> Make() {
        return std::make_unique<ErrorReportingService>(transport, clock, pool, options);
    }

    std::vector<std::string> Debug() const { return log.Messages(); }

    // Builds a new exception object on each call, so a repeat has to be recognised by its content
    // and not by its pointer.
    static std::exception_ptr Failure(const std::string& message) {
        return std::make_exception_ptr(IoError(message, nullptr, ENOSPC));
    }

    Testing::TempDirectory directory;
    ManualClock clock;
    ThreadPool pool{2};
    Testing::RecordedLog log{LogLevel::Debug};
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    ErrorReportingService::Options options;
};

TEST_F(ErrorReportingServiceTest, ReportCarriesTheRedactedRecord) {
    // Logged before the report so that it appears in logTail, where its path must be redacted as
    // well.
    log.Writer.Log(LogLevel::Info, "Opening /home/ann/game/a.pck", std::source_location::current());
    IoError inner("Write failed", nullptr, ENOSPC);
    // Both exceptions carry data. The status is found on the inner one, while for http_resource
    // the outer value wins over "inner".
    inner.SetData("http_status", "503");
    inner.SetData("http_resource", "inner");
    HttpError outer("Download of https://cdn.test/a.pck?token=secret failed", 0, {},
                    std::make_exception_ptr(inner));
    outer.SetData("http_resource", "https://cdn.test/a.pck?token=secret");
    outer.SetData("http_operation", "download");
    // This exception is not part of outer's chain, so the report has to add it separately, as the
    // line starting with "root:".
    const auto root = std::make_exception_ptr(IoError("No space left on /home/ann/game", nullptr, ENOSPC));
    const auto failure = LauncherFailure::From(root, "/home/ann/game/ridazar.pck");

    // The caller's context takes precedence over exception data: http_operation ends up as
    // "update", not "download". With a failure given, errorType and message come from the
    // failure's exception and not from the reported HttpError.
    const auto delivery = Make()->Report(std::make_exception_ptr(outer), "game-update", failure,
                                         {{"code", "SH-UPD-DISK"}, {"http_operation", "update"}});
    EXPECT_TRUE(delivery.get());

    ASSERT_THAT(transport->urls, ElementsAre("https://reports.test/api/error-report.php"));
    const auto report = transport->Reports().at(0);
    std::vector<std::string> names;
    for (const auto& [name, value] : report.items()) {
        names.push_back(name);
    }
    EXPECT_THAT(names,
                ElementsAre("version", "os", "errorType", "message", "stage", "timestamp", "deviceId", "kind",
                            "item", "detail", "chain", "stack", "logTail", "session", "context"));
    EXPECT_EQ(report["version"], "1.2.3");
    EXPECT_FALSE(report["os"].get<std::string>().empty());
    EXPECT_EQ(report["errorType"], "IoError");
    EXPECT_EQ(report["message"], "No space left on <profile>/game");
    EXPECT_EQ(report["stage"], "game-update");
    // The timestamp is whole seconds since the epoch, taken from the manual clock.
    EXPECT_EQ(report["timestamp"],
              std::chrono::duration_cast<std::chrono::seconds>(clock.UtcNow().time_since_epoch()).count());
    EXPECT_EQ(report["deviceId"], "install-1234");
    EXPECT_EQ(report["kind"], "DISK");
    EXPECT_EQ(report["item"], "<profile>/game/ridazar.pck");
    EXPECT_EQ(report["detail"], "No space left on <profile>/game");
    // Outermost exception first, then its cause, then the failure's own exception. Each line is
    // redacted separately.
    EXPECT_THAT(report["chain"].get<std::vector<std::string>>(),
                ElementsAre("QuendaLauncher::HttpError hr=0x80131620: Download of <http-url> failed",
                            "QuendaLauncher::IoError hr=0x80070070: Write failed",
                            "root: QuendaLauncher::IoError hr=0x80070070: No space left on <profile>/game"));
    const auto stack = report["stack"].get<std::vector<std::string>>();
    ASSERT_FALSE(stack.empty());
    EXPECT_EQ(stack.front(), "--- IoError");
    EXPECT_THAT(report["logTail"].get<std::vector<std::string>>(),
                ElementsAre(HasSubstr("Opening <profile>/game/a.pck")));
    EXPECT_EQ(report["session"], 0);
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(
        report["context"].dump(),
        R"({"code":"SH-UPD-DISK","http_operation":"update","http_resource":"<http-url>","http_status":"503"})");
}

TEST_F(ErrorReportingServiceTest, WithoutAFailureTheKindIsClassifiedAndTextsAreCut) {
    const auto service = Make();
    // With no LauncherFailure passed, the kind is worked out from the exception, and a time-out
    // counts as NETWORK.
    EXPECT_TRUE(
        service->Report(std::make_exception_ptr(TimeoutError(std::string(5000, 'x'))), "version-check")
            .get());
    auto failure = LauncherFailure::From(Failure("disk"));
    // A detail that is not set must be sent as JSON null.
    failure.Detail.reset();
    EXPECT_TRUE(service->Report(failure.Exception, "game-repair", failure).get());

    const auto reports = transport->Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0]["kind"], "NETWORK");
    EXPECT_EQ(reports[0]["item"], "");
    EXPECT_EQ(reports[0]["detail"], "");
    // The same 5000 characters are cut to 1024 in message and to 2048 in a chain line, where the
    // type and code in front count towards the limit.
    EXPECT_EQ(reports[0]["message"], std::string(1024, 'x'));
    EXPECT_EQ(reports[0]["chain"][0].get<std::string>().size(), 2048u);
    EXPECT_TRUE(reports[1]["detail"].is_null());
    EXPECT_EQ(reports[1]["chain"].size(), 1u) << "the failure's own exception adds no root lines";
}

// A cancellation or an aborted socket anywhere in the chain means the work was stopped on purpose,
// so nothing is sent. A time-out in the chain overrides that, whether it sits above the aborted
// socket or inside the cancellation. HttpRequestError carries its socket code itself, so it is
// judged without a nested SocketError.
TEST_F(ErrorReportingServiceTest, CancellationsAndAbortedSocketsAreNotReported) {
    const auto aborted = [] {
        return std::make_exception_ptr(SocketError("aborted", SocketErrorCodes::OperationAborted));
    };
    const struct {
        const char* Name;
        std::exception_ptr Exception;
        bool Reported;
    } cases[] = {
        {"player cancellation", std::make_exception_ptr(CancelledError()), false},
        {"wrapped cancellation",
         std::make_exception_ptr(HttpError("h", 0, {}, std::make_exception_ptr(CancelledError()))), false},
        {"aborted socket three levels down",
         std::make_exception_ptr(IoError("io", std::make_exception_ptr(HttpError("h", 0, {}, aborted())))),
         false},
        {"time-out above an aborted socket",
         std::make_exception_ptr(
             TimeoutError("t", std::make_exception_ptr(HttpError("h", 0, {}, aborted())))),
         true},
        {"reset socket", std::make_exception_ptr(SocketError("reset", SocketErrorCodes::ConnectionReset)),
         true},
        {"request aborted at its socket",
         std::make_exception_ptr(HttpRequestError("aborted", HttpRequestErrorKind::Connection,
                                                  SocketErrorCodes::OperationAborted)),
         false},
        {"request refused at its socket",
         std::make_exception_ptr(HttpRequestError("refused", HttpRequestErrorKind::Connection,
                                                  SocketErrorCodes::ConnectionRefused)),
         true},
        {"request cancelled by its time limit",
         std::make_exception_ptr(
             CancelledError("The request was canceled", std::make_exception_ptr(TimeoutError("timed out")))),
         true},
    };
    const auto service = Make();
    for (const auto& row : cases) {
        // The rows share one service and transport, so the difference is compared. The row name
        // serves as the stage, which keeps the repeat limit from joining two rows.
        const std::size_t before = transport->Count();
        EXPECT_EQ(service->Report(row.Exception, row.Name).get(), row.Reported) << row.Name;
        EXPECT_EQ(transport->Count() - before, row.Reported ? 1u : 0u) << row.Name;
    }
}

TEST_F(ErrorReportingServiceTest, SwitchedOffSendsAndCountsNothing) {
    const auto service = Make();
    service->SetEnabled(false);
    EXPECT_FALSE(service->Enabled());
    const auto failure = Failure("disk full");
    // 40 calls exceed the hourly 30, and they use the same failure. Had they been counted while
    // switched off, either limit would refuse the report sent after switching on.
    for (int i = 0; i < 40; ++i) {
        EXPECT_FALSE(service->Report(failure, "game-update").get());
    }
    service->SetEnabled(true);
    EXPECT_TRUE(service->Report(failure, "game-update").get());
    EXPECT_EQ(transport->Count(), 1u);
}

// The same failure at the same stage passes at minute 0, is refused at 9 and passes at 11. The
// refused attempt does not restart the ten minutes, or minute 11 would be only two minutes into a
// new wait. With the other stage that makes three posts.
TEST_F(ErrorReportingServiceTest, SameFailureOncePerTenMinutes) {
    const auto service = Make();
    EXPECT_TRUE(service->Report(Failure("disk full"), "game-update").get());
    clock.Advance(9min);
    EXPECT_FALSE(service->Report(Failure("disk full"), "game-update").get());
    EXPECT_TRUE(service->Report(Failure("disk full"), "game-verify").get())
        << "another stage is another failure";
    clock.Advance(2min);
    EXPECT_TRUE(service->Report(Failure("disk full"), "game-update").get());
    EXPECT_EQ(transport->Count(), 3u);
}

TEST_F(ErrorReportingServiceTest, ThirtyReportsPerRollingHour) {
    const auto service = Make();
    // Reports are accepted at seconds 0 to 29, and the clock then stands at 30. The messages
    // differ so that the repeat limit stays out of the way.
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(service->Report(Failure("failure " + std::to_string(i)), "game-update").get());
        clock.Advance(1s);
    }
    EXPECT_FALSE(service->Report(Failure("one more"), "game-update").get());
    // Now at second 3600 the first report is exactly one hour old and still counts. One second
    // later it drops out and leaves room for one more.
    clock.Advance(1h - 30s);
    EXPECT_FALSE(service->Report(Failure("one more"), "game-update").get());
    clock.Advance(1s);
    EXPECT_TRUE(service->Report(Failure("one more"), "game-update").get());
    EXPECT_EQ(transport->Count(), 31u);
}

// One report and 29 others fill the hour before the first service is destroyed. Five minutes later
// the new service must refuse both a repeat and an unseen failure, which it can know from the
// limits file. An hour after that both limits have passed.
TEST_F(ErrorReportingServiceTest, LimitsSurviveARestart) {
    {
        const auto before = Make();
        EXPECT_TRUE(before->Report(Failure("disk full"), "game-update").get());
        for (int i = 0; i < 29; ++i) {
            ASSERT_TRUE(before->Report(Failure("failure " + std::to_string(i)), "game-verify").get());
        }
    }
    EXPECT_THAT(Testing::ReadText(options.LimitsFile), testing::Not(HasSubstr("disk full")))
        << "failures are kept by digest, not by their texts";

    clock.Advance(5min);
    const auto after = Make();
    EXPECT_FALSE(after->Report(Failure("disk full"), "game-update").get());
    EXPECT_FALSE(after->Report(Failure("something new"), "game-update").get()) << "the hour's 30 are used up";
    clock.Advance(1h);
    EXPECT_TRUE(after->Report(Failure("disk full"), "game-update").get());
    EXPECT_EQ(transport->Count(), 31u);
}

TEST_F(ErrorReportingServiceTest, TheLimitsHoldInMemoryAndTheirFileIsWrittenOffTheCallersThread) {
    std::vector<std::function<void()>> background;
    // Work is queued and not run, which separates what Report does itself from what it leaves for
    // later.
    options.RunInBackground = [&background](std::function<void()> work) {
        background.push_back(std::move(work));
    };
    const auto service = Make();
    // get() must wait until the queued work has run; calling it here would block for good.
    auto first = service->Report(Failure("disk full"), "game-update");
    EXPECT_FALSE(std::filesystem::exists(options.LimitsFile)) << "nothing is written on the caller's thread";
    EXPECT_FALSE(service->Report(Failure("disk full"), "game-update").get()) << "the limit holds at once";
    // The refused repeat queues nothing, so the one entry belongs to the first report.
    ASSERT_EQ(background.size(), 1u);

    std::thread([&background] { background.front()(); }).join();
    EXPECT_TRUE(first.get());
    const auto limits = nlohmann::json::parse(Testing::ReadText(options.LimitsFile));
    EXPECT_EQ(limits.at("accepted").size(), 1u);
    // The file and its folder are open to their owner alone.
    EXPECT_EQ(Testing::PermissionBits(options.LimitsFile), 0600u);
    EXPECT_EQ(Testing::PermissionBits(options.LimitsFile.parent_path()), 0700u);
}

TEST_F(ErrorReportingServiceTest, ReportCenturiesAgoHoldsNothingBack) {
    // Older than the system clock can subtract from now (the first one lies before its range).
    for (const char* old : {"0001-01-01T00:00:00Z", "1700-01-01T00:00:00Z"}) {
        // Must match the way the service builds its key: stage, two empty fields, type name and
        // message joined by bars, then hashed. With another key the old lastAccepted entry would
        // belong to a different failure and would not be tested.
        const std::string key = Sha256Hex("game-update|||IoError|disk full");
        Testing::WriteText(options.LimitsFile,
                           nlohmann::json({{"lastAccepted", {{key, old}}}, {"accepted", {old}}}).dump());
        EXPECT_TRUE(Make()->Report(Failure("disk full"), "game-update").get()) << old;
        // Saving after the accepted report must also drop the ancient times from the file.
        EXPECT_THAT(Testing::ReadText(options.LimitsFile), testing::Not(HasSubstr(old))) << old;
    }
}

TEST_F(ErrorReportingServiceTest, UnreadableOrUnwritableLimitsNeverStopReports) {
    Testing::WriteText(options.LimitsFile, "{broken");
    EXPECT_TRUE(Make()->Report(Failure("disk full"), "game-update").get());
    EXPECT_THAT(Debug(), testing::Contains(StartsWith("Error report limits not read: ")));

    std::filesystem::remove(options.LimitsFile);
    // Reading works while other file operations fail with a full disk, so the limits cannot be
    // saved. The report must still go out, with a log line as the only trace.
    const Platform::ScopedFileFault full([](Platform::FileOperation operation, const std::filesystem::path&) {
        return operation == Platform::FileOperation::Read ? 0 : ENOSPC;
    });
    EXPECT_TRUE(Make()->Report(Failure("other"), "game-update").get());
    EXPECT_THAT(Debug(), testing::Contains(StartsWith("Error report limits not saved: ")));
}

TEST_F(ErrorReportingServiceTest, DeliveryOutcomesAreLogged) {
    options.Endpoint = "";
    EXPECT_FALSE(Make()->Report(Failure("a"), "game-update").get());
    options.Endpoint = "/api/error-report.php";
    const auto relative = Make();
    EXPECT_FALSE(relative->Report(Failure("b"), "game-update").get());
    // The repeat gets the same "invalid URL" line, so a report dropped for its address is not held
    // back as a duplicate.
    EXPECT_FALSE(relative->Report(Failure("b"), "game-update").get());
    EXPECT_EQ(transport->Count(), 0u);

    options.Endpoint = "http://127.0.0.1:8080/api/error-report.php";
    const auto service = Make();
    // c, d and e have different messages, so the ten-minute limit does not interfere with the
    // three outcomes.
    EXPECT_TRUE(service->Report(Failure("c"), "game-update").get());
    transport->status = 500;
    EXPECT_FALSE(service->Report(Failure("d"), "game-update").get());
    // An exception from the transport ends as a false result and a log line; it does not reach the
    // caller through get().
    transport->failure = std::make_exception_ptr(NetworkError("Connection refused"));
    EXPECT_FALSE(service->Report(Failure("e"), "game-update").get());

    // ElementsAre compares the whole list, so an extra or reordered message fails the test.
    EXPECT_THAT(Debug(), ElementsAre("Error report skipped: invalid URL", "Error report skipped: invalid URL",
                                     "Error report sent: OK", "Error report sent: InternalServerError",
                                     "Error report failed without notification: Connection refused"));
}

TEST_F(ErrorReportingServiceTest, DialogSaysAReportWasSentOnlyWhenOneWas) {
    // Waits for the delivery and passes its result on, so the sentence depends on what was really
    // sent.
    const auto dialog = [](const ErrorReportDelivery& delivery) {
        return LauncherFailures::FormatUserMessage("SH-UPD-DISK", "DISK", "UPDATE GAME", "", delivery.get());
    };
    const auto failure = Failure("disk full");
    const auto service = Make();

    service->SetEnabled(false);
    EXPECT_THAT(dialog(service->Report(failure, "game-update")),
                testing::Not(HasSubstr("A report was sent")));
    service->SetEnabled(true);

    transport->failure = std::make_exception_ptr(NetworkError("Connection refused"));
    EXPECT_THAT(dialog(service->Report(failure, "game-update")),
                testing::Not(HasSubstr("A report was sent")));
    transport->failure = nullptr;

    // Uses another stage, so the attempts at game-update above cannot hold this one back.
    EXPECT_THAT(dialog(service->Report(failure, "game-verify")),
                testing::EndsWith("\nA report was sent to Tarnesk automatically."));
    EXPECT_THAT(dialog(service->Report(failure, "game-verify")), testing::Not(HasSubstr("A report was sent")))
        << "the same failure again within ten minutes is not sent";
}

TEST_F(ErrorReportingServiceTest, SendsInTheBackgroundByDefault) {
    // With no hook set the service has to find its own way to run the work. Both results are
    // awaited before the count is read, since the posts may happen on other threads.
    options.RunInBackground = nullptr;
    const auto service = Make();
    const auto first = service->Report(Failure("a"), "task");
    const auto second = service->Report(Failure("b"), "task");
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(transport->Count(), 2u);
}

}  // namespace
}  // namespace QuendaLauncher
