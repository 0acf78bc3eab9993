#pragma once
// Hardens where the launcher loads libraries from, once, at start-up.

namespace QuendaLauncher {

class DllGuard {
public:
    // Restricts the library search path; logs "Protection: DllGuard set", or a warning with the
    // reason when the system refused, and never fails.
    static void Initialize();
};

}  // namespace QuendaLauncher
