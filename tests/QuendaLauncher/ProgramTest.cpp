// Starts the real launcher program as a user would, side by side with itself, and reads what
// it leaves behind. Every run has its own data, temporary and runtime folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>

#include "QuendaLauncher/Platform/FileLock.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Platform/NamedMutex.h"
#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;

using Testing::ReadText;
using Testing::RunChild;
using Testing::RunningChild;
using Testing::TempDirectory;
using Testing::WaitUntil;
using Testing::WriteText;

constexpr std::string_view kShownLine = "Main window shown at the request of another launcher start";
// The running instance's line for a play request while the game is still to be installed: the
// installation window has no game to start.
constexpr std::string_view kPlayDroppedLine =
    "Play request of another launcher start dropped: the main view is not open";
// The first window's line: the main window, or the game installation window of a machine
// without the game.
constexpr std::string_view kOpenedLine = "Main window opened";
constexpr std::string_view kSetupLine = "Launcher setup window opened";
constexpr std::string_view kInstallOpenedLine =
    "First-run route opened the separate game installation window";
constexpr std::string_view kAlreadyRunningText =
    "Tarnesk Launcher is already running, but the existing process is not responding.\n\nOpen Task "
    "Manager, end tarnesk.exe and TarneskUpdater.exe if they are present, then start the launcher "
    "again.\n\nIf this keeps happening, reinstall Tarnesk Launcher using the latest installer.";

