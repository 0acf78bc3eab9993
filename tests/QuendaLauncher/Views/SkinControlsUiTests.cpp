/*
 * Checks the skin at three levels. The button look is tested as a plain object that turns input
 * flags into a state, colours and layer opacities; the QML controls are tested for following those
 * values and for their geometry; and rendered windows are sampled for the resulting colours. The
 * look has no timer of its own: the view starts one on its signal and reports back when it ends.
 * Pictures and fonts come from the embedded resources through ZazArt.
 */
#include <gtest/gtest.h>

#include <QFont>
#include <QFontInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <limits>
#include <memory>

#include "QuendaLauncher/Views/BoolToButtonTextConverter.h"
#include "QuendaLauncher/Views/ViewEngine.h"
#include "QuendaLauncher/Views/ZazArt.h"
#include "QuendaLauncher/Views/ZazButtonLook.h"
#include "fixtures/QuickWindowHarness.h"
#include "fixtures/WindowGallery.h"

namespace QuendaLauncher {
namespace {

using Testing::QuickWindowHarness;

// One row of the table: the inputs, then the look expected from them. Cue says whether the focus
// came by keyboard, and PressedLayer is the opacity of the pressed layer, as opposed to the
// Pressed input.
struct LookCase {
    const char* Name;
    bool Enabled, Pressed, Hovered, Focused, Cue, Primary;
    const char* Art;
    const char* State;
    const char* Foreground;
    double Glow, Hover, PressedLayer, Sheen, Ring, Shift;
    const char* Frame;
    const char* Face;
    const char* HoverFace;
    const char* PressedFace;
};

// The rows fix the order in which states win: disabled, pressed, hover, focused, normal. Only the
// winner decides the opacities, so a hovered button with keyboard focus shows no ring. Being
// primary changes the fills and the resting glow, which is 0.55 instead of 0, and the close cross
// keeps its own hover face even when primary.
TEST(ZazButtonLook, ComputesEveryLookFromTheButtonState) {
    // clang-format off
    const LookCase cases[] = {
        {"normal", true, false, false, false, false, false, "button",
         "normal", "#ebd9a4", 0, 0, 0, 0.65, 0, 0, "frame", "face", "hoverFace", "pressedFace"},
        {"primary at rest glows", true, false, false, false, false, true, "button",
         "normal", "#ffe7ae", 0.55, 0, 0, 0.65, 0, 0, "primaryFrame", "primaryFace", "primaryHoverFace", "primaryPressedFace"},
        {"hover", true, false, true, false, false, false, "button",
         "hover", "#fff2cc", 1, 1, 0, 1, 0, 0, "frame", "face", "hoverFace", "pressedFace"},
        {"pressed wins over hover", true, true, true, false, false, false, "button",
         "pressed", "#cdb684", 0, 0, 1, 0, 0, 1, "frame", "face", "hoverFace", "pressedFace"},
        {"keyboard focus shows the ring", true, false, false, true, true, false, "button",
         "focused", "#ebd9a4", 0, 0, 0, 0.65, 1, 0, "frame", "face", "hoverFace", "pressedFace"},
        {"focus without the keyboard cue", true, false, false, true, false, false, "button",
         "normal", "#ebd9a4", 0, 0, 0, 0.65, 0, 0, "frame", "face", "hoverFace", "pressedFace"},
        {"hover on a focused button", true, false, true, true, true, false, "button",
         "hover", "#fff2cc", 1, 1, 0, 1, 0, 0, "frame", "face", "hoverFace", "pressedFace"},
        {"disabled primary is grey", false, true, true, true, true, true, "button",
         "disabled", "#716a5d", 0, 0, 0, 0.2, 0, 0, "disabledFrame", "disabledFace", "primaryHoverFace", "primaryPressedFace"},
        {"close cross turns red on hover", true, false, true, false, false, false, "xbutton",
         "hover", "#fff2cc", 1, 1, 0, 1, 0, 0, "frame", "face", "closeHoverFace", "pressedFace"},
        {"close cross of a primary button", true, false, false, false, false, true, "xbutton",
         "normal", "#ffe7ae", 0.55, 0, 0, 0.65, 0, 0, "primaryFrame", "primaryFace", "closeHoverFace", "primaryPressedFace"},
    };
    // clang-format on
    for (const LookCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ZazButtonLook look;
        look.SetArt(c.Art);
        look.SetPrimary(c.Primary);
        look.SetEnabled(c.Enabled);
        look.SetPressed(c.Pressed);
        look.SetHovered(c.Hovered);
        look.SetFocused(c.Focused);
        // Holding the focus and how it was gained are separate inputs. A mouse reason leaves the
        // cue off, so such a button stays "normal" although it is focused.
        look.focusGained(c.Cue ? Qt::TabFocusReason : Qt::MouseFocusReason);
        EXPECT_EQ(look.State(), QString(c.State));
        // QColor::name() gives lower-case #rrggbb, so the table has to be written that way.
        EXPECT_EQ(look.Foreground().name(), QString(c.Foreground));
        EXPECT_EQ(look.HandCursor(), c.Enabled);
        EXPECT_DOUBLE_EQ(look.GlowOpacity(), c.Glow);
        EXPECT_DOUBLE_EQ(look.HoverOpacity(), c.Hover);
        EXPECT_DOUBLE_EQ(look.PressedOpacity(), c.PressedLayer);
        EXPECT_DOUBLE_EQ(look.SheenOpacity(), c.Sheen);
        EXPECT_DOUBLE_EQ(look.FocusRingOpacity(), c.Ring);
        EXPECT_DOUBLE_EQ(look.ContentShift(), c.Shift);
        EXPECT_EQ(look.FrameFill(), QString(c.Frame));
        EXPECT_EQ(look.FaceFill(), QString(c.Face));
        // The hover and pressed fills are set even when their layers are invisible: the disabled
        // primary still names its primary fills while both opacities are 0.
        EXPECT_EQ(look.HoverFaceFill(), QString(c.HoverFace));
        EXPECT_EQ(look.PressedFaceFill(), QString(c.PressedFace));
    }
}

TEST(ZazButtonLook, ShapesFollowTheArt) {
    ZazButtonLook look;
    // With no art set, the look is that of a captioned button.
    EXPECT_FALSE(look.Glyph());
    EXPECT_DOUBLE_EQ(look.CornerRadius(), 6);
    EXPECT_DOUBLE_EQ(look.Inset(), 1.2);
    look.SetArt("xbutton");
    EXPECT_TRUE(look.Glyph());
    EXPECT_TRUE(look.CloseGlyph());
    EXPECT_DOUBLE_EQ(look.CornerRadius(), 9);
    EXPECT_DOUBLE_EQ(look.Inset(), 1.3);
    look.SetArt("minimize_button");
    EXPECT_TRUE(look.Glyph());
    // Both window buttons draw a glyph, but only "xbutton" draws the cross.
    EXPECT_FALSE(look.CloseGlyph());
}

TEST(ZazButtonLook, EnterFlashesThePressedLookUntilTheTimerFires) {
    ZazButtonLook look;
    QSignalSpy flashes(&look, &ZazButtonLook::flashStarted);
    look.SetFocused(true);
    look.focusGained(Qt::TabFocusReason);
    // The result tells the view whether to act on the key; a disabled button refuses it and starts
    // no flash.
    EXPECT_TRUE(look.enterPressed());
    EXPECT_EQ(look.State(), QString("pressed"));
    EXPECT_EQ(flashes.count(), 1);
    // The pressed look stays until this call, which the view's timer makes. Afterwards the state
    // is worked out afresh from the inputs, and the focus and its cue still hold.
    look.flashElapsed();
    EXPECT_EQ(look.State(), QString("focused"));

    look.SetEnabled(false);
    EXPECT_FALSE(look.enterPressed());
    EXPECT_EQ(flashes.count(), 1);
    EXPECT_EQ(look.State(), QString("disabled"));
}

TEST(ZazButtonLook, APointerPressClearsTheKeyboardCue) {
    ZazButtonLook look;
    look.SetFocused(true);
    look.focusGained(Qt::BacktabFocusReason);
    EXPECT_TRUE(look.KeyboardCue());
    // The focus itself stays; only the cue goes, so the state falls back from "focused" to
    // "normal".
    look.pointerPressed();
    EXPECT_FALSE(look.KeyboardCue());
    EXPECT_EQ(look.State(), QString("normal"));
    look.focusGained(Qt::TabFocusReason);
    look.focusLost();
    EXPECT_FALSE(look.KeyboardCue());
}

// Searches at any depth and gives null when the name is not there.
QQuickItem* Child(QQuickItem* parent, const char* name) {
    return parent->findChild<QQuickItem*>(name);
}

// The buttons of the gallery window, live: focus, hover, click and Enter through the scene.
TEST(ZazButtonView, FocusRingOnlyAfterKeyboardFocusAndEnterFlashesAndClicks) {
    QuickWindowHarness harness(Testing::ControlsGalleryUrl);
    ASSERT_TRUE(harness.Error().isEmpty()) << harness.Error().toStdString();
    QQuickItem* button = harness.Find("textButton");
    ASSERT_NE(button, nullptr);
    // The look is a C++ object held in a QML property; the cast gives null if the property is
    // missing or holds another type.
    auto* look = qvariant_cast<ZazButtonLook*>(button->property("look"));
    ASSERT_NE(look, nullptr);
    // The signal is declared in QML, so it has no C++ member to point at and is named by its text.
    QSignalSpy clicks(button, SIGNAL(clicked()));

    // Focus by a click shows no ring.
    ASSERT_TRUE(harness.Click("textButton"));
    EXPECT_TRUE(button->hasActiveFocus());
    EXPECT_EQ(clicks.count(), 1);
    // The pointer still rests on the button after the click, and hover would hide the state being
    // checked.
    QTest::mouseMove(harness.Window(), QPoint(1, 1));
    QCoreApplication::processEvents();
    EXPECT_EQ(look->State(), QString("normal"));
    EXPECT_DOUBLE_EQ(Child(button, "focusRing")->property("opacity").toDouble(), 0);

    // Focus by Tab does; Enter flashes the pressed look, clicks, and the 120 ms timer ends it.
    QTest::keyClick(harness.Window(), Qt::Key_Tab);
    QTest::keyClick(harness.Window(), Qt::Key_Backtab);
    QCoreApplication::processEvents();
    ASSERT_TRUE(button->hasActiveFocus());
    EXPECT_EQ(look->State(), QString("focused"));
    QObject* timer = button->findChild<QObject*>("flashTimer");
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->property("interval").toInt(), 120);
    QTest::keyClick(harness.Window(), Qt::Key_Return);
    EXPECT_EQ(clicks.count(), 2);
    EXPECT_EQ(look->State(), QString("pressed"));
    EXPECT_TRUE(timer->property("running").toBool());
    // The timer's signal is raised by hand, so the test does not have to wait out the interval.
    QMetaObject::invokeMethod(timer, "triggered");
    EXPECT_EQ(look->State(), QString("focused"));

