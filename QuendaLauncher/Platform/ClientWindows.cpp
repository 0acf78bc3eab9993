/*
 * Ignores the process id and reports failure without calling the system.
 */
#include "QuendaLauncher/Platform/ClientWindows.h"

namespace QuendaLauncher::Platform {

bool ClientWindows::BringToFront(std::int32_t) {
    return false;
}

}  // namespace QuendaLauncher::Platform
