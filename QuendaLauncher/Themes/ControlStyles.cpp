/*
 * Loads each control style set from its embedded document and appends the styles to the caller's
 * collection.
 */
#include "QuendaLauncher/Themes/ControlStyles.h"

#include "QuendaLauncher/Themes/StyleDocument.h"

namespace QuendaLauncher {

namespace {

void AppendDocument(const QString& name, StyleCollection& styles) {
    // The whole document is loaded before the first Add, so a load that throws leaves the caller's
    // collection unchanged.
    const StyleCollection document = LoadStyleDocument(ControlStyleDocumentPath(name));
    for (const Style* style : document.AllStyles()) {
        styles.Add(*style);
    }
}

}  // namespace

// For example, "ButtonStyles" gives ":/Tarnesk/Launcher/Themes/Controls/ButtonStyles.styles".
QString ControlStyleDocumentPath(const QString& name) {
    return QStringLiteral(":/Tarnesk/Launcher/Themes/Controls/%1.styles").arg(name);
}

void ButtonStyles::Build(StyleCollection& styles) {
    AppendDocument(QStringLiteral("ButtonStyles"), styles);
}

void ProgressBarStyles::Build(StyleCollection& styles) {
    AppendDocument(QStringLiteral("ProgressBarStyles"), styles);
}

void TextBoxStyles::Build(StyleCollection& styles) {
    AppendDocument(QStringLiteral("TextBoxStyles"), styles);
}

}  // namespace QuendaLauncher
