/*
 * Applies a fixed table of attribute and value pairs to a window through the IWindowAttributes it
 * is given. The implementation made here ignores each call, so the table has an effect only with
 * another implementation.
 */
#include "QuendaLauncher/Platform/WindowAttributes.h"

namespace QuendaLauncher::Platform {

namespace {

class DesktopWindowAttributes final : public IWindowAttributes {
public:
    void Set(WindowHandle, std::uint32_t, std::uint32_t) override {}
};

constexpr std::uint32_t CornerPreference = 33;
constexpr std::uint32_t DoNotRound = 1;
constexpr std::uint32_t BorderColour = 34;
constexpr std::uint32_t NoBorderColour = 0xFFFFFFFE;
constexpr std::uint32_t SystemBackdrop = 38;
constexpr std::uint32_t NoBackdrop = 1;

}  // namespace

std::unique_ptr<IWindowAttributes> CreateDesktopWindowAttributes() {
    return std::make_unique<DesktopWindowAttributes>();
}

void ApplyBorderlessWindowStyle(IWindowAttributes& attributes, WindowHandle window) {
    if (window == 0) {
        return;
    }
    const struct {
        std::uint32_t Attribute;
        std::uint32_t Value;
    } settings[] = {
        {CornerPreference, DoNotRound}, {BorderColour, NoBorderColour}, {SystemBackdrop, NoBackdrop}};
    // The try stands inside the loop so that one refused attribute does not keep the later ones
    // from being set; with it outside, a failure on the corners would also skip the border and the
    // backdrop.
    for (const auto& setting : settings) {
        try {
            attributes.Set(window, setting.Attribute, setting.Value);
        } catch (...) {
            // Styling only: a manager that does not know the attribute keeps its default look.
        }
    }
}

}  // namespace QuendaLauncher::Platform
