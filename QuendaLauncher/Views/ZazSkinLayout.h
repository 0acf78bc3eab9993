#pragma once
// The main view's controls as the embedded skin layout (/Assets/ZazSkin/layout.json) describes
// them, placed where the main view draws them: the layout's labels, buttons, bars and side panel
// in layout order (its first "MainWindow" entry only), then the two buttons the layout lacks
// (Update and Invite a Friend). The grid buttons, the side panel and the labels take the view's
// own places and sizes instead of the layout's; the layout's styles, commands, tab ids and
// further pictures have no effect. A layout that cannot be read fails with the reader's error.

#include <QByteArray>
#include <QString>
#include <vector>

namespace QuendaLauncher {

enum class SkinControlRole { Label, Button, ProgressBar, SidePanel };

struct SkinControl {
    QString Name;
    SkinControlRole Role = SkinControlRole::Button;
    double X = 0;
    double Y = 0;
    double Width = 0;
    double Height = 0;
    // The place in the keyboard order of the button grid; -1 outside it.
    int TabIndex = -1;

    // Buttons: "button" (a caption), "xbutton" (the close cross) or "minimize_button".
    QString Art;
    QString Caption;
    bool Primary = false;
    double FontPixels = 13.5;
    QString AccessibleName;
    QString ToolTip;

    // Progress bars: the track picture and whether it is the overall bar (else the file bar).
    QString Track;
    bool Overall = false;

    // Labels (font size also in FontPixels).
    bool Bold = false;
    bool White = false;
    bool Wrap = false;
    int MaxLines = 1;
    double LineHeight = 0;
    bool AlignTop = false;
};

class ZazSkinLayout {
public:
    static const QString LayoutPath;  // ":/Assets/ZazSkin/layout.json"

    // The controls of the layout document. Raises InvalidDataError for a document that is not
    // JSON, has no "MainWindow" entry or a control without a required key or of the wrong type,
    // and NotFoundError for a bar whose track picture the skin does not have.
    static std::vector<SkinControl> Read(const QByteArray& document);
    // The same from a file of the resources (or the disk); NotFoundError when it is missing.
    static std::vector<SkinControl> Load(const QString& path = LayoutPath);

    // A grid button of the view that the layout does not have, at its grid cell; ArgumentError
    // for a name without a cell.
    static SkinControl GridButton(const QString& name, const QString& caption);

    // The caption of the busy or planned primary action's button for its text ("Checking",
    // "Install", ...); "Update" for none.
    static QString CaptionFromActionText(const QString& actionText);
};

}  // namespace QuendaLauncher
