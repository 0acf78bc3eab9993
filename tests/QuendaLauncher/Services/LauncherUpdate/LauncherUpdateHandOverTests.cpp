#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateHandOver.h"

#include <gtest/gtest.h>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateTexts.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

// Answers each start with the next outcome: a process id, or a refusal with a Windows code.
class FakeStarter final : public Platform::IProcessStarter {
public:
    struct Outcome {
        std::int32_t ProcessId = 4242;
        // Zero means not refused, so a default outcome is a successful start with id 4242. An
        // outcome of {0, 0} returns process id 0 without throwing, which is how a start that
        // yields no process is played.
        std::uint32_t RefusedWith = 0;
    };
    std::vector<Outcome> Outcomes;
    std::vector<Platform::ProcessStartInfo> Starts;

    std::int32_t Start(const Platform::ProcessStartInfo& info) override {
        // Recorded before the outcome is applied, so refused starts count too. The new size minus
        // one is also the index of the outcome; a start beyond the prepared list makes at() throw.
        Starts.push_back(info);
        const Outcome outcome = Outcomes.at(Starts.size() - 1);
        if (outcome.RefusedWith != 0) {
            throw Platform::ProcessStartError("refused", outcome.RefusedWith);
        }
        return outcome.ProcessId;
    }
};

struct BlockRecord {
    fs::path Folder;
    std::string Identity;
    std::int32_t Code;
};

class LauncherUpdateHandOverTest : public ::testing::Test {
protected:
    // Lays out the smallest build that passes the pre-flight: the staged program plus buildid.txt,
    // whose text is the identity expected later in block records.
    LauncherUpdateHandOverTest() {
        fs::create_directories(Staging());
        Write(Folder() / "tarnesk.exe", "running");
        Write(Staging() / "tarnesk.exe", "new");
        Write(Staging() / "buildid.txt", "1.0.26+b8");
    }

    static void Write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        Platform::WriteNewFile(path, text, false);
    }
    fs::path Folder() const { return folder_.Path() / "launcher"; }
    fs::path Staging() const { return Folder() / ".update"; }

    // Builds a fresh hand-over on each call, while the callbacks and the starter write into this
    // fixture. The exit callback only notes the code and returns, so the test process lives on to
    // check it.
    LauncherUpdateHandOver Make() {
        return LauncherUpdateHandOver(
            {Folder() / "tarnesk.exe", Folder(), Staging(), "https://site.test",
             [this](const fs::path& folder, const std::string& identity, std::int32_t code) {
                 Blocks.push_back({folder, identity, code});
             },
             [this](int code) { Exits.push_back(code); }},
            Starter, clock_);
    }

    TempDirectory folder_;
    ManualClock clock_;

public:
    FakeStarter Starter;
    std::vector<BlockRecord> Blocks;
    std::vector<int> Exits;
};

