#pragma once
// The launcher program's entry: a fatal-error guard around everything, the command-line modes,
// the refusal of the old executable name, one interactive instance per user session (a second
// start hands "show" or "play" to the first over the show-window pipe), then the user interface.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

class QGuiApplication;

namespace QuendaLauncher {

class App;
class IClock;
class LauncherServices;

class Program {
public:
    static constexpr std::string_view SingleInstanceMutexName = "TarneskLauncher_SingleInstance";

    // Runs Run inside the fatal-error guard; returns the process exit code.
    static int Main(int argc, char** argv);

    // The dispatch of the modes; returns the process exit code.
    static int Run(int& argc, char** argv);

    // The pipe client: true when the command was written to the running instance within the
    // connect time-out on clock.
    static bool SendPipeCommand(std::string_view command, IClock& clock);

    // The message shown when the running instance does not answer.
    static void ShowAlreadyRunningMessage();

    // Serves the show-window pipe for the application until stop is requested.
    static void PipeServerLoop(std::stop_token stop, App& app);

    // Appends one line to the bootstrap log; never fails.
    static void WriteBootstrapLog(std::string_view message);

    // The Qt application: default windowing and rendering, Inter as the default font, Qt's own
    // log at warning level. When no platform can start, the reason goes to the bootstrap log and
    // the standard error stream and the process ends with code 1.
    static std::unique_ptr<QGuiApplication> BuildApp(int& argc, char** argv);

    // The message of an installed launcher left under its old name ("launcher.exe").
    static std::string OldNameRefusalMessage();

private:
    // restoredLauncher is set when the start settled an interrupted update that replaced this
    // program's own file: that launcher is to be started once the single-instance guard is free.
    static int RunUserInterface(int& argc, char** argv, bool serveShowWindowPipe, LauncherServices& services,
                                std::optional<std::filesystem::path>& restoredLauncher);
};

}  // namespace QuendaLauncher
