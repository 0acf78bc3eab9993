#include "QuendaUpdater/LauncherRestart.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Shared/LauncherUpdateBlock.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaUpdater/UpdaterProgram.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/TempDirectory.h"

namespace QuendaUpdater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using QuendaLauncher::LauncherUpdateBlock;
using QuendaLauncher::ManualClock;
using QuendaLauncher::Testing::ReadText;
using QuendaLauncher::Testing::TempDirectory;
using QuendaLauncher::Testing::WaitUntil;
using QuendaLauncher::Testing::WriteText;

constexpr std::string_view RelaunchArgs = R"(--after-update "two words")";

// Each start of a stand-in in the folder, run from that folder: its label and its arguments.
std::vector<std::string> CallsIn(const fs::path& folder) {
    // An empty list also stands for a folder where nothing has started yet, so polling may begin
    // before the first start.
    std::vector<std::string> calls;
    // Passing an error code keeps exists from throwing while the file is being polled for.
    std::error_code error;
    if (!fs::exists(folder / "launcher-calls.txt", error)) {
        return calls;
    }
    std::istringstream lines(ReadText(folder / "launcher-calls.txt"));
    for (std::string line; std::getline(lines, line);) {
        std::string call;
        std::istringstream fields(line);
        std::string field;
        // Fields are split at tabs: label, working folder, then the arguments. "new", the folder,
        // "--after-update" and "two words" become "new | --after-update | two words".
        for (int index = 0; std::getline(fields, field, '\t'); ++index) {
            // The folder is checked here and left out of the result, so the expected strings need
            // no temporary path.
            if (index == 1) {
                EXPECT_EQ(field, folder.string()) << "working folder";
                continue;
            }
            call += (call.empty() ? "" : " | ") + field;
        }
        calls.push_back(call);
    }
    return calls;
}

// Refuses the first start with a Windows code and lets the real starter do the rest.
class RefusingStarter final : public QuendaLauncher::Platform::IProcessStarter {
public:
    // The number of refusals decides which launcher is affected: 0 refuses none, 1 refuses the new
    // one and lets the previous one start, 2 refuses both.
    RefusingStarter(std::uint32_t code, int refusals) : code_(code), refusals_(refusals) {}
    std::int32_t Start(const QuendaLauncher::Platform::ProcessStartInfo& info) override {
        // The count drops on each call, before the real starter is asked. With 1, the first call
        // sees 1 and throws, the second sees 0 and starts the process.
        if (refusals_-- > 0) {
            throw QuendaLauncher::Platform::ProcessStartError("refused", code_);
        }
        return real_.Start(info);
    }

private:
    std::uint32_t code_;
    int refusals_;
    QuendaLauncher::Platform::ProcessStarter real_;
};

// An installation whose launcher is the stand-in, after the replacement put the new build there.
class LauncherRestartTest : public ::testing::Test {
protected:
    // Leaves each test with a startable new launcher, a backup, settings on the stable channel and
    // an open log. LogText depends on that last step.
    void SetUp() override {
        fs::create_directories(Install());
        InstallStandIn("new");
        WriteText(Backup(), "previous executable");
        // Starting on stable makes a later switch to dev visible in the file.
        WriteText(Data() / "settings.json", R"({"launcherUpdateChannel":"stable"})");
        ASSERT_TRUE(log_.TryOpen(temp_ / "logs", temp_ / "fallback"));
    }

    fs::path Install() const { return temp_ / "install"; }
    fs::path Target() const { return Install() / "tarnesk.exe"; }
    fs::path Backup() const { return Install() / "tarnesk.exe.backup"; }
    // Asked for anew on each call instead of being kept in a field, because a test case can put
    // another known-folder root in scope.
    fs::path Data() const { return QuendaLauncher::LauncherUserDataPaths::GetRoot(Install()); }
    // The path is an optional that is read without a check, so the log must have been opened with
    // a file.
    std::string LogText() const { return ReadText(*log_.FilePath()); }

