/*
 * Checks the launcher's control styles from the text of the style documents to the value a control
 * ends up with. Small element trees are written in selector syntax and handed to a matcher, which
 * works on one style set or on the whole application theme; its answers are compared in the
 * notation of the documents. Since a later matching style overrides an earlier one, the order of
 * the styles is tested as closely as their values. The last tests feed text straight to the
 * document parser and pin its error messages, line numbers and tolerance for layout.
 */
#include "QuendaLauncher/Themes/ControlStyles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>

#include "QuendaLauncher/Themes/ApplicationTheme.h"
#include "QuendaLauncher/Themes/StyleDocument.h"

namespace QuendaLauncher {
namespace {

using namespace std::chrono_literals;

// Controls for the matcher, each written as a one-step selector ("Button.secondary:disabled",
// "TextBlock#PART_Watermark"), placed under a parent, and, for a template part, in the template
// of a control.
class Tree {
public:
    // The selector parser does the work: "Button.secondary:disabled" yields the type Button, the
    // class secondary and the state disabled. Only the first step is read, so anything after a
    // combinator would be dropped. Parents must come from the same tree or outlive it, as the
    // element is linked to them by pointer.
    const StyledElement& Add(const QString& text, const StyledElement* parent = nullptr,
                             const StyledElement* templatedParent = nullptr) {
        const SelectorStep step = ParseSelector(text).Steps().at(0);
        StyledElement& element = elements_.emplace_back(step.Type, step.Classes, step.States);
        element.SetName(step.Name).SetParent(parent, templatedParent);
        return element;
    }
    // A part of control's template, right under it.
    const StyledElement& Part(const QString& text, const StyledElement& control) {
        // Passes the control twice, as parent and as owner of the template. A part that sits
        // deeper in the template has another parent and needs Add with both given.
        return Add(text, &control, &control);
    }

private:
    // A deque, because growing it at the end leaves references to its elements valid. Add hands
    // out such references and children point to their parents; a vector would move the elements
    // and leave both dangling.
    std::deque<StyledElement> elements_;
};

// The value of the property, as the style documents write it; "unset" when no style sets it.
QString Applied(const StyleMatcher& matcher, const StyledElement& element, const QString& property) {
    // An empty result means that no matching style sets the property. It becomes the word "unset",
    // so a table can expect the absence of a value just as it expects a colour.
    const std::optional<AppliedValue> value = matcher.Value(element, property);
    return value ? DescribeStyleValue(value->Value) : QStringLiteral("unset");
}

// Keeps the order of the collection, so comparing two lists also catches a style that was moved.
// That matters because the order decides which of two matching styles prevails.
std::vector<QString> Selectors(const StyleCollection& styles) {
    std::vector<QString> selectors;
    for (const Style* style : styles.AllStyles()) {
        selectors.push_back(style->Selector.Text());
    }
    return selectors;
}

TEST(ControlStyles, AllSeventySevenStylesLoadInTheirDocumentsOrder) {
    StyleCollection buttons;
    ButtonStyles::Build(buttons);
    StyleCollection progress;
    ProgressBarStyles::Build(progress);
    StyleCollection text;
    TextBoxStyles::Build(text);
    // 62 button styles, 11 from the progress set and 4 for text boxes make 77. The lists below
    // then say which one is lost or added.
    EXPECT_EQ(buttons.AllStyles().size() + progress.AllStyles().size() + text.AllStyles().size(), 77u);

    // The order is part of what is expected. For example, the style for zaz-no-disabled-art stands
    // after the general disabled style of zaz-secondary, and both match a disabled button with
    // that class, so the later one decides the picture.
    const std::vector<QString> buttonSelectors = {
        "Button.primary-action",
        "Button.primary-action:pointerover",
        "Button.primary-action:pressed",
        "Button.primary-action:disabled",
        "Button.primary-action > ContentPresenter > TextBlock",
        "Button.primary-action TextBlock",
        "Button.window-control",
        "Button.window-control:pointerover",
        "Button.window-control.close:pointerover",
        "Button.window-control PathIcon",
        "Button.window-control:pointerover PathIcon",
        "Button.secondary",
        "Button.secondary:pointerover",
        "Button.secondary:pressed",
        "Button.secondary:disabled",
        "Button.secondary TextBlock",
        "Button.secondary PathIcon",
        "Button.game-settings",
        "Button.game-settings:pointerover",
        "Button.card-play",
        "Button.card-play:pointerover",
        "Button.card-play:pressed",
        "Button.card-play:disabled",
        "Button.card-play TextBlock",
        "Button.card-link",
        "Button.card-link:pointerover",
        "Button.card-link:pressed",
        "Button.card-link TextBlock",
        "Button.card-link PathIcon",
        "Button.card-link:pointerover TextBlock",
        "Button.card-link:pointerover PathIcon",
        "Button.client-mode",
        "Button.client-mode:pointerover",
        "Button.client-mode.active",
        "Button.client-mode.active:pointerover",
        "Button.client-mode:disabled",
        "Button.danger",
        "Button.danger:pointerover",
        "Button.danger:pressed",
        "Button.danger TextBlock",
        "Button.danger:pointerover TextBlock",
        "Button.zaz-primary-action",
        "Button.zaz-primary-action:pointerover",
        "Button.zaz-primary-action:pressed",
        "Button.zaz-primary-action:disabled",
        "Button.zaz-primary-action TextBlock",
        "Button.zaz-secondary",
        "Button.zaz-secondary:pointerover",
        "Button.zaz-secondary:pressed",
        "Button.zaz-secondary:disabled",
        "Button.zaz-secondary.zaz-no-disabled-art:disabled",
        "Button.zaz-secondary TextBlock",
        "Button.zaz-secondary:pointerover TextBlock",
        "Button.zaz-secondary:disabled TextBlock",
        "Button.zaz-secondary PathIcon",
        "Button.zaz-secondary:pointerover PathIcon",
        "Button.zaz-window-minimize",
        "Button.zaz-window-minimize:pointerover",
        "Button.zaz-window-minimize:pressed",
        "Button.zaz-window-close",
        "Button.zaz-window-close:pointerover",
        "Button.zaz-window-close:pressed",
    };
    EXPECT_EQ(Selectors(buttons), buttonSelectors);
    // This set holds more than progress bars: the shell border and several text labels come from
    // it too.
    EXPECT_EQ(Selectors(progress),
              (std::vector<QString>{
                  "Border.progress-shell", "ProgressBar.main-progress", "ProgressBar.file-progress",
                  "TextBlock.titlebar-text", "TextBlock.version-label", "TextBlock.status-text",
                  "TextBlock.progress-label", "TextBlock.progress-percent", "ProgressBar.zaz-progress",
                  "ProgressBar.zaz-progress.file", "TextBlock.zaz-footer-text"}));
    // The pointer-over style stands after the focus style, so within this set it wins when both
    // states hold.
    EXPECT_EQ(Selectors(text),
              (std::vector<QString>{"TextBox.login-input", "TextBox.login-input:focus",
                                    "TextBox.login-input:pointerover",
                                    "TextBox.login-input /template/ TextBlock#PART_Watermark"}));
    // The first style's setters, in order, as a sample of the values.
    QStringList setters;
    // The first style is Button.primary-action. Its values are turned back into document notation,
    // so this also covers how gradients, thicknesses and transitions are written out.
    for (const Setter& setter : buttons.AllStyles().front()->Setters) {
        setters << setter.Property + ": " + DescribeStyleValue(setter.Value);
    }
    EXPECT_EQ(
        setters,
        QStringList({"Background: linear (0,0) to (1,1): #FF0B2834 at 0, #FF041018 at 0.62, #FF0E3544 at 1",
                     "Foreground: #FF58D8D6", "FontSize: 18", "FontWeight: 700 Bold", "MinWidth: 180",
                     "Height: 48", "CornerRadius: 3", "Padding: 40,0,40,0", "BorderBrush: #FF5F889A",
                     "BorderThickness: 1", "Cursor: Hand", "HorizontalContentAlignment: Center",
                     "VerticalContentAlignment: Center", "Transitions: Background 200ms, Opacity 200ms"}));
}

TEST(ControlStyles, EveryResourceTheStylesNameResolvesToABrushOfTheTheme) {
    ApplicationTheme theme;
    // A set, since several styles may name the same key; each key then counts once in the
    // comparison at the end.
    std::set<QString> keys;
    for (const Style* style : theme.Styles().AllStyles()) {
        for (const Setter& setter : style->Setters) {
            // Setters that hold a literal colour, number or picture give null here and are
            // skipped; only references to a theme resource are looked up.
            if (const auto* reference = std::get_if<ResourceReferenceValue>(&setter.Value)) {
                keys.insert(reference->Key);
                // A lookup that finds nothing gives null. The message names both the style and the
                // key, as the same key may be used in many places.
                EXPECT_NE(theme.Resources().FindBrush(reference->Key), nullptr)
                    << style->Selector.Text().toStdString() << " " << reference->Key.toStdString();
            }
        }
    }
    // The exact set guards against a loop that found no references and so checked nothing, and
    // shows when a style starts or stops using a key.
    EXPECT_EQ(keys, (std::set<QString>{"AccentHoverGradient", "BackgroundSecondaryBrush", "TextMutedBrush",
                                       "TextPrimaryBrush", "TextSecondaryBrush"}));
}

// A control and the elements above it, outermost first: each element sits under the one before
// it; "part " makes it a part of the template of the last control before it that is no part.
using Path = std::vector<const char*>;

// Returns the innermost element, the one a row asks about. For "TextBox.login-input", "part
// Border", "part TextBlock#PART_Watermark", the border gets the text box as parent and template
// owner; the watermark then gets the border as parent but still the text box as owner. The path
// must not be empty, and its first entry cannot be a part, as no control stands before it.
const StyledElement& Build(Tree& tree, const Path& path) {
    const StyledElement* parent = nullptr;
    const StyledElement* control = nullptr;
    for (const QString text : path) {
        const bool part = text.startsWith("part ");
        // mid(5) cuts off the five characters of "part ", leaving a plain one-step selector for
        // Add.
        const StyledElement& element = tree.Add(part ? text.mid(5) : text, parent, part ? control : nullptr);
        // A part does not become the owner of later parts, so a chain of parts stays in the
        // template of one control.
        if (!part) {
            control = &element;
        }
        // Parts and controls alike become the parent of the next entry; only the template owner is
        // treated differently.
        parent = &element;
    }
    return *parent;
}

struct Case {
    // Used only in the failure message. Several rows share a text, so the message adds the
    // property to tell them apart.
    const char* What;
    // The last entry is the element whose value is asked for; the entries before it only give it
    // surroundings to match against.
    Path Control;
    const char* Property;
    const char* Expected;  // as the documents write it, or "unset"
};

// The styles as the application applies them: the three sets, then the application's own.
const Case EdgeCases[] = {
    // An active client-mode button under the pointer, and after the pointer has left.
    {"active client mode, pointer over",
     {"Button.client-mode.active:pointerover"},
     "Background",
     "#FF0E3544"},
    {"active client mode, pointer over",
     {"Button.client-mode.active:pointerover"},
     "BorderBrush",
     "#FF58D8D6"},
    {"active client mode, pointer over",
     {"Button.client-mode.active:pointerover"},
     "Foreground",
     "#FF58D8D6"},
    {"active client mode", {"Button.client-mode.active"}, "Background", "#FF0B2834"},
    {"active client mode", {"Button.client-mode.active"}, "BorderBrush", "#FF9CE8E4"},
    {"active client mode", {"Button.client-mode.active"}, "Foreground", "#FF58D8D6"},
    // The close button of a title bar, and the icon inside it.
    {"close window control, pointer over",
     {"Button.window-control.close:pointerover"},
     "Foreground",
     "#FF9CE8E4"},
    {"close window control, pointer over",
     {"Button.window-control.close:pointerover"},
     "Background",
     "#FF0B2834"},
    {"other window control, pointer over", {"Button.window-control:pointerover"}, "Foreground", "#FF58D8D6"},
    {"icon in the close button, pointer over",
     {"Button.window-control.close:pointerover", "part ContentPresenter", "PathIcon"},
     "Foreground",
     "#FF58D8D6"},
    {"icon in a window control at rest",
     {"Button.window-control.close", "PathIcon"},
     "Foreground",
     "#FF9BB8C8"},
    // Disabled picture buttons.
    {"disabled zaz secondary",
     {"Button.zaz-secondary:disabled"},
     "Background",
     "picture Assets/zaz152/button-disabled.png"},
    {"disabled zaz secondary", {"Button.zaz-secondary:disabled"}, "Foreground", "#FFAA7065"},
    {"disabled zaz secondary without disabled art",
     {"Button.zaz-secondary.zaz-no-disabled-art:disabled"},
     "Background",
     "picture Assets/zaz152/button-bg.png"},
    {"disabled zaz secondary without disabled art",
     {"Button.zaz-secondary.zaz-no-disabled-art:disabled"},
     "Foreground",
     "#FFAA7065"},
    {"disabled zaz secondary without disabled art",
     {"Button.zaz-secondary.zaz-no-disabled-art:disabled"},
     "Cursor",
     "Arrow"},
    {"text in a disabled zaz secondary",
     {"Button.zaz-secondary:disabled", "TextBlock"},
     "Foreground",
     "#FFAA7065"},
    // Opacity of disabled buttons.
    {"disabled zaz primary action", {"Button.zaz-primary-action:disabled"}, "Opacity", "1"},
    {"disabled zaz secondary", {"Button.zaz-secondary:disabled"}, "Opacity", "1"},
    {"disabled primary action", {"Button.primary-action:disabled"}, "Opacity", "0.72"},
    {"disabled card play", {"Button.card-play:disabled"}, "Opacity", "0.72"},
    {"disabled secondary", {"Button.secondary:disabled"}, "Opacity", "0.68"},
    {"disabled client mode", {"Button.client-mode:disabled"}, "Opacity", "0.62"},
    {"primary action at rest", {"Button.primary-action"}, "Opacity", "unset"},
    // A zaz primary action shows no text in any state.
    {"zaz primary action", {"Button.zaz-primary-action"}, "Foreground", "#00FFFFFF"},
    {"zaz primary action, pressed", {"Button.zaz-primary-action:pressed"}, "Foreground", "#00FFFFFF"},
    {"text in a zaz primary action, pointer over",
     {"Button.zaz-primary-action:pointerover", "TextBlock"},
     "Foreground",
     "#00FFFFFF"},
    {"text in a disabled zaz primary action",
     {"Button.zaz-primary-action:disabled", "TextBlock"},
     "Foreground",
     "#00FFFFFF"},
    {"zaz primary action, pointer over",
     {"Button.zaz-primary-action:pointerover"},
     "Background",
     "picture Assets/zaz152/button-begin-inphoto.png"},
    // Progress bars.
    {"zaz progress",
     {"ProgressBar.zaz-progress"},
     "Foreground",
     "picture Assets/zaz152/progress-filled1.png"},
    {"zaz file progress",
     {"ProgressBar.zaz-progress.file"},
     "Foreground",
     "picture Assets/zaz152/progress-filled2.png"},
    {"file progress", {"ProgressBar.file-progress"}, "Background", "#02070B00"},
    {"main progress", {"ProgressBar.main-progress"}, "Foreground", "resource AccentHoverGradient"},
    // Shared gradients of the primary action and the card's play button.
    {"card play at rest",
     {"Button.card-play"},
     "Background",
     "linear (0,0) to (1,1): #FF0B2834 at 0, #FF041018 at 0.62, #FF0E3544 at 1"},
    {"primary action at rest",
     {"Button.primary-action"},
     "Background",
     "linear (0,0) to (1,1): #FF0B2834 at 0, #FF041018 at 0.62, #FF0E3544 at 1"},
    {"card play, pointer over",
     {"Button.card-play:pointerover"},
     "Background",
     "linear (0,0) to (1,0): #FF0E3544 at 0, #FF0B2834 at 0.62, #FF1C5264 at 1"},
    {"primary action, pointer over",
     {"Button.primary-action:pointerover"},
     "Background",
     "linear (0,0) to (1,0): #FF0E3544 at 0, #FF0B2834 at 0.62, #FF1C5264 at 1"},
    {"primary action, pointer over and pressed",
     {"Button.primary-action:pointerover:pressed"},
     "Background",
     "linear (0,0) to (1,0): #FF02070B at 0, #FF02070B at 1"},
    {"card play, pressed",
     {"Button.card-play:pressed"},
     "Background",
     "linear (0,0) to (1,0): #FF02070B at 0, #FF02070B at 1"},
    // Child and descendant combinators.
    {"text presented right inside a primary action",
     {"Button.primary-action", "part ContentPresenter", "TextBlock"},
     "Foreground",
     "#FF58D8D6"},
    {"text deep inside a secondary button",
     {"Button.secondary:pointerover", "part Border", "part ContentPresenter", "TextBlock"},
     "Foreground",
     "#FF9BB8C8"},
    {"text outside any styled button", {"Border.progress-shell", "TextBlock"}, "Foreground", "unset"},
    // A template part by name.
    {"watermark part of a login input",
     {"TextBox.login-input", "part TextBlock#PART_Watermark"},
     "Foreground",
     "#FF5F889A"},
    {"watermark part deep in a login input's template",
     {"TextBox.login-input", "part Border", "part TextBlock#PART_Watermark"},
     "Foreground",
     "#FF5F889A"},
    {"a text block named like the watermark but not a template part",
     {"TextBox.login-input", "TextBlock#PART_Watermark"},
     "Foreground",
     "unset"},
    {"watermark part of a text box without the class",
     {"TextBox", "part TextBlock#PART_Watermark"},
     "Foreground",
     "unset"},
    {"another part of a login input",
     {"TextBox.login-input", "part TextBlock#PART_Caret"},
     "Foreground",
     "unset"},
    // Precedence: the application's own styles come last.
    {"focused login input", {"TextBox.login-input:focus"}, "BorderBrush", "#FF58D8D6"},
    {"focused login input, pointer over",
     {"TextBox.login-input:focus:pointerover"},
     "BorderBrush",
     "#FF58D8D6"},
    {"focused login input", {"TextBox.login-input:focus"}, "Background", "#D0080808"},
    {"login input, pointer over", {"TextBox.login-input:pointerover"}, "BorderBrush", "#FF5F889A"},
    {"login input at rest", {"TextBox.login-input"}, "BorderBrush", "#FF1C5264"},
    {"focused plain text box, pointer over", {"TextBox:pointerover:focus"}, "BorderBrush", "#FF58D8D6"},
    {"window", {"Window"}, "Background", "resource BackgroundSecondaryBrush"},
    {"window", {"Window"}, "Icon", "picture /Assets/app.ico"},
    {"a button without a class", {"Button:pointerover"}, "Background", "unset"},
};

// Runs against the complete theme, so a row shows the outcome after all sets have had their say. A
// focused login input under the pointer gets #FF58D8D6 here, whereas the text box set alone would
// give it #FF5F889A.
TEST(ControlStyles, TheMatcherGivesEachEdgeCaseItsValue) {
    ApplicationTheme theme;
    const StyleMatcher matcher(theme.Styles());
    // For the icon in a hovered close button, both PathIcon styles of window-control match, and
    // the later one with :pointerover gives #FF58D8D6. The button's own foreground, #FF9CE8E4,
    // does not replace it. A primary action that is hovered and pressed matches both state styles,
    // and the pressed one, listed later, supplies the flat dark gradient.
    for (const Case& row : EdgeCases) {
        // A fresh tree for each row, so no element of an earlier path can become an ancestor in
        // this one.
        Tree tree;
        // Compared as std::string so that a mismatch is printed as readable text.
        EXPECT_EQ(Applied(matcher, Build(tree, row.Control), row.Property).toStdString(), row.Expected)
            << row.What << " / " << row.Property;
    }
}

// The same control type is asked about in three combinations of states. With both states the focus
// style and the pointer-over style match alike, and only their places in the document decide.
TEST(ControlStyles, WithinOneSetTheLaterStylePrevailsWhileItMatches) {
    StyleCollection text;
    // Only the text box set is loaded; the application's own styles would override the border
    // colour of a focused input and hide the order tested here.
    TextBoxStyles::Build(text);
    const StyleMatcher matcher(text);
    Tree tree;
    // Without the application's styles, the set's own focus look shows...
    EXPECT_EQ(Applied(matcher, tree.Add("TextBox.login-input:focus"), "BorderBrush").toStdString(),
              "#FF9CE8E4");
    // ...and the pointer-over style, listed after it, prevails while both states last.
    EXPECT_EQ(
        Applied(matcher, tree.Add("TextBox.login-input:focus:pointerover"), "BorderBrush").toStdString(),
        "#FF5F889A");
    // The base value returns when the states end.
    EXPECT_EQ(Applied(matcher, tree.Add("TextBox.login-input"), "BorderBrush").toStdString(), "#FF1C5264");
}

TEST(ControlStyles, TheChildCombinatorNeedsDirectChildrenWhereTheDescendantOneDoesNot) {
    ApplicationTheme theme;
    const StyleMatcher matcher(theme.Styles());
    // Lists the selectors of every style that matches, not just the values that win, so a style
    // that matches wrongly shows up even if a later one covers it.
    const auto matching = [&](const StyledElement& element) {
        QStringList selectors;
        for (const Style* style : matcher.MatchingStyles(element)) {
            selectors << style->Selector.Text();
        }
        return selectors;
    };
    Tree tree;
    const StyledElement& button = tree.Add("Button.primary-action");
    // The text lies directly in a presenter that lies directly in the button, so both the chain of
    // child combinators and the plain descendant selector match.
    const StyledElement& direct = tree.Add("TextBlock", &tree.Part("ContentPresenter", button));
    EXPECT_EQ(matching(direct), QStringList({"Button.primary-action > ContentPresenter > TextBlock",
                                             "Button.primary-action TextBlock"}));
    // A second part of the same button. The presenter built for the first case stays in the tree
    // but is no ancestor of the new elements.
    const StyledElement& border = tree.Part("Border", button);
    // The chain is now button, border, presenter, text. The presenter is still a part of the
    // button's template, but its parent is the border, so "Button.primary-action >
    // ContentPresenter" no longer holds and only the descendant selector is left. Add is used
    // instead of Part because parent and template owner differ.
    const StyledElement& nested = tree.Add("TextBlock", &tree.Add("ContentPresenter", &border, &button));
    EXPECT_EQ(matching(nested), QStringList({"Button.primary-action TextBlock"}));
}

TEST(ControlStyles, TransitionsAnimateTheNamedPropertiesOverTheirDurationsAndNothingElse) {
    ApplicationTheme theme;
    const StyleMatcher matcher(theme.Styles());
    Tree tree;
    // A duration of 0 ms stands for a change without animation. A disabled secondary button, for
    // instance, has its own opacity, yet that value applies at once, although its border colour
    // takes 200 ms.
    const struct {
        const char* Control;
        const char* Property;
        std::chrono::milliseconds Duration;
    } rows[] = {
        {"Button.primary-action:disabled", "Opacity", 200ms},
        {"Button.card-play:disabled", "Opacity", 150ms},
        {"Button.secondary:disabled", "Opacity", 0ms},
        {"Button.client-mode:disabled", "Opacity", 0ms},
        {"Button.zaz-secondary:disabled", "Opacity", 0ms},
        {"Button.secondary:pointerover", "BorderBrush", 200ms},
        {"Button.window-control.close:pointerover", "Foreground", 150ms},
        {"ProgressBar.main-progress", "Value", 240ms},
        {"ProgressBar.file-progress", "Value", 180ms},
        {"ProgressBar.zaz-progress", "Value", 0ms},
        {"TextBox.login-input:focus", "BorderBrush", 200ms},
    };
    // The elements share one tree but have no parents, so the rows cannot influence each other.
    for (const auto& row : rows) {
        EXPECT_EQ(matcher.TransitionDuration(tree.Add(row.Control), row.Property), row.Duration)
            << row.Control << " " << row.Property;
    }
    // A main progress bar whose value jumps from 10 to 60 moves linearly and arrives after 240 ms.
    const auto main = matcher.TransitionDuration(tree.Add("ProgressBar.main-progress"), "Value");
    EXPECT_DOUBLE_EQ(TransitionValueAt(10, 60, main, 0ms), 10);
    // Half of the 240 ms have passed, so half of the distance of 50 is added to the start: 10 + 50
    // * 120 / 240 = 35.
    EXPECT_DOUBLE_EQ(TransitionValueAt(10, 60, main, 120ms), 35);
    // One millisecond before the end the value is about 59.79, so it must not snap to the target
    // early.
    EXPECT_DOUBLE_EQ(TransitionValueAt(10, 60, main, 239ms), 10 + 50 * 239.0 / 240);
    EXPECT_DOUBLE_EQ(TransitionValueAt(10, 60, main, 240ms), 60);
    const auto file = matcher.TransitionDuration(tree.Add("ProgressBar.file-progress"), "Value");
    // The file bar has its own, shorter duration and is at its target after 180 ms, when the main
    // bar would still be at 47.5.
    EXPECT_DOUBLE_EQ(TransitionValueAt(10, 60, file, 180ms), 60);
    // With no duration the target is returned at time 0 already; the elapsed share would otherwise
    // be 0 divided by 0.
    EXPECT_DOUBLE_EQ(TransitionValueAt(10, 60, 0ms, 0ms), 60);
}

TEST(ControlStyles, AZazFileProgressDiffersFromAZazProgressOnlyByItsFill) {
    ApplicationTheme theme;
    const StyleMatcher matcher(theme.Styles());
    Tree tree;
    // Apply gives every property that a matching style sets, with the value that prevails, so two
    // controls can be compared as a whole.
    std::map<QString, AppliedValue> plain = matcher.Apply(tree.Add("ProgressBar.zaz-progress"));
    std::map<QString, AppliedValue> file = matcher.Apply(tree.Add("ProgressBar.zaz-progress.file"));
    // Equal sizes, together with finding each key of the first map in the second, prove that both
    // hold the same properties. Without this check an extra property of the file bar would go
    // unnoticed.
    ASSERT_EQ(plain.size(), file.size());
    for (const auto& [property, value] : plain) {
        const bool same = value.Value == file.at(property).Value;
        // The comparison works both ways: each property other than Foreground must be equal, and
        // Foreground must differ, so the test also fails if the file bar loses its own fill.
        EXPECT_EQ(same, property != "Foreground") << property.toStdString();
    }
}

// The edge cases stop at the name of a resource, such as "resource BackgroundSecondaryBrush" for a
// window. Here the value is followed through the theme's resources to the colour that is drawn,
// #FF041018 in that case.
TEST(ControlStyles, ThemeKeysOfTheStylesResolveToThePalette) {
    ApplicationTheme theme;
    const StyleMatcher matcher(theme.Styles());
    Tree tree;
    const struct {
        const char* Control;
        const char* Expected;
    } rows[] = {
        {"Window", "#FF041018"},
        {"TextBlock.titlebar-text", "#FFEAF8FF"},
        {"TextBlock.version-label", "#FF5F889A"},
        {"TextBlock.status-text", "#FF9BB8C8"},
    };
    for (const auto& row : rows) {
        const StyledElement& control = tree.Add(row.Control);
        // A window is checked by its background, the text blocks by the colour of their text.
        const QString property = QString(row.Control) == "Window" ? "Background" : "Foreground";
        const std::optional<QColor> color =
            ResolveColor(matcher.Value(control, property)->Value, theme.Resources());
        // Must end the test when no colour is found, because the next line dereferences the
        // result.
        ASSERT_TRUE(color) << row.Control;
        EXPECT_EQ(ArgbText(*color).toStdString(), row.Expected) << row.Control;
    }
    // A gradient is no single colour.
    EXPECT_FALSE(ResolveColor(matcher.Value(tree.Add("ProgressBar.main-progress"), "Foreground")->Value,
                              theme.Resources()));
}

TEST(StyleDocument, AMalformedDocumentIsRefusedWithItsLineAndProblem) {
    const struct {
        const char* Text;
        // The message from its line number on. It may stop before the end of the real text, as the
        // one about an unknown transition property does, because only a substring is looked for.
        const char* Message;
    } rows[] = {
        {"    Background: #FF000000", "line 1: a setter before the first selector"},
        {"Button.x\n    Backgroud: #FF000000", "line 2: unknown property 'Backgroud'"},
        {"Button.x\n    Background: #F00", "line 2: Background: '#F00' is not a colour: write #AARRGGBB"},
        {"Button.x\n    Background: red", "line 2: Background: 'red' is not a brush"},
        {"# comment\nButon.x\n    Opacity: 1", "line 2: unknown control type 'Buton'"},
        {"Button:hover\n    Opacity: 1", "line 1: unknown state ':hover'"},
        {"Button.Primary\n    Opacity: 1", "line 1: the style class in 'Button.Primary' must be lower-case"},
        {"Button >\n    Opacity: 1", "line 1: the selector 'Button >' ends with a combinator"},
        {"Button > > TextBlock\n    Opacity: 1", "line 1: '>' needs a selector step on each side"},
        {"Button.x\n    Opacity: 1.5", "line 2: Opacity: an opacity runs from 0 to 1, not 1.5"},
        {"Button.x\n    Width: -4", "line 2: Width: a length cannot be negative"},
        {"Button.x\n    FontWeight: 700 Normal", "line 2: FontWeight: the weight 700 is not named 'Normal'"},
        {"Button.x\n    Transitions: Background 200",
         "line 2: Transitions: 'Background 200' is not a transition"},
        {"Button.x\n    Transitions: Shadow 200ms",
         "line 2: Transitions: a transition of the unknown property"},
        {"Button.x\nButton.y\n    Opacity: 1", "line 1: the style 'Button.x' has no setters"},
        {"Button.x\n    Opacity: 1\n    Opacity: 0.5", "line 3: Opacity is set twice in one style"},
        {"Button.x\n    Background: linear (0,0) to (1,1): #FF000000 at 0",
         "line 2: Background: a gradient needs at least two stops"},
        {"Button.x\n    Background: linear (0,0) to (1,1): #FF000000 at 0.5, #FF000000 at 0.2",
         "line 2: Background: the stops of a gradient go in order"},
        {"Button.x\n    Background: linear (0,0) (1,1) #FF000000",
         "line 2: Background: 'linear (0,0) (1,1) #FF000000' is not a gradient"},
        {"Button.x\n    Padding: 1,2,3", "line 2: Padding: '1,2,3' is not a thickness"},
        {"Button.x\n    Cursor: Wait", "line 2: Cursor: 'Wait' is not one of Hand, Arrow"},
        {"Button.x\n    Icon: Assets/app.ico", "line 2: Icon: 'Assets/app.ico' is not a picture"},
        {"Button.x\n    Foreground: resource", "line 2: Foreground: 'resource' is not a brush"},
        {"Button.x\n    Opacity", "line 2: expected 'Property: value'"},
        {"Button.x\n    Opacity:", "line 2: Opacity has no value"},
    };
    for (const auto& row : rows) {
        try {
            ParseStyleDocument("Sample", row.Text);
            // Reached only if the parser took the text. ADD_FAILURE records that and lets the loop
            // go on, so one run reports every row that is wrongly accepted.
            ADD_FAILURE() << "accepted: " << row.Text;
        } catch (const StyleDocumentError& error) {
            // The name given to ParseStyleDocument has to appear in front of the line number, so a
            // reader of the error knows which document to open.
            EXPECT_THAT(error.what(),
                        ::testing::HasSubstr(std::string("style document Sample, ") + row.Message))
                << row.Text;
        }
    }
}

TEST(StyleDocument, AMissingDocumentIsNamedInItsError) {
    // The matcher calls the lambda and checks both the type of the exception and its text. The
    // path begins with ":/", Qt's prefix for resources built into the program, so the error must
    // name that path in full.
    EXPECT_THAT(
        [] { LoadStyleDocument(":/Tarnesk/Launcher/Themes/Controls/NoStyles.styles"); },
        ::testing::ThrowsMessage<StyleDocumentError>(::testing::HasSubstr(
            "style document :/Tarnesk/Launcher/Themes/Controls/NoStyles.styles is not among the program's "
            "resources")));
}

TEST(StyleDocument, BlankLinesCommentsAndLineEndingsDoNotChangeTheStyles) {
    // Mixes what a hand-edited file may contain: CRLF line ends, an empty line, extra blanks
    // around the combinator and a comment indented by a tab between a selector and its setter.
    const StyleCollection styles =
        ParseStyleDocument("Sample",
                           "# a comment\r\n\r\nButton.x:pointerover  >  TextBlock\r\n"
                           "\t# an indented comment\r\n    Foreground: #FF010203\r\n");
    // One style only: neither comment was taken for a selector. Stopping here on failure matters,
    // since front() needs a style to return.
    ASSERT_EQ(styles.AllStyles().size(), 1u);
    const Style& style = *styles.AllStyles().front();
    // The selector is given back in normal form, with one blank on each side of the combinator,
    // whatever spacing the document used.
    EXPECT_EQ(style.Selector.Text().toStdString(), "Button.x:pointerover > TextBlock");
    EXPECT_EQ(style.Line, 3);
    ASSERT_EQ(style.Setters.size(), 1u);
    EXPECT_EQ(style.Setters[0].Line, 5);
    // The value ends right before a CRLF, so the carriage return must have been removed before the
    // colour was parsed.
    EXPECT_EQ(DescribeStyleValue(style.Setters[0].Value).toStdString(), "#FF010203");
}

}  // namespace
}  // namespace QuendaLauncher