std::size_t CountOf(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// The windows opened as the first window of a start.
std::size_t OpenedWindows(const std::string& log) {
    return CountOf(log, kOpenedLine) + CountOf(log, kInstallOpenedLine);
}

// One player's machine: the launcher program and the folders of its user.
class LauncherMachine {
public:
    // The launcher installed in the machine's own folder (a link to the build's program beside
    // the installed marker), so that it starts as the launcher rather than as its setup.
    LauncherMachine() {
        fs::create_directories(program_.parent_path());
        fs::create_hard_link(TARNESK_PROGRAM, program_);
        WriteText(program_.parent_path() / ".installed", "");
    }

    fs::path Program() const { return program_; }
    // The program where the build left it: a launcher package that is not installed.
    static fs::path Package() { return TARNESK_PROGRAM; }

    std::map<std::string, std::string> Environment() const {
        return {{"XDG_DATA_HOME", (home_ / "data").string()},
                {"TMPDIR", (home_ / "tmp").string()},
                {"XDG_RUNTIME_DIR", RuntimeDirectory().string()},
                {"QT_QPA_PLATFORM", "offscreen"}};
    }

    // Where the launcher keeps the objects of the session; ScopedKnownFolderRoot of Home() in
    // this process names the same folder.
    fs::path RuntimeDirectory() const { return home_ / "runtime"; }
    const fs::path& Home() const { return home_.Path(); }

    fs::path LogsOf(const fs::path& launcherDirectory) const {
        return home_ / "data" / "Tarnesk" / "installations" /
               LauncherUserDataPaths::GetDirectoryKey(launcherDirectory.string()) / "logs";
    }
    fs::path Logs() const { return LogsOf(program_.parent_path()); }

    std::string Log() const { return ReadOrEmpty(Logs() / "TarneskLauncher.log"); }
    std::string BootstrapLogOf(const fs::path& launcherDirectory) const {
        return ReadOrEmpty(LogsOf(launcherDirectory) / "TarneskLauncher.bootstrap.log");
    }
    std::string BootstrapLog() const { return BootstrapLogOf(program_.parent_path()); }

    std::unique_ptr<RunningChild> Start(const std::vector<std::string>& arguments = {},
                                        const fs::path& program = {}) const {
        return std::make_unique<RunningChild>(program.empty() ? program_ : program, arguments, Environment());
    }

    // Waits until the log shows the given number of opened main windows.
    void WaitForOpenedWindows(std::size_t count) const {
        ASSERT_TRUE(WaitUntil([&] { return OpenedWindows(Log()) >= count; })) << Log();
    }
    void WaitForLogLines(std::string_view line, std::size_t count) const {
        ASSERT_TRUE(WaitUntil([&] { return CountOf(Log(), line) >= count; })) << Log();
    }

    // Environment with the user's home and config folders inside the machine too, for runs that
    // write shortcuts or the registry store.
    std::map<std::string, std::string> UserEnvironment() const {
        auto environment = Environment();
        environment["HOME"] = (home_ / "home").string();
        environment["XDG_CONFIG_HOME"] = (home_ / "config").string();
        return environment;
    }
    // A copy of the program as "tarnesk.exe" in the folder.
    fs::path CopyProgramTo(const fs::path& folder) const {
        fs::create_directories(folder);
        fs::copy_file(program_, folder / "tarnesk.exe");
        return folder / "tarnesk.exe";
    }

    Testing::ChildResult Run(const std::vector<std::string>& arguments = {},
                             const fs::path& program = {}) const {
        return RunChild(program.empty() ? program_ : program, arguments, Environment());
    }
    // A run with some variables of the session changed (an empty value counts as unset).
    Testing::ChildResult RunWith(const std::map<std::string, std::string>& changes) const {
        auto environment = Environment();
        for (const auto& [name, value] : changes) {
            environment[name] = value;
        }
        return RunChild(program_, {}, environment);
    }

    // A second start that exits at once, silently, and has the running instance show its window.
    void ExpectSecondStartShows(const std::vector<std::string>& arguments, std::size_t shownBefore) const {
        const auto second = Run(arguments);
        EXPECT_EQ(second.ExitCode, 0) << second.Output;
        EXPECT_EQ(second.Output, "");
        WaitForLogLines(kShownLine, shownBefore + 1);
    }

private:
    static std::string ReadOrEmpty(const fs::path& path) {
        std::error_code ignored;
        return fs::exists(path, ignored) ? ReadText(path) : std::string();
    }

    TempDirectory home_;
    fs::path program_ = home_ / "installed-launcher" / "tarnesk.exe";
};

// Ends a running instance the way the session does at logout.
Testing::ChildResult Close(RunningChild& child) {
    child.Signal(SIGTERM);
    return child.Wait();
}

TEST(Program, EachRunIsOneNumberedSessionInTheInstallationLog) {
    LauncherMachine machine;
    for (std::size_t run = 1; run <= 2; ++run) {
        auto launcher = machine.Start();
        machine.WaitForOpenedWindows(run);
        const auto result = Close(*launcher);
        ASSERT_EQ(result.ExitCode, 0) << result.Output;
    }

    EXPECT_EQ(ReadText(machine.Logs() / "session.counter"), "2");
    const std::string log = machine.Log();
    for (const char* session : {"1", "2"}) {
        const std::regex start(std::string(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[S)") + session +
                               R"(\] ===== SESSION START =====\r\n)");
        const std::regex end(std::string(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[S)") + session +
                             R"(\] ===== SESSION END reason=normal duration=\d+\.\ds =====\r\n)");
        EXPECT_TRUE(std::regex_search(log, start)) << log;
        EXPECT_TRUE(std::regex_search(log, end)) << log;
    }
    EXPECT_NE(log.find("[S2] [INFO ] Logger initialized\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("process-exit"), std::string::npos) << "the session ends once, normally";
}

TEST(Program, ASecondStartHandsItsRequestToTheRunningInstance) {
    LauncherMachine machine;
    auto first = machine.Start();
    machine.WaitForOpenedWindows(1);

    machine.ExpectSecondStartShows({}, 0);

    const auto play = machine.Run({"--play"});
    EXPECT_EQ(play.ExitCode, 0) << play.Output;
    // The machine has no game: its first window is the installation window.
    machine.WaitForLogLines(kPlayDroppedLine, 1);

    // Nothing is removed while an interactive instance runs: it is only asked to show itself.
    machine.ExpectSecondStartShows({"--uninstall"}, 1);

    const auto end = Close(*first);
    EXPECT_EQ(end.ExitCode, 0) << end.Output;
    const std::string log = machine.Log();
    EXPECT_EQ(OpenedWindows(log), 1u) << "the later starts opened no window of their own\n" << log;
    EXPECT_EQ(CountOf(log, "SESSION START"), 1u) << log;
    EXPECT_EQ(machine.BootstrapLog(), "");
}

TEST(Program, AFailedUninstallSaysHowToRemoveTheLauncherByHand) {
    LauncherMachine machine;
    // A launcher that was never installed has nothing the uninstall may remove.
    const auto result = machine.Run({"--uninstall"}, machine.Package());

    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(
        result.Output,
        "Tarnesk Launcher\n\nTarnesk Launcher could not be removed.\n\nClose the launcher and delete its "
        "folder by hand: " +
            machine.Package().parent_path().string() + "\n");
    const std::regex logged(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] Uninstall failed: InvalidOperationError: )"
        R"(Uninstall is available only from an installed launcher\.\r\n$)");
    const std::string bootstrap = machine.BootstrapLogOf(machine.Package().parent_path());
    EXPECT_TRUE(std::regex_match(bootstrap, logged)) << bootstrap;
    EXPECT_TRUE(fs::exists(machine.Package()));
}

TEST(Program, AnInstanceThatDoesNotAnswerGetsTheAlreadyRunningWarning) {
    LauncherMachine machine;
    // This process holds the mutex and serves no pipe, as a hung first instance would.
    Platform::ScopedKnownFolderRoot folders(machine.Home());
    Platform::NamedMutex hung("TarneskLauncher_SingleInstance");
    ASSERT_TRUE(hung.TryAcquire());

    const auto second = machine.Run({"--play"});
    EXPECT_EQ(second.ExitCode, 0);
    EXPECT_EQ(second.Output,
              "Tarnesk Launcher Is Already Running\n\n" + std::string(kAlreadyRunningText) + "\n");

    std::string flat(kAlreadyRunningText);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    const std::string bootstrap = machine.BootstrapLog();
    const std::regex expected(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] Existing instance did not answer )"
        R"(pipe command 'play': TimeoutError: [^\r\n]+\r\n)"
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )" +
        flat + "\r\n$");
    EXPECT_TRUE(std::regex_match(bootstrap, expected)) << bootstrap;
    EXPECT_EQ(machine.Log(), "") << "the second start opened no session";
}