    // Hover on the focused button shows hover, not the ring.
    const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseMove(harness.Window(), centre.toPoint());
    QCoreApplication::processEvents();
    EXPECT_EQ(look->State(), QString("hover"));
}

TEST(ZazButtonView, LayersFadeOverTheirTimesAndGlyphsReplaceTheCaption) {
    QuickWindowHarness harness(Testing::ControlsGalleryUrl);
    ASSERT_TRUE(harness.Error().isEmpty()) << harness.Error().toStdString();
    QQuickItem* text = harness.Find("textButton");
    QQuickItem* close = harness.Find("closeButton");
    QQuickItem* minimize = harness.Find("minimizeButton");
    ASSERT_TRUE(text && close && minimize);
    // The expected fade of each layer. Frame and face have 0, so the base changes at once, while
    // the layers above it blend in and out.
    const struct {
        const char* Layer;
        int Fade;
    } fades[] = {{"glow", 100},        {"frame", 0},  {"hoverFrame", 100},
                 {"pressedFrame", 80}, {"face", 0},   {"hoverFace", 100},
                 {"pressedFace", 80},  {"sheen", 80}, {"focusRing", 100}};
    for (const auto& fade : fades) {
        SCOPED_TRACE(fade.Layer);
        QQuickItem* layer = Child(text, fade.Layer);
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->property("fade").toInt(), fade.Fade);
    }
    // The same radii as the look computes for these arts, which shows that the view takes them
    // from it.
    EXPECT_DOUBLE_EQ(Child(text, "frame")->property("radius").toDouble(), 6);
    EXPECT_DOUBLE_EQ(Child(close, "frame")->property("radius").toDouble(), 9);
    EXPECT_TRUE(Child(text, "caption")->isVisible());
    EXPECT_FALSE(Child(text, "glyph")->isVisible());
    EXPECT_FALSE(Child(close, "caption")->isVisible());
    EXPECT_TRUE(Child(close, "glyph")->isVisible());
    // The bar sits one unit lower than the cross.
    const QQuickItem* cross = Child(close, "glyph");
    const QQuickItem* bar = Child(minimize, "glyph");
    EXPECT_DOUBLE_EQ(bar->y() - cross->y(), 1);
}

