#pragma once
// The launcher's theme as the application sets it up once at start-up, before any window:
// first the requested theme variant, then the application styles, then the application
// resources.
//
// Application styles, in order of precedence (lowest first): the standard control theme of the
// UI framework (its values come from the Qt Quick Controls style itself, so its collection here
// is empty), the button, progress-bar and text-box style sets, then three styles of the
// application: a focused text box's border (also under the pointer) and the default background
// and icon of every window.
//
// Application resources: one dictionary whose merged dictionaries are the palette and then the
// brushes, with two entries of its own: SystemAccentColor (the standard control theme's accent,
// a value of its own equal to AccentPrimary) and BoolToButtonTextConverter.

#include <QObject>
#include <memory>

#include "QuendaLauncher/Themes/ResourceDictionary.h"
#include "QuendaLauncher/Themes/StyleModel.h"

namespace QuendaLauncher {

enum class ThemeVariant { Default, Light, Dark };

class ApplicationTheme {
public:
    // buttonTextConverter becomes the resources' BoolToButtonTextConverter entry; none leaves the
    // entry out. Throws StyleDocumentError when an embedded style document is malformed.
    explicit ApplicationTheme(std::unique_ptr<QObject> buttonTextConverter = nullptr);

    ThemeVariant RequestedVariant() const { return variant_; }
    const StyleCollection& Styles() const { return styles_; }
    ResourceDictionary& Resources() { return resources_; }

    // The name of the standard control theme's (empty) collection among the styles.
    static const QString StandardControlTheme;

private:
    ThemeVariant variant_ = ThemeVariant::Default;
    StyleCollection styles_;
    ResourceDictionary resources_;
};

}  // namespace QuendaLauncher