TEST(Program, AKilledInstanceLeavesNothingThatBlocksTheNextStart) {
    LauncherMachine machine;
    auto crashed = machine.Start();
    machine.WaitForOpenedWindows(1);
    crashed->Signal(SIGKILL);
    EXPECT_EQ(crashed->Wait().Signal, SIGKILL);

    auto next = machine.Start();
    machine.WaitForOpenedWindows(2);
    machine.ExpectSecondStartShows({}, 0);
    EXPECT_EQ(Close(*next).ExitCode, 0);
}

TEST(Program, SetupAndInstallPreviewRunBesideANormalInstance) {
    LauncherMachine machine;
    auto normal = machine.Start();
    machine.WaitForOpenedWindows(1);

    const struct {
        const char* Mode;
        std::string_view Line;
    } modes[] = {{"--setup-source", kSetupLine}, {"--game-install-preview", kInstallOpenedLine}};
    for (const auto& [mode, line] : modes) {
        SCOPED_TRACE(mode);
        const std::size_t before = CountOf(machine.Log(), line);
        auto beside = machine.Start({mode});
        machine.WaitForLogLines(line, before + 1);
        const auto result = Close(*beside);
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        EXPECT_EQ(result.Output.find("Already Running"), std::string::npos) << result.Output;
    }

    // The normal instance still owns the pipe: neither of the others took it over.
    machine.ExpectSecondStartShows({}, 0);
    EXPECT_EQ(Close(*normal).ExitCode, 0);
}

