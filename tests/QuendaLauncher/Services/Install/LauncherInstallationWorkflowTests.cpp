/*
 * Runs the launcher's setup, refresh and uninstall on the test bed's temporary machine. Setup
 * copies the package into a launcher folder, then writes the uninstall entry, the shortcuts, the
 * remembered folder and the download id. Refresh writes the entry, shortcuts and remembered folder
 * again once the running version differs from the entry's. Uninstall takes the entry and shortcuts
 * away and leaves the folder to a copy of the updater started from a temporary folder. Starts go
 * to a recording starter, except in the last test, which runs the real updater. File faults hold
 * as long as their object lives, so their place within a test matters.
 */
#include "QuendaLauncher/Services/Install/LauncherInstallationWorkflow.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <sstream>

#include "LauncherInstallTestBed.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileLock.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/ShellShortcut.h"
#include "QuendaLauncher/Services/Install/InstallationPathRegistry.h"
#include "QuendaLauncher/Services/Install/TransactionalLauncherInstall.h"
#include "QuendaLauncher/Utils/DownloadIdStore.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Registry.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/LogRecorder.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;
using Workflow = LauncherInstallationWorkflow;
using Testing::FileNames;
using Testing::LogRecorder;
using Testing::ReadText;
using Testing::WriteText;

// Gives none when the value is missing, which the tests use to see that an entry was removed or
// was not written at all.
std::optional<std::string> EntryText(std::string_view name) {
    return RegistryStore(RegistryHive::CurrentUser).ReadString(Workflow::UninstallKeyPath, name);
}

// The test framework builds a new fixture for each test, so every test begins with its own disk,
// an empty hive and a starter without records.
class LauncherInstallationWorkflowTest : public testing::Test, protected Testing::LauncherInstallTestBed {
protected:
    // Runs quiet setup from the package and returns its exit code and output.
    std::pair<int, std::string> Quiet(std::vector<std::string> arguments) {
        std::ostringstream output;
        auto workflow = Workflow(package / "tarnesk.exe");
        const auto code = workflow.TryRunQuietInstall(arguments, output);
        // None would mean that the arguments were not taken as quiet setup. The fallback of -1
        // below keeps the run going with a code that matches neither success (0) nor failure (1).
        EXPECT_TRUE(code.has_value());
        return {code.value_or(-1), output.str()};
    }
    // The order matters: tests use index 0 for the desktop shortcut and index 1 for the one in the
    // programs folder.
    std::vector<fs::path> LauncherShortcuts() const {
        return {desktop / "Tarnesk Launcher.desktop", programs / "Tarnesk Launcher.desktop"};
    }
};

