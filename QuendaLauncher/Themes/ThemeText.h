#pragma once
// How the theme writes its values as text, the same in the style documents, in descriptions of
// brushes and in messages: colours as #AARRGGBB, numbers in their shortest form, linear
// gradients as "linear (x,y) to (x,y): #AARRGGBB at offset, ...".

#include <QColor>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <vector>

namespace QuendaLauncher {

// One gradient stop: a colour at an offset between 0 and 1.
struct GradientStop {
    QColor Color;
    double Offset = 0;

    friend bool operator==(const GradientStop& a, const GradientStop& b) {
        return a.Color.rgba() == b.Color.rgba() && a.Offset == b.Offset;
    }
};

inline QString ArgbText(const QColor& color) {
    return QStringLiteral("#%1").arg(color.rgba(), 8, 16, QLatin1Char('0')).toUpper();
}

inline QString NumberText(double value) {
    return QString::number(value, 'g', 6);
}

inline QString GradientText(QPointF start, QPointF end, const std::vector<GradientStop>& stops) {
    const auto point = [](QPointF p) {
        return QStringLiteral("(%1,%2)").arg(NumberText(p.x()), NumberText(p.y()));
    };
    QStringList parts;
    for (const GradientStop& stop : stops) {
        parts << QStringLiteral("%1 at %2").arg(ArgbText(stop.Color), NumberText(stop.Offset));
    }
    return QStringLiteral("linear %1 to %2: %3")
        .arg(point(start), point(end), parts.join(QStringLiteral(", ")));
}

}  // namespace QuendaLauncher
