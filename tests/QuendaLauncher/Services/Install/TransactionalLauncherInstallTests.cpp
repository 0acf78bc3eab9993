// The launcher package goes into the launcher folder whole or not at all: a fresh folder and an
// older installation get the new files, a folder installed into itself only renews its marker, a
// second install waits for nobody, and a failing step or a failing restore leaves the old folder
// or the kept backups with a recovery map that says what to put back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LauncherPackageFixture.h"
#include "QuendaLauncher/Platform/FileLock.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Install/TransactionalLauncherInstall.h"
#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Platform::FileOperation;
using Testing::AfterInstall;
using Testing::FileNames;
using Testing::InstalledTree;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;
using Tree = std::map<std::string, std::string>;
using Progress = std::vector<std::pair<int, std::string>>;

// Gives each test a temporary directory of its own. The package and launcher paths are only names
// inside it until a test writes files there, so a test can also start without a launcher folder.
class TransactionalLauncherInstallTest : public testing::Test {
protected:
    // Must stay ahead of the two paths, which are initialised from it.
    TempDirectory work;
    fs::path package = work / "package";
    fs::path launcher = work / "launcher";
    Progress progress;

    // Appends to the shared list, so a test that installs more than once has to clear it between
    // runs. The callback refers to the fixture and must not outlive it.
    TransactionalLauncherInstall::ProgressCallback Recorder() {
        return [this](int percent, const std::string& file) { progress.emplace_back(percent, file); };
    }

    // The names in the launcher folder that belong to the install itself.
    std::vector<std::string> Leftovers() const {
        // InstalledTree hides names with this prefix, so a forgotten lock or staging folder would
        // not show in a tree comparison. The tests check this list separately for that reason.
        std::vector<std::string> names;
        for (const std::string& name : FileNames(launcher)) {
            if (name.starts_with(".tarnesk-install")) {
                names.push_back(name);
            }
        }
        return names;
    }
};

TEST_F(TransactionalLauncherInstallTest, InstallsIntoAFreshFolderAndOverAnOlderInstallation) {
    Testing::WriteLauncherPackage(package);
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "over an older installation" : "into a fresh folder");
        fs::remove_all(launcher);
        progress.clear();
        if (older) {
            Testing::WriteOlderInstallation(launcher);
        }
        // With an empty tree, AfterInstall yields just the package's own files; with an older one
        // it also keeps entries such as keep.txt.
        const Tree before = older ? InstalledTree(launcher) : Tree{};

        // Joining an empty name adds a trailing separator, which must still mean the same folder.
        TransactionalLauncherInstall::Install(package, launcher / "", Recorder());

        EXPECT_EQ(InstalledTree(launcher), AfterInstall(before));
        EXPECT_TRUE(Leftovers().empty()) << testing::PrintToString(Leftovers());
        // Files at the top come before those in sub-folders, and the marker comes last. The
        // percentages fit 12 + 78 * k / n, with the marker counted in n: for five steps 27.6,
        // 43.2, 58.8, 74.4 and 90 become 28, 43, 59, 74 and 90.
        EXPECT_EQ(progress, (Progress{{28, "core.dll"},
                                      {43, "tarnesk.exe"},
                                      {59, "data\\skin.cfg"},
                                      {74, "lang\\en.txt"},
                                      {90, ".installed"}}));
    }
}

TEST_F(TransactionalLauncherInstallTest, ProgressRoundsHalvesToEven) {
    WriteText(package / "a.dll", "a");
    WriteText(package / "b.dll", "b");
    WriteText(package / "tarnesk.exe", "exe");
    TransactionalLauncherInstall::Install(package, launcher, Recorder());
    // Four steps of 19.5 from 12 give 31.5, 51, 70.5 and 90. Halves go to the even neighbour, so
    // 31.5 rises to 32 while 70.5 falls to 70; rounding halves up would report 71.
    EXPECT_EQ(progress, (Progress{{32, "a.dll"}, {51, "b.dll"}, {70, "tarnesk.exe"}, {90, ".installed"}}));
}