// Builds one item from a QML snippet, with the imports put in front. The caller owns the item and
// must keep the engine alive longer. The engine has to be prepared first so that the launcher's
// modules resolve. On a QML error the result is null and the reason is recorded as a test failure,
// so callers check it before use.
std::unique_ptr<QQuickItem> MakeItem(QQmlEngine& engine, const QByteArray& qml) {
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Tarnesk.Launcher\nimport Tarnesk.Skin\n" + qml,
                      QUrl("qrc:/probe.qml"));
    std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
    EXPECT_TRUE(item) << component.errorString().toStdString();
    return item;
}

TEST(ZazProgressView, FillsOneUnitInsideTheTrackAsWideAsTheValue) {
    QQmlEngine engine;
    PrepareViewEngine(engine);
    // The fill lies one unit inside a 145 wide track, which leaves 143. So 50 gives 71.5, 150 is
    // held at 100 percent and gives 143, and -5 and NaN give no fill. At a height of 2 nothing is
    // left between the borders (2 - 2 = 0), so the fill is hidden even at 50.
    const struct {
        double Value;
        double Height;
        bool Filled;
        double Width;
    } cases[] = {{50, 10, true, 71.5},
                 {150, 10, true, 143},
                 {-5, 10, false, 0},
                 {std::numeric_limits<double>::quiet_NaN(), 10, false, 0},
                 {50, 2, false, 71.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        auto bar =
            MakeItem(engine,
                     "ZazProgress { width: 145; track: ZazArt.source(\"progress-unfilled.png\"); fill: "
                     "ZazPalette.greenFill }");
        ASSERT_TRUE(bar);
        bar->setHeight(c.Height);
        bar->setProperty("value", c.Value);
        QQuickItem* fill = Child(bar.get(), "fill");
        ASSERT_NE(fill, nullptr);
        EXPECT_EQ(fill->isVisible(), c.Filled);
        // A hidden fill's geometry does not matter, so the width in those rows is not compared.
        if (c.Filled) {
            EXPECT_EQ(QRectF(fill->x(), fill->y(), fill->width(), fill->height()),
                      QRectF(1, 1, c.Width, c.Height - 2));
        }
    }
}

TEST(ZazProgressBarView, ClipsTheFullWidthFillAtTheValue) {
    QQmlEngine engine;
    PrepareViewEngine(engine);
    // There is no border to subtract here, unlike in ZazProgress: 40 percent of 145 is 58. Values
    // above 100 are held at the full width, and negative ones and NaN clip everything away.
    const struct {
        double Value;
        double ClipWidth;
    } cases[] = {{150, 145}, {-5, 0}, {40, 58}, {std::numeric_limits<double>::quiet_NaN(), 0}};
    // isFile selects the picture only; the clipping is the same for both.
    for (const bool isFile : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Value);
            auto bar = MakeItem(engine, "ZazProgressBar { width: 145; height: 10 }");
            ASSERT_TRUE(bar);
            bar->setProperty("isFile", isFile);
            bar->setProperty("value", c.Value);
            QQuickItem* clip = Child(bar.get(), "fillClip");
            QQuickItem* fill = Child(bar.get(), "fill");
            ASSERT_TRUE(clip && fill);
            EXPECT_TRUE(Child(bar.get(), "track")->isVisible());
            EXPECT_TRUE(clip->clip());
            EXPECT_DOUBLE_EQ(clip->width(), c.ClipWidth);
            // The picture keeps the whole bar's width: it is cut, never squeezed.
            EXPECT_DOUBLE_EQ(fill->width(), 145);
            EXPECT_TRUE(fill->property("source").toUrl().toString().endsWith(
                isFile ? "progress-filled1.png" : "progress-filled2.png"));
        }
    }
}

