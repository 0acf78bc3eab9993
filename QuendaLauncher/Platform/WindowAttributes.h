#pragma once
// The desktop window manager's attributes of a window (corners, border, backdrop), set by number
// with a 32-bit value as the Windows shell takes them. This system's desktop keeps its own
// styling: its attributes do nothing (tests record the calls instead).

#include <cstdint>
#include <memory>

#include "QuendaLauncher/Platform/TaskbarProgress.h"

namespace QuendaLauncher::Platform {

class IWindowAttributes {
public:
    virtual ~IWindowAttributes() = default;
    // Sets one attribute of the window; the result is the manager's, and callers may ignore it.
    virtual void Set(WindowHandle window, std::uint32_t attribute, std::uint32_t value) = 0;
};

// The attributes of this system's desktop.
std::unique_ptr<IWindowAttributes> CreateDesktopWindowAttributes();

// The borderless look of the launcher's skinned windows: square corners (33 = 1), no border
// colour (34 = 0xFFFFFFFE) and no system backdrop (38 = 1), in that order. Nothing for window 0;
// a failure of any call is ignored, and the window keeps the system's look.
void ApplyBorderlessWindowStyle(IWindowAttributes& attributes, WindowHandle window);

}  // namespace QuendaLauncher::Platform
