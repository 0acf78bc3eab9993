/*
 * Checks the removal of an installed launcher folder, partly through the real updater program in a
 * child process and partly by calling the removal functions directly. The folder must carry an
 * installation marker; after that the contents are deleted, except for folders that hold a game
 * client. MakeInstallation lays out a marked folder, and the child runs get their data folder
 * inside temp so that UpdaterLogText can gather what they logged. The remaining tests cover
 * refusal, locked files and links, using injected faults and a hand-driven clock instead of real
 * locks and waits.
 */
#include "QuendaUpdater/FolderRemoval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ClientStandIn.h"
#include "fixtures/ClockDriving.h"
#include "fixtures/TempDirectory.h"

namespace QuendaUpdater {
namespace {

namespace fs = std::filesystem;
using QuendaLauncher::Testing::HelperProgram;
using QuendaLauncher::Testing::PlaceClientStandIn;
using QuendaLauncher::Testing::RunningChild;
using QuendaLauncher::Testing::TempDirectory;
using QuendaLauncher::Testing::WriteText;

// A launcher folder as its install leaves it.
fs::path MakeInstallation(const fs::path& folder) {
    WriteText(folder / ".installed", "");
    WriteText(folder / "tarnesk.exe", "launcher");
    WriteText(folder / "assets" / "theme" / "skin.png", "png");
    return folder;
}

// Every log line the updater program wrote under the data folder.
std::string UpdaterLogText(const fs::path& dataRoot) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(dataRoot)) {
        if (entry.path().filename() == UpdaterLog::FileName) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            text += content.str();
        }
    }
    return text;
}

std::map<std::string, std::string> UpdaterEnvironment(const TempDirectory& temp) {
    return {{"XDG_DATA_HOME", (temp / "data").string()}, {"TMPDIR", (temp / "tmp").string()}};
}

TEST(FolderRemovalTests, ProgramDeletesTheMarkedFolderOnceTheLauncherHasEnded) {
    TempDirectory temp;
    const fs::path folder = MakeInstallation(temp / "Tarnesk Launcher");
    fs::create_directories(temp / "tmp");
    // Any live process will do as the launcher, since the updater is given nothing but its PID to
    // wait for.
    RunningChild launcher(HelperProgram("ZorazedIviduz.exe"), {});
    RunningChild updater(TARNESK_UPDATER_PROGRAM,
                         {"--pid", std::to_string(launcher.Pid()), "--remove-folder", folder.string()},
                         UpdaterEnvironment(temp));
    // Nothing goes while the launcher still runs.
    EXPECT_TRUE(fs::exists(folder / "tarnesk.exe"));

    // The order matters: Wait collects the killed child, which could otherwise linger as a zombie
    // with its PID still in use, and only then is the updater expected to finish.
    launcher.Signal(SIGKILL);
    launcher.Wait();
    const auto result = updater.Wait();

    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_FALSE(fs::exists(folder));
    const std::string log = UpdaterLogText(temp / "data");
    const std::string name = "Launcher (PID " + std::to_string(launcher.Pid()) + ")";
    // Either message is right, because the updater may first look at the PID before or after the
    // kill.
    EXPECT_TRUE(log.find(name + " exited via WaitForExitAsync") != std::string::npos ||
                log.find(name + " already exited") != std::string::npos)
        << log;
    EXPECT_NE(log.find("Removed " + folder.string() + "\r\n"), std::string::npos) << log;
}

TEST(FolderRemovalTests, ProgramKeepsFoldersThatHoldAGameClientAndNamesThem) {
    TempDirectory temp;
    const fs::path folder = MakeInstallation(temp / "launcher");
    fs::create_directories(temp / "tmp");
    // Three shapes count as a client folder: the program at the top of game, the program below
    // bin32 in games/second, and a manifest alone in games/third. In the second the whole of
    // games/second is kept, not just bin32. The loose cache.bin beside them belongs to no client
    // and must go.
    PlaceClientStandIn(folder / "game" / "ZorazedIviduz.exe");
    WriteText(folder / "game" / "data" / "world.pck", "archive");
    PlaceClientStandIn(folder / "games" / "second" / "bin32" / "ZorazedIviduz.exe");
    WriteText(folder / "games" / "third" / "game.manifest", "{}");
    WriteText(folder / "games" / "cache.bin", "cache");

    const auto result = QuendaLauncher::Testing::RunChild(
        TARNESK_UPDATER_PROGRAM, {"--remove-folder", folder.string()}, UpdaterEnvironment(temp));

    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_TRUE(fs::exists(folder / "game" / "ZorazedIviduz.exe"));
    EXPECT_TRUE(fs::exists(folder / "game" / "data" / "world.pck"));
    EXPECT_TRUE(fs::exists(folder / "games" / "second" / "bin32" / "ZorazedIviduz.exe"));
    EXPECT_TRUE(fs::exists(folder / "games" / "third" / "game.manifest"));
    for (const char* gone : {".installed", "tarnesk.exe", "assets", "games/cache.bin"}) {
        EXPECT_FALSE(fs::exists(folder / gone)) << gone;
    }
    const std::string log = UpdaterLogText(temp / "data");
    for (const fs::path& kept : {folder / "game", folder / "games" / "second", folder / "games" / "third"}) {
        EXPECT_NE(log.find("Kept " + kept.string() + " because it holds a game client"), std::string::npos)
            << log;
    }
}