TEST(ZazArt, DecodesEachSkinPictureOnceAndRemembersMissingOnes) {
    const QImage* background = ZazArt::Bitmap("main-bg-hd.png");
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->size(), QSize(1448, 1086));
    // The same pointer comes back, so the picture was not decoded again. The cache keeps
    // ownership, and callers must not delete it.
    EXPECT_EQ(ZazArt::Bitmap("main-bg-hd.png"), background);
    // The @2x picture has exactly twice the size of its plain one, 780x616 for 390x308, so it
    // covers the same area at a scale of 2. The progress pictures match the 145x10 bar used above.
    const struct {
        const char* Name;
        QSize Size;
    } pictures[] = {{"tarnesk-logo-website.png", {2172, 724}},
                    {"progress-unfilled.png", {145, 10}},
                    {"progress-filled1.png", {145, 10}},
                    {"progress-filled2.png", {145, 10}},
                    {"update-bg.png", {390, 308}},
                    {"update-bg@2x.png", {780, 616}},
                    {"video-bg.png", {550, 371}},
                    {"combo-bg.png", {190, 28}},
                    {"xbutton-bg.png", {18, 18}},
                    {"button-bg.png", {77, 25}}};
    for (const auto& picture : pictures) {
        SCOPED_TRACE(picture.Name);
        const QImage* image = ZazArt::Bitmap(picture.Name);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->size(), picture.Size);
    }
    EXPECT_EQ(ZazArt::Bitmap("no-such-picture.png"), nullptr);
    // Asked twice on purpose: the remembered miss has to give the same answer as the first lookup.
    EXPECT_EQ(ZazArt::Bitmap("no-such-picture.png"), nullptr);
    // A missing picture gives an empty URL instead of a path that would fail later, when the view
    // loads it.
    EXPECT_TRUE(ZazArt::Source("no-such-picture.png").isEmpty());
    EXPECT_EQ(ZazArt::Source("update-bg.png"), QUrl("qrc:/Assets/ZazSkin/update-bg.png"));
}