    // Puts the program and its instructions in place together. The label comes back as the first
    // field of each recorded call, which tells the new launcher from the previous one though both
    // are the same program.
    void InstallStandIn(const std::string& label, const std::string& behaviour = {}) {
        // Unlinked first: a stand-in of an earlier case may still run from this file.
        fs::remove(Target());
        // copy_file without options fails on an existing target, so the removal above is needed
        // for this too. Removing a file that is already gone is no error, which lets the restore
        // work after the "file gone" case.
        fs::copy_file(QuendaLauncher::Testing::HelperProgram("LauncherStandIn"), Target());
        // For label new and behaviour "start exit 3" the file holds "name new" and then "start
        // exit 3". With no behaviour given, only the name line is written.
        WriteText(Install() / "launcher-behaviour.txt", "name " + label + "\n" + behaviour);
    }

    std::vector<std::string> Calls() const { return CallsIn(Install()); }

    // The callbacks hold a pointer to the fixture and run on whichever thread calls
    // RestartAndWatch, so that call must end before the fixture does.
    RestartRequest Request() {
        // The values are matched to the members of RestartRequest by position, so their order has
        // to follow its declaration.
        return {Target(),
                Target(),
                Backup(),
                std::string(RelaunchArgs),
                std::string("1.0.26+b8"),
                [this] {
                    // Counted before the possible throw, so a restore that fails is counted as an
                    // attempt as well.
                    ++restores_;
                    if (restoreFails_) {
                        throw QuendaLauncher::IoError("The previous launcher backup is missing.");
                    }
                    // Replaces both the program and its behaviour file, so the next start reports
                    // itself as previous and carries none of the new launcher's instructions.
                    InstallStandIn("previous");
                },
                [this] { ++discards_; }};
    }

    // Members are initialised in this order and destroyed in reverse: root_ needs temp_ and log_
    // needs clock_, so neither may move above what it uses.
    TempDirectory temp_;
    QuendaLauncher::Platform::ScopedKnownFolderRoot root_{temp_ / "home"};
    ManualClock clock_;
    UpdaterLog log_{clock_};
    QuendaLauncher::Platform::ProcessStarter starter_;
    // Plain integers suffice although another thread may change them, because the tests read them
    // after the future's get or after a direct call.
    int restores_ = 0;
    int discards_ = 0;
    bool restoreFails_ = false;
};

const std::string NewStart = std::string("new | --after-update | two words");
// The refresh is a separate start of the new launcher with its own argument; the relaunch
// arguments are not passed on to it.
const std::string NewRefresh = "new | --refresh-installation";
const std::string PreviousStart = "previous | --after-update | two words";

TEST_F(LauncherRestartTest, ConfirmedStartEndsWithZeroWhateverTheRefreshDoes) {
    // The clock moves only to end a wait that a running stand-in would otherwise hold open: first
    // the health watch of a launcher that stays up, then the refresh of one that hangs.
    const struct {
        std::string Behaviour;
        bool StaysUp;
        bool RefreshHangs;
        std::string Warning;
    } cases[] = {
        {"start stay\nrefresh exit 0\n", true, false, ""},
        {"start exit 0\nrefresh exit 0\n", false, false, ""},
        {"start stay\nrefresh exit 1\n", true, false, "Could not refresh Tarnesk shortcuts (exit code 1)."},
        {"start stay\nrefresh hang\n", true, true, "did not end within 120 s"},
    };
    // The cases share one fixture and one log file, so calls, backup, block record and counters
    // are set up again each time, while the log keeps growing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Behaviour);
        InstallStandIn("new", c.Behaviour);
        // The waits below count calls from zero; lines left by the previous case would satisfy
        // them at once.
        fs::remove(Install() / "launcher-calls.txt");
        // The previous case ended with the backup deleted, so it has to be put back for its
        // removal to be seen again.
        WriteText(Backup(), "previous executable");
        // A block left by an older build gives the successful start something to clear.
        LauncherUpdateBlock::Record(Install(), "1.0.25", 4551, clock_);
        restores_ = discards_ = 0;

        // The call blocks until its process ends or the clock moves, so it needs a thread of its
        // own while this one drives the clock.
        auto call = std::async(std::launch::async, [&] {
            return RestartAndWatch(Request(), {log_, clock_, starter_});
        });
        // A launcher that exits by itself ends the watch without any help from the clock.
        if (c.StaysUp) {
            ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 1; }));
            clock_.Advance(HealthCheckWindow);
        }
        if (c.RefreshHangs) {
            // The second recorded call is the refresh, so its time limit is passed only once that
            // process is running.
            ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 2; }));
            clock_.Advance(RefreshTimeLimit);
        }
        EXPECT_EQ(call.get(), 0);

        EXPECT_EQ(Calls(), (std::vector<std::string>{NewStart, NewRefresh}));
        EXPECT_EQ(restores_, 0) << "nothing is restored under a running launcher";
        EXPECT_EQ(discards_, 1);
        // The discard callback in the request merely counts, so a missing backup shows that
        // RestartAndWatch deleted the file itself.
        EXPECT_FALSE(fs::exists(Backup()));
        EXPECT_FALSE(fs::exists(LauncherUpdateBlock::GetPath(Install())));
        const std::string log = LogText();
        EXPECT_NE(log.find(c.StaysUp ? "Updated launcher survived health check"
                                     : "Updated launcher exited during health check. ExitCode=0"),
                  std::string::npos);
        // The log spans all cases, so those without a warning must stay ahead of those with one;
        // otherwise an earlier warning would fail this check.
        if (c.Warning.empty()) {
            EXPECT_EQ(log.find("Installation refresh failed"), std::string::npos);
        } else {
            EXPECT_NE(
                log.find("WARNING: Installation refresh failed; the launcher refreshes at its next start: "),
                std::string::npos);
            EXPECT_NE(log.find(c.Warning), std::string::npos);
        }
    }
}

