/*
 * Checks how a skin layout written as JSON becomes the list of controls that the skin view draws,
 * and how a news body is cut into text and link runs. Layouts go through ZazSkinLayout, the
 * shipped one by Load and small hand-written documents by Read, and the resulting controls are
 * looked up by name. Unreadable input must end in an exception whose type tells bad data from a
 * missing file or a wrong call. The news tests need no layout and call their functions directly.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <map>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Views/ZazSkinLayout.h"
#include "QuendaLauncher/Views/ZazSkinView.h"

namespace QuendaLauncher {
namespace {

// The map sorts by name, so the layout's order is lost here and has to be tested on the vector
// itself. Of two controls with the same name the later one would win.
std::map<QString, SkinControl> ByName(const std::vector<SkinControl>& controls) {
    std::map<QString, SkinControl> named;
    for (const auto& control : controls) {
        named[control.Name] = control;
    }
    return named;
}

TEST(ZazSkinLayout, TheShippedLayoutGivesTheControlsAtTheViewsOwnPlaces) {
    const std::vector<SkinControl> controls = ZazSkinLayout::Load();
    std::vector<QString> order;
    for (const auto& control : controls) {
        order.push_back(control.Name);
    }
    // The layout's order without the controls the launcher does not use, then the view's own two.
    EXPECT_EQ(order, (std::vector<QString>{"RidazarVersion", "UpdateState", "LoadFileName", "Play",
                                           "CleanPack", "FullCheck", "DisplaySettings", "HomePage", "BBS",
                                           "Exit", "Minimize", "Closebox", "UpdateBrowser", "TotalProgress",
                                           "FileProgress", "Update", "InviteFriend"}));

    const auto named = ByName(controls);
    // The grid has columns at x 38 and 118 and rows from y 303 in steps of 33, and the tab index
    // counts row by row: FullCheck, third row and first column, is at 303 + 2 * 33 = 369 with
    // index 2 * 2 + 0 = 4. Update and CleanPack share a cell and an index because the view shows
    // one or the other. Controls outside the grid have -1.
    const struct {
        const char* Name;
        double X, Y, Width, Height;
        int TabIndex;
    } places[] = {
        // The grid (the layout's own places are replaced) ...
        {"Play", 38, 303, 77, 30, 0},
        {"InviteFriend", 118, 303, 77, 30, 1},
        {"Update", 38, 336, 77, 30, 2},
        {"CleanPack", 38, 336, 77, 30, 2},
        {"BBS", 118, 336, 77, 30, 3},
        {"FullCheck", 38, 369, 77, 30, 4},
        {"DisplaySettings", 118, 369, 77, 30, 5},
        {"HomePage", 38, 402, 77, 30, 6},
        {"Exit", 118, 402, 77, 30, 7},
        // ... the window buttons at the layout's places, the side panel and the labels at the view's.
        {"Minimize", 578, 51, 18, 18, -1},
        {"Closebox", 598, 51, 18, 18, -1},
        {"UpdateBrowser", 224, 182, 392, 250, -1},
        {"RidazarVersion", 44, 189, 150, 20, -1},
        {"UpdateState", 44, 246, 150, 16, -1},
        {"LoadFileName", 44, 262, 150, 25, -1},
        {"TotalProgress", 44, 215, 145, 10, -1},
        {"FileProgress", 44, 228, 145, 10, -1},
    };
    for (const auto& place : places) {
        SCOPED_TRACE(place.Name);
        const SkinControl& control = named.at(place.Name);
        EXPECT_EQ(control.X, place.X);
        EXPECT_EQ(control.Y, place.Y);
        EXPECT_EQ(control.Width, place.Width);
        EXPECT_EQ(control.Height, place.Height);
        EXPECT_EQ(control.TabIndex, place.TabIndex);
    }

    EXPECT_EQ(named.at("CleanPack").Caption, QString("Repair"));  // whatever the layout says
    EXPECT_EQ(named.at("Exit").Caption, QString("Exit"));
    EXPECT_TRUE(named.at("Play").Primary);
    EXPECT_FALSE(named.at("Exit").Primary);
    EXPECT_EQ(named.at("Closebox").Art, QString("xbutton"));
    EXPECT_EQ(named.at("Minimize").Art, QString("minimize_button"));
    EXPECT_EQ(named.at("HomePage").Art, QString("button"));
    EXPECT_EQ(named.at("UpdateBrowser").Role, SkinControlRole::SidePanel);
    EXPECT_EQ(named.at("LoadFileName").Role, SkinControlRole::Label);
    EXPECT_EQ(named.at("LoadFileName").MaxLines, 2);
    EXPECT_TRUE(named.at("RidazarVersion").Bold);
    EXPECT_TRUE(named.at("TotalProgress").Overall);
    EXPECT_FALSE(named.at("FileProgress").Overall);
    EXPECT_EQ(named.at("FileProgress").Track, QString("progress-unfilled.png"));
    EXPECT_EQ(named.at("InviteFriend").FontPixels, 11.5);
    EXPECT_EQ(named.at("InviteFriend").ToolTip,
              QString("Open your Tarnesk invitations and copy an invite to share."));
}

// A layout of one window entry with the given controls (JSON text).
QByteArray MainEntry(const std::string& controls) {
    return QByteArray::fromStdString(R"([{"name":"MainWindow","controls":[)" + controls + "]}]");
}

// A complete button with name, place and picture, so that its absence from a result comes from the
// entry it stands in and not from a mistake in the button.
const std::string Button =
    R"({"kind":"SkinButton","attributes":{"Name":"HomePage","Text":"Web"},"x":1,"y":2,"width":3,"height":4,)"
    R"("images":{"BackgroundImage":"button-bg.png"}})";

// The odd values sit where they must not matter: the Choose entry has text for its controls, and
// the first MainWindow has a width in words and a number for images. The second MainWindow holds a
// valid HomePage, which still must not appear.
TEST(ZazSkinLayout, OnlyTheFirstMainWindowEntryCountsAndTheIgnoredKeysChangeNothing) {
    const QByteArray document = QByteArray::fromStdString(
        R"([{"name":"Choose","controls":"not even a list"},)"
        R"({"name":"MainWindow","width":"wide","images":7,"controls":[)"
        R"({"kind":"SkinButton","attributes":{"Name":"Exit","Text":"Leave","TabID":"9","MapColor":"1,2,3"},)"
        R"("x":5,"y":6,"width":7,"height":8,"style":{"a":1},"commands":{"click":"quit"},)"
        R"("images":{"BackgroundImage":null,"HoverImage":"x.png"}},)"
        R"({"attributes":{"Name":"Service"}}]},)"
        R"({"name":"MainWindow","controls":[)" +
        Button + "]}]");
    const auto named = ByName(ZazSkinLayout::Read(document));
    // Service is dropped without an error although it has no place, unlike the label without its
    // place in the next test.
    ASSERT_EQ(named.size(), 3u);  // Exit, then the view's Update and InviteFriend
    const SkinControl& exit = named.at("Exit");
    EXPECT_EQ(exit.Caption, QString("Leave"));
    EXPECT_EQ(exit.Art, QString("button"));  // a null picture counts as empty
    EXPECT_EQ(exit.X, 118);
    EXPECT_FALSE(named.contains("HomePage"));
}

TEST(ZazSkinLayout, ALayoutThatCannotBeReadFailsTheView) {
    // The entry without a name fails even though a good MainWindow follows, so entries are checked
    // on the way to the match. Of a skipped entry only the name matters, as the Choose entry above
    // shows.
    const struct {
        const char* Case;
        QByteArray Document;
    } cases[] = {
        {"not JSON", "[{\"name\":"},
        {"not a list", "{\"name\":\"MainWindow\"}"},
        {"no main window", R"([{"name":"Choose","controls":[]}])"},
        {"an entry without a name before it", R"([{"controls":[]},{"name":"MainWindow","controls":[]}])"},
        {"no controls", R"([{"name":"MainWindow"}])"},
        {"a control without attributes",
         MainEntry(R"({"kind":"SkinButton","x":1,"y":1,"width":1,"height":1})")},
        {"a name that is not text",
         MainEntry(R"({"attributes":{"Name":5},"x":1,"y":1,"width":1,"height":1})")},
        {"a button without images",
         MainEntry(R"({"attributes":{"Name":"Exit"},"x":1,"y":1,"width":1,"height":1})")},
        {"a button without its picture",
         MainEntry(R"({"attributes":{"Name":"Exit"},"x":1,"y":1,"width":1,"height":1,"images":{}})")},
        {"a label without its place",
         MainEntry(R"({"attributes":{"Name":"UpdateState","PlainText":"true"}})")},
        {"a width that is text",
         MainEntry(R"({"attributes":{"Name":"UpdateState","PlainText":"true"},"x":1,"y":1,"width":"9",)"
                   R"("height":1})")},
        {"a bar without its track",
         MainEntry(R"({"kind":"SkinProgressBar","attributes":{"Name":"FileProgress"},"x":1,"y":1,"width":1,)"
                   R"("height":1,"images":{"FilledImage":"progress-filled1.png"}})")},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.Case);
        EXPECT_THROW(ZazSkinLayout::Read(bad.Document), InvalidDataError);
    }
    // A track that the skin does not have, and a layout file that is not there.
    EXPECT_THROW(
        ZazSkinLayout::Read(MainEntry(
            R"({"kind":"SkinProgressBar","attributes":{"Name":"FileProgress"},"x":1,"y":1,"width":1,)"
            R"("height":1,"images":{"UnfilledImage":"no-such-track.png"}})")),
        NotFoundError);
    EXPECT_THROW(ZazSkinLayout::Load(":/Assets/ZazSkin/missing.json"), NotFoundError);
    // The constructor lets the loader's exception through, so there is no view without a layout.
    EXPECT_THROW(ZazSkinView(nullptr, ":/Assets/ZazSkin/missing.json"), NotFoundError);
    // Regist has no cell in the grid, so asking for it is the caller's mistake and gets its own
    // error type.
    EXPECT_THROW(ZazSkinLayout::GridButton("Regist", "Account"), ArgumentError);
}

TEST(ZazSkinLayout, TheBusyOrPlannedActionGivesTheUpdateButtonsCaption) {
    // UPDATING LAUNCHER... must give Starting and not the Update of UPDATE GAME, although the
    // texts begin alike. The lower-case downloading... still finds Download, and an empty text
    // falls back to Update.
    const std::pair<const char*, const char*> cases[] = {
        {"CHECKING...", "Checking"},
        {"UPDATING LAUNCHER...", "Starting"},
        {"VERIFYING...", "Verify"},
        {"LAUNCHING...", "Starting"},
        {"INSTALL GAME", "Install"},
        {"UPDATE GAME", "Update"},
        {"VERIFY FILES", "Verify"},
        {"REPAIR GAME", "Repair"},
        {"PLAY GAME", "Start"},
        {"downloading...", "Download"},
        {"", "Update"},
    };
    for (const auto& [text, caption] : cases) {
        EXPECT_EQ(ZazSkinLayout::CaptionFromActionText(text), QString(caption)) << text;
    }
}

TEST(NewsBody, LinksAreHttpAddressesWithoutTrailingPunctuationAndLongEnough) {
    using Runs = std::vector<NewsBodyRun>;
    // Trailing punctuation goes back to the plain run after the link, so the runs joined again
    // give the body, apart from the line ends. Length counts after that cut: in the short case the
    // first address shrinks from 9 to 8 characters and stays text, while the second keeps its 9
    // and becomes a link. A rejected address does not split its run.
    const struct {
        const char* Body;
        Runs Expected;
    } cases[] = {
        {"See https://a.test/x. Then", {{"See ", false}, {"https://a.test/x", true}, {". Then", false}}},
        {"(at http://a.test/y)!", {{"(at ", false}, {"http://a.test/y", true}, {")!", false}}},
        {"[HTTPS://A.TEST/Z],;:?", {{"[", false}, {"HTTPS://A.TEST/Z", true}, {"],;:?", false}}},
        {"short http://a. and https://b", {{"short http://a. and ", false}, {"https://b", true}}},
        {"quote \"https://q.test/a\"<b>",
         {{"quote \"", false}, {"https://q.test/a", true}, {"\"<b>", false}}},
        {"ftp://files.test/a and mailto:x@y.test", {{"ftp://files.test/a and mailto:x@y.test", false}}},
        {"line\r\nnext", {{"line\nnext", false}}},
        {"", {}},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(SplitNewsBody(row.Body), row.Expected) << row.Body;
    }
}

TEST(NewsBody, OnlyAbsoluteHttpAndHttpsAddressesOpen) {
    // The case of the scheme does not matter, but the scheme has to be there: a path alone is
    // refused, and so is an address with a space in its host.
    const std::pair<const char*, bool> cases[] = {
        {"https://tarnesk.example.test/news", true},
        {"HTTP://tarnesk.example.test", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"/news/festival", false},
        {"ftp://files.example.test/a", false},
        {"", false},
        {"https://exa mple.test", false},
    };
    for (const auto& [address, openable] : cases) {
        EXPECT_EQ(IsOpenableLink(address), openable) << address;
    }
}

}  // namespace
}  // namespace QuendaLauncher