TEST(ZazArt, TheSkinFamiliesResolveToTheEmbeddedFonts) {
    // Has to come before any font lookup, as the families are unknown to Qt until then.
    ZazArt::RegisterFonts();
    for (const QString& family : {ZazArt::BodyFontFamily, ZazArt::HeadingFontFamily}) {
        SCOPED_TRACE(family.toStdString());
        // QFontInfo tells which font was really matched, whereas QFont would only repeat the name
        // asked for. A silent fallback to a system font therefore shows up here.
        const QFontInfo shown(QFont(family, 12));
        EXPECT_TRUE(shown.family().startsWith("Linux ")) << shown.family().toStdString();
    }
}

TEST(BoolToButtonTextConverter, TrueIsUpdateAndEverythingElsePlay) {
    BoolToButtonTextConverter converter;
    // The type counts, not just the value: the text "true" and the number 1 would both convert to
    // true in a QVariant, yet they give PLAY.
    const struct {
        QVariant Value;
        const char* Text;
    } cases[] = {
        {true, "UPDATE"}, {false, "PLAY"}, {QVariant(), "PLAY"}, {QString("true"), "PLAY"}, {1, "PLAY"}};
    for (const auto& c : cases) {
        EXPECT_EQ(converter.convert(c.Value).toString(), QString(c.Text));
    }
    // There is no way back from the text, so the result is an invalid QVariant.
    EXPECT_FALSE(converter.convertBack(QString("PLAY")).isValid());
}

}  // namespace
}  // namespace QuendaLauncher

namespace QuendaLauncher {
namespace {

// Runs at 1x and, as its own test, under QT_SCALE_FACTOR=2.
TEST(SkinScreenshots, TheControlsAndTheDialogDrawTheirSkin) {
    for (const auto& state : Testing::WindowGallery()) {
        // Takes each state of the controls window and, for the dialogs, a single one with an
        // affirmative button.
        if (state.Window != "skin-controls" && state.Name() != "message-dialog-warning-yes-no") {
            continue;
        }
        SCOPED_TRACE(state.Name().toStdString());
        QuickWindowHarness harness(state.View, state.Properties);
        ASSERT_TRUE(harness.Error().isEmpty()) << harness.Error().toStdString();
        const QImage shot = harness.Grab();
        // The picture is in device pixels while items are placed in scene units, so positions are
        // multiplied by this before a pixel is read.
        const double scale = harness.Window()->devicePixelRatio();
        ASSERT_EQ(shot.size(), harness.Window()->size() * scale);
        // The primary button's red face, beside its caption.
        QQuickItem* button =
            harness.Find(state.Window == "skin-controls" ? "primaryButton" : "affirmativeButton");
        ASSERT_NE(button, nullptr);
        // Five units in from the left edge at half height: past the frame, but short of the
        // caption. At a scale of 2 the pixel read is 10 from the edge.
        const QPointF face = button->mapToScene(QPointF(5, button->height() / 2));
        const QColor colour = shot.pixelColor((face * scale).toPoint());
        if (state.State != "disabled") {
            // Red has to be more than twice the blue, and the next check keeps a nearly black
            // pixel from passing on ratio alone. Red 120 with blue 50 passes both; red 30 with
            // blue 5 passes the first and fails the second.
            EXPECT_GT(colour.red(), 2 * colour.blue()) << colour.name().toStdString();
            EXPECT_GT(colour.red(), 40) << colour.name().toStdString();
        } else {
            // A disabled button is grey, so red and blue have to lie close together, whatever the
            // brightness.
            EXPECT_LT(std::abs(colour.red() - colour.blue()), 24) << colour.name().toStdString();
        }
        EXPECT_FALSE(harness.SaveScreenshot(QStringLiteral(TARNESK_SCREENSHOT_DIR), state.Name()).isEmpty());
    }
}

}  // namespace
}  // namespace QuendaLauncher
