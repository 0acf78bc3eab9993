/*
 * Drives LauncherSetupFlow through its window, clock and background hooks on a single thread,
 * without a real window. A test emits a window request, the flow hands over a pair of work and
 * completion, and running that pair moves the flow on, from the install to the start of the
 * installed launcher. The fakes keep what the flow did as plain lists, so the tests compare window
 * calls, reported stages, pauses, process starts and shutdowns. The test for RunInstaller builds
 * its own options, which run the work inline instead of queueing it.
 */
#include "QuendaLauncher/Services/Install/LauncherSetupFlow.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "LauncherInstallTestBed.h"
#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/Install/InstallationPathRegistry.h"
#include "QuendaLauncher/Utils/DownloadIdStore.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "fixtures/InstantClock.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the flow asks of the window, one line per call.
class FakeInstallWindow final : public ILauncherInstallWindow {
public:
    void ReportProgress(int percent, const std::string& status) override {
        // Outcomes recognises progress lines by the "progress " prefix, so no other call may be
        // recorded with it.
        calls.push_back("progress " + std::to_string(percent) + " " + status);
    }
    void ShowGameDownloadStarting() override { calls.push_back("starting"); }
    void ReportStatus(const std::string& message) override { calls.push_back("status " + message); }
    void ShowCompleted(const std::string& message) override { calls.push_back("completed " + message); }
    void SetCloseAllowed(bool allowed) override { calls.push_back(allowed ? "close allowed" : "close asks"); }
    void Close() override { calls.push_back("close"); }

    std::vector<std::string> calls;
};

// Keeps the stage of a report and drops the exception, the failure and the context. The returned
// future is already fulfilled, so a caller that waits for the delivery does not block.
class RecordingErrorReports final : public IErrorReportingService {
public:
    ErrorReportDelivery Report(std::exception_ptr, std::string_view stage,
                               const std::optional<LauncherFailure>&, const ErrorReportContext&) override {
        stages.emplace_back(stage);
        std::promise<bool> done;
        done.set_value(true);
        // The shared state outlives the local promise, because the value is set before the promise
        // is destroyed.
        return done.get_future().share();
    }
    bool Enabled() const override { return true; }
    void SetEnabled(bool) override {}

    std::vector<std::string> stages;
};

// Background work waits in a queue until the test runs it; UI posts run at once (one thread).
class SetupFlowTest : public testing::Test, protected Testing::LauncherInstallTestBed {
protected:
    SetupFlowTest() {
        LauncherSetupFlowOptions options;
        options.Workflow = &workflow;
        options.ErrorReports = &reports;
        options.RunInBackground = [this](std::function<void()> work,
                                         std::function<void(std::exception_ptr)> done) {
            // Nothing runs here, which lets a test emit further requests while the first one still
            // counts as running.
            pending.emplace_back(std::move(work), std::move(done));
        };
        options.PostToUi = [](std::function<void()> call) { call(); };
        options.RequestShutdown = [this] { ++shutdowns; };
        // Built last, since the options need the fixture's members and the flow takes the window
        // and the clock.
        flow.emplace(window, clock, std::move(options));
    }

    // Plays the background thread for the oldest entry: runs the work, then hands the completion
    // either null or the exception the work threw. A failed assertion here ends this helper, not
    // the calling test.
    void RunPending() {
        ASSERT_FALSE(pending.empty());
        // The pair is moved out and popped before it runs, because the completion may queue the
        // next step, as the install does with the hand-off.
        auto [work, done] = std::move(pending.front());
        pending.pop_front();
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        done(failure);
    }
    // Only the calls that are not progress reports.
    std::vector<std::string> Outcomes() const {
        std::vector<std::string> outcomes;
        for (const std::string& call : window.calls) {
            if (!call.starts_with("progress ")) {
                outcomes.push_back(call);
            }
        }
        return outcomes;
    }