TEST(FolderRemovalTests, RefusesAFolderWithoutTheInstallationMarker) {
    TempDirectory temp;
    QuendaLauncher::Platform::ScopedKnownFolderRoot root(temp.Path());
    WriteText(temp / "unmarked" / "keep.txt", "mine");
    WriteText(temp / "marker-is-a-folder" / ".installed" / "x", "");
    UpdaterLog log;
    ASSERT_TRUE(log.TryOpen(temp / "logs", temp / "logs"));

    for (const char* name : {"unmarked", "marker-is-a-folder", "missing"}) {
        // No PID is passed, so there is no launcher to wait for and the marker check decides. A
        // directory named .installed does not count as a marker, and a missing folder fails like
        // an unmarked one.
        EXPECT_EQ(RemoveFolderAfterExit((temp / name).string(), std::nullopt, log), 1) << name;
    }
    EXPECT_TRUE(fs::exists(temp / "unmarked" / "keep.txt"));
    EXPECT_TRUE(fs::exists(temp / "marker-is-a-folder" / ".installed" / "x"));
    const std::string text = QuendaLauncher::Testing::ReadText(*log.FilePath());
    EXPECT_NE(text.find("Refusing to remove a folder without an installation marker: " +
                        (temp / "unmarked").string() + "\r\n"),
              std::string::npos)
        << text;
}

TEST(FolderRemovalTests, RetriesALockedFileThenGivesUpAfterTheLastAttempt) {
    using QuendaLauncher::Platform::FileOperation;
    struct Case {
        int LockedAttempts;
        int ExitCode;
        std::string LogLine;
    };
    // Six refusals are within the limit, so the seventh attempt removes the file and the exit code
    // is 0. Refusing FolderRemovalAttempts times uses up every attempt and gives 1.
    for (const Case& c : {Case{6, 0, "Removed "}, Case{FolderRemovalAttempts, 1, "Could not remove "}}) {
        SCOPED_TRACE(c.LockedAttempts);
        TempDirectory temp;
        const fs::path folder = MakeInstallation(temp / "launcher");
        const fs::path locked = folder / "assets" / "theme" / "skin.png";
        // Atomic because the fault runs on the removal's thread while the test reads the count.
        // The increment sits last in the condition, so only removals of the locked file are
        // counted, the successful one included.
        std::atomic<int> refusals = 0;
        QuendaLauncher::Platform::ScopedFileFault lock([&](FileOperation operation, const fs::path& path) {
            return operation == FileOperation::Remove && path == locked && refusals++ < c.LockedAttempts
                       ? EBUSY
                       : 0;
        });
        UpdaterLog log;
        ASSERT_TRUE(log.TryOpen(temp / "logs", temp / "logs"));
        QuendaLauncher::ManualClock clock;

        // The removal waits on the manual clock between attempts, so it needs a thread of its own
        // while this one moves the time forward by one retry pause at a time.
        auto removal = std::async(std::launch::async, [&] {
            return RemoveFolderAfterExit(folder.string(), std::nullopt, log, clock);
        });
        EXPECT_EQ(QuendaLauncher::Testing::AdvanceUntilDone(clock, removal, FolderRemovalRetryPause),
                  c.ExitCode);

        EXPECT_EQ(refusals.load(), c.LockedAttempts + (c.ExitCode == 0 ? 1 : 0));
        EXPECT_EQ(fs::exists(locked), c.ExitCode != 0);
        // Whatever went before the lock stays gone; the marker is not looked for again.
        EXPECT_FALSE(fs::exists(folder / ".installed"));
        const std::string text = QuendaLauncher::Testing::ReadText(*log.FilePath());
        EXPECT_NE(text.find(c.LogLine + folder.string()), std::string::npos) << text;
    }
}

TEST(FolderRemovalTests, LeavesWhatALinkPointsTo) {
    TempDirectory temp;
    const fs::path folder = MakeInstallation(temp / "launcher");
    WriteText(temp / "outside" / "precious.txt", "mine");
    fs::create_directory_symlink(temp / "outside", folder / "link");

    // An empty result means no client folder was kept. The link itself has to go with the folder,
    // while the folder it points to must not be entered.
    EXPECT_TRUE(RemoveFolderKeepingGameClients(folder).empty());

    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(temp / "outside" / "precious.txt"));
}

}  // namespace
}  // namespace QuendaUpdater