TEST_F(LauncherInstallationWorkflowTest, QuietSetupInstallsIntoTheChosenRoot) {
    // The source gets its execute bit here because the installed copy is checked for it below.
    fs::permissions(package / "tarnesk.exe", fs::perms::owner_exec, fs::perm_options::add);
    const std::string id = "0123456789ABCDEF0123456789abcdef";
    // The folder given with --dir is Games; setup adds Tarnesk to it, and the launcher goes one
    // level further down.
    const fs::path root = disk / "Games" / "Tarnesk";
    const auto [code, output] =
        Quiet({"--setup-source", "--quiet", "--dir", (disk / "Games").string(), "--download-id", id});
    const fs::path launcher = root / "launcher";
    EXPECT_EQ(output, "Installed: " + (launcher / "tarnesk.exe").string() + "\n");
    EXPECT_EQ(code, 0);
    // The full list is compared, so a lock or working file left behind in the launcher folder
    // would fail here.
    EXPECT_EQ(FileNames(launcher), (std::vector<std::string>{".installed", "Tarnesk.ico",
                                                             "TarneskUpdater.exe", "lang", "tarnesk.exe"}));
    EXPECT_EQ(ReadText(launcher / "lang" / "ru.json"), "{}");
    // The installed program can be started.
    EXPECT_NE(fs::status(launcher / "tarnesk.exe").permissions() & fs::perms::owner_exec, fs::perms::none);

    // Entry, shortcuts, remembered folder and the download id, in lower case.
    EXPECT_EQ(EntryText("DisplayName"), "Tarnesk Launcher");
    // The quotes keep a program path with spaces in one piece, apart from the --uninstall switch.
    EXPECT_EQ(EntryText("UninstallString"), "\"" + (launcher / "tarnesk.exe").string() + "\" --uninstall");
    EXPECT_EQ(EntryText("InstallLocation"), launcher.string());
    // The suffix ,0 is the Windows notation for the first icon in the program file.
    EXPECT_EQ(EntryText("DisplayIcon"), (launcher / "tarnesk.exe").string() + ",0");
    EXPECT_EQ(EntryText("Publisher"), "tarnesk.com");
    EXPECT_EQ(EntryText("DisplayVersion"), "1.4.0");
    // NoModify and NoRepair are numbers, not text, and tell Windows to offer neither action for
    // this entry.
    EXPECT_EQ(RegistryStore(RegistryHive::CurrentUser).ReadDWord(Workflow::UninstallKeyPath, "NoModify"), 1u);
    EXPECT_EQ(RegistryStore(RegistryHive::CurrentUser).ReadDWord(Workflow::UninstallKeyPath, "NoRepair"), 1u);
    EXPECT_EQ(
        InstallationPathRegistry::ReadValue(InstallationPathRegistry::KeyPath, "LauncherInstallLocation"),
        launcher.string());
    for (const fs::path& shortcut : LauncherShortcuts()) {
        // The expected text comes from the same renderer, so this checks the target, working
        // folder, icon and name that setup passes on, not the shortcut format.
        EXPECT_EQ(ReadText(shortcut),
                  Platform::ShellShortcut::Render(launcher / "tarnesk.exe", launcher,
                                                  launcher / "Tarnesk.ico", "Tarnesk Launcher"));
    }
    EXPECT_EQ(DownloadIdStore::TryRead(LauncherUserDataPaths::GetRoot(launcher) / "analytics"),
              "0123456789abcdef0123456789abcdef");
}

TEST_F(LauncherInstallationWorkflowTest, QuietSetupWithoutDirUsesTheDefaultRoot) {
    const auto [code, output] = Quiet({"--setup-source", "--quiet"});
    // The default root lies in the user's local data folder, which the test bed redirects to
    // disk/user/local.
    EXPECT_EQ(output, "Installed: " +
                          (disk / "user" / "local" / "Tarnesk" / "launcher" / "tarnesk.exe").string() + "\n");
    EXPECT_EQ(code, 0);
}

TEST_F(LauncherInstallationWorkflowTest, QuietSetupTurnsEachFailureIntoOneLine) {
    // Another install holds the folder.
    const fs::path busy = disk / "Busy" / "Tarnesk" / "launcher";
    fs::create_directories(busy);
    // Taken without waiting and kept until the test ends, so it is still held when the last case
    // runs. Without the assertion below, that case could pass or fail for the wrong reason.
    const Platform::FileLock held(busy / std::string(TransactionalLauncherInstall::LockName),
                                  std::try_to_lock);
    ASSERT_TRUE(held.Held());

    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    // A missing value and a blank one get the same message. /usr is refused as a system folder,
    // while Busy passes that check, becomes Busy/Tarnesk/launcher and fails on the lock.
    const std::vector<Case> cases{
        {{"--setup-source", "--quiet", "--dir"}, "Installation failed: --dir needs a folder.\n"},
        {{"--setup-source", "--quiet", "--dir", "   "}, "Installation failed: --dir needs a folder.\n"},
        {{"--setup-source", "--quiet", "--dir", "/usr"},
         "Installation failed: A Windows or user profile folder cannot be used for the installation.\n"},
        {{"--setup-source", "--quiet", "--dir", (disk / "Busy").string()},
         "Installation failed: " + std::string(TransactionalLauncherInstall::LockedMessage) + "\n"},
    };
    for (const Case& c : cases) {
        // Names a failing case by its last argument, the one in which the cases differ.
        SCOPED_TRACE(c.arguments.back());
        const auto [code, output] = Quiet(c.arguments);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(code, 1);
    }
    // None of the four failures left a marker or an uninstall entry, so a failed setup does not
    // pass for an installed launcher.
    EXPECT_FALSE(fs::exists(busy / ".installed"));
    EXPECT_EQ(EntryText("UninstallString"), std::nullopt);

    // Without both switches it is not quiet setup at all.
    std::ostringstream output;
    auto workflow = Workflow(package / "tarnesk.exe");
    // No result, unlike an exit code, tells the caller that quiet setup did not run. The first
    // call lacks --setup-source and the second --quiet, and neither prints anything.
    EXPECT_EQ(workflow.TryRunQuietInstall({"--quiet", "--dir", (disk / "Games").string()}, output),
              std::nullopt);
    EXPECT_EQ(workflow.TryRunQuietInstall({"--setup-source"}, output), std::nullopt);
    EXPECT_EQ(output.str(), "");
}