// The system gives no process handle for the started launcher: it is watched through /proc, so
// one that runs is never rolled back under itself, and one that ends early is still seen.
TEST_F(LauncherRestartTest, ALauncherWithoutAProcessHandleIsWatchedThroughProc) {
    // Returns an empty optional for every process id. It is given as a fourth, optional member,
    // which the other tests leave out.
    const auto noHandle = [](std::int32_t) {
        return std::optional<QuendaLauncher::Platform::ProcessHandle>();
    };
    InstallStandIn("new", "start stay\nrefresh exit 0\n");
    auto call = std::async(std::launch::async, [&] {
        return RestartAndWatch(Request(), {log_, clock_, starter_, noHandle});
    });
    ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 1; }));
    // The watch without a handle obeys the same window: once it has passed with the launcher still
    // running, the start counts as confirmed.
    clock_.Advance(HealthCheckWindow);
    EXPECT_EQ(call.get(), 0);
    EXPECT_EQ(Calls(), (std::vector<std::string>{NewStart, NewRefresh}));
    EXPECT_EQ(restores_, 0) << "nothing is restored under a running launcher";
    EXPECT_NE(LogText().find("has no process handle; watching it through /proc"), std::string::npos)
        << LogText();

    // The second half reuses the fixture. restores_ is still 0 from the first half, so the 1
    // expected below belongs to this run alone.
    InstallStandIn("new", "start exit 3\n");
    fs::remove(Install() / "launcher-calls.txt");
    WriteText(Backup(), "previous executable");
    // Called on this thread, because a launcher that ends early lets the call finish without the
    // clock being moved.
    EXPECT_EQ(RestartAndWatch(Request(), {log_, clock_, starter_, noHandle}), 2);
    EXPECT_EQ(restores_, 1);
    EXPECT_NE(LogText().find("Updated launcher exited during health check. ExitCode=3"), std::string::npos)
        << LogText();
    // The previous launcher is started and not waited for, so its line may be written after the
    // call has returned.
    ASSERT_TRUE(WaitUntil([&] { return Calls().size() == 2; }));
    EXPECT_EQ(Calls(), (std::vector<std::string>{NewStart, PreviousStart}));
}