    LauncherInstallationWorkflow workflow = Workflow(package / "tarnesk.exe");
    FakeInstallWindow window;
    RecordingErrorReports reports;
    Testing::InstantClock clock;
    std::deque<std::pair<std::function<void()>, std::function<void(std::exception_ptr)>>> pending;
    int shutdowns = 0;
    // Declared last so that it is destroyed first, before the window, clock and queue its
    // callbacks refer to. It is optional because the constructor body has to fill the options
    // first.
    std::optional<LauncherSetupFlow> flow;
};

TEST_F(SetupFlowTest, InstallsOnceAndHandsOverToTheInstalledLauncher) {
    const fs::path root = disk / "Tarnesk";
    window.InstallRequested.Emit(root);
    window.InstallRequested.Emit(disk / "Other" / "Tarnesk");  // while the first one runs
    // The second request was dropped, not queued behind the first: one entry is waiting, and the
    // other folder is never created.
    ASSERT_EQ(pending.size(), 1u);
    RunPending();
    EXPECT_TRUE(fs::exists(root / "launcher" / ".installed"));
    EXPECT_FALSE(fs::exists(disk / "Other"));
    EXPECT_EQ(window.calls.front(), "progress 3 Preparing the launcher folder…");
    EXPECT_EQ(window.calls.back(), "starting");

    // The completion of the install queued the hand-off, so the launcher starts in a background
    // step of its own.
    ASSERT_EQ(pending.size(), 1u);
    RunPending();
    EXPECT_EQ(clock.Pauses(), std::vector<std::chrono::milliseconds>{250ms});
    ASSERT_EQ(starter.Starts().size(), 1u);
    EXPECT_EQ(starter.Starts()[0].Program, root / "launcher" / "tarnesk.exe");
    // This fixture gives the flow no download id, so there is nothing to pass on.
    EXPECT_TRUE(starter.Starts()[0].Arguments.empty());
    EXPECT_EQ(starter.Starts()[0].WorkingDirectory, root / "launcher");
    EXPECT_EQ(Outcomes(), (std::vector<std::string>{"starting", "close allowed", "close"}));
    EXPECT_EQ(shutdowns, 1);
    EXPECT_TRUE(reports.stages.empty());

    // Started once: continue does nothing more.
    window.ContinueRequested.Emit();
    EXPECT_TRUE(pending.empty());
}

// The refused root makes the install work throw, and the completion turns that into a status line
// and a report. No "starting" appears, and a later request is queued again, so the failure has
// cleared the running state.
TEST_F(SetupFlowTest, FailedInstallReturnsToTheFormAndAcceptsTheNextRequest) {
    window.InstallRequested.Emit(fs::path("/usr/Tarnesk"));
    RunPending();
    EXPECT_EQ(Outcomes(), std::vector<std::string>{"status Installation failed: A Windows or user profile "
                                                   "folder cannot be used for the installation."});
    EXPECT_EQ(reports.stages, std::vector<std::string>{"launcher-install"});
    EXPECT_TRUE(starter.Starts().empty());

    window.InstallRequested.Emit(disk / "Tarnesk");
    EXPECT_EQ(pending.size(), 1u);
}