TEST_F(LauncherInstallationWorkflowTest, InstallReportsItsStepsInOrder) {
    std::vector<LauncherInstallProgress> reports;
    ProgressCallback<LauncherInstallProgress> progress(
        [&](const LauncherInstallProgress& p) { reports.push_back(p); });
    auto workflow = Workflow(package / "tarnesk.exe");
    workflow.InstallIntoRoot(disk / "Tarnesk", &progress, std::nullopt);
    // Two opening reports, two closing ones and at least one copy make five. The assertion also
    // guards the index size() - 2 below.
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports[0], (LauncherInstallProgress{3, "Preparing the launcher folder…"}));
    EXPECT_EQ(reports[1], (LauncherInstallProgress{8, "Preparing launcher files…"}));
    EXPECT_EQ(reports[reports.size() - 2], (LauncherInstallProgress{93, "Creating Tarnesk shortcuts…"}));
    EXPECT_EQ(reports.back(), (LauncherInstallProgress{100, "Launcher installation complete."}));
    std::vector<std::string> copied;
    // Skips the first two and the last two reports. With nine reports, i runs from 2 to 6.
    for (std::size_t i = 2; i + 2 < reports.size(); ++i) {
        EXPECT_TRUE(reports[i].Status.starts_with("Copying ")) << reports[i].Status;
        copied.push_back(reports[i].Status);
    }
    // The files may be copied in any order, so the name is searched for and not expected at a
    // fixed place.
    EXPECT_NE(std::find(copied.begin(), copied.end(), "Copying tarnesk.exe"), copied.end());
}

TEST_F(LauncherInstallationWorkflowTest, RefreshWritesNothingWhileTheEntryIsCurrent) {
    const fs::path launcher = InstalledLauncher(disk / "Tarnesk" / "launcher");
    auto workflow = Workflow(launcher / "tarnesk.exe", "1.4.0");
    // The launcher has its files and marker but neither entry nor shortcuts, so the first refresh
    // has to create them.
    workflow.RefreshInstallation();
    for (const fs::path& shortcut : LauncherShortcuts()) {
        EXPECT_TRUE(fs::exists(shortcut)) << shortcut;
    }
    EXPECT_EQ(EntryText("DisplayVersion"), "1.4.0");

    // Any write now would fail the refresh.
    {
        const Platform::ScopedFileFault readOnly([](Platform::FileOperation operation, const fs::path&) {
            using Op = Platform::FileOperation;
            // Reading and querying go through, because the refresh has to look at the current
            // entry before it can decide that there is nothing to do.
            return operation == Op::Read || operation == Op::Query ? 0 : EACCES;
        });
        EXPECT_NO_THROW(workflow.RefreshInstallation());
    }

    // After an update to a new version: both shortcuts, all values and the remembered folder again.
    fs::remove(LauncherShortcuts()[1]);
    // The remembered folder and the value below are spoiled, like the shortcut just removed, so
    // the checks after the refresh show each one restored and not merely left over from before.
    InstallationPathRegistry::WriteValue("LauncherInstallLocation", "/somewhere/else");
    RegistryStore(RegistryHive::CurrentUser).DeleteValue(Workflow::UninstallKeyPath, "NoRepair");
    auto updated = Workflow(launcher / "tarnesk.exe", "1.5.0");
    updated.RefreshInstallation();
    EXPECT_EQ(EntryText("DisplayVersion"), "1.5.0");
    EXPECT_EQ(RegistryStore(RegistryHive::CurrentUser).ReadDWord(Workflow::UninstallKeyPath, "NoRepair"), 1u);
    EXPECT_EQ(
        InstallationPathRegistry::ReadValue(InstallationPathRegistry::KeyPath, "LauncherInstallLocation"),
        launcher.string());
    for (const fs::path& shortcut : LauncherShortcuts()) {
        EXPECT_TRUE(fs::exists(shortcut)) << shortcut;
    }

    // A refresh that cannot write its shortcuts fails, so the updater sees it.
    auto newer = Workflow(launcher / "tarnesk.exe", "1.6.0");
    // The version 1.6.0 differs from the 1.5.0 in the entry. With an equal version the refresh
    // would write nothing and never meet this fault.
    const Platform::ScopedFileFault full([](Platform::FileOperation operation, const fs::path&) {
        return operation == Platform::FileOperation::Write ? ENOSPC : 0;
    });
    EXPECT_ANY_THROW(newer.RefreshInstallation());
}