TEST_F(LauncherRestartTest, LauncherThatDoesNotStayUpIsBlockedAndThePreviousOneStarts) {
    // Each row is one way for the new launcher to fail. All of them end with exit code 2, one
    // restore and the previous launcher running; they differ in the code that is recorded and in
    // whether anything is recorded at all.
    const struct {
        std::string Name;
        std::string Behaviour;
        std::uint32_t Refusal;  // 0: the real start
        bool FileGone;
        std::optional<std::string> BuildId;
        // The system's code when the start itself failed, such as 4551 for the refusal or 2 for
        // the missing file, and 0 when the launcher ran and then exited. Without a build id it is
        // not compared.
        std::int32_t RecordedCode;
    } cases[] = {
        {"dies at once", "start exit 3\n", 0, false, "1.0.26+b8", 0},
        {"refused by policy", "", 4551, false, "1.0.26+b8", 4551},
        {"file gone", "", 0, true, "1.0.26+b8", 2},
        {"no build identity", "start exit 3\n", 0, false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A data folder for each case keeps the block record and the changed channel of one case
        // out of the next. It is declared before root, so the root is released first.
        TempDirectory data;
        QuendaLauncher::Platform::ScopedKnownFolderRoot root(data / "home");
        WriteText(Data() / "settings.json", R"({"launcherUpdateChannel":"stable"})");
        InstallStandIn("new", c.Behaviour);
        fs::remove(Install() / "launcher-calls.txt");
        // Removed after the installation, so the real starter meets a missing file; the restore
        // callback then puts a program back at the same path.
        if (c.FileGone) {
            fs::remove(Target());
        }
        restores_ = discards_ = 0;
        // At most one refusal, so the start of the previous launcher goes through to the real
        // starter.
        RefusingStarter starter(c.Refusal, c.Refusal == 0 ? 0 : 1);
        auto request = Request();
        request.BlockedBuildId = c.BuildId;

        EXPECT_EQ(RestartAndWatch(request, {log_, clock_, starter}), 2);

        EXPECT_EQ(restores_, 1);
        EXPECT_EQ(discards_, 0);
        // The previous launcher is started and left running; the new one, if it ran, has ended.
        ASSERT_TRUE(WaitUntil([&] { return !Calls().empty() && Calls().back() == PreviousStart; }));
        const auto calls = Calls();
        // An empty behaviour marks the cases where the new launcher never ran, which leaves one
        // call; otherwise its own start comes first and makes two.
        EXPECT_EQ(calls.size(), c.Behaviour.empty() ? 1u : 2u);
        EXPECT_EQ(calls.front(), c.Behaviour.empty() ? PreviousStart : NewStart);
        const std::string settings = ReadText(Data() / "settings.json");
        if (c.BuildId) {
            const auto record = LauncherUpdateBlock::TryReadRecent(Install(), *c.BuildId, clock_);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->Win32Code, c.RecordedCode);
            // Blocking a build also moves the channel from stable to dev. Without a build id,
            // neither the record nor the channel changes.
            EXPECT_NE(settings.find("\"dev\""), std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(LauncherUpdateBlock::GetPath(Install())));
            EXPECT_NE(settings.find("\"stable\""), std::string::npos);
        }
    }
}

TEST_F(LauncherRestartTest, FailedRecoveryRaisesWithWhatBecameOfTheOldFiles) {
    // The two rows differ in whether the restore callback throws. That decides the state carried
    // by the exception, and the state decides the hint for the user.
    const struct {
        bool RestoreFails;
        OldTreeState State;
        std::string Hint;
    } cases[] = {{false, OldTreeState::Restored,
                  "The previous launcher was restored. Reopen the launcher and retry; if it cannot start, "
                  "reinstall the launcher from https://site.test/."},
                 {true, OldTreeState::RestoreFailed,
                  "The previous launcher could not be restored completely. Its executable backup may be at " +
                      Target().string() + ".backup. Reinstall the launcher from https://site.test/."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.RestoreFails);
        fs::remove(Install() / "launcher-calls.txt");
        restores_ = 0;
        restoreFails_ = c.RestoreFails;
        // Every start is refused with a code that is no policy block: neither launcher runs.
        RefusingStarter starter(QuendaLauncher::WindowsError::AccessDenied, 2);
        try {
            RestartAndWatch(Request(), {log_, clock_, starter});
            // Returning normally would be wrong here, since no launcher is running that an exit
            // code could stand for.
            ADD_FAILURE() << "no failure";
        } catch (const LauncherBlockedError& failure) {
            EXPECT_STREQ(failure.what(), "The updated launcher could not start.");
            // The access-denied code does not reach the exception: it carries 0, and its text is
            // the general one without a number.
            EXPECT_EQ(failure.Win32Code(), 0);
            EXPECT_EQ(failure.OldTree(), c.State);
            EXPECT_EQ(RestoreHint(failure.OldTree(), Target(), "https://site.test/"), c.Hint);
        }
        EXPECT_EQ(restores_, 1);
        EXPECT_TRUE(Calls().empty());
    }
    // When nothing was restored there is no hint, which is an empty optional and not an empty
    // string.
    EXPECT_FALSE(RestoreHint(OldTreeState::NotRestored, Target(), "https://site.test/"));
    // Read once after the loop, because the two messages below come from different outcomes and
    // the log holds both cases.
    const std::string log = LogText();
    EXPECT_NE(log.find("Previous launcher could not be started after a blocked update: refused"),
              std::string::npos);
    EXPECT_NE(log.find("ROLLBACK FAILED: "), std::string::npos);
}

