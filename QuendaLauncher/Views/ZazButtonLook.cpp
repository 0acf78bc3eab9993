/*
 * Works out a skin button's look on demand from a few input flags. The look itself is not stored,
 * so a change only has to set its flag and emit lookChanged for the bindings to read the getters
 * again. State ranks the flags into one name that the colour and opacity getters compare against,
 * while the fills are chosen directly from enabled_, primary_ and the art.
 */
#include "QuendaLauncher/Views/ZazButtonLook.h"

namespace QuendaLauncher {

namespace {

// The caption and glyph colours of the skin's palette.
const QColor TextColour("#EBD9A4");
const QColor HoverTextColour("#FFF2CC");
const QColor PressedTextColour("#CDB684");
const QColor PrimaryTextColour("#FFE7AE");
const QColor DisabledTextColour("#716A5D");

}  // namespace

void ZazButtonLook::Set(bool& field, bool value) {
    // An unchanged value returns before the signals, so bindings are not evaluated again for
    // nothing.
    if (field == value) {
        return;
    }
    field = value;
    Q_EMIT inputChanged();
    Q_EMIT lookChanged();
}

void ZazButtonLook::SetArt(const QString& value) {
    if (art_ == value) {
        return;
    }
    art_ = value;
    Q_EMIT inputChanged();
    Q_EMIT lookChanged();
}

QString ZazButtonLook::State() const {
    // The order of the tests is the priority: a disabled button under the pointer is still
    // "disabled", and a focused one under the pointer is "hover".
    if (!enabled_) {
        return QStringLiteral("disabled");
    }
    if (IsPressedLook()) {
        return QStringLiteral("pressed");
    }
    if (hovered_) {
        return QStringLiteral("hover");
    }
    if (focused_ && keyboardCue_) {
        return QStringLiteral("focused");
    }
    return QStringLiteral("normal");
}

QColor ZazButtonLook::Foreground() const {
    const QString state = State();
    if (state == QLatin1String("disabled")) {
        return DisabledTextColour;
    }
    if (state == QLatin1String("pressed")) {
        return PressedTextColour;
    }
    if (state == QLatin1String("hover")) {
        return HoverTextColour;
    }
    return primary_ ? PrimaryTextColour : TextColour;
}

double ZazButtonLook::GlowOpacity() const {
    const QString state = State();
    if (state == QLatin1String("hover")) {
        return 1;
    }
    if (state == QLatin1String("focused") || state == QLatin1String("normal")) {
        // At rest a primary button keeps a partial glow, which hover raises to 1; pressed and
        // disabled fall through to 0.
        return primary_ ? 0.55 : 0;
    }
    return 0;
}

double ZazButtonLook::SheenOpacity() const {
    const QString state = State();
    if (state == QLatin1String("disabled")) {
        return 0.2;
    }
    if (state == QLatin1String("pressed")) {
        return 0;
    }
    return state == QLatin1String("hover") ? 1 : 0.65;
}

QString ZazButtonLook::FrameFill() const {
    if (!enabled_) {
        return QStringLiteral("disabledFrame");
    }
    return primary_ ? QStringLiteral("primaryFrame") : QStringLiteral("frame");
}

QString ZazButtonLook::FaceFill() const {
    if (!enabled_) {
        return QStringLiteral("disabledFace");
    }
    return primary_ ? QStringLiteral("primaryFace") : QStringLiteral("face");
}

QString ZazButtonLook::HoverFaceFill() const {
    if (CloseGlyph()) {
        return QStringLiteral("closeHoverFace");
    }
    return primary_ ? QStringLiteral("primaryHoverFace") : QStringLiteral("hoverFace");
}

QString ZazButtonLook::PressedFaceFill() const {
    return primary_ ? QStringLiteral("primaryPressedFace") : QStringLiteral("pressedFace");
}

void ZazButtonLook::focusGained(int reason) {
    keyboardCue_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason;
    Q_EMIT lookChanged();
}

void ZazButtonLook::focusLost() {
    keyboardCue_ = false;
    Q_EMIT lookChanged();
}

void ZazButtonLook::pointerPressed() {
    keyboardCue_ = false;
    Q_EMIT lookChanged();
}

bool ZazButtonLook::enterPressed() {
    if (!enabled_) {
        return false;
    }
    // Keeps IsPressedLook true after the key press until flashElapsed clears it; the view runs the
    // timer that flashStarted asks for.
    flashing_ = true;
    Q_EMIT lookChanged();
    Q_EMIT flashStarted();
    return true;
}

void ZazButtonLook::flashElapsed() {
    if (!flashing_) {
        return;
    }
    flashing_ = false;
    Q_EMIT lookChanged();
}

}  // namespace QuendaLauncher
