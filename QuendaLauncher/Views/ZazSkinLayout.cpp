/*
 * Turns the JSON layout into a flat list of SkinControl values. Load fetches the bytes, Read
 * parses them and picks the window, and ReadControl decides a control's role from its kind,
 * attributes and name before it takes the numbers. Fixed places then overwrite those numbers: the
 * grid by name, the side panel and labels by role. The small typed readers report a bad key
 * through Fail, which throws, so the first error ends the reading and no partial list is returned.
 */
#include "QuendaLauncher/Views/ZazSkinLayout.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Views/ZazArt.h"

namespace QuendaLauncher {

const QString ZazSkinLayout::LayoutPath = QStringLiteral(":/Assets/ZazSkin/layout.json");

namespace {

// The button grid: column and row of each grid button, whatever the layout says.
const std::map<QString, std::pair<int, int>>& GridCells() {
    // Update and CleanPack share the cell in column 0, row 1, so only one of them may be visible
    // at a time; ZazSkinView shows one and hides the other.
    static const std::map<QString, std::pair<int, int>> cells = {
        {QStringLiteral("Play"), {0, 0}},
        {QStringLiteral("InviteFriend"), {1, 0}},
        {QStringLiteral("Update"), {0, 1}},
        {QStringLiteral("CleanPack"), {0, 1}},
        {QStringLiteral("BBS"), {1, 1}},
        {QStringLiteral("FullCheck"), {0, 2}},
        {QStringLiteral("DisplaySettings"), {1, 2}},
        {QStringLiteral("HomePage"), {0, 3}},
        {QStringLiteral("Exit"), {1, 3}},
    };
    return cells;
}

// Layout controls the launcher has no use for: never created.
const std::set<QString> IgnoredControls = {QStringLiteral("UpdateSettings"), QStringLiteral("Service"),
                                           QStringLiteral("Regist")};

[[noreturn]] void Fail(const QString& message) {
    throw InvalidDataError("The skin layout cannot be read: " + message.toStdString());
}

QJsonObject RequiredObject(const QJsonObject& owner, const QString& key, const QString& where) {
    // A missing key gives an undefined value, so a missing key, null and another type all fail
    // alike.
    const QJsonValue value = owner.value(key);
    if (!value.isObject()) {
        Fail(QStringLiteral("%1 needs the object \"%2\".").arg(where, key));
    }
    return value.toObject();
}

QString RequiredText(const QJsonObject& owner, const QString& key, const QString& where) {
    const QJsonValue value = owner.value(key);
    if (!value.isString()) {
        Fail(QStringLiteral("%1 needs the text \"%2\".").arg(where, key));
    }
    return value.toString();
}

// Absent or null: empty; a value of another type than text is an error.
QString OptionalText(const QJsonObject& owner, const QString& key, const QString& where) {
    const QJsonValue value = owner.value(key);
    if (value.isUndefined() || value.isNull()) {
        return {};
    }
    if (!value.isString()) {
        Fail(QStringLiteral("%1 has \"%2\" that is not text.").arg(where, key));
    }
    return value.toString();
}

double RequiredNumber(const QJsonObject& owner, const QString& key, const QString& where) {
    const QJsonValue value = owner.value(key);
    // JSON integers count as doubles here: 30 and 30.5 both pass, the text "30" does not.
    if (!value.isDouble()) {
        Fail(QStringLiteral("%1 needs the number \"%2\".").arg(where, key));
    }
    return value.toDouble();
}

void PlaceInGrid(SkinControl& control, int column, int row) {
    control.Width = 77;
    control.Height = 30;
    // Counts the cells row by row, two to a row. Exit in column 1, row 3 gets 1 + 2 * 3 = 7, with
    // X 80 + 38 = 118 and Y 99 + 303 = 402. The steps of 80 and 33 leave gaps of 3 between buttons
    // of 77 by 30.
    control.TabIndex = column + 2 * row;
    control.X = 80 * column + 38;
    control.Y = 33 * row + 303;
}

void PlaceLabel(SkinControl& label) {
    // Width and X are common to the labels; one with a name not listed below keeps the height and
    // Y of the layout.
    label.Width = 150;
    label.X = 44;
    if (label.Name == QLatin1String("RidazarVersion")) {
        label.Height = 20;
        label.Y = 189;
        label.FontPixels = 15;
        label.Bold = true;
        label.White = true;
    } else if (label.Name == QLatin1String("UpdateState")) {
        label.Height = 16;
        label.Y = 246;
    } else if (label.Name == QLatin1String("LoadFileName")) {
        label.Height = 25;
        label.Y = 262;
        label.FontPixels = 11;
        // Two lines of 12.5 make up the height of 25, so LineHeight, MaxLines and Height have to
        // change together.
        label.LineHeight = 12.5;
        label.Wrap = true;
        label.MaxLines = 2;
        label.AlignTop = true;
    }
}

QString ButtonArt(const QString& background) {
    // Only the start of the picture name is compared, so its ending does not matter; an empty name
    // gives "button".
    if (background.startsWith(QLatin1String("xbutton"))) {
        return QStringLiteral("xbutton");
    }
    if (background.size() > 7 && background.startsWith(QLatin1String("minimize"))) {
        return QStringLiteral("minimize_button");
    }
    return QStringLiteral("button");
}

// One control of the layout, or none for an ignored one.
std::optional<SkinControl> ReadControl(const QJsonObject& entry, int index) {
    // Error messages count the controls from 1; once the name is known it is added, as in "control
    // 3 (Exit)".
    const QString where = QStringLiteral("control %1").arg(index + 1);
    const QJsonObject attributes = RequiredObject(entry, QStringLiteral("attributes"), where);
    SkinControl control;
    control.Name = RequiredText(attributes, QStringLiteral("Name"), where);
    const QString kind = OptionalText(entry, QStringLiteral("kind"), where);
    const QString named = QStringLiteral("%1 (%2)").arg(where, control.Name);

    if (kind == QLatin1String("SkinProgressBar")) {
        const QJsonObject images = RequiredObject(entry, QStringLiteral("images"), named);
        control.Role = SkinControlRole::ProgressBar;
        control.Track = RequiredText(images, QStringLiteral("UnfilledImage"), named);
        // Checked here so that a missing track picture stops the load instead of leaving a bar
        // without one. Bitmap keeps the decoded picture, so a later Source call for it does not
        // decode again.
        if (ZazArt::Bitmap(control.Track) == nullptr) {
            throw NotFoundError("The skin has no picture " + control.Track.toStdString() + ".");
        }
        control.Overall = control.Name == QLatin1String("TotalProgress");
    } else if (kind == QLatin1String("SkinBrowser")) {
        control.Role = SkinControlRole::SidePanel;
    } else if (OptionalText(attributes, QStringLiteral("PlainText"), named) == QLatin1String("true")) {
        control.Role = SkinControlRole::Label;
        control.FontPixels = 11.5;
    } else if (IgnoredControls.contains(control.Name)) {
        // Returned before the numbers are read, so an ignored control needs neither images nor a
        // size. The roles tested above come first, so only a control that would become a button is
        // ignored.
        return std::nullopt;
    } else {
        const QJsonObject images = RequiredObject(entry, QStringLiteral("images"), named);
        // The key must be there, but a null value passes: OptionalText makes it empty text and
        // ButtonArt then picks the plain button.
        if (!images.contains(QStringLiteral("BackgroundImage"))) {
            Fail(QStringLiteral("%1 needs the text \"BackgroundImage\".").arg(named));
        }
        control.Role = SkinControlRole::Button;
        control.Art = ButtonArt(OptionalText(images, QStringLiteral("BackgroundImage"), named));
        control.Caption = control.Name == QLatin1String("CleanPack")
                              ? QStringLiteral("Repair")
                              : OptionalText(attributes, QStringLiteral("Text"), named);
        control.Primary = control.Name == QLatin1String("Play");
    }

    // The four numbers are required even where a fixed place replaces them below, so a grid button
    // without a width still fails.
    control.Width = RequiredNumber(entry, QStringLiteral("width"), named);
    control.Height = RequiredNumber(entry, QStringLiteral("height"), named);
    control.X = RequiredNumber(entry, QStringLiteral("x"), named);
    control.Y = RequiredNumber(entry, QStringLiteral("y"), named);
    // The grid is looked up by name before the role counts. Buttons outside the grid and progress
    // bars keep the layout's numbers.
    if (const auto cell = GridCells().find(control.Name); cell != GridCells().end()) {
        PlaceInGrid(control, cell->second.first, cell->second.second);
    } else if (control.Role == SkinControlRole::SidePanel) {
        control.Width = 392;
        control.Height = 250;
        control.X = 224;
        control.Y = 182;
    } else if (control.Role == SkinControlRole::Label) {
        PlaceLabel(control);
    }
    return control;
}

}  // namespace

std::vector<SkinControl> ZazSkinLayout::Read(const QByteArray& document) {
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(document, &error);
    if (error.error != QJsonParseError::NoError) {
        Fail(QStringLiteral("%1 at offset %2.").arg(error.errorString()).arg(error.offset));
    }
    if (!parsed.isArray()) {
        Fail(QStringLiteral("the document is not a list of windows."));
    }
    std::optional<QJsonObject> main;
    for (const QJsonValue& window : parsed.array()) {
        // An entry that is not an object becomes an empty one here and then fails for its missing
        // name. Windows after the first match are not looked at.
        const QJsonObject entry = window.toObject();
        if (RequiredText(entry, QStringLiteral("name"), QStringLiteral("a window")) ==
            QLatin1String("MainWindow")) {
            main = entry;
            break;
        }
    }
    if (!main) {
        Fail(QStringLiteral("there is no window named \"MainWindow\"."));
    }
    const QJsonValue controls = main->value(QStringLiteral("controls"));
    if (!controls.isArray()) {
        Fail(QStringLiteral("the main window needs the list \"controls\"."));
    }

    std::vector<SkinControl> result;
    const QJsonArray list = controls.toArray();
    for (int index = 0; index < list.size(); ++index) {
        if (!list[index].isObject()) {
            Fail(QStringLiteral("control %1 is not an object.").arg(index + 1));
        }
        if (auto control = ReadControl(list[index].toObject(), index)) {
            result.push_back(std::move(*control));
        }
    }
    // Added behind the layout's controls, yet their keyboard places come from TabIndex: 2 for
    // Update, 1 for InviteFriend.
    result.push_back(GridButton(QStringLiteral("Update"), QStringLiteral("Update")));
    SkinControl invite = GridButton(QStringLiteral("InviteFriend"), QStringLiteral("Invite a Friend"));
    invite.FontPixels = 11.5;
    invite.AccessibleName = QStringLiteral("Invite a Friend");
    invite.ToolTip = QStringLiteral("Open your Tarnesk invitations and copy an invite to share.");
    result.push_back(std::move(invite));
    return result;
}

std::vector<SkinControl> ZazSkinLayout::Load(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw NotFoundError("The skin layout " + path.toStdString() + " is missing.");
    }
    return Read(file.readAll());
}

