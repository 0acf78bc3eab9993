#include "QuendaLauncher/Program.h"

#include <exception>

#include "QuendaLauncher/Utils/LauncherUserData.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

int Program::Run(int /*argc*/, char** /*argv*/) {
    Logger::Initialize(LogLevel::Info);
    int exitCode = 0;
    try {
        LauncherUserData::EnsureInitialized();
        Logger::Info("Launcher data folder ready");
    } catch (const std::exception& failure) {
        Logger::Error("Could not prepare launcher user data", &failure);
        exitCode = 1;
    }
    Logger::EndSession("normal");
    return exitCode;
}

}  // namespace QuendaLauncher
