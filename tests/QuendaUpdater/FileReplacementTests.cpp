/*
 * Checks, on temporary installation trees, that replacing a launcher's files saves what it
 * overwrites and that the old tree can be brought back exactly. A Replacement writes the installed
 * files and a staged set under .update; Run then replaces them, and the test either calls RollBack
 * or drops the store and lets RecoverInterruptedReplacement do the work. A snapshot taken before
 * Run is the expected outcome of both ways back. The last two tests deal with the updater's own
 * image, first in process and then with a real child process.
 */
#include "QuendaUpdater/FileReplacement.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Shared/LauncherFileMigration.h"
#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/InstantClock.h"
#include "fixtures/LauncherTrees.h"

namespace QuendaUpdater {
namespace {

namespace fs = std::filesystem;
using QuendaLauncher::Testing::ReadText;
using QuendaLauncher::Testing::TempDirectory;
using QuendaLauncher::Testing::TreeOf;
using QuendaLauncher::Testing::WriteText;
using Files = std::map<std::string, std::string>;

// One replacement of an installation by a staged launcher, with what the failure path and the
// recovery at the next start need.
class Replacement {
public:
    // The staged files go into .update inside the installation itself, so the source folder is a
    // child of the folder being replaced. Members, the store among them, are already built when
    // this body writes the first file.
    Replacement(const Files& installed, const std::string& targetName, const Files& staged) {
        for (const auto& [name, content] : installed) {
            WriteText(Install() / name, content);
        }
        for (const auto& [name, content] : staged) {
            WriteText(Install() / ".update" / name, content);
        }
        EXPECT_TRUE(log.TryOpen(temp / "logs", temp / "fallback"));
        const fs::path target = Install() / targetName;
        // The resolved target may carry another name than the target: an installed launcher.exe is
        // replaced by tarnesk.exe. The backup path is built from the unresolved target, so its
        // name stays launcher.exe.backup in that case.
        paths = {Install() / ".update" / "tarnesk.exe",
                 target,
                 QuendaLauncher::LauncherFileMigration::ResolveTarget(target),
                 fs::path(target.string() + ".backup"),
                 Install() / ".update",
                 Install()};
    }

    fs::path Install() const { return temp / "install"; }
    // The context refers to this object's members rather than holding its own results, so a path
    // recorded during Run can be read from affected afterwards.
    ReplacementContext Context() { return {log, clock, affected}; }
    void Run() { ReplaceLauncherFiles(paths, *store, backedUp, Context()); }
    // The failure path: the executable first, then the store.
    void RollBack() {
        RestoreBackup(paths.TargetPath, paths.BackupPath, &*store, Context());
        store->Restore();
    }
    std::string Log() const { return ReadText(*log.FilePath()); }