// A start that is to set up the launcher opens the setup window instead of the launcher: from a
// package folder without the installed marker (what a stopped install leaves) as from an installed
// launcher asked for setup; nothing of the launcher's own start runs.
TEST(Program, SetupWithoutQuietOrAnUnmarkedFolderOpensTheSetupWindow) {
    LauncherMachine machine;
    const struct {
        const char* Name;
        fs::path Program;
        std::vector<std::string> Arguments;
    } cases[] = {
        {"package folder", machine.Package(), {}},
        {"asked for setup", machine.Program(), {"--setup-source"}},
    };
    for (const auto& [name, program, arguments] : cases) {
        SCOPED_TRACE(name);
        auto started = machine.Start(arguments, program);
        const fs::path log = machine.LogsOf(program.parent_path()) / "TarneskLauncher.log";
        ASSERT_TRUE(WaitUntil([&] {
            std::error_code ignored;
            return fs::exists(log, ignored) && CountOf(ReadText(log), kSetupLine) == 1;
        }));
        const auto result = Close(*started);
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        const std::string text = ReadText(log);
        EXPECT_EQ(CountOf(text, kOpenedLine), 0u) << text;
        EXPECT_EQ(text.find("Launcher data folder ready"), std::string::npos) << text;
    }
}

TEST(Program, AnInstalledCopyUnderTheOldNameIsRefused) {
    LauncherMachine machine;
    const std::string message =
        "The launcher could not complete its update. Download the Tarnesk installer from "
        "https://tarnesk.com/download/tarnesk.exe and install it into your existing Tarnesk folder.";
    int copy = 0;
    for (const char* name : {"launcher.exe", "LAUNCHER.EXE", "Launcher.Exe"}) {
        SCOPED_TRACE(name);
        const fs::path folder = machine.Home() / ("installed-" + std::to_string(++copy));
        fs::create_directories(folder);
        fs::create_hard_link(machine.Program(), folder / name);
        WriteText(folder / ".installed", "");

        const auto result = machine.Run({}, folder / name);
        EXPECT_EQ(result.ExitCode, 1);
        EXPECT_EQ(result.Output, message + "\n");
        EXPECT_NE(machine.BootstrapLogOf(folder).find("] " + message + "\r\n"), std::string::npos);
    }

    // Without the installed marker the old name is just a name: a package to set up.
    const fs::path folder = machine.Home() / "portable";
    fs::create_directories(folder);
    fs::create_hard_link(machine.Program(), folder / "launcher.exe");
    auto launcher = machine.Start({}, folder / "launcher.exe");
    ASSERT_TRUE(WaitUntil([&] {
        std::error_code ignored;
        return fs::exists(machine.LogsOf(folder) / "TarneskLauncher.log", ignored) &&
               CountOf(ReadText(machine.LogsOf(folder) / "TarneskLauncher.log"), kSetupLine) == 1;
    }));
    EXPECT_EQ(Close(*launcher).ExitCode, 0);
}

TEST(Program, AFailureAtStartIsLoggedAndShownExceptWhenRefreshingTheInstallation) {
    LauncherMachine machine;
    // The session folder cannot be made inside a file.
    WriteText(machine.RuntimeDirectory(), "not a folder");

    const auto shown = machine.Run();
    EXPECT_EQ(shown.ExitCode, 1);
    EXPECT_TRUE(shown.Output.starts_with("Launcher Could Not Start\n\nTarnesk Launcher could not start.\n\n"))
        << shown.Output;

    // An installed copy whose refresh cannot make its desktop shortcut.
    const fs::path installed = machine.Home() / "installed";
    machine.CopyProgramTo(installed);
    WriteText(installed / ".installed", "");
    WriteText(machine.Home() / "home" / "Desktop", "not a folder");
    const auto unattended =
        RunChild(installed / "tarnesk.exe", {"--refresh-installation"}, machine.UserEnvironment());
    EXPECT_EQ(unattended.ExitCode, 1);
    EXPECT_EQ(unattended.Output.find("Launcher Could Not Start"), std::string::npos) << unattended.Output;

    const std::string bootstrap = machine.BootstrapLog() + machine.BootstrapLogOf(installed);
    const std::regex entry(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] Tarnesk Launcher could not start\.\n\n)"
        R"(Could not create the folder '[^']+'\r\n)");
    const auto entries = std::distance(std::sregex_iterator(bootstrap.begin(), bootstrap.end(), entry),
                                       std::sregex_iterator());
    EXPECT_EQ(entries, 2) << bootstrap;
}