TEST_F(TransactionalLauncherInstallTest, APackageWithoutTheExecutableOnlyProbesTheFolder) {
    WriteText(package / "core.dll", "core");
    // An executable in a sub-folder must not pass for the one required at the top.
    WriteText(package / "sub" / "tarnesk.exe", "not at the top");
    try {
        TransactionalLauncherInstall::Install(package, launcher / "new");
        FAIL() << "installed a package without its executable";
    } catch (const NotFoundError& failure) {
        EXPECT_STREQ(failure.what(), "The launcher installation package does not contain tarnesk.exe.");
    }
    // The target folder is created before the package is refused, but the probe leaves nothing
    // behind in it.
    EXPECT_TRUE(fs::is_directory(launcher / "new"));
    EXPECT_TRUE(FileNames(launcher / "new").empty());
}

// An update that a stopped updater left in the folder is undone before the install, so no start
// afterwards rolls it back over the installed files; one that an updater still runs keeps the
// install out.
TEST_F(TransactionalLauncherInstallTest, AnInterruptedUpdateIsSettledFirstAndARunningOneKeepsTheInstallOut) {
    Testing::WriteLauncherPackage(package);
    Testing::WriteOlderInstallation(launcher);
    // Taken before the interrupted update is written, because undoing that update must lead back
    // to this state.
    const Tree older = InstalledTree(launcher);
    Testing::WriteInterruptedUpdate(launcher);
    const fs::path store = launcher / LauncherReplacementJournal::StoreFolderName;
    {
        // Holding the journal's lock makes the update look as if its updater were still running.
        // The block ends the hold before the install is tried again.
        Platform::FileLock running(store / LauncherReplacementJournal::LockName, std::try_to_lock);
        ASSERT_TRUE(running.Held());
        // This snapshot includes the half-done update: a refused install must not settle it
        // either.
        const Tree before = InstalledTree(launcher);
        try {
            TransactionalLauncherInstall::Install(package, launcher);
            // Unlike FAIL, this does not leave the test, so the folder is still compared
            // afterwards.
            ADD_FAILURE() << "installed under a running update";
        } catch (const IoError& failure) {
            EXPECT_STREQ(failure.what(), TransactionalLauncherInstall::LockedMessage.data());
        }
        EXPECT_EQ(InstalledTree(launcher), before);
    }
    TransactionalLauncherInstall::Install(package, launcher);
    // The journal's folder has to be gone, or a later start could roll old files back over the new
    // ones.
    EXPECT_FALSE(fs::exists(store));
    EXPECT_EQ(InstalledTree(launcher), AfterInstall(older));
    // What the next start does finds nothing to undo.
    EXPECT_FALSE(RecoverInterruptedReplacement(launcher, [](const std::string&) {}).has_value());
    EXPECT_EQ(InstalledTree(launcher), AfterInstall(older));
}

TEST_F(TransactionalLauncherInstallTest, AFolderInstalledIntoItselfOnlyRenewsItsMarker) {
    Testing::WriteOlderInstallation(launcher);
    Tree expected = InstalledTree(launcher);
    // Only the content changes, from "old marker" to "1"; the other entries, file modes included,
    // stay as they were.
    expected[".installed"] = "1";

    // The detour through data and back names the launcher folder itself, so comparing the two
    // paths as plain text would miss that they are the same.
    TransactionalLauncherInstall::Install(launcher / "data" / "..", launcher, Recorder());

    EXPECT_EQ(InstalledTree(launcher), expected);
    EXPECT_TRUE(Leftovers().empty());
    // No payload file is reported, since none is copied onto itself.
    EXPECT_EQ(progress, (Progress{{90, ".installed"}}));
}

