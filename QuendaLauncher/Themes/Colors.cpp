/*
 * Holds the palette as a constant table and copies it into a dictionary as finished colour values,
 * which the following brushes later find by key.
 */
#include "QuendaLauncher/Themes/Colors.h"

#include <QRgb>
#include <array>
#include <utility>

namespace QuendaLauncher::Colors {

namespace {

struct NamedColor {
    const char* Key;
    QRgb Argb;
};

// #AARRGGBB: alpha first, then red, green and blue.
constexpr std::array<NamedColor, 25> Palette{{
    {"AccentPrimary", 0xFF58D8D6},      {"AccentSecondary", 0xFF808898},
    {"AccentDark", 0xFF12505F},         {"AccentLight", 0xFFEAF8FF},
    {"BackgroundPrimary", 0xFF02070B},  {"BackgroundSecondary", 0xFF041018},
    {"BackgroundTertiary", 0xFF071B25}, {"BackgroundOverlay", 0x80000000},
    {"SurfaceCard", 0xD0000000},        {"SurfaceBorder", 0xFF1C5264},
    {"SurfaceHover", 0xFF0B2834},       {"TextPrimary", 0xFFEAF8FF},
    {"TextSecondary", 0xFF9BB8C8},      {"TextMuted", 0xFF5F889A},
    {"TextAccent", 0xFF58D8D6},         {"StateSuccess", 0xFF808898},
    {"StateWarning", 0xFF58D8D6},       {"StateError", 0xFFD56B7A},
    {"TitleBarBackground", 0xE0000000}, {"WindowBorder", 0xFF5F889A},
    {"DialogSurface", 0xFF02070B},      {"DialogChrome", 0xFF041018},
    {"DialogSidebar", 0xFF041018},      {"DialogInset", 0xFF02070B},
    {"DialogBorder", 0xFF1C5264},
}};

}  // namespace

// Uses fromRgba because the QColor constructor taking a QRgb ignores alpha: BackgroundOverlay,
// 0x80000000, is black at alpha 128 of 255, and would otherwise turn fully opaque. Storing real
// QColor values matters too, as FindColor accepts no other type.
void Build(ResourceDictionary& dictionary) {
    for (const NamedColor& color : Palette) {
        dictionary.Set(QString::fromLatin1(color.Key), QColor::fromRgba(color.Argb));
    }
}

}  // namespace QuendaLauncher::Colors