// A start can fail in two ways, by an exception or by returning 0 as the process id, and both must
// leave the window open with a message and no shutdown.
TEST_F(SetupFlowTest, RefusedHandOffStaysOnTheInstalledPanelAndContinueRetries) {
    struct Case {
        std::function<std::int32_t(const Platform::ProcessStartInfo&)> refusal;
        std::string completed;
        std::string stage;
    };
    const std::vector<Case> cases{
        {[](const auto&) -> std::int32_t { throw Platform::ProcessStartError("blocked", 4551); },
         "completed " + std::string(LauncherSetupFlow::BlockedByPolicyMessage),
         "launcher-install-blocked-by-windows"},
        {[](const auto&) { return 0; },
         "completed Could not start the game download: Windows did not start the installed launcher.. Try "
         "again or use "
         "the desktop shortcut.",
         "launcher-install-handoff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        window.calls.clear();
        reports.stages.clear();
        starter.Outcome = c.refusal;
        // Both cases use the same flow and folder, so the second pass also shows that a new
        // install is accepted after a refused hand-off.
        window.InstallRequested.Emit(disk / "Tarnesk");
        RunPending();  // install
        RunPending();  // hand-off
        EXPECT_EQ(Outcomes(), (std::vector<std::string>{"starting", c.completed}));
        EXPECT_EQ(reports.stages, std::vector<std::string>{c.stage});
        EXPECT_EQ(shutdowns, 0);
    }

    // Continue retries the start, not the install, after the same pause.
    window.calls.clear();
    // A value other than 0 counts as a started process.
    starter.Outcome = [](const auto&) { return 4711; };
    window.ContinueRequested.Emit();
    RunPending();
    EXPECT_TRUE(pending.empty());
    // The whole call list is compared, progress lines included, which proves that no install ran
    // again.
    EXPECT_EQ(window.calls, (std::vector<std::string>{"starting", "close allowed", "close"}));
    // Two refused hand-offs and one retry make three pauses and three starts.
    EXPECT_EQ(clock.Pauses(), std::vector<std::chrono::milliseconds>(3, 250ms));
    EXPECT_EQ(starter.Starts().size(), 3u);
    EXPECT_EQ(shutdowns, 1);
}

// The setup window opens at the registered installation root when it can be written, else at
// the default one, with the package's size; the download id of the command line reaches the
// installed launcher.
TEST_F(SetupFlowTest, RunInstallerOpensTheWindowAtTheProposedRootAndKeepsTheDownloadId) {
    const std::uint64_t packageSize = workflow.MeasureLauncherSize();
    // The size captured below starts at 0, so a measured 0 would match even if the window were
    // never opened.
    ASSERT_GT(packageSize, 0u);
    const fs::path registered = disk / "Registered" / "Tarnesk";
    // The order matters: the second case registers a location, after which "nothing registered"
    // would no longer hold. The registry holds the launcher sub-folder, while the window is
    // offered its parent.
    const struct {
        const char* Name;
        std::function<void()> Arrange;
        fs::path Proposed;
    } cases[] = {
        {"nothing registered", [] {}, InstallationFolder::GetDefaultLauncherDirectory()},
        {"registered",
         [&] { InstallationPathRegistry::SetLauncherInstallLocation((registered / "launcher").string()); },
         registered},
    };
    const std::string id(32, 'a');
    for (const auto& [name, arrange, proposed] : cases) {
        SCOPED_TRACE(name);
        arrange();
        // Declared before the running flow, so the window outlives the flow that uses it.
        FakeInstallWindow opened;
        std::optional<fs::path> root;
        std::uint64_t size = 0;
        LauncherSetupFlowOptions options;
        options.RunInBackground = [](std::function<void()> work,
                                     std::function<void(std::exception_ptr)> done) {
            // Work and completion run inside the call, so the install and hand-off are over when
            // Emit returns. An exception from the work would reach the test directly.
            work();
            done(nullptr);
        };
        options.PostToUi = [](std::function<void()> call) { call(); };
        const auto running = workflow.RunInstaller(
            {"--setup-source", "--download-id", id}, clock, std::move(options),
            [&](const fs::path& proposedRoot, std::uint64_t launcherSize) -> ILauncherInstallWindow& {
                root = proposedRoot;
                size = launcherSize;
                return opened;
            });
        ASSERT_NE(running, nullptr);
        EXPECT_EQ(root, proposed);
        EXPECT_EQ(size, packageSize);

        // A folder per case keeps the id stored by the first pass from satisfying the second.
        const fs::path target = disk / name / "Tarnesk";
        opened.InstallRequested.Emit(target);
        EXPECT_EQ(running->InstalledExecutable(), target / "launcher" / "tarnesk.exe");
        // The id is looked up in the user data root that belongs to the new launcher folder.
        EXPECT_EQ(DownloadIdStore::TryRead(LauncherUserDataPaths::GetRoot(target / "launcher") /
                                           DownloadIdStore::FolderName),
                  id);
    }
}

TEST_F(SetupFlowTest, CancelShutsDown) {
    // Without an install under way, cancelling asks for the shutdown directly and queues no work.
    window.CancelRequested.Emit();
    EXPECT_EQ(shutdowns, 1);
    EXPECT_TRUE(pending.empty());
}

}  // namespace
}  // namespace QuendaLauncher
