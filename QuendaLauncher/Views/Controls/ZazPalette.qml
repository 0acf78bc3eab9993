pragma Singleton
import QtQuick

// The shared fills of the skin's buttons and bars: vertical gradients from the top centre to the
// bottom centre of the painted box, built once and swapped between layers, never rebuilt.
QtObject {
    readonly property Gradient frame: Gradient {
        GradientStop { position: 0; color: "#A88B58" }
        GradientStop { position: 0.5; color: "#6E5634" }
        GradientStop { position: 1; color: "#3A2B17" }
    }
    readonly property Gradient hoverFrame: Gradient {
        GradientStop { position: 0; color: "#D6B673" }
        GradientStop { position: 0.5; color: "#937142" }
        GradientStop { position: 1; color: "#4C381D" }
    }
    readonly property Gradient pressedFrame: Gradient {
        GradientStop { position: 0; color: "#2A1F10" }
        GradientStop { position: 0.55; color: "#5A4427" }
        GradientStop { position: 1; color: "#94784A" }
    }
    readonly property Gradient disabledFrame: Gradient {
        GradientStop { position: 0; color: "#5C5850" }
        GradientStop { position: 0.5; color: "#3D3A35" }
        GradientStop { position: 1; color: "#25231F" }
    }
    readonly property Gradient primaryFrame: Gradient {
        GradientStop { position: 0; color: "#D9B565" }
        GradientStop { position: 0.5; color: "#9A7236" }
        GradientStop { position: 1; color: "#4E3519" }
    }
    readonly property Gradient face: Gradient {
        GradientStop { position: 0; color: "#43271A" }
        GradientStop { position: 0.55; color: "#2B150D" }
        GradientStop { position: 1; color: "#1B0B06" }
    }
    readonly property Gradient hoverFace: Gradient {
        GradientStop { position: 0; color: "#66402A" }
        GradientStop { position: 0.55; color: "#432616" }
        GradientStop { position: 1; color: "#2A140A" }
    }
    readonly property Gradient pressedFace: Gradient {
        GradientStop { position: 0; color: "#0E0603" }
        GradientStop { position: 0.5; color: "#1A0C06" }
        GradientStop { position: 1; color: "#2A170D" }
    }
    readonly property Gradient disabledFace: Gradient {
        GradientStop { position: 0; color: "#2A2724" }
        GradientStop { position: 0.55; color: "#1F1D1A" }
        GradientStop { position: 1; color: "#171513" }
    }
    readonly property Gradient primaryFace: Gradient {
        GradientStop { position: 0; color: "#7A3016" }
        GradientStop { position: 0.55; color: "#521D0C" }
        GradientStop { position: 1; color: "#300F05" }
    }
    readonly property Gradient primaryHoverFace: Gradient {
        GradientStop { position: 0; color: "#9E431E" }
        GradientStop { position: 0.55; color: "#6C2810" }
        GradientStop { position: 1; color: "#3C1407" }
    }
    readonly property Gradient primaryPressedFace: Gradient {
        GradientStop { position: 0; color: "#1E0803" }
        GradientStop { position: 0.5; color: "#350F05" }
        GradientStop { position: 1; color: "#4E1A0A" }
    }
    readonly property Gradient closeHoverFace: Gradient {
        GradientStop { position: 0; color: "#8A2A1A" }
        GradientStop { position: 0.55; color: "#5C170C" }
        GradientStop { position: 1; color: "#340A05" }
    }
    readonly property Gradient sheen: Gradient {
        GradientStop { position: 0; color: "#40FFF0D0" }
        GradientStop { position: 0.42; color: "#14FFF0D0" }
        GradientStop { position: 0.5; color: "#00FFF0D0" }
    }

    readonly property color glow: "#2CD7A75C"
    readonly property color glowRing: "#5AD7A75C"
    readonly property color focusRing: "#F0D488"

    // The fills of the drawn progress bars: green for the overall bar, blue for the file bar.
    readonly property Gradient greenFill: Gradient {
        GradientStop { position: 0; color: "#A4BE73" }
        GradientStop { position: 0.45; color: "#6B923F" }
        GradientStop { position: 1; color: "#3F612C" }
    }
    readonly property Gradient blueFill: Gradient {
        GradientStop { position: 0; color: "#88A9BF" }
        GradientStop { position: 0.45; color: "#4E789B" }
        GradientStop { position: 1; color: "#2D4E70" }
    }
}