    // Declaration order matters: log is built with clock, and store with temp, log and clock.
    // Destruction runs in reverse, so the store goes while the log and the folder it was given
    // still exist.
    TempDirectory temp;
    QuendaLauncher::Testing::InstantClock clock;
    UpdaterLog log{clock};
    std::optional<std::string> affected;
    ReplacementPaths paths;
    // Optional so that a test can destroy it early without calling Restore, which stands for an
    // updater that ended before it could undo its work.
    std::optional<UpdateRollback> store{std::in_place, temp / "install", log, clock};
    bool backedUp = false;
};

TEST(FileReplacementTests, OldInstallationsAreReplacedAndPutBackExactly) {
    struct Case {
        std::string Name;
        Files Installed;
        std::string Target;
        Files Replaced;         // what the folder holds after the replacement, among others
        std::string FirstCopy;  // the content saved as "0", when one is
    };
    const Files staged = {{"tarnesk.exe", "new exe"}, {"extra.dll", "created"}};
    // In the first case nothing is overwritten, so no copy named 0 is expected. With both names
    // installed, launcher.exe becomes the backup while the tarnesk.exe in the way is saved as 0
    // with "older current". In the last case the old tarnesk.exe.backup is itself in the way of
    // the new backup, so its "earlier" is saved as 0 before "old exe" takes its place.
    const std::vector<Case> cases = {
        {"launcher.exe only",
         {{"launcher.exe", "old exe"}},
         "launcher.exe",
         {{"tarnesk.exe", "new exe"}, {"launcher.exe.backup", "old exe"}, {"extra.dll", "created"}},
         ""},
        {"both names",
         {{"launcher.exe", "old exe"}, {"tarnesk.exe", "older current"}},
         "launcher.exe",
         {{"tarnesk.exe", "new exe"}, {"launcher.exe.backup", "old exe"}},
         "older current"},
        {"a backup left by an earlier run",
         {{"tarnesk.exe", "old exe"}, {"tarnesk.exe.backup", "earlier"}},
         "tarnesk.exe",
         {{"tarnesk.exe", "new exe"}, {"tarnesk.exe.backup", "old exe"}},
         "earlier"},
    };
    for (const auto& c : cases) {
        for (const bool atNextStart : {false, true}) {
            SCOPED_TRACE(c.Name + (atNextStart ? ", recovered at the next start" : ", rolled back"));
            Replacement run(c.Installed, c.Target, staged);
            const auto old = TreeOf(run.Install());
            run.Run();
            EXPECT_TRUE(run.backedUp);
            EXPECT_FALSE(run.affected.has_value());
            const auto replaced = TreeOf(run.Install());
            for (const auto& [name, content] : c.Replaced) {
                EXPECT_EQ(replaced.contains(name) ? replaced.at(name) : "(missing)", content) << name;
            }
            // A launcher.exe target must be gone under its old name. A tarnesk.exe target keeps
            // its name, so the lookup falls back to a name no case installs.
            EXPECT_FALSE(replaced.contains(c.Target == "launcher.exe" ? "launcher.exe" : "none"));
            const fs::path firstCopy = run.store->Folder() / "0";
            EXPECT_EQ(fs::exists(firstCopy) ? ReadText(firstCopy) : "", c.FirstCopy);

            if (atNextStart) {
                run.store.reset();  // the updater's process ended
                const auto recovery =
                    QuendaLauncher::RecoverInterruptedReplacement(run.Install(), [](const std::string&) {});
                ASSERT_TRUE(recovery.has_value());
                EXPECT_TRUE(recovery->ExecutableRestored);
            } else {
                run.RollBack();
            }
            EXPECT_EQ(TreeOf(run.Install()), old);
        }
    }
}

// A launcher whose start settled an interrupted update hands over to the launcher that is back,
// when the recovery changed its own file.
TEST(FileReplacementTests, ARecoveryThatChangedTheRunningLauncherNamesTheLauncherToStart) {
    struct Case {
        std::string Name;
        std::string Installed;  // the executable before the update
        std::string Running;    // the file of the launcher that settles the update
        std::string Start;      // empty: none, it runs on
    };
    // Replacing launcher.exe leaves tarnesk.exe in its place, and the recovery reverses that: a
    // running tarnesk.exe has lost its file and must hand over to launcher.exe. With the same name
    // the file was changed back under the running launcher, so it is started again. The staged set
    // has no tool.exe, so that program is untouched and no start is named.
    for (const auto& c : std::vector<Case>{{"same name", "tarnesk.exe", "tarnesk.exe", "tarnesk.exe"},
                                           {"older name", "launcher.exe", "tarnesk.exe", "launcher.exe"},
                                           {"another program", "tarnesk.exe", "tool.exe", ""}}) {
        SCOPED_TRACE(c.Name);
        Replacement run({{c.Installed, "old exe"}, {"tool.exe", "tool"}}, c.Installed,
                        {{"tarnesk.exe", "new exe"}, {"core.dll", "new core"}});
        run.Run();
        run.store.reset();  // the updater's process ended
        const auto recovery =
            QuendaLauncher::RecoverInterruptedReplacement(run.Install(), [](const std::string&) {});
        ASSERT_TRUE(recovery.has_value());
        const auto start = QuendaLauncher::LauncherToStartAfterRecovery(*recovery, run.Install() / c.Running);
        EXPECT_EQ(start, c.Start.empty() ? std::nullopt : std::optional(run.Install() / c.Start));
    }
}

TEST(FileReplacementTests, WithoutAnInstalledExecutableTheNextStartRemovesTheNewOneWithTheRest) {
    Replacement run({{"core.dll", "old core"}}, "tarnesk.exe",
                    {{"tarnesk.exe", "new exe"}, {"core.dll", "new core"}});
    const auto old = TreeOf(run.Install());
    run.Run();
    EXPECT_FALSE(run.backedUp);
    EXPECT_EQ(ReadText(run.Install() / "tarnesk.exe"), "new exe");
    run.store.reset();  // the updater's process ended
    const auto recovery =
        QuendaLauncher::RecoverInterruptedReplacement(run.Install(), [](const std::string&) {});
    ASSERT_TRUE(recovery.has_value());
    // Two entries: core.dll gets its old content back, and tarnesk.exe, which did not exist
    // before, is removed.
    EXPECT_EQ(recovery->RestoredEntries, 2u);
    EXPECT_EQ(TreeOf(run.Install()), old);
}

TEST(FileReplacementTests, AFileOfASubFolderThatStaysLockedFailsTheRunAndTheRollbackPutsEverythingBack) {
    Replacement run({{"tarnesk.exe", "old exe"}, {"a.dll", "old a"}}, "tarnesk.exe",
                    {{"tarnesk.exe", "new exe"}, {"a.dll", "new a"}, {"sub/locked.cfg", "new"}});
    const auto old = TreeOf(run.Install());
    const fs::path locked = run.Install() / "sub" / "locked.cfg";
    int attempts = 0;
    {
        // The fault refuses only moves on the one file and returns 0 to let other operations
        // through. Its block ends before RollBack, which must be able to work on that file's
        // folder unhindered.
        QuendaLauncher::Platform::ScopedFileFault hold(
            [&](QuendaLauncher::Platform::FileOperation operation, const fs::path& path) {
                if (operation == QuendaLauncher::Platform::FileOperation::Move && path == locked) {
                    ++attempts;
                    return EBUSY;
                }
                return 0;
            });
        EXPECT_THROW(run.Run(), QuendaLauncher::IoError);
    }
    // The lock never lifts, so the run must use up its attempts on this file before it throws.
    EXPECT_EQ(attempts, NestedCopyAttempts);
    EXPECT_EQ(run.affected, locked.string());
    EXPECT_NE(run.Log().find("copy locked.cfg: attempt 4 failed ("), std::string::npos) << run.Log();
    run.RollBack();
    // No temporary copy is left beside the file, and the created folder is gone again.
    EXPECT_EQ(TreeOf(run.Install()), old);
}

TEST(FileReplacementTests, OnlyTheRunningUpdatersOwnImageIsSkipped) {
    const fs::path running = QuendaLauncher::Platform::CurrentExecutablePath();
    EXPECT_TRUE(IsThisProcessImage(running));
    // Upper-casing the path must not hide the match, while another file name in the same folder
    // must not match.
    EXPECT_TRUE(IsThisProcessImage(QuendaLauncher::ToUpperInvariant(running.string())));
    EXPECT_FALSE(IsThisProcessImage(running.parent_path() / "TarneskUpdater.exe"));
}

TEST(FileReplacementTests, AnUpdaterStartedFromTheInstallationFolderLeavesItsOwnFileAlone) {
    TempDirectory temp;
    const fs::path install = temp / "install";
    QuendaLauncher::Testing::WriteOldLauncher(install);
    fs::copy_file(TARNESK_UPDATER_PROGRAM, install / "TarneskUpdater.exe",
                  fs::copy_options::overwrite_existing);
    QuendaLauncher::Testing::WriteStagedLauncher(install / ".update");
    // Differs from the real program's bytes, so a copy over the running updater would show in the
    // comparison with program.
    WriteText(install / ".update" / "TarneskUpdater.exe", "staged updater");
    const std::string program = ReadText(TARNESK_UPDATER_PROGRAM);

    // The data folder is redirected into temp, so the child's log can be collected from there
    // afterwards.
    const auto result = QuendaLauncher::Testing::RunChild(
        install / "TarneskUpdater.exe",
        {"--source", (install / ".update" / "tarnesk.exe").string(), "--target",
         (install / "tarnesk.exe").string()},
        {{"XDG_DATA_HOME", (temp / "data").string()}, {"TMPDIR", temp.Path().string()}});

    // The new launcher cannot be started by this build: the run puts the old files back.
    EXPECT_EQ(result.ExitCode, 1) << result.Output;
    EXPECT_EQ(ReadText(install / "TarneskUpdater.exe"), program);
    EXPECT_EQ(ReadText(install / "tarnesk.exe"), "old executable");
    std::string log;
    for (const auto& entry : fs::recursive_directory_iterator(temp / "data")) {
        if (entry.path().filename() == UpdaterLog::FileName) {
            log += ReadText(entry.path());
        }
    }
    EXPECT_NE(log.find("Skipped TarneskUpdater.exe: it is the running updater\r\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Copied core.dll\r\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace QuendaUpdater