// The whole updater run on a real installation: the stand-in is both the installed launcher
// ("previous") and the staged one ("new"), each with its behaviour file beside it.
TEST_F(LauncherRestartTest, AnUpdateRunEndsOnTheNewLauncherOrStartsThePreviousOneAgain) {
    // The first row confirms the new launcher and the second rolls it back. The calls carry no
    // arguments besides the refresh, because this run passes no relaunch arguments.
    const struct {
        std::string Behaviour;
        int ExitCode;
        std::vector<std::string> Calls;
        std::string Installed;  // whose behaviour file the installation keeps
    } cases[] = {
        // The refresh hangs past its limit: the update stands all the same.
        {"start stay\nrefresh hang\n", 0, {"new", "new | --refresh-installation"}, "new"},
        {"start exit 3\n", 2, {"new", "previous"}, "previous"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Behaviour);
        TempDirectory run;
        QuendaLauncher::Platform::ScopedKnownFolderRoot root(run / "home");
        const fs::path install = run / "install";
        const fs::path staged = install / ".update";
        // The explicit std::string gives both pairs the same type, which the braced list needs in
        // order to be deduced.
        for (const auto& [folder, behaviour] : {std::pair{install, std::string("name previous\n")},
                                                std::pair{staged, "name new\n" + c.Behaviour}}) {
            fs::create_directories(folder);
            fs::copy_file(QuendaLauncher::Testing::HelperProgram("LauncherStandIn"), folder / "tarnesk.exe");
            WriteText(folder / "launcher-behaviour.txt", behaviour);
        }
        // The line break is not part of the id: the block is looked up further down as 1.0.26+b8
        // without it.
        WriteText(staged / "buildid.txt", "1.0.26+b8\n");
        WriteText(QuendaLauncher::LauncherUserDataPaths::GetRoot(install) / "settings.json",
                  R"({"launcherUpdateChannel":"stable"})");
        // Reads the installation folder alone, so a new launcher started from the staging folder
        // would be missing from the calls.
        const auto calls = [&] { return CallsIn(install); };

        ManualClock clock;
        std::vector<std::string> boxes;
        UpdaterSettings settings;
        // The settings hold a pointer, so the clock has to outlive the updater's run.
        settings.Clock = &clock;
        settings.SiteAddress = "https://site.test/";
        // Collects messages in place of showing them. The updater's thread adds to the list, and
        // it is read after that thread has finished.
        settings.ShowFailure = [&](const std::string& message) { boxes.push_back(message); };
        auto call = std::async(std::launch::async, [&] {
            return RunUpdater({"--source", (staged / "tarnesk.exe").string(), "--target",
                               (install / "tarnesk.exe").string()},
                              settings);
        });
        // The clock moves for the updater's pauses, and past the watch and the refresh limit only
        // once the stand-in started for them has said so.
        bool watchPassed = false;
        bool refreshPassed = false;
        while (call.wait_for(5ms) != std::future_status::ready) {
            const auto seen = calls();
            // Pauses on the clock are served first, 100 ms a round; the long jumps below happen
            // while nobody is waiting there.
            if (clock.Waiters() > 0) {
                clock.Advance(100ms);
            } else if (c.ExitCode == 0 && !watchPassed && seen.size() == 1) {
                clock.Advance(HealthCheckWindow);
                watchPassed = true;
            } else if (c.ExitCode == 0 && !refreshPassed && seen.size() == 2) {
                clock.Advance(RefreshTimeLimit);
                refreshPassed = true;
            }
        }
        EXPECT_EQ(call.get(), c.ExitCode);
        // front() is evaluated only when the check fails, and then the list has an element. A
        // rollback that works shows no message either.
        EXPECT_TRUE(boxes.empty()) << boxes.front();

        ASSERT_TRUE(WaitUntil([&] { return calls().size() == c.Calls.size(); }));
        EXPECT_EQ(calls(), c.Calls);
        // Skips the five characters of "name ", so "name previous" yields "previous". The rollback
        // must therefore bring back the files beside the executable too.
        EXPECT_EQ(ReadText(install / "launcher-behaviour.txt").substr(5, c.Installed.size()), c.Installed);
        EXPECT_FALSE(fs::exists(install / ".update-rollback"));
        EXPECT_FALSE(fs::exists(install / "tarnesk.exe.backup"));
        const auto block = LauncherUpdateBlock::TryReadRecent(install, "1.0.26+b8", clock);
        // A block exists exactly when the update was rolled back. Its code is 0 because the
        // launcher did start and then exited with 3.
        EXPECT_EQ(block.has_value(), c.ExitCode == 2);
        if (block) {
            EXPECT_EQ(block->Win32Code, 0);
        }
    }
}

