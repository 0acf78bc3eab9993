/*
 * Checks the launcher's theme resources against two expected tables, one of colours and one of
 * brushes, and then checks how lookups behave. Most tests build a fresh application theme and ask
 * its top dictionary for a key; the lookup goes on into the merged colour and brush dictionaries.
 * Other tests replace a colour entry and watch brushes that were already built, merge hand-made
 * dictionaries to show precedence, or read the theme from QML. The tables are constant and each
 * test builds its own theme, dictionaries or engine, so the tests can run in any order.
 */
#include "QuendaLauncher/Themes/ThemeResources.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QStringList>
#include <memory>

#include "QuendaLauncher/Themes/ApplicationTheme.h"
#include "QuendaLauncher/Themes/Brushes.h"
#include "QuendaLauncher/Themes/Colors.h"
#include "QuendaLauncher/Themes/ResourceDictionary.h"
#include "QuendaLauncher/Views/ViewEngine.h"

namespace QuendaLauncher {
namespace {

struct ColorRow {
    const char* Key;
    // Alpha is the top byte, then red, green and blue: 0x80000000 is black with alpha 0x80, not a
    // missing value.
    QRgb Argb;
};

// The palette, in the order in which it is added.
const ColorRow Palette[] = {
    {"AccentPrimary", 0xFF58D8D6},      {"AccentSecondary", 0xFF808898},
    {"AccentDark", 0xFF12505F},         {"AccentLight", 0xFFEAF8FF},
    {"BackgroundPrimary", 0xFF02070B},  {"BackgroundSecondary", 0xFF041018},
    {"BackgroundTertiary", 0xFF071B25}, {"BackgroundOverlay", 0x80000000},
    {"SurfaceCard", 0xD0000000},        {"SurfaceBorder", 0xFF1C5264},
    {"SurfaceHover", 0xFF0B2834},       {"TextPrimary", 0xFFEAF8FF},
    {"TextSecondary", 0xFF9BB8C8},      {"TextMuted", 0xFF5F889A},
    {"TextAccent", 0xFF58D8D6},         {"StateSuccess", 0xFF808898},
    {"StateWarning", 0xFF58D8D6},       {"StateError", 0xFFD56B7A},
    {"TitleBarBackground", 0xE0000000}, {"WindowBorder", 0xFF5F889A},
    {"DialogSurface", 0xFF02070B},      {"DialogChrome", 0xFF041018},
    {"DialogSidebar", 0xFF041018},      {"DialogInset", 0xFF02070B},
    {"DialogBorder", 0xFF1C5264},
};

// The start of Value also decides which kind of brush is expected, so a row needs no separate
// field for it. Fields that do not apply hold an empty string rather than null, because they are
// compared with std::string.
struct BrushRow {
    const char* Key;
    const char* ColorKey;  // the colour a colour brush follows; empty for the others
    const char* Value;     // as ThemeBrush::Describe writes it
};

// The brushes, in the order in which they are added.
const BrushRow BrushTable[] = {
    {"BackgroundPrimaryBrush", "BackgroundPrimary", "#FF02070B"},
    {"BackgroundSecondaryBrush", "BackgroundSecondary", "#FF041018"},
    {"BackgroundTertiaryBrush", "BackgroundTertiary", "#FF071B25"},
    {"BackgroundOverlayBrush", "BackgroundOverlay", "#80000000"},
    {"SurfaceCardBrush", "SurfaceCard", "#D0000000"},
    {"SurfaceBorderBrush", "SurfaceBorder", "#FF1C5264"},
    {"SurfaceHoverBrush", "SurfaceHover", "#FF0B2834"},
    {"TextPrimaryBrush", "TextPrimary", "#FFEAF8FF"},
    {"TextSecondaryBrush", "TextSecondary", "#FF9BB8C8"},
    {"TextMutedBrush", "TextMuted", "#FF5F889A"},
    {"TextAccentBrush", "TextAccent", "#FF58D8D6"},
    {"TitleBarBrush", "TitleBarBackground", "#E0000000"},
    {"WindowBorderBrush", "WindowBorder", "#FF5F889A"},
    {"StateSuccessBrush", "StateSuccess", "#FF808898"},
    {"StateWarningBrush", "StateWarning", "#FF58D8D6"},
    {"StateErrorBrush", "StateError", "#FFD56B7A"},
    {"AccentPrimaryBrush", "AccentPrimary", "#FF58D8D6"},
    {"AccentSecondaryBrush", "AccentSecondary", "#FF808898"},
    {"AccentDarkBrush", "AccentDark", "#FF12505F"},
    {"DialogSurfaceBrush", "DialogSurface", "#FF02070B"},
    {"DialogChromeBrush", "DialogChrome", "#FF041018"},
    {"DialogSidebarBrush", "DialogSidebar", "#FF041018"},
    {"DialogInsetBrush", "DialogInset", "#FF02070B"},
    {"DialogBorderBrush", "DialogBorder", "#FF1C5264"},
    {"AccentGradient", "", "linear (0,0) to (1,0): #FFEAF8FF at 0, #FF9CE8E4 at 0.62, #FF12505F at 1"},
    {"AccentGradientVertical", "", "linear (0,0) to (0,1): #FFEAF8FF at 0, #FF9CE8E4 at 1"},
    {"AccentHoverGradient", "", "linear (0,0) to (1,0): #E6EAF8FF at 0, #E658D8D6 at 0.5, #E6808898 at 1"},
    {"AccentGoldGradientHorizontal", "",
     "linear (0,0) to (1,0): #FF12505F at 0, #FF9CE8E4 at 0.5, #FF58D8D6 at 1"},
    {"GameButtonBrush", "", "picture Assets/GameUI/button-normal.png"},
    {"GameInventoryPanelBrush", "",
     "linear (0,0) to (1,1): #CC041018 at 0, #CC0B2834 at 0.55, #AA12505F at 1"},
};

// Goes through fromRgba because the QColor constructor that takes a QRgb ignores alpha, and
// 0xD0000000 would then read as opaque black. Comparing text also makes a failed check print
// readable hex.
std::string Argb(QRgb argb) {
    return ArgbText(QColor::fromRgba(argb)).toStdString();
}

// The application resources as the application definition builds them.
struct Resources {
    // The two accessors below pick the merged dictionaries by position, so they depend on the
    // theme merging the colours first and the brushes second.
    ApplicationTheme Theme;
    ResourceDictionary& Colors() { return *Theme.Resources().MergedDictionaries().at(0); }
    ResourceDictionary& Brushes() { return *Theme.Resources().MergedDictionaries().at(1); }
};

// Values are looked up through the application's dictionary, which also proves that the palette is
// merged into it.
TEST(ThemeResources, EveryColourResolvesByKeyToItsValueInThePalettesOrder) {
    Resources resources;
    QStringList keys;
    for (const ColorRow& row : Palette) {
        keys << row.Key;
        const std::optional<QColor> color = resources.Theme.Resources().FindColor(row.Key);
        // Stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(color) << row.Key;
        EXPECT_EQ(ArgbText(*color).toStdString(), Argb(row.Argb)) << row.Key;
    }
    // Comparing the whole list catches a key that is missing from the table, added without a row,
    // or out of order; the loop alone would miss an extra key.
    EXPECT_EQ(resources.Colors().Keys(), keys);
}

TEST(ThemeResources, EveryBrushResolvesByKeyToItsRecipeInTheBrushesOrder) {
    Resources resources;
    QStringList keys;
    for (const BrushRow& row : BrushTable) {
        keys << row.Key;
        const ThemeBrush* brush = resources.Theme.Resources().FindBrush(row.Key);
        ASSERT_NE(brush, nullptr) << row.Key;
        EXPECT_EQ(brush->Describe().toStdString(), row.Value) << row.Key;
        EXPECT_EQ(brush->ColorKey().toStdString(), row.ColorKey) << row.Key;
        // The expected kind comes from the recipe text: "linear (0,0) to (1,0): ..." means a
        // gradient, "picture Assets/..." a picture, and anything else, such as "#FF02070B", a
        // solid colour.
        const ThemeBrush::Kind kind =
            QString(row.Value).startsWith("linear")    ? ThemeBrush::Kind::LinearGradient
            : QString(row.Value).startsWith("picture") ? ThemeBrush::Kind::Picture
                                                       : ThemeBrush::Kind::SolidColor;
        EXPECT_EQ(brush->GetKind(), kind) << row.Key;
    }
    EXPECT_EQ(resources.Brushes().Keys(), keys);
}

// The naming rule is checked on the table's rows. It holds for the real brushes because the test
// above compares each row's ColorKey with the built brush.
TEST(ThemeResources, ColourBrushesFollowTheirOwnNameExceptTheTitleBarAndNoBrushFollowsAccentLight) {
    Resources resources;
    QStringList followed;
    for (const BrushRow& row : BrushTable) {
        const QString key(row.Key);
        const QString colorKey(row.ColorKey);
        if (colorKey.isEmpty()) {
            continue;
        }
        followed << colorKey;
        if (key == "TitleBarBrush") {
            // The one exception to the rule: the key without "Brush" would be TitleBar, but the
            // colour is called TitleBarBackground.
            EXPECT_EQ(colorKey.toStdString(), "TitleBarBackground");
        } else {
            EXPECT_EQ(colorKey + "Brush", key);
        }
    }
    EXPECT_FALSE(followed.contains("AccentLight"));
    EXPECT_EQ(resources.Theme.Resources().FindBrush("AccentLightBrush"), nullptr);
    // No key is in both dictionaries.
    for (const QString& key : resources.Colors().Keys()) {
        // A key in both would be answered by the brushes, since the dictionary merged last is
        // searched first, and the colour could no longer be found through the application.
        EXPECT_FALSE(resources.Brushes().ContainsOwn(key)) << key.toStdString();
    }
}

TEST(ThemeResources, ABrushIsBuiltOnItsFirstLookupAndSharedFromThenOn) {
    Resources resources;
    // This loop has to come before the first FindBrush. It also shows that asking IsBuilt builds
    // nothing, as TextSecondaryBrush is still unbuilt further down.
    for (const BrushRow& row : BrushTable) {
        EXPECT_FALSE(resources.Brushes().IsBuilt(row.Key)) << row.Key;
    }
    ThemeBrush* first = resources.Theme.Resources().FindBrush("TextMutedBrush");
    ASSERT_NE(first, nullptr);
    // The same pointer must come back, so that all users of a key hold the one brush that follows
    // its colour.
    EXPECT_EQ(resources.Theme.Resources().FindBrush("TextMutedBrush"), first);
    EXPECT_TRUE(resources.Brushes().IsBuilt("TextMutedBrush"));
    EXPECT_FALSE(resources.Brushes().IsBuilt("TextSecondaryBrush"));
    // The palette holds values from the start.
    EXPECT_TRUE(resources.Colors().IsBuilt("TextMuted"));
}

// The brushes are fetched before any colour changes, so the checks cover brushes that already
// exist rather than ones built from the new value.
TEST(ThemeResources, AColourBrushFollowsAReplacedColourWhileLiteralsAndGradientsStay) {
    Resources resources;
    ResourceDictionary& application = resources.Theme.Resources();
    ThemeBrush* background = application.FindBrush("BackgroundPrimaryBrush");
    ThemeBrush* dialog = application.FindBrush("DialogSurfaceBrush");
    ThemeBrush* accent = application.FindBrush("AccentPrimaryBrush");
    ThemeBrush* gradient = application.FindBrush("AccentGoldGradientHorizontal");
    ASSERT_TRUE(background && dialog && accent && gradient);
    // The spies start after the brushes are built, so their counts hold only the changes made
    // below.
    QSignalSpy backgroundChanged(background, &ThemeBrush::colorChanged);
    QSignalSpy dialogChanged(dialog, &ThemeBrush::colorChanged);

    resources.Colors().Set("BackgroundPrimary", QColor::fromRgba(0xFF102030));
    EXPECT_EQ(background->Describe().toStdString(), "#FF102030");
    EXPECT_EQ(backgroundChanged.count(), 1);
    // DialogSurface shares the old value but is an entry of its own.
    EXPECT_EQ(dialog->Describe().toStdString(), "#FF02070B");
    EXPECT_EQ(dialogChanged.count(), 0);
    // The same value again is no change.
    resources.Colors().Set("BackgroundPrimary", QColor::fromRgba(0xFF102030));
    // Still 1 after two calls to Set: only a different value sends the signal.
    EXPECT_EQ(backgroundChanged.count(), 1);

    resources.Colors().Set("AccentPrimary", QColor::fromRgba(0xFFFF0000));
    EXPECT_EQ(accent->Describe().toStdString(), "#FFFF0000");
    // SystemAccentColor starts with the same value as AccentPrimary but is a separate entry, so it
    // keeps #FF58D8D6 when AccentPrimary turns red.
    EXPECT_EQ(ArgbText(*application.FindColor("SystemAccentColor")).toStdString(), "#FF58D8D6");
    // The last stop of this gradient equals the old AccentPrimary, yet it is a literal and does
    // not move with it.
    EXPECT_EQ(gradient->Describe(),
              QString("linear (0,0) to (1,0): #FF12505F at 0, #FF9CE8E4 at 0.5, #FF58D8D6 at 1"));
    // A brush built after the change starts from the new colour.
    EXPECT_EQ(application.FindBrush("TextAccentBrush")->Describe().toStdString(), "#FF58D8D6");
    // TextAccent is an entry of its own, so the change to AccentPrimary left it alone. Its brush,
    // built by the lookup above, turns green only with this call.
    resources.Colors().Set("TextAccent", QColor::fromRgba(0xFF00FF00));
    EXPECT_EQ(application.FindBrush("TextAccentBrush")->Describe().toStdString(), "#FF00FF00");
}

TEST(ThemeResources, AColourBrushResolvesItsColourWhereItsDictionaryIsMerged) {
    // The brushes alone find no colour: their colours stay transparent.
    auto brushes = std::make_unique<ResourceDictionary>("Brushes");
    Brushes::Build(*brushes);
    // The plain pointer stays usable after the dictionary is moved into the application below,
    // because moving a unique_ptr hands over the same object.
    ThemeBrush* text = brushes->FindBrush("TextPrimaryBrush");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Describe().toStdString(), "#00000000");