TEST_F(LauncherInstallationWorkflowTest, RefreshOutsideAnInstalledLauncherDoesNothing) {
    const fs::path marked = InstalledLauncher(disk / "Marked");
    WriteText(disk / "Unmarked" / "tarnesk.exe", "launcher program");
    WriteText(marked / "launcher.exe", "older launcher");
    // The first program has the right name but no marker, the second has the marker but another
    // name, and the third has no path at all. Marker and program name must both fit.
    for (const fs::path& executable :
         {disk / "Unmarked" / "tarnesk.exe", marked / "launcher.exe", fs::path()}) {
        SCOPED_TRACE(executable);
        Workflow(executable).RefreshInstallation();
        // The hive file itself must not exist, so even a write of an empty entry would be noticed.
        EXPECT_FALSE(fs::exists(RegistryStore(RegistryHive::CurrentUser).FilePath()));
        EXPECT_FALSE(fs::exists(desktop));
    }
}

TEST_F(LauncherInstallationWorkflowTest, UninstallRemovesEntryAndShortcutsThenStartsTheUpdaterCopy) {
    const fs::path launcher = InstalledLauncher(disk / "Tarnesk" / "launcher");
    WriteText(launcher / "settings.json",
              R"({"installPath":")" + (disk / "Tarnesk" / "ridazar").string() + R"("})");
    auto workflow = Workflow(launcher / "tarnesk.exe");
    // The entry and the shortcuts are made directly, without a setup run, so that the uninstall
    // has something to remove.
    workflow.AddUninstallEntry(launcher, launcher / "tarnesk.exe", true);
    Workflow::CreateLauncherShortcuts(launcher / "tarnesk.exe", true);
    const fs::path otherShortcut = desktop / "Other.desktop";
    WriteText(otherShortcut, "not ours");

    // The desktop shortcut is held open by another program.
    const fs::path locked = LauncherShortcuts()[0];
    // Fails just the removal of this one path; other operations, and the removal of the second
    // shortcut, go through.
    const Platform::ScopedFileFault inUse([locked](Platform::FileOperation operation, const fs::path& path) {
        return operation == Platform::FileOperation::Remove && path == locked ? EBUSY : 0;
    });
    LogRecorder warnings(LogLevel::Warning);
    workflow.PerformUninstall();

    EXPECT_EQ(EntryText("UninstallString"), std::nullopt);
    EXPECT_EQ(EntryText("DisplayName"), std::nullopt);
    // A shortcut that cannot be removed costs one warning and does not stop the uninstall: the
    // second shortcut is gone and the updater is still started.
    EXPECT_TRUE(fs::exists(locked));
    EXPECT_FALSE(fs::exists(LauncherShortcuts()[1]));
    EXPECT_TRUE(fs::exists(otherShortcut));
    ASSERT_EQ(warnings.Lines().size(), 1u);
    EXPECT_TRUE(warnings.Lines()[0].starts_with("Could not remove shortcut " + locked.string() + ": "))
        << warnings.Lines()[0];
    // Remembered for the next setup; the launcher folder is left to the updater.
    EXPECT_EQ(
        InstallationPathRegistry::ReadValue(InstallationPathRegistry::KeyPath, "LauncherInstallLocation"),
        launcher.string());
    // The game folder is taken from the launcher's settings.json before the updater removes that
    // file with its folder.
    EXPECT_EQ(InstallationPathRegistry::ReadValue(InstallationPathRegistry::KeyPath, "GameInstallLocation"),
              (disk / "Tarnesk" / "ridazar").string());
    EXPECT_TRUE(fs::exists(launcher / ".installed"));

    const auto starts = starter.Starts();
    ASSERT_EQ(starts.size(), 1u);
    const fs::path helperFolder = starts[0].WorkingDirectory;
    // Program and working folder both lie outside the launcher folder, so the helper does not
    // occupy the folder it has to remove.
    EXPECT_EQ(helperFolder.parent_path(), disk / "user" / "temp");
    // The name ends in 32 lower-case hexadecimal digits, so the pattern is matched instead of a
    // fixed name.
    EXPECT_TRUE(std::regex_match(helperFolder.filename().string(), std::regex("TarneskSetup_[0-9a-f]{32}")))
        << helperFolder;
    EXPECT_EQ(starts[0].Program, helperFolder / "TarneskUpdater.exe");
    EXPECT_EQ(ReadText(starts[0].Program), "updater program");
    // 4242 is the process id from the test bed's settings. The helper needs it to know which
    // launcher must have ended before the folder goes.
    EXPECT_EQ(starts[0].Arguments,
              (std::vector<std::string>{"--pid", "4242", "--remove-folder", launcher.string()}));
}

