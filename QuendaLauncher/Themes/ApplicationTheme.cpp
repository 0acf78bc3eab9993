/*
 * Puts together the styles and resources that make up the dark theme, all within one constructor.
 * Later styles prevail, so the nearly empty framework set comes first, the three control sets next
 * and the styles parsed from the embedded text last. The resources receive colours and brushes as
 * merged dictionaries, and the brush recipes stay unbuilt until something looks them up.
 */
#include "QuendaLauncher/Themes/ApplicationTheme.h"

#include "QuendaLauncher/Themes/Brushes.h"
#include "QuendaLauncher/Themes/Colors.h"
#include "QuendaLauncher/Themes/ControlStyles.h"
#include "QuendaLauncher/Themes/StyleDocument.h"

namespace QuendaLauncher {

namespace {

// The application's own styles; they come after the style sets and prevail over them.
constexpr const char* ApplicationStyles = R"(
TextBox:focus
    BorderBrush: #FF58D8D6
TextBox:pointerover:focus
    BorderBrush: #FF58D8D6
Window
    Background: resource BackgroundSecondaryBrush
    Icon: picture /Assets/app.ico
)";

StyleCollection BuiltInto(const QString& name, void (*build)(StyleCollection&)) {
    StyleCollection styles(name);
    build(styles);
    return styles;
}

}  // namespace

const QString ApplicationTheme::StandardControlTheme = QStringLiteral("StandardControlTheme");

ApplicationTheme::ApplicationTheme(std::unique_ptr<QObject> buttonTextConverter)
    : styles_(QStringLiteral("Application")), resources_(QStringLiteral("Application")) {
    variant_ = ThemeVariant::Dark;

    styles_.Add(StyleCollection(StandardControlTheme));
    styles_.Add(BuiltInto(QStringLiteral("ButtonStyles"), ButtonStyles::Build));
    styles_.Add(BuiltInto(QStringLiteral("ProgressBarStyles"), ProgressBarStyles::Build));
    styles_.Add(BuiltInto(QStringLiteral("TextBoxStyles"), TextBoxStyles::Build));
    // These styles join styles_ one by one instead of as a nested collection like the sets above.
    const StyleCollection own =
        ParseStyleDocument(QStringLiteral("ApplicationStyles"), QString::fromLatin1(ApplicationStyles));
    for (const Style* style : own.AllStyles()) {
        styles_.Add(*style);
    }

    auto colors = std::make_unique<ResourceDictionary>(QStringLiteral("Colors"));
    Colors::Build(*colors);
    resources_.Merge(std::move(colors));
    auto brushes = std::make_unique<ResourceDictionary>(QStringLiteral("Brushes"));
    Brushes::Build(*brushes);
    resources_.Merge(std::move(brushes));
    // Own entries are searched before merged ones, so this value would win over a palette colour
    // of the same key.
    resources_.Set(QStringLiteral("SystemAccentColor"), QColor::fromRgba(0xFF58D8D6));
    if (buttonTextConverter) {
        // Set takes ownership of a value typed as a QObject pointer, which is why the unique_ptr
        // lets go here.
        resources_.Set(QStringLiteral("BoolToButtonTextConverter"),
                       QVariant::fromValue<QObject*>(buttonTextConverter.release()));
    }
}

}  // namespace QuendaLauncher