TEST(LauncherRestartTexts, StartFailuresAreDescribedByCodeThenExitCode) {
    // A nonzero code takes precedence over the exit code: the row with 2 and 7 mentions only 2.
    // The exit code is used when the code is 0, and with neither the text stays general.
    const struct {
        std::int32_t Code;
        std::optional<std::int32_t> ExitCode;
        std::string Text;
    } cases[] = {
        {4551, std::nullopt,
         "Windows blocked the updated launcher: Smart App Control, Windows Application Control or your "
         "antivirus "
         "refused to start it (Win32 4551)."},
        {2, 7,
         "The updated launcher file disappeared before it could start, usually because antivirus removed it "
         "(Win32 2)."},
        {0, 3, "The updated launcher closed right after starting (exit code 3)."},
        {0, std::nullopt, "The updated launcher could not start."},
        {5, std::nullopt, "The updated launcher could not start (Win32 5)."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DescribeStartFailure(c.Code, c.ExitCode), c.Text);
    }
    EXPECT_FALSE(IsStartupFailure(0));
    EXPECT_TRUE(IsStartupFailure(1));
    // No exit code at all counts as a failure, just like a nonzero one; an exit with 0 does not.
    EXPECT_TRUE(IsStartupFailure(std::nullopt));
}

TEST(LauncherRestartTexts, ArgumentStringsSplitAsWindowsSplitsThem) {
    // Backslashes are literal unless a quote follows. Before a quote each pair gives one
    // backslash, and an odd one left over makes the quote literal, so three and a quote give \".
    // Inside quotes a doubled quote is one literal quote; outside, it opens and closes an empty
    // stretch, so a""b is ab and "" alone is an empty argument.
    const struct {
        std::string Text;
        std::vector<std::string> Arguments;
    } cases[] = {
        {"", {}},
        {"  a\tb  ", {"a", "b"}},
        {R"("two words" x)", {"two words", "x"}},
        {R"(a""b "")", {"ab", ""}},
        {R"(C:\dir\ "C:\dir two\\")", {R"(C:\dir\)", R"(C:\dir two\)"}},
        {R"(a\"b a\\\"b)", {R"(a"b)", R"(a\"b)"}},
        {R"("say ""hi""")", {R"(say "hi")"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitArgumentString(c.Text), c.Arguments) << c.Text;
    }
}

}  // namespace
}  // namespace QuendaUpdater
