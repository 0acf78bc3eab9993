#pragma once
// The skin's pictures and fonts: the pictures under /Assets/ZazSkin/ of the embedded resources,
// decoded once and shared (a name that is not there is remembered as missing), and the two font
// families of the skin. The font files embedded under /Assets/Fonts/ are close open-licence
// families registered under the skin's own family names, so views simply name "Alegreya Sans"
// (body) or "Alegreya SC" (headings). UI thread only.

#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>

namespace QuendaLauncher {

class ZazArt {
public:
    static const QString SkinFolder;         // ":/Assets/ZazSkin/"
    static const QString BodyFontFamily;     // "Alegreya Sans"
    static const QString HeadingFontFamily;  // "Alegreya SC"

    // The decoded picture of that file of the skin folder, or null when there is none. The
    // picture lives as long as the process.
    static const QImage* Bitmap(const QString& fileName);

    // The address of that skin picture for a view, or an empty address when there is none.
    static QUrl Source(const QString& fileName);

    // Loads the embedded font files and maps the skin's family names onto them; the first call
    // does it, later calls do nothing. Needs the Qt GUI application.
    static void RegisterFonts();
};

// ZazArt for QML, as the singleton ZazArt of the module Tarnesk.Skin.
class ZazArtBinding : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString bodyFont READ BodyFont CONSTANT)
    Q_PROPERTY(QString headingFont READ HeadingFont CONSTANT)

public:
    using QObject::QObject;

    QString BodyFont() const { return ZazArt::BodyFontFamily; }
    QString HeadingFont() const { return ZazArt::HeadingFontFamily; }

    // The address of a skin picture, or an empty address when the skin has none of that name.
    Q_INVOKABLE QUrl source(const QString& fileName) const { return ZazArt::Source(fileName); }
};

}  // namespace QuendaLauncher