TEST_F(LauncherInstallationWorkflowTest, UninstallFailuresLeaveTheLauncherFolder) {
    // Not installed: nothing changes.
    WriteText(disk / "Loose" / "tarnesk.exe", "launcher program");
    auto loose = Workflow(disk / "Loose" / "tarnesk.exe");
    // Registers an entry by hand, so the check further down can show that the refused uninstall
    // left it alone.
    loose.AddUninstallEntry(disk / "Loose", disk / "Loose" / "tarnesk.exe", true);
    try {
        loose.PerformUninstall();
        // Reached when no exception came, which the catch block alone would let pass unnoticed.
        ADD_FAILURE() << "uninstall ran outside an installed launcher";
    } catch (const InvalidOperationError& failure) {
        EXPECT_STREQ(failure.what(), "Uninstall is available only from an installed launcher.");
    }
    EXPECT_TRUE(EntryText("UninstallString").has_value());
    EXPECT_TRUE(starter.Starts().empty());

    // The system starts no helper.
    const fs::path launcher = InstalledLauncher(disk / "Tarnesk" / "launcher");
    // A process id of 0 stands for a start that brought up no process, and the uninstall reports
    // it as a failure.
    starter.Outcome = [](const auto&) { return 0; };
    auto installed = Workflow(launcher / "tarnesk.exe");
    EXPECT_THROW(installed.PerformUninstall(), InvalidOperationError);

    // No updater to copy.
    fs::remove(launcher / "TarneskUpdater.exe");
    // Starts succeed again, so the IoError below can come just from the updater that is missing.
    starter.Outcome = [](const auto&) { return 4711; };
    EXPECT_THROW(installed.StartFolderRemoval(launcher), IoError);
    EXPECT_TRUE(fs::exists(launcher / ".installed"));
}

TEST_F(LauncherInstallationWorkflowTest, FailuresAreWordedForThePlayer) {
    const fs::path root = disk / "Games" / "Tarnesk";
    struct Case {
        // Keeps the concrete exception type within one table, since the wording depends on the
        // kind of failure.
        std::exception_ptr failure;
        std::string message;
    };
    // Refused access gets its own text, which names the chosen root and suggests the default one;
    // the word denied does not appear in it. An IoError keeps its text after a prefix.
    // LauncherInstallAccessException already carries a message for the player, so it passes
    // unchanged.
    const std::vector<Case> cases{
        {std::make_exception_ptr(AccessDeniedError("denied", EACCES)),
         "Windows did not allow writing to " + root.string() +
             ". Close the game and the launcher if they are open, or choose another folder such as " +
             (disk / "user" / "local" / "Tarnesk").string() + "."},
        {std::make_exception_ptr(IoError("disk full")), "Installation failed: disk full"},
        {std::make_exception_ptr(LauncherInstallAccessException(root / "launcher", std::string("tarnesk.exe"),
                                                                std::nullopt, nullptr)),
         LauncherInstallAccessException(root / "launcher", std::string("tarnesk.exe"), std::nullopt, nullptr)
             .what()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Workflow::DescribeInstallFailure(root, c.failure), c.message);
    }
}

