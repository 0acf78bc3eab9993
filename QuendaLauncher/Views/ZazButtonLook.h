#pragma once
// The look of a skin button (ZazButton) from its input state: which of the five looks shows
// (disabled, pressed, hover, keyboard focus, normal), the opacity of each layer, the caption and
// glyph colour, the cursor and which palette fills the frame and faces use. The button's view
// feeds it the framework's state and its input events and draws what it says; the look switches
// by opacity and by swapping shared fills, never by rebuilding layers. UI thread only.

#include <QColor>
#include <QObject>
#include <QString>

namespace QuendaLauncher {

class ZazButtonLook : public QObject {
    Q_OBJECT
    // What the framework button says.
    Q_PROPERTY(bool enabled READ Enabled WRITE SetEnabled NOTIFY inputChanged)
    Q_PROPERTY(bool pressed READ Pressed WRITE SetPressed NOTIFY inputChanged)
    Q_PROPERTY(bool hovered READ Hovered WRITE SetHovered NOTIFY inputChanged)
    Q_PROPERTY(bool focused READ Focused WRITE SetFocused NOTIFY inputChanged)
    Q_PROPERTY(bool primary READ Primary WRITE SetPrimary NOTIFY inputChanged)
    Q_PROPERTY(QString art READ Art WRITE SetArt NOTIFY inputChanged)
    // Set by the input hooks.
    Q_PROPERTY(bool keyboardCue READ KeyboardCue NOTIFY lookChanged)
    Q_PROPERTY(bool flashing READ Flashing NOTIFY lookChanged)
    // What to draw.
    Q_PROPERTY(QString state READ State NOTIFY lookChanged)
    Q_PROPERTY(QColor foreground READ Foreground NOTIFY lookChanged)
    Q_PROPERTY(bool handCursor READ HandCursor NOTIFY lookChanged)
    Q_PROPERTY(double glowOpacity READ GlowOpacity NOTIFY lookChanged)
    Q_PROPERTY(double hoverOpacity READ HoverOpacity NOTIFY lookChanged)
    Q_PROPERTY(double pressedOpacity READ PressedOpacity NOTIFY lookChanged)
    Q_PROPERTY(double sheenOpacity READ SheenOpacity NOTIFY lookChanged)
    Q_PROPERTY(double focusRingOpacity READ FocusRingOpacity NOTIFY lookChanged)
    Q_PROPERTY(double contentShift READ ContentShift NOTIFY lookChanged)
    Q_PROPERTY(QString frameFill READ FrameFill NOTIFY lookChanged)
    Q_PROPERTY(QString faceFill READ FaceFill NOTIFY lookChanged)
    Q_PROPERTY(QString hoverFaceFill READ HoverFaceFill NOTIFY lookChanged)
    Q_PROPERTY(QString pressedFaceFill READ PressedFaceFill NOTIFY lookChanged)
    // Shape, from the art.
    Q_PROPERTY(bool glyph READ Glyph NOTIFY lookChanged)
    Q_PROPERTY(bool closeGlyph READ CloseGlyph NOTIFY lookChanged)
    Q_PROPERTY(double cornerRadius READ CornerRadius NOTIFY lookChanged)
    Q_PROPERTY(double inset READ Inset NOTIFY lookChanged)
    // Times of the fades and of the Enter flash, in milliseconds.
    Q_PROPERTY(int hoverFade READ HoverFadeMs CONSTANT)
    Q_PROPERTY(int pressFade READ PressFadeMs CONSTANT)
    Q_PROPERTY(int flashInterval READ FlashIntervalMs CONSTANT)

public:
    static constexpr int HoverFade = 100;
    static constexpr int PressFade = 80;
    static constexpr int FlashInterval = 120;

    using QObject::QObject;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value) { Set(enabled_, value); }
    bool Pressed() const { return pressed_; }
    void SetPressed(bool value) { Set(pressed_, value); }
    bool Hovered() const { return hovered_; }
    void SetHovered(bool value) { Set(hovered_, value); }
    bool Focused() const { return focused_; }
    void SetFocused(bool value) { Set(focused_, value); }
    bool Primary() const { return primary_; }
    void SetPrimary(bool value) { Set(primary_, value); }
    QString Art() const { return art_; }
    void SetArt(const QString& value);

    bool KeyboardCue() const { return keyboardCue_; }
    bool Flashing() const { return flashing_; }

    QString State() const;
    QColor Foreground() const;
    bool HandCursor() const { return State() != QLatin1String("disabled"); }
    double GlowOpacity() const;
    double HoverOpacity() const { return State() == QLatin1String("hover") ? 1 : 0; }
    double PressedOpacity() const { return State() == QLatin1String("pressed") ? 1 : 0; }
    double SheenOpacity() const;
    double FocusRingOpacity() const { return State() == QLatin1String("focused") ? 1 : 0; }
    double ContentShift() const { return State() == QLatin1String("pressed") ? 1 : 0; }
    QString FrameFill() const;
    QString FaceFill() const;
    QString HoverFaceFill() const;
    QString PressedFaceFill() const;

    bool Glyph() const { return art_ != QLatin1String("button"); }
    bool CloseGlyph() const { return art_ == QLatin1String("xbutton"); }
    double CornerRadius() const { return Glyph() ? 9 : 6; }
    double Inset() const { return Glyph() ? 1.3 : 1.2; }

    int HoverFadeMs() const { return HoverFade; }
    int PressFadeMs() const { return PressFade; }
    int FlashIntervalMs() const { return FlashInterval; }

    // The focus came to the button; reason is the framework's (Qt::FocusReason). Only focus by
    // Tab, Backtab or arrow-key navigation (which moves focus with the Tab reasons) shows the ring.
    Q_INVOKABLE void focusGained(int reason);
    Q_INVOKABLE void focusLost();
    // A pointer press: a button focused by the pointer shows no focus ring.
    Q_INVOKABLE void pointerPressed();
    // Enter on the button: when it is enabled, shows the pressed look (flash) and asks for the
    // flash timer; returns whether the press should click the button.
    Q_INVOKABLE bool enterPressed();
    // The flash timer fired: the pressed look of the flash ends.
    Q_INVOKABLE void flashElapsed();

Q_SIGNALS:
    void inputChanged();
    void lookChanged();
    // (Re)start the flash timer: stop it, then start it with FlashInterval.
    void flashStarted();

private:
    void Set(bool& field, bool value);
    bool IsPressedLook() const { return enabled_ && (pressed_ || flashing_); }

    bool enabled_ = true;
    bool pressed_ = false;
    bool hovered_ = false;
    bool focused_ = false;
    bool primary_ = false;
    QString art_ = QStringLiteral("button");
    bool keyboardCue_ = false;
    bool flashing_ = false;
};

}  // namespace QuendaLauncher
