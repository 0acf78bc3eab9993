#pragma once
// Brings the window of another running program (a game client the launcher started) to the
// front: restored when it is minimised, then activated.

#include <cstdint>

namespace QuendaLauncher::Platform {

class IClientWindows {
public:
    virtual ~IClientWindows() = default;
    // False when the process has no window yet, has ended, or the desktop refused.
    virtual bool BringToFront(std::int32_t processId) = 0;
};

// The desktop gives a program no portable way to raise the window of another program (the
// window system decides focus on its own), so this answers false for every process, and the
// player is told that the window is not ready.
class ClientWindows final : public IClientWindows {
public:
    bool BringToFront(std::int32_t processId) override;
};

}  // namespace QuendaLauncher::Platform