    // A palette merged into the brushes' own host is found once the brushes are merged beside it.
    ResourceDictionary application("Application");
    auto colors = std::make_unique<ResourceDictionary>("Colors");
    Colors::Build(*colors);
    application.Merge(std::move(colors));
    // Placed after the colours are merged and before the brushes are, so the single signal
    // expected below can only come from the brushes joining the host.
    QSignalSpy textChanged(text, &ThemeBrush::colorChanged);
    application.Merge(std::move(brushes));
    EXPECT_EQ(text->Describe().toStdString(), "#FFEAF8FF");
    // One merge gives one signal, for the step from transparent to #FFEAF8FF.
    EXPECT_EQ(textChanged.count(), 1);
}

TEST(ThemeResources, AnUnknownKeyResolvesToNothingAndAFollowedKeyAddedLaterIsPickedUp) {
    Resources resources;
    ResourceDictionary& application = resources.Theme.Resources();
    // Kept to show that failed lookups leave no entry behind.
    const QStringList keysBefore = application.Keys();
    EXPECT_FALSE(application.TryFind("NoSuchKey"));
    EXPECT_FALSE(application.FindColor("NoSuchKey"));
    EXPECT_EQ(application.FindBrush("NoSuchKey"), nullptr);
    // A colour is no brush, and a brush no colour.
    EXPECT_EQ(application.FindBrush("AccentPrimary"), nullptr);
    EXPECT_FALSE(application.FindColor("AccentPrimaryBrush"));
    EXPECT_EQ(application.Keys(), keysBefore);

    // A brush that follows a key nobody holds is transparent until the key appears.
    resources.Brushes().SetDeferred("HighlightBrush", [](ResourceDictionary& holder) {
        // A QVariant needs a copyable type, so the smart pointer gives up its brush and the
        // variant carries a plain pointer. It is stored as QObject*, the type under which it has
        // to be read back.
        return QVariant::fromValue<QObject*>(ThemeBrush::Following("Highlight", holder).release());
    });
    ThemeBrush* highlight = application.FindBrush("HighlightBrush");
    ASSERT_NE(highlight, nullptr);
    EXPECT_EQ(highlight->Describe().toStdString(), "#00000000");
    // The new key goes into the colours while the brush lives in the brushes, so the news has to
    // pass from one merged dictionary to the other.
    resources.Colors().Set("Highlight", QColor::fromRgba(0xFF123456));
    EXPECT_EQ(highlight->Describe().toStdString(), "#FF123456");
}

// Shared is in the host and in First, and the host's 000001 wins. Merged is in First and Second,
// and Second's 000003 wins because it was merged later. OnlyFirst is missing from the other two,
// so the search goes on to First and gives 000002.
TEST(ThemeResources, OwnEntriesComeBeforeMergedOnesAndTheLastMergedBeforeEarlierOnes) {
    ResourceDictionary host("Host");
    host.Set("Shared", QColor::fromRgba(0xFF000001));
    auto first = std::make_unique<ResourceDictionary>("First");
    first->Set("Shared", QColor::fromRgba(0xFF000002));
    first->Set("Merged", QColor::fromRgba(0xFF000002));
    first->Set("OnlyFirst", QColor::fromRgba(0xFF000002));
    auto second = std::make_unique<ResourceDictionary>("Second");
    second->Set("Merged", QColor::fromRgba(0xFF000003));
    host.Merge(std::move(first));
    host.Merge(std::move(second));
    EXPECT_EQ(ArgbText(*host.FindColor("Shared")).toStdString(), "#FF000001");
    EXPECT_EQ(ArgbText(*host.FindColor("Merged")).toStdString(), "#FF000003");
    EXPECT_EQ(ArgbText(*host.FindColor("OnlyFirst")).toStdString(), "#FF000002");
}

TEST(ThemeResources, TheApplicationDefinitionSetsVariantStylesAndResourcesInItsOrder) {
    auto converter = std::make_unique<QObject>();
    // Taken before the move, after which converter is empty; the last check needs the address.
    QObject* converterObject = converter.get();
    ApplicationTheme theme(std::move(converter));
    EXPECT_EQ(theme.RequestedVariant(), ThemeVariant::Dark);

    QStringList styles;
    for (const StyleCollection::Item& item : theme.Styles().Items()) {
        // An item is either a single style or a shared set of styles. Both become text, so one
        // list comparison checks kind, order and size together.
        if (const auto* style = std::get_if<Style>(&item)) {
            styles << "style " + style->Selector.Text();
        } else {
            const auto& set = std::get<std::shared_ptr<const StyleCollection>>(item);
            styles << QString("set %1 (%2)").arg(set->Name()).arg(set->AllStyles().size());
        }
    }
    EXPECT_EQ(styles,
              QStringList({"set StandardControlTheme (0)", "set ButtonStyles (62)",
                           "set ProgressBarStyles (11)", "set TextBoxStyles (4)", "style TextBox:focus",
                           "style TextBox:pointerover:focus", "style Window"}));

    QStringList merged;
    for (const ResourceDictionary* dictionary : theme.Resources().MergedDictionaries()) {
        merged << QString("%1 (%2)").arg(dictionary->Name()).arg(dictionary->Keys().size());
    }
    // The sizes match the rows of the two tables at the top, so a new colour or brush needs its
    // row there and a new number here.
    EXPECT_EQ(merged, QStringList({"Colors (25)", "Brushes (30)"}));
    // Keys lists only a dictionary's own entries: the 55 merged ones do not appear.
    EXPECT_EQ(theme.Resources().Keys(), QStringList({"SystemAccentColor", "BoolToButtonTextConverter"}));
    EXPECT_EQ(ArgbText(*theme.Resources().FindColor("SystemAccentColor")).toStdString(), "#FF58D8D6");
    // Compares addresses, so the entry must be the very object passed in.
    EXPECT_EQ(theme.Resources().TryFind("BoolToButtonTextConverter")->value<QObject*>(), converterObject);
}

TEST(ThemeResources, ViewsLookColoursAndBrushesUpByKeyAndFollowAChangedColour) {
    QQmlEngine engine;
    // Comes before setData, which compiles the QML and needs its imports to resolve by then.
    PrepareViewEngine(engine);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import Tarnesk.Launcher
        QtObject {
            property color fill: Theme.brush("BackgroundPrimaryBrush").color
            property color accent: Theme.color("AccentPrimary")
            property bool unknownColour: Theme.color("NoSuchKey") === undefined
            property bool unknownBrush: Theme.brush("NoSuchKey") === null
            property color windowBackground: Theme.background
        }
    )",
                      QUrl());
    // Declared after the engine and therefore destroyed before it. A QML error gives a null
    // pointer, and the next line then prints the component's error text.
    std::unique_ptr<QObject> view(component.create());
    ASSERT_TRUE(view) << component.errorString().toStdString();
    EXPECT_EQ(ArgbText(view->property("fill").value<QColor>()).toStdString(), "#FF02070B");
    EXPECT_EQ(ArgbText(view->property("accent").value<QColor>()).toStdString(), "#FF58D8D6");
    // The comparison is made inside the QML, where undefined can be told apart; a color property
    // could not hold it.
    EXPECT_TRUE(view->property("unknownColour").toBool());
    EXPECT_TRUE(view->property("unknownBrush").toBool());
    // What the windows already use stays as it was.
    EXPECT_EQ(ArgbText(view->property("windowBackground").value<QColor>()).toStdString(), "#FF14181D");

    // Changes the colours dictionary, the first one merged. The new value reaches the brush, and
    // the binding of fill to the brush's colour is evaluated again before Set returns, as no event
    // loop runs before the check.
    ThemeResourcesOf(engine).Theme().Resources().MergedDictionaries().at(0)->Set(
        "BackgroundPrimary", QColor::fromRgba(0xFF203040));
    EXPECT_EQ(ArgbText(view->property("fill").value<QColor>()).toStdString(), "#FF203040");
}

}  // namespace
}  // namespace QuendaLauncher