TEST_F(LauncherUpdateHandOverTest, StartsTheFirstUpdaterThatWindowsAllowsAndEnds) {
    struct Case {
        const char* Name;
        bool StagedUpdater, InstalledUpdater;
        std::vector<FakeStarter::Outcome> Outcomes;
        std::size_t Starts;
        bool Exited;
        // The full expected text. Empty stands for success, which has to clear whatever the string
        // held before.
        std::string LastError;
        int BlockWarnings;
    };
    const std::string blocked = LauncherUpdateTexts::BlockedNewVersion();
    // Codes 4551 and 1260 move on to the next updater; 2 and 5 end the attempt even though an
    // installed updater is there. For {{0, 4551}, {}} the first start throws, the second returns
    // 4242, giving two starts, one warning and an exit.
    const std::vector<Case> cases = {
        {"staged updater starts", true, true, {{}}, 1, true, "", 0},
        {"only the installed updater", false, true, {{}}, 1, true, "", 0},
        {"first blocked, second starts", true, true, {{0, 4551}, {}}, 2, true, "", 1},
        {"both blocked", true, true, {{0, 4551}, {0, 1260}}, 2, false, blocked, 2},
        {"vanished before the start",
         true,
         true,
         {{0, 2}},
         1,
         false,
         "Could not start the launcher update.\n\nrefused",
         0},
        {"access denied",
         true,
         true,
         {{0, 5}},
         1,
         false,
         "Could not start the launcher update.\n\nWindows blocked the launcher updater. Check your security "
         "software and retry.",
         0},
        {"nothing started, no reason",
         true,
         false,
         {{0, 0}},
         1,
         false,
         "Could not start the launcher update.\n\nWindows did not start the launcher updater. Check your "
         "security "
         "software and retry.",
         0},
        {"no updater at all",
         false,
         false,
         {},
         0,
         false,
         "The launcher updater is missing. Reinstall the launcher from https://site.test/ and try again.",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both updaters go first so that a case sees only the ones it asks for; fs::remove just
        // returns false when the file is absent.
        fs::remove(Staging() / "TarneskUpdater.exe");
        fs::remove(Folder() / "TarneskUpdater.exe");
        if (c.StagedUpdater) {
            Write(Staging() / "TarneskUpdater.exe", "u");
        }
        if (c.InstalledUpdater) {
            Write(Folder() / "TarneskUpdater.exe", "u");
        }
        // Clears the recorded starts as well, because their count selects the outcome and must
        // begin at zero for this case.
        Starter = {};
        Starter.Outcomes = c.Outcomes;
        Blocks.clear();
        Exits.clear();
        LogRecorder warnings(LogLevel::Warning);
        // Filled beforehand so that the success cases prove the text is emptied, not merely left
        // alone.
        std::string lastError = "earlier";
        EXPECT_EQ(Make().ApplyUpdateAndRestart(lastError), c.Exited);
        EXPECT_EQ(lastError, c.LastError);
        // Must stop the test on a mismatch, as the first start is indexed further down.
        ASSERT_EQ(Starter.Starts.size(), c.Starts);
        EXPECT_EQ(Exits, c.Exited ? std::vector<int>{0} : std::vector<int>{});
        EXPECT_EQ(warnings.Count(LogLevel::Warning, "Windows blocked updater "), c.BlockWarnings);
        // A block is recorded only when no updater got through. With 4551 then 1260 the record
        // carries 1260, the code of the last refusal, and the identity read from the staged
        // buildid.txt.
        if (c.LastError == blocked) {
            ASSERT_EQ(Blocks.size(), 1u);
            EXPECT_EQ(Blocks[0].Folder, Folder());
            EXPECT_EQ(Blocks[0].Identity, "1.0.26+b8");
            EXPECT_EQ(Blocks[0].Code, 1260);
            EXPECT_EQ(
                warnings.Count(LogLevel::Warning, "Recorded blocked launcher update 1.0.26+b8 (Win32 1260)"),
                1);
        } else {
            EXPECT_TRUE(Blocks.empty());
        }
        if (c.Starts > 0) {
            const auto& first = Starter.Starts[0];
            // The staged updater has precedence over the installed one, and the program runs in
            // its own folder.
            EXPECT_EQ(first.Program, (c.StagedUpdater ? Staging() : Folder()) / "TarneskUpdater.exe");
            EXPECT_EQ(first.WorkingDirectory, first.Program.parent_path());
            // The arguments don't depend on which updater was chosen: the source is the staged
            // launcher even when the installed updater runs. The process id is that of this test,
            // which plays the launcher.
            EXPECT_EQ(first.Arguments,
                      (std::vector<std::string>{"--pid", std::to_string(::getpid()), "--source",
                                                (Staging() / "tarnesk.exe").string(), "--target",
                                                (Folder() / "tarnesk.exe").string()}));
        }
    }
}

TEST_F(LauncherUpdateHandOverTest, PreflightRefusesWhatTheUpdaterCouldNotReplace) {
    // Written once and not among the leftovers removed below, so an updater is available although
    // the staging folder is rebuilt without one.
    Write(Folder() / "TarneskUpdater.exe", "u");
    struct Case {
        const char* Name;
        std::function<void()> Arrange;
        std::string LastErrorEnd;  // empty: the hand-over goes ahead
    };
    const std::vector<Case> cases = {
        {"a staged build from an older launcher",
         [&] { fs::rename(Staging() / "tarnesk.exe", Staging() / "launcher.exe"); }, ""},
        {"staged launcher missing", [&] { fs::remove(Staging() / "tarnesk.exe"); },
         std::string(LauncherUpdateTexts::StagedLauncherMissing)},
        {"staging without its completion marker", [&] { fs::remove(Staging() / "buildid.txt"); },
         std::string(LauncherUpdateTexts::StagedLauncherMissing)},
        {"target read-only",
         [&] {
             // The same relative path exists on both sides, so the staged file would have to
             // replace a target without write permission.
             Write(Staging() / "docs/readme.txt", "new");
             Write(Folder() / "docs/readme.txt", "old");
             fs::permissions(Folder() / "docs/readme.txt", fs::perms::owner_read | fs::perms::group_read);
         },
         "The launcher update file is read-only: " + (Folder() / "docs/readme.txt").string() +
             "\n\nIf this keeps happening, run the latest installer from https://site.test/ and keep the "
             "folder it "
             "suggests."},
        {"folder where the backup belongs", [&] { fs::create_directories(Folder() / "tarnesk.exe.backup"); },
         "A folder occupies the file required by the launcher update: " +
             (Folder() / "tarnesk.exe.backup").string()},
        {"file where a new folder's parent belongs",
         [&] {
             // The staged file needs plugins/new, but plugins is itself a file. The message names
             // that blocking file rather than the deeper path.
             Write(Staging() / "plugins/new/one.dat", "new");
             Write(Folder() / "plugins", "a file");
         },
         "A file occupies the folder required by the launcher update: " + (Folder() / "plugins").string()},
        {"target denied",
         [&] {
             // An ordinary pair of files; the denial comes from the fault set up in the loop,
             // which matches this path.
             Write(Staging() / "data.bin", "new");
             Write(Folder() / "data.bin", "old");
         },
         "Windows denied access to the launcher update file: " + (Folder() / "data.bin").string() +
             "\n\nIf this keeps happening, run the latest installer from https://site.test/ and keep the "
             "folder it "
             "suggests."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Staging());
        // Some of these are files in one case and folders in another; remove_all handles both and
        // accepts missing paths.
        for (const char* leftover : {"tarnesk.exe.backup", "plugins", "docs", "data.bin"}) {
            fs::remove_all(Folder() / leftover);
        }
        Write(Staging() / "tarnesk.exe", "new");
        Write(Staging() / "buildid.txt", "1.0.26+b8");
        // Runs after the base files are written, since some cases rename or delete them, and
        // before the faults are active, so that its own writes succeed.
        c.Arrange();
        // The running launcher is in use (as it is while it runs); that never stops the update.
        Platform::ScopedFileFault faults([&](Platform::FileOperation operation, const fs::path& path) {
            // Fails whatever the operation is, whereas data.bin fails only for writing. Zero lets
            // an operation proceed.
            if (path == Folder() / "tarnesk.exe") {
                return ETXTBSY;
            }
            return operation == Platform::FileOperation::Write && path == Folder() / "data.bin" ? EACCES : 0;
        });
        Starter = {};
        // One successful start is ready even for the refusing cases, so a start that got past the
        // pre-flight would show up in Starts.
        Starter.Outcomes = {{}};
        Exits.clear();
        std::string lastError;
        const bool started = Make().ApplyUpdateAndRestart(lastError);
        EXPECT_EQ(started, c.LastErrorEnd.empty());
        EXPECT_TRUE(lastError.ends_with(c.LastErrorEnd)) << lastError;
        if (started) {
            // Index 3 is the value after --source, following --pid and its number. It must point
            // to launcher.exe, the name the staged program has in the case that goes ahead.
            EXPECT_EQ(Starter.Starts.at(0).Arguments.at(3), (Staging() / "launcher.exe").string());
        } else {
            EXPECT_TRUE(Starter.Starts.empty());
        }
    }
}

// An updater file that lost its executable mode is a broken install, and the player is never told
// that Windows or security software blocked it.
TEST_F(LauncherUpdateHandOverTest, AnUpdaterWithoutItsExecutableModeIsNotReportedAsBlocked) {
    fs::copy_file(HelperProgram("UpdaterStandIn"), Staging() / "TarneskUpdater.exe");
    // Replaces the whole mode with 0644, dropping the execute bits that came with the copied
    // helper.
    fs::permissions(
        Staging() / "TarneskUpdater.exe",
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
        fs::perm_options::replace);
    // The real starter is needed here because the refusal arises from the mode of an actual file.
    Platform::ProcessStarter real;
    LauncherUpdateHandOver handOver({Folder() / "tarnesk.exe",
                                     Folder(),
                                     Staging(),
                                     "https://site.test",
                                     {},
                                     [this](int code) { Exits.push_back(code); }},
                                    real, clock_);
    std::string lastError;
    EXPECT_FALSE(handOver.ApplyUpdateWithUpdater(lastError));
    EXPECT_EQ(lastError, "Could not start the launcher update.\n\nThe program " +
                             (Staging() / "TarneskUpdater.exe").string() +
                             " cannot run: the file is not marked as executable.");
    EXPECT_TRUE(Exits.empty());
    EXPECT_FALSE(fs::exists(Staging() / "updater-call.txt"));
}

TEST_F(LauncherUpdateHandOverTest, CleanupRemovesTheStagingFolderAndIsQuietWithoutOne) {
    LogRecorder debug(LogLevel::Debug);
    Make().CleanupOldVersion();
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_TRUE(fs::exists(Folder() / "tarnesk.exe"));
    Make().CleanupOldVersion();
    // The recorder spans both calls, so exactly one line means the second call, with no staging
    // folder left, logged nothing.
    EXPECT_EQ(debug.Lines(), std::vector<std::string>{"Cleaned up old launcher update files"});
}

// The real thing: a launcher process starts the updater directly with its arguments and ends
// with code 0, and the updater runs on after it.
TEST(LauncherUpdateHandOverProcessTest, TheLauncherStartsTheUpdaterAndExitsZero) {
    TempDirectory folder;
    // The spaces show that paths reach the updater as single arguments, without being split.
    const fs::path launcher = folder.Path() / "launcher with space";
    fs::create_directories(launcher / ".update");
    Platform::WriteNewFile(launcher / "tarnesk.exe", "running", false);
    Platform::WriteNewFile(launcher / ".update/tarnesk.exe", "new", false);
    Platform::WriteNewFile(launcher / ".update/buildid.txt", "1.0.26+b8", false);
    fs::copy_file(HelperProgram("UpdaterStandIn"), launcher / ".update/TarneskUpdater.exe");

    RunningChild child(HelperProgram("LauncherHandOverChild"), {launcher.string()});
    // Taken from the running child because the updater must be given this launcher's id, which is
    // compared below.
    const auto pid = child.Pid();
    const ChildResult result = child.Wait();
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    const fs::path call = launcher / ".update/updater-call.txt";
    // The updater isn't the child being waited for and may still be starting when the launcher has
    // ended, so its record is polled for.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(call); }));
    // The record holds the working directory first, then one argument per line.
    EXPECT_EQ(Platform::ReadFile(call, 4096),
              (launcher / ".update").string() + "\n--pid\n" + std::to_string(pid) + "\n--source\n" +
                  (launcher / ".update/tarnesk.exe").string() + "\n--target\n" +
                  (launcher / "tarnesk.exe").string() + "\n");
}

}  // namespace
}  // namespace QuendaLauncher::Testing