TEST_F(LauncherInstallationWorkflowTest, LauncherSizeCountsTwoLevels) {
    // The marker and the file two folders down must both stay out of the sum. 16 + 15 + 4 + 2
    // gives 37; counting the marker would give 1037, and counting the deeper file 5037.
    WriteText(package / ".installed", std::string(1000, 'x'));
    WriteText(package / "lang" / "deeper" / "skipped.bin", std::string(5000, 'x'));
    // tarnesk.exe 16, TarneskUpdater.exe 15, Tarnesk.ico 4, lang/ru.json 2.
    EXPECT_EQ(Workflow(package / "tarnesk.exe").MeasureLauncherSize(), 37u);
    // A folder that does not exist measures 0 and raises no exception.
    EXPECT_EQ(Workflow(disk / "missing" / "tarnesk.exe").MeasureLauncherSize(), 0u);
}

TEST_F(LauncherInstallationWorkflowTest, GameShortcutsAreNamedAfterTheProfile) {
    // The working folder and the icon are derived from the folder of the program, and the
    // shortcut's name is the profile name followed by Launcher.
    Workflow::CreateGameShortcuts("/opt/Tarnesk/launcher/tarnesk.exe", "Tarnesk");
    EXPECT_EQ(ReadText(desktop / "Tarnesk Launcher.desktop"),
              Platform::ShellShortcut::Render("/opt/Tarnesk/launcher/tarnesk.exe", "/opt/Tarnesk/launcher",
                                              "/opt/Tarnesk/launcher/Tarnesk.ico", "Tarnesk Launcher"));
    // Never raised: the game download goes on without a shortcut.
    LogRecorder warnings(LogLevel::Warning);
    // The same full disk makes RefreshInstallation throw. Here the failure ends in a single
    // warning.
    const Platform::ScopedFileFault full([](Platform::FileOperation operation, const fs::path&) {
        return operation == Platform::FileOperation::Write ? ENOSPC : 0;
    });
    EXPECT_NO_THROW(Workflow::CreateGameShortcuts("/opt/tarnesk.exe", "Other"));
    ASSERT_EQ(warnings.Lines().size(), 1u);
    EXPECT_TRUE(warnings.Lines()[0].starts_with("Failed to create launcher shortcuts: "));
}

TEST_F(LauncherInstallationWorkflowTest, TheUpdaterCopyRemovesTheFolderOnceTheLauncherHasEnded) {
    // The real updater, started for real, with the user's folders of this test.
    const Testing::ScopedEnvironment data("XDG_DATA_HOME", (disk / "user" / "local").c_str());
    const Testing::ScopedEnvironment temp("TMPDIR", (disk / "user" / "temp").c_str());
    const Testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", (disk / "user" / "runtime").c_str());
    const fs::path launcher = InstalledLauncher(disk / "Tarnesk" / "launcher");
    fs::remove(launcher / "TarneskUpdater.exe");
    // The placeholder had to be removed first, because copy_file fails by default when the target
    // exists.
    fs::copy_file(TARNESK_UPDATER_PROGRAM, launcher / "TarneskUpdater.exe");
    // A file in a subfolder, so the removal has to go below the top level.
    WriteText(launcher / "lang" / "ru.json", "{}");

    // A launcher that has already ended.
    Testing::RunningChild ended("/bin/true", {});
    const pid_t endedId = ended.Pid();
    // Once the wait returns, the process has ended, and the updater has no running launcher to
    // wait for.
    ended.Wait();

    LauncherInstallationSettings settings;
    settings.ExecutablePath = launcher / "tarnesk.exe";
    settings.ProcessId = endedId;
    // Hides the test bed's recording starter in this scope. The settings hold a plain pointer to
    // it, so it must outlive the workflow call below.
    Platform::ProcessStarter starter;
    settings.Starter = &starter;
    LauncherInstallationWorkflow(std::move(settings)).StartFolderRemoval(launcher);
    // The updater works after StartFolderRemoval has returned, so the test polls until the folder
    // is gone.
    EXPECT_TRUE(Testing::WaitUntil([&] { return !fs::exists(launcher); }));
    // Just the launcher folder named in the call is removed; the root above it stays.
    EXPECT_TRUE(fs::exists(disk / "Tarnesk"));
}
}  // namespace
}  // namespace QuendaLauncher
