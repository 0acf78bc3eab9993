#pragma once
// The three style sets of the launcher's controls, kept as embedded style documents
// (Themes/Controls/*.styles among the resources): each Build appends its set's styles, in the
// document's order, to the collection given. A malformed or missing document throws
// StyleDocumentError.

#include "QuendaLauncher/Themes/StyleModel.h"

namespace QuendaLauncher {

namespace ButtonStyles {
// 62 styles in twelve button families.
void Build(StyleCollection& styles);
}  // namespace ButtonStyles

namespace ProgressBarStyles {
// 11 styles: the progress frame, three kinds of progress bar and six kinds of text.
void Build(StyleCollection& styles);
}  // namespace ProgressBarStyles

namespace TextBoxStyles {
// 4 styles of the login text box.
void Build(StyleCollection& styles);
}  // namespace TextBoxStyles

// Where the style documents lie among the resources.
QString ControlStyleDocumentPath(const QString& name);

}  // namespace QuendaLauncher
