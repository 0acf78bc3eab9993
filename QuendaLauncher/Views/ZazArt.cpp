#include "QuendaLauncher/Views/ZazArt.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QHash>
#include <optional>

#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

const QString ZazArt::SkinFolder = QStringLiteral(":/Assets/ZazSkin/");
const QString ZazArt::BodyFontFamily = QStringLiteral("Alegreya Sans");
const QString ZazArt::HeadingFontFamily = QStringLiteral("Alegreya SC");

namespace {

// The embedded stand-ins of the skin's families: Linux Biolinum for the humanist body face and
// Linux Libertine bold, shown in small capitals by the views, for headings; then what the
// platform has.
const QStringList BodyFallbacks = {QStringLiteral("Linux Biolinum O"), QStringLiteral("Linux Biolinum"),
                                   QStringLiteral("Inter"), QStringLiteral("DejaVu Sans")};
const QStringList HeadingFallbacks = {QStringLiteral("Linux Libertine O"), QStringLiteral("Linux Libertine"),
                                      QStringLiteral("DejaVu Serif")};
const char* const FontFiles[] = {":/Assets/Fonts/LinBiolinum_R.otf", ":/Assets/Fonts/LinBiolinum_RB.otf",
                                 ":/Assets/Fonts/LinLibertine_RB.otf"};

// Built once, on the UI thread, and never emptied: every picture is decoded once per process.
QHash<QString, std::optional<QImage>>& PictureCache() {
    static QHash<QString, std::optional<QImage>> cache;
    return cache;
}

}  // namespace

const QImage* ZazArt::Bitmap(const QString& fileName) {
    auto& cache = PictureCache();
    auto found = cache.find(fileName);
    if (found == cache.end()) {
        std::optional<QImage> picture;
        QFile file(SkinFolder + fileName);
        if (!fileName.contains(QLatin1Char('/')) && file.open(QIODevice::ReadOnly)) {
            QImage decoded;
            if (decoded.loadFromData(file.readAll())) {
                picture = std::move(decoded);
            }
        }
        found = cache.insert(fileName, std::move(picture));
    }
    return found->has_value() ? &found->value() : nullptr;
}

QUrl ZazArt::Source(const QString& fileName) {
    if (Bitmap(fileName) == nullptr) {
        return {};
    }
    return QUrl(QStringLiteral("qrc") + SkinFolder + fileName);
}

void ZazArt::RegisterFonts() {
    static bool registered = false;
    if (registered) {
        return;
    }
    registered = true;
    for (const char* file : FontFiles) {
        if (QFontDatabase::addApplicationFont(QString::fromLatin1(file)) < 0) {
            Logger::Warning(std::string("Skin font not embedded: ") + file);
        }
    }
    QFont::insertSubstitutions(BodyFontFamily, BodyFallbacks);
    QFont::insertSubstitutions(HeadingFontFamily, HeadingFallbacks);
}

}  // namespace QuendaLauncher