TEST_F(TransactionalLauncherInstallTest, ASecondInstallIntoTheSameFolderFailsAtOnce) {
    Testing::WriteLauncherPackage(package);
    Testing::WriteOlderInstallation(launcher);
    const Tree before = InstalledTree(launcher);
    {
        // Stands in for another install by holding the same lock file, and the block releases it
        // before the second attempt.
        const Platform::FileLock running(launcher / ".tarnesk-install.lock", std::try_to_lock);
        ASSERT_TRUE(running.Held());
        try {
            TransactionalLauncherInstall::Install(package, launcher);
            FAIL() << "installed while another install held the folder";
        } catch (const IoError& failure) {
            EXPECT_STREQ(failure.what(),
                         "Another launcher installation may be using this folder. Close it and try again.");
            // The message is meant for the user; the original lock error stays attached as the
            // inner failure.
            EXPECT_NE(failure.Inner(), nullptr);
        }
        EXPECT_EQ(InstalledTree(launcher), before);
    }
    TransactionalLauncherInstall::Install(package, launcher);
    EXPECT_EQ(InstalledTree(launcher), AfterInstall(before));
    // The lock file is gone as well, although the test itself had taken it.
    EXPECT_TRUE(Leftovers().empty());
}

// A fault that hits one operation on one file the nth time only.
struct Fault {
    FileOperation Operation;
    fs::path Path;
    int Error;
    // Counts the matching calls from 1, so 2 lets the first one through and fails the second.
    int Time = 1;
};

// Builds a hook that returns the error number for a planned fault and 0 to let the operation go
// ahead. The counters sit behind a shared pointer because the lambda's own captures are const, and
// copies of the hook then count together.
Platform::FileFaultHook FailOn(std::vector<Fault> faults) {
    auto seen = std::make_shared<std::vector<int>>(faults.size(), 0);
    return [=](FileOperation operation, const fs::path& path) {
        for (std::size_t i = 0; i < faults.size(); ++i) {
            // The count goes up only when both operation and path match, as the increment comes
            // last in the chain. Once past its time a fault does not fire again, so a restore can
            // repeat the operation that failed.
            if (operation == faults[i].Operation &&
                path.lexically_normal() == faults[i].Path.lexically_normal() &&
                ++(*seen)[i] == faults[i].Time) {
                return faults[i].Error;
            }
        }
        return 0;
    };
}

// Fails the install once at successive stages and expects the old tree back without leftovers. A
// failure while staging comes out as the raw I/O error; from the removal of the marker on, the
// message names the file concerned.
TEST_F(TransactionalLauncherInstallTest, AFailingStepRestoresTheOldFolder) {
    struct Case {
        const char* Name;
        FileOperation Operation;
        fs::path Path;
        std::optional<std::string> File;  // the file the message names; none for a raw failure
    };
    // A copy is matched by its source and a move by its destination. That separates staging from
    // the package, backing up from the launcher folder, and putting a new file in place. The
    // marker has two cases, since it is removed early and moved in at the end.
    const std::vector<Case> cases = {
        {"staging a file", FileOperation::Copy, package / "data" / "skin.cfg", std::nullopt},
        {"removing the marker", FileOperation::Remove, launcher / ".installed", ".installed"},
        {"backing up a file", FileOperation::Copy, launcher / "tarnesk.exe", "tarnesk.exe"},
        {"creating a folder", FileOperation::CreateDirectory, launcher / "lang", "lang\\en.txt"},
        {"replacing a locked file", FileOperation::Move, launcher / "data" / "skin.cfg", "data\\skin.cfg"},
        {"writing the final marker", FileOperation::Move, launcher / ".installed", ".installed"},
    };
    Testing::WriteLauncherPackage(package);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(launcher);
        Testing::WriteOlderInstallation(launcher);
        const Tree before = InstalledTree(launcher);
        try {
            // Lives inside the try block, so the hook is already gone when the handlers and the
            // checks after them run.
            const Platform::ScopedFileFault fault(FailOn({{c.Operation, c.Path, EBUSY}}));
            TransactionalLauncherInstall::Install(package, launcher);
            // The loop goes on after this failure, so the remaining cases are still tried.
            ADD_FAILURE() << "the install did not fail";
        } catch (const LauncherInstallAccessException& failure) {
            ASSERT_TRUE(c.File.has_value()) << failure.what();
            EXPECT_EQ(failure.File(), c.File);
            // A complete restore leaves no backups to point to.
            EXPECT_EQ(failure.RecoveryFolder(), std::nullopt);
            EXPECT_EQ(
                std::string(failure.what()),
                "Could not replace " + *c.File +
                    ". Close any application using this installation and try again. Windows may also be "
                    "blocking this file.");
        } catch (const IoError& failure) {
            EXPECT_FALSE(c.File.has_value()) << failure.what();
            // EBUSY has to be reported as a sharing violation, the error of a file that another
            // program holds.
            EXPECT_TRUE(failure.IsSharingViolation());
        }
        // The tree lists folders too, so a lang folder created before the final marker failed must
        // also have been removed.
        EXPECT_EQ(InstalledTree(launcher), before);
        EXPECT_TRUE(Leftovers().empty()) << testing::PrintToString(Leftovers());
    }
}

