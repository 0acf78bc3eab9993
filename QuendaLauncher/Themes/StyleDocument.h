#pragma once
// The text form of the theme's style documents, and their loader.
//
// A document is a list of styles in the order in which they apply. A style is its selector on a
// line of its own, starting in the first column, followed by its setters on indented lines, one
// "Property: value" a line, in order. Blank lines and lines whose first character (after any
// indentation) is "#" are ignored. For example:
//
//     # Buttons that open a secondary page.
//     Button.secondary
//         Background: #FF041018
//         Padding: 18,10,18,10
//         Transitions: Background 200ms, BorderBrush 200ms
//     Button.secondary:pointerover
//         Background: linear (0,0) to (1,0): #FF0E3544 at 0, #FF1C5264 at 1
//
// Every step of a selector names its control type. Values, by property:
//   brushes (Background, Foreground, BorderBrush, CaretBrush, SelectionBrush): a colour
//     #AARRGGBB, a gradient "linear (x,y) to (x,y): #AARRGGBB at offset, ...", a picture
//     "picture <path>", or a dynamic reference "resource <key>"; Icon: a picture;
//   Width, Height, MinWidth, MinHeight, FontSize, CornerRadius: a length; LetterSpacing: a
//     number; Opacity: a number from 0 to 1;
//   BorderThickness, Padding, Margin: one length for all sides, or left,top,right,bottom;
//   FontWeight: its number, optionally followed by its name ("700 Bold");
//   FontFamily: the family's resource text ("Assets/Fonts#Alegreya Sans");
//   Cursor: Hand or Arrow; HorizontalContentAlignment: Left, Center, Right or Stretch;
//   VerticalContentAlignment: Top, Center, Bottom or Stretch; Template: image-button;
//   Transitions: "<property> <n>ms", separated by commas.

#include <QString>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Themes/StyleModel.h"

namespace QuendaLauncher {

// A style document that does not follow its form; the message names the document, the line and
// what is wrong there.
class StyleDocumentError : public InvalidDataError {
public:
    using InvalidDataError::InvalidDataError;
    std::string_view TypeName() const override { return "StyleDocumentError"; }
};

// The styles of a document's text, in order; document names it in messages.
StyleCollection ParseStyleDocument(const QString& document, const QString& text);

// A selector's text as a selector; throws StyleDocumentError that says what is wrong.
StyleSelector ParseSelector(const QString& text);

// The styles of a document among the program's resources (":/..."); throws StyleDocumentError
// when it is missing or malformed.
StyleCollection LoadStyleDocument(const QString& resourcePath);

}  // namespace QuendaLauncher