TEST(Program, ADataFolderThatCannotBePreparedIsReportedAndNothingStarts) {
    LauncherMachine machine;
    const fs::path dataFolder = machine.Logs().parent_path();
    fs::create_directories(dataFolder.parent_path());
    WriteText(dataFolder, "kept");

    const auto result = machine.Run();
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(result.Output,
              "Launcher Settings Unavailable\n\nThe launcher could not prepare your saved settings. Your "
              "existing files have been kept.\n\nCheck access to your Windows user profile and available "
              "disk space, then restart the launcher.\n\nLauncher data could not be prepared in '" +
                  dataFolder.string() +
                  "'. Your previous settings and accounts have been preserved. Check access to this folder "
                  "and restart the launcher.\n");
    EXPECT_EQ(ReadText(dataFolder), "kept");

    // The next start, with the folder in order, opens the window as usual.
    fs::remove(dataFolder);
    auto launcher = machine.Start();
    machine.WaitForOpenedWindows(1);
    EXPECT_EQ(Close(*launcher).ExitCode, 0);
}

TEST(Program, WithoutADisplayTheStartEndsWithTheReason) {
    struct Case {
        const char* Name;
        const char* Display;
        std::string_view Reason;
    };
    // Display 987 names an X server that is not there.
    const Case cases[] = {
        {"no display named", "", "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {"display unreachable", ":987", "the user interface could not start"},
    };
    for (const auto& [name, display, reason] : cases) {
        SCOPED_TRACE(name);
        LauncherMachine machine;
        const auto result = machine.RunWith({{"QT_QPA_PLATFORM", ""},
                                             {"DISPLAY", display},
                                             {"WAYLAND_DISPLAY", ""},
                                             {"XDG_SESSION_TYPE", ""}});
        EXPECT_EQ(result.ExitCode, 1) << result.Output;
        const std::string told =
            "Tarnesk Launcher could not start.\n\nNo display was found: " + std::string(reason);
        EXPECT_NE(result.Output.find("Launcher Could Not Start\n\n" + told), std::string::npos)
            << result.Output;
        EXPECT_NE(machine.BootstrapLog().find("] " + told), std::string::npos) << machine.BootstrapLog();
        EXPECT_EQ(machine.Log(), "") << "no session was started";
    }
}

TEST(Program, AStartRemovesWhatStoppedWritesLeftInTheDataFoldersAndNothingElse) {
    LauncherMachine machine;
    const fs::path dataFolder = machine.Logs().parent_path();
    const fs::path productFolder = dataFolder.parent_path().parent_path();
    const std::string digits = "0123456789abcdef0123456789abcdef";
    const std::vector<fs::path> stopped = {
        dataFolder / ("settings.json." + digits + ".tmp"),
        dataFolder / ".cache" / ("once-per-interval.json." + digits + ".tmp"),
        dataFolder / ".cache" / ("servers-live.json." + digits + ".tmp"),
        dataFolder / "analytics" / ("installation-id." + digits + ".tmp"),
        productFolder / ("origin-state.txt." + digits + ".tmp")};
    const std::vector<fs::path> foreign = {
        dataFolder / "x.tmp", dataFolder / ("notes.txt." + digits + ".tmp"),
        dataFolder / ".cache" / ("device.json." + digits.substr(1) + ".tmp")};
    for (const auto& files : {stopped, foreign}) {
        for (const fs::path& file : files) {
            fs::create_directories(file.parent_path());
            WriteText(file, "partial");
        }
    }

    auto launcher = machine.Start();
    machine.WaitForOpenedWindows(1);
    EXPECT_EQ(Close(*launcher).ExitCode, 0);

    const std::string log = machine.Log();
    for (const fs::path& file : stopped) {
        EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_EQ(CountOf(log, "Removed stopped write: " + file.string()), 1u) << log;
    }
    for (const fs::path& file : foreign) {
        EXPECT_TRUE(fs::exists(file)) << file;
    }
}

TEST(Program, AStartPutsBackTheFilesOfAStoppedUpdateButLeavesOneInProgressAlone) {
    LauncherMachine machine;
    const fs::path folder = machine.Home() / "installed";
    fs::create_directories(folder);
    fs::create_hard_link(machine.Program(), folder / "tarnesk.exe");
    WriteText(folder / ".installed", "");
    WriteText(folder / "core.dll", "old core");
    // An updater stopped after it overwrote one file and created another.
    LauncherReplacementJournal journal(folder);
    journal.CreateStoreFolder();
    CopyFileAtomically(folder / "core.dll", journal.CopyPath(0));
    journal.RecordEntry(folder / "core.dll", true);
    WriteText(folder / "core.dll", "new core");
    journal.RecordEntry(folder / "added.dll", false);
    WriteText(folder / "added.dll", "created");
    const auto startOnce = [&]() -> std::string {
        auto launcher = machine.Start({}, folder / "tarnesk.exe");
        EXPECT_TRUE(WaitUntil([&] {
            std::error_code ignored;
            return fs::exists(machine.LogsOf(folder) / "TarneskLauncher.log", ignored) &&
                   OpenedWindows(ReadText(machine.LogsOf(folder) / "TarneskLauncher.log")) >= 1;
        }));
        EXPECT_EQ(Close(*launcher).ExitCode, 0);
        return ReadText(machine.LogsOf(folder) / "TarneskLauncher.log");
    };

    {
        // The updater that runs this launcher to check it still holds its store.
        Platform::FileLock running(journal.StoreFolder() / LauncherReplacementJournal::LockName,
                                   std::try_to_lock);
        ASSERT_TRUE(running.Held());
        const std::string log = startOnce();
        EXPECT_NE(log.find("An update in progress holds " + journal.StoreFolder().string()),
                  std::string::npos)
            << log;
        EXPECT_EQ(ReadText(folder / "core.dll"), "new core");
    }
    fs::remove(machine.LogsOf(folder) / "TarneskLauncher.log");
    const std::string log = startOnce();
    EXPECT_NE(log.find("Rolled back an interrupted launcher update: 2 file(s)"), std::string::npos) << log;
    EXPECT_EQ(ReadText(folder / "core.dll"), "old core");
    EXPECT_FALSE(fs::exists(folder / "added.dll"));
    EXPECT_FALSE(fs::exists(journal.StoreFolder()));
}

// The new build runs while the updater that put it in place was stopped before it finished: the
// start puts the previous launcher back over the running program's own file, so it must not go on
// running on the old files, but start the restored launcher and end.
TEST(Program, AStartThatPutsBackItsOwnExecutableStartsTheRestoredLauncherAndEnds) {
    LauncherMachine machine;
    const fs::path folder = machine.Home() / "installed";
    fs::create_directories(folder);
    fs::create_hard_link(machine.Program(), folder / "tarnesk.exe");
    WriteText(folder / ".installed", "");
    // The previous launcher: a stand-in that records how it was started, then ends.
    fs::copy_file(Testing::HelperProgram("LauncherStandIn"), folder / "tarnesk.exe.backup");
    WriteText(folder / "launcher-behaviour.txt", "name previous\nstart exit 0\n");
    LauncherReplacementJournal journal(folder);
    journal.CreateStoreFolder();
    journal.RecordExecutableMove(folder / "tarnesk.exe", folder / "tarnesk.exe.backup");

    auto launcher = machine.Start({"--play"}, folder / "tarnesk.exe");
    const bool handedOver = WaitUntil([&] { return fs::exists(folder / "launcher-calls.txt"); });
    const auto result = handedOver ? launcher->Wait() : Close(*launcher);
    ASSERT_TRUE(handedOver) << result.Output;
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_EQ(ReadText(folder / "launcher-calls.txt"), "previous\t" + folder.string() + "\t--play\n");
    EXPECT_EQ(ReadText(folder / "tarnesk.exe"), ReadText(Testing::HelperProgram("LauncherStandIn")));
    EXPECT_FALSE(fs::exists(journal.StoreFolder()));
    const std::string log = ReadText(machine.LogsOf(folder) / "TarneskLauncher.log");
    EXPECT_NE(log.find("starting the restored launcher " + (folder / "tarnesk.exe").string()),
              std::string::npos)
        << log;
    EXPECT_EQ(OpenedWindows(log), 0u) << log;
}

TEST(Program, TheOriginSelfTestWithoutAResultPathEndsWithCodeTwoAndLeavesNothing) {
    LauncherMachine machine;
    const auto result = machine.Run({"--play", "--origin-self-test"});
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_EQ(result.Output, "");
    EXPECT_EQ(machine.Log(), "");
    EXPECT_EQ(machine.BootstrapLog(), "");
}

TEST(Program, QuietSetupInstallsACopyOfItselfThatRefreshesItsEntry) {
    LauncherMachine machine;
    const fs::path package = machine.Home() / "package";
    machine.CopyProgramTo(package);
    WriteText(package / "TarneskUpdater.exe", "updater");
    WriteText(package / "Tarnesk.ico", "icon");
    const auto environment = machine.UserEnvironment();

    const fs::path launcher = machine.Home() / "Games" / "Tarnesk" / "launcher";
    const auto setup =
        RunChild(package / "tarnesk.exe",
                 {"--setup-source", "--quiet", "--dir", (machine.Home() / "Games").string()}, environment);
    EXPECT_EQ(setup.Output, "Installed: " + (launcher / "tarnesk.exe").string() + "\n");
    EXPECT_EQ(setup.ExitCode, 0);
    EXPECT_TRUE(fs::exists(launcher / ".installed"));
    const fs::path shortcut = machine.Home() / "home" / "Desktop" / "Tarnesk Launcher.desktop";
    EXPECT_TRUE(fs::exists(shortcut));

    // The installed copy finds its entry current and leaves everything as it is.
    fs::remove(shortcut);
    const auto refresh = RunChild(launcher / "tarnesk.exe", {"--refresh-installation"}, environment);
    EXPECT_EQ(refresh.ExitCode, 0) << refresh.Output;
    EXPECT_FALSE(fs::exists(shortcut));

    const auto again = RunChild(package / "tarnesk.exe", {"--setup-source", "--quiet", "--dir"}, environment);
    EXPECT_EQ(again.Output, "Installation failed: --dir needs a folder.\n");
    EXPECT_EQ(again.ExitCode, 1);
}

TEST(Program, TheUpdateSelfTestRefusesAResultItCannotWriteBeforeItStarts) {
    LauncherMachine machine;
    TempDirectory folder;
    WriteText(folder / "file", "a file, not a folder");
    const fs::path result = folder / "file" / "result.json";
    const auto run =
        machine.Run({"--selftest-update", (folder / "client").string(), "--result", result.string()});
    EXPECT_EQ(run.ExitCode, 4);
    EXPECT_NE(run.Output.find("Self-test result cannot be written to " + result.string()), std::string::npos)
        << run.Output;
    EXPECT_FALSE(fs::exists(folder / "client"));
}

TEST(Program, TheUpdateSelfTestWithoutAClientFolderWritesItsCrashResult) {
    LauncherMachine machine;
    TempDirectory folder;
    const fs::path result = folder / "new" / "result.json";
    const auto run = machine.Run({"--result", result.string(), "--selftest-update"});
    EXPECT_EQ(run.ExitCode, 4) << run.Output;
    const auto document = nlohmann::json::parse(ReadText(result));
    EXPECT_EQ(document["stage"], "crash");
    EXPECT_EQ(document["failure"]["detail"], "client directory is required");
    EXPECT_EQ(document["exitCode"], 4);
}

}  // namespace
}  // namespace QuendaLauncher
