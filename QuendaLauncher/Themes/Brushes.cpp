/*
 * Registers recipes for the theme's brushes instead of the brushes themselves. Colour brushes come
 * from a table that pairs each brush key with a palette key, while the gradients and the picture
 * carry their own values. Since a recipe runs at the first lookup, filling the dictionary needs no
 * colours yet; they are sought once a brush is asked for.
 */
#include "QuendaLauncher/Themes/Brushes.h"

#include <QRgb>
#include <array>
#include <initializer_list>
#include <memory>
#include <vector>

namespace QuendaLauncher::Brushes {

namespace {

struct FollowingBrush {
    const char* Key;
    const char* ColorKey;
};

// The size is written out, so a new row needs a larger number. A number above the count of rows
// would leave entries with null keys, which Build would still register.
constexpr std::array<FollowingBrush, 24> ColorBrushes{{
    {"BackgroundPrimaryBrush", "BackgroundPrimary"},
    {"BackgroundSecondaryBrush", "BackgroundSecondary"},
    {"BackgroundTertiaryBrush", "BackgroundTertiary"},
    {"BackgroundOverlayBrush", "BackgroundOverlay"},
    {"SurfaceCardBrush", "SurfaceCard"},
    {"SurfaceBorderBrush", "SurfaceBorder"},
    {"SurfaceHoverBrush", "SurfaceHover"},
    {"TextPrimaryBrush", "TextPrimary"},
    {"TextSecondaryBrush", "TextSecondary"},
    {"TextMutedBrush", "TextMuted"},
    {"TextAccentBrush", "TextAccent"},
    {"TitleBarBrush", "TitleBarBackground"},
    {"WindowBorderBrush", "WindowBorder"},
    {"StateSuccessBrush", "StateSuccess"},
    {"StateWarningBrush", "StateWarning"},
    {"StateErrorBrush", "StateError"},
    {"AccentPrimaryBrush", "AccentPrimary"},
    {"AccentSecondaryBrush", "AccentSecondary"},
    {"AccentDarkBrush", "AccentDark"},
    {"DialogSurfaceBrush", "DialogSurface"},
    {"DialogChromeBrush", "DialogChrome"},
    {"DialogSidebarBrush", "DialogSidebar"},
    {"DialogInsetBrush", "DialogInset"},
    {"DialogBorderBrush", "DialogBorder"},
}};

// Gives up the unique_ptr because a QVariant holds a plain pointer; the dictionary that runs the
// recipe becomes the brush's parent and deletes it.
QVariant Keep(std::unique_ptr<ThemeBrush> brush) {
    return QVariant::fromValue<QObject*>(brush.release());
}

void AddGradient(ResourceDictionary& dictionary, const char* key, QPointF start, QPointF end,
                 std::initializer_list<std::pair<QRgb, double>> stops) {
    std::vector<GradientStop> gradient;
    for (const auto& [argb, offset] : stops) {
        gradient.push_back({QColor::fromRgba(argb), offset});
    }
    // The stops are captured by value, since the initializer list is gone by the time the recipe
    // runs.
    dictionary.SetDeferred(QString::fromLatin1(key), [start, end, gradient](ResourceDictionary&) {
        return Keep(ThemeBrush::Gradient(start, end, gradient));
    });
}

}  // namespace

void Build(ResourceDictionary& dictionary) {
    for (const FollowingBrush& brush : ColorBrushes) {
        const QString colorKey = QString::fromLatin1(brush.ColorKey);
        // The holder passed in is the dictionary with the entry, and Following climbs from it to
        // the host to find the colour.
        dictionary.SetDeferred(QString::fromLatin1(brush.Key), [colorKey](ResourceDictionary& holder) {
            return Keep(ThemeBrush::Following(colorKey, holder));
        });
    }
    // The gradients' colours are literal values: they do not follow the palette.
    AddGradient(dictionary, "AccentGradient", {0, 0}, {1, 0},
                {{0xFFEAF8FF, 0}, {0xFF9CE8E4, 0.62}, {0xFF12505F, 1}});
    AddGradient(dictionary, "AccentGradientVertical", {0, 0}, {0, 1}, {{0xFFEAF8FF, 0}, {0xFF9CE8E4, 1}});
    // Alpha E6 is 230 of 255, so this gradient is about 90% opaque throughout.
    AddGradient(dictionary, "AccentHoverGradient", {0, 0}, {1, 0},
                {{0xE6EAF8FF, 0}, {0xE658D8D6, 0.5}, {0xE6808898, 1}});
    AddGradient(dictionary, "AccentGoldGradientHorizontal", {0, 0}, {1, 0},
                {{0xFF12505F, 0}, {0xFF9CE8E4, 0.5}, {0xFF58D8D6, 1}});
    dictionary.SetDeferred(QStringLiteral("GameButtonBrush"), [](ResourceDictionary&) {
        return Keep(ThemeBrush::Picture(QStringLiteral("Assets/GameUI/button-normal.png")));
    });
    // From (0,0) to (1,1) the gradient runs diagonally; its opacity falls from CC (80%) to AA
    // (about 67%) at the end.
    AddGradient(dictionary, "GameInventoryPanelBrush", {0, 0}, {1, 1},
                {{0xCC041018, 0}, {0xCC0B2834, 0.55}, {0xAA12505F, 1}});
}

}  // namespace QuendaLauncher::Brushes