SkinControl ZazSkinLayout::GridButton(const QString& name, const QString& caption) {
    const auto cell = GridCells().find(name);
    if (cell == GridCells().end()) {
        throw ArgumentError("The button grid has no cell for " + name.toStdString() + ".", "name");
    }
    SkinControl button;
    button.Name = name;
    button.Role = SkinControlRole::Button;
    button.Art = QStringLiteral("button");
    button.Caption = caption;
    PlaceInGrid(button, cell->second.first, cell->second.second);
    return button;
}

QString ZazSkinLayout::CaptionFromActionText(const QString& actionText) {
    static const std::pair<const char*, const char*> captions[] = {
        {"PLAY", "Start"},        {"INSTALL", "Install"}, {"VERIFY", "Verify"},   {"REPAIR", "Repair"},
        {"DOWNLOAD", "Download"}, {"CHECK", "Checking"},  {"LAUNCH", "Starting"},
    };
    // The first key found wins, so the order of the table matters: "Download and install" gives
    // "Install" because INSTALL stands before DOWNLOAD.
    for (const auto& [key, caption] : captions) {
        if (actionText.contains(QLatin1String(key), Qt::CaseInsensitive)) {
            return QString::fromLatin1(caption);
        }
    }
    return QStringLiteral("Update");
}

}  // namespace QuendaLauncher
