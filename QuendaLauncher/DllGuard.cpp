/*
 * Narrows where libraries load from through the platform layer and logs the outcome, turning a
 * std::exception into a warning so that start-up continues.
 */
#include "QuendaLauncher/DllGuard.h"

#include <exception>
#include <string>

#include "QuendaLauncher/Platform/LibrarySearchPath.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

void DllGuard::Initialize() {
    try {
        Platform::RestrictLibrarySearchPath();
        Logger::Info("Protection: DllGuard set");
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("Protection: DllGuard failed: ") + failure.what());
    }
}

}  // namespace QuendaLauncher