TEST_F(TransactionalLauncherInstallTest, AnUnwritableFolderIsNamedInTheMessage) {
    // Matches the probe file by the start of its name and refuses its creation, so the install
    // learns that the folder is not writable before it changes anything.
    const Platform::ScopedFileFault fault([](FileOperation operation, const fs::path& path) {
        return operation == FileOperation::Create &&
                       path.filename().string().starts_with(".tarnesk-install-probe-")
                   ? EACCES
                   : 0;
    });
    Testing::WriteLauncherPackage(package);
    try {
        TransactionalLauncherInstall::Install(package, launcher);
        FAIL() << "installed into a folder that cannot be written";
    } catch (const LauncherInstallAccessException& failure) {
        EXPECT_EQ(std::string(failure.what()), "Windows did not allow writing to the launcher folder " +
                                                   launcher.string() +
                                                   ". Choose another writable folder and try again.");
    }
    // The launcher folder itself may exist by now, but it must hold neither a probe nor a lock.
    EXPECT_TRUE(FileNames(launcher).empty());
}

// Breaks the install and then its rollback. The first move onto core.dll installs the new file,
// the second puts the old one back, so a fault on the second time hits the restore alone.
TEST_F(TransactionalLauncherInstallTest, AFailedRestoreKeepsTheBackupsWithTheRecoveryMap) {
    Testing::WriteLauncherPackage(package);
    Testing::WriteOlderInstallation(launcher);
    const Tree before = InstalledTree(launcher);
    std::optional<fs::path> recovery;
    try {
        // Replacing data\skin.cfg fails, and so does putting the old core.dll back.
        const Platform::ScopedFileFault fault(
            FailOn({{FileOperation::Move, launcher / "data" / "skin.cfg", EBUSY},
                    {FileOperation::Move, launcher / "core.dll", EACCES, 2}}));
        TransactionalLauncherInstall::Install(package, launcher);
        FAIL() << "the install did not fail";
    } catch (const LauncherInstallAccessException& failure) {
        ASSERT_TRUE(failure.RecoveryFolder().has_value());
        // Kept outside the handler, because the checks on the folder and on the later installs
        // need it.
        recovery = failure.RecoveryFolder();
        EXPECT_EQ(std::string(failure.what()),
                  "The previous launcher could not be fully restored. Recovery files were kept in " +
                      recovery->string() + ".");
        try {
            std::rethrow_exception(failure.Inner());
        } catch (const AggregateError& causes) {
            // The first cause is the failure that stopped the install, the second the one that
            // stopped the restore of core.dll.
            ASSERT_EQ(causes.InnerErrors().size(), 2u);
            EXPECT_THROW(std::rethrow_exception(causes.InnerErrors()[0]), LauncherInstallAccessException);
            EXPECT_THROW(std::rethrow_exception(causes.InnerErrors()[1]), AccessDeniedError);
        }
    }
    ASSERT_TRUE(recovery.has_value());
    // The backups lie two levels below the launcher folder, which is what "../.." in the recovery
    // map leads back across.
    EXPECT_EQ(recovery->parent_path().parent_path(), launcher);
    // With core.dll still new and the rest old, the folder must not count as installed, so the
    // marker stays in the backups.
    EXPECT_FALSE(fs::exists(launcher / ".installed"));
    EXPECT_EQ(ReadText(launcher / "core.dll"), "new core, longer than the old one");
    EXPECT_EQ(ReadText(launcher / "tarnesk.exe"), "old executable");
    EXPECT_EQ(ReadText(*recovery / "installed-marker"), "old marker");
    // Backups are numbered in install order: core.dll is 0, tarnesk.exe 1 and data\skin.cfg 2.
    // Number 1 is not read here, as the old executable is already back in place.
    EXPECT_EQ(ReadText(*recovery / "0"), "old core");
    EXPECT_EQ(ReadText(*recovery / "2"), "old skin");
    // Compared to the byte, with CRLF line ends and none after the last brace. The skin is listed
    // although its replacement failed, so an entry is written before the move; lang\en.txt is
    // missing because the install never got that far.
    EXPECT_EQ(
        ReadText(*recovery / "recovery-map.json"),
        "{\r\n"
        "  \"schema\": 1,\r\n"
        "  \"installation_root\": \"../..\",\r\n"
        "  \"instructions\": \"Restore available backup files to their relative paths. A missing backup may "
        "already have been restored. Delete new files only if this failed transaction created them. Restore "
        ".installed last, after all payload files are restored.\",\r\n"
        "  \"files\": [\r\n"
        "    {\r\n"
        "      \"relative_path\": \".installed\",\r\n"
        "      \"backup_file\": \"installed-marker\",\r\n"
        "      \"previously_existed\": true\r\n"
        "    },\r\n"
        "    {\r\n"
        "      \"relative_path\": \"core.dll\",\r\n"
        "      \"backup_file\": \"0\",\r\n"
        "      \"previously_existed\": true\r\n"
        "    },\r\n"
        "    {\r\n"
        "      \"relative_path\": \"tarnesk.exe\",\r\n"
        "      \"backup_file\": \"1\",\r\n"
        "      \"previously_existed\": true\r\n"
        "    },\r\n"
        "    {\r\n"
        "      \"relative_path\": \"data\\\\skin.cfg\",\r\n"
        "      \"backup_file\": \"2\",\r\n"
        "      \"previously_existed\": true\r\n"
        "    }\r\n"
        "  ]\r\n"
        "}");

    // Until a complete package is installed, the folder is not renewed in place.
    EXPECT_THROW(
        {
            try {
                // Installing the folder into itself would just write a new marker and so declare
                // this mixture of old and new files complete.
                TransactionalLauncherInstall::Install(launcher, launcher);
            } catch (const IoError& failure) {
                EXPECT_STREQ(failure.what(),
                             "A previous launcher installation needs recovery. Run the complete installation "
                             "package again before using this folder.");
                // Passed on so that EXPECT_THROW sees the exception after its message has been
                // checked.
                throw;
            }
        },
        IoError);
    TransactionalLauncherInstall::Install(package, launcher);
    Tree expected = AfterInstall(before);
    EXPECT_EQ(InstalledTree(launcher), expected);
    // A complete install repairs the folder but does not delete the backups that the earlier
    // failure told the user about.
    EXPECT_TRUE(fs::exists(*recovery / "recovery-map.json"));
}

}  // namespace
}  // namespace QuendaLauncher
