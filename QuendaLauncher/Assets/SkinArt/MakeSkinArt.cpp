// Draws the pictures of the launcher's skin (backgrounds, logo, progress strips, combo box and
// button faces) into one folder, at the pixel sizes the skin's layout names, plus an @2x copy of
// each small picture for high-density screens. Run by the build; the pictures are embedded under
// /Assets/ZazSkin/.
// Usage: tarnesk_make_skin_art <output folder> <heading font file>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Deterministic noise, so that every build draws the same pictures.
class Random {
public:
    // A zero state would stay zero through every shift and xor below, so a zero seed is swapped
    // for another constant.
    explicit Random(std::uint32_t seed) : state_(seed == 0 ? 0x9E3779B9u : seed) {}
    // One xorshift step. It maps a non-zero state to another non-zero state, so the sequence
    // doesn't get stuck, and the same seed gives the same numbers in the same order. Adding or
    // removing a draw changes what later calls get.
    std::uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // In [0, 1).
    double Unit() { return (Next() & 0xFFFFFF) / double(0x1000000); }
    // With a Unit() of 0.5, Range(0.6, 2.4) gives 1.5.
    double Range(double low, double high) { return low + (high - low) * Unit(); }

private:
    std::uint32_t state_;
};

// Read by Logo and AppIcon, so main sets it before it draws anything; the value here is the
// fallback.
QString HeadingFamily = QStringLiteral("serif");

// The stops are fractions of the way from top to bottom, not coordinates. Beyond either end the
// nearest stop's colour goes on, which callers use to shade just a part of a shape.
QLinearGradient Vertical(double top, double bottom, std::initializer_list<std::pair<double, QColor>> stops) {
    QLinearGradient gradient(0, top, 0, bottom);
    for (const auto& [at, colour] : stops) {
        gradient.setColorAt(at, colour);
    }
    return gradient;
}

// Fine grain over every painted pixel, in proportion to its opacity.
void AddGrain(QImage& image, int amplitude, std::uint32_t seed) {
    // Works on the finished pixels of a 32-bit premultiplied image, so callers run it after the
    // painter has ended.
    Random random(seed);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int alpha = qAlpha(line[x]);
            // Clear pixels are skipped without drawing a number, so the noise at a given place
            // also depends on how many painted pixels come before it.
            if (alpha == 0) {
                continue;
            }
            // One shift serves the three channels, so grain changes brightness more than hue. With
            // amplitude 5 the remainder is 0 to 10 and the shift -5 to 5; at alpha 128 a shift of
            // 5 shrinks to 5 * 128 / 255 = 2.
            const int delta = (int(random.Next() % (2 * amplitude + 1)) - amplitude) * alpha / 255;
            // In a premultiplied pixel no colour channel may exceed alpha, so alpha is the upper
            // limit here, not 255.
            const auto clamp = [alpha](int value) { return std::clamp(value, 0, alpha); };
            line[x] = qRgba(clamp(qRed(line[x]) + delta), clamp(qGreen(line[x]) + delta),
                            clamp(qBlue(line[x]) + delta), alpha);
        }
    }
}

QImage NewImage(QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so without this the parts left unpainted would show
    // leftovers.
    image.fill(Qt::transparent);
    return image;
}

// Paints the image with smooth edges in units of its 1x size.
void StartPainting(QPainter& painter, QImage& image, int scale) {
    // After this the caller draws in 1x units whatever the scale, so one set of coordinates gives
    // the normal and the @2x picture. The caller ends the painter before it returns the image or
    // edits its pixels.
    painter.begin(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
}

QLinearGradient GoldAcross(const QRectF& box) {
    // The gradient runs down the left edge of the box, so colour changes with height. The close
    // stops at 0.45 and 0.55 make a quick turn from light to dark that reads as a bevel.
    QLinearGradient gold(box.topLeft(), box.bottomLeft());
    gold.setColorAt(0.0, QColor("#F6DC94"));
    gold.setColorAt(0.45, QColor("#C29445"));
    gold.setColorAt(0.55, QColor("#9A7232"));
    gold.setColorAt(1.0, QColor("#5E3F17"));
    return gold;
}

// A frame of gold leaf: a dark bed, a bevelled gold line and a thin inner highlight.
void GoldFrame(QPainter& painter, const QRectF& box, double radius, double width) {
    // The strokes are centred on the edge of the box, so half of each lies outside it. For a width
    // of 1.6 the dark bed is 3.52 wide and shows 0.96 on either side of the gold, and the
    // highlight runs 2.88 further in. Callers inset the box when the frame must stay within a
    // shape.
    painter.save();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0, 0, 0, 170), width * 2.2));
    painter.drawRoundedRect(box, radius, radius);
    painter.setPen(QPen(QBrush(GoldAcross(box)), width));
    painter.drawRoundedRect(box, radius, radius);
    const double inner = width * 1.8;
    painter.setPen(QPen(QColor(255, 236, 180, 70), std::max(0.6, width * 0.35)));
    // The inner radius is held at zero, since a thick frame on a small radius would make it
    // negative.
    painter.drawRoundedRect(box.adjusted(inner, inner, -inner, -inner), std::max(0.0, radius - inner),
                            std::max(0.0, radius - inner));
    painter.restore();
}

void Diamond(QPainter& painter, QPointF centre, double size) {
    // The size is half the height, and the width is 0.7 of the height: size 10 gives a diamond 20
    // tall and 14 wide.
    QPainterPath path;
    path.moveTo(centre.x(), centre.y() - size);
    path.lineTo(centre.x() + size * 0.7, centre.y());
    path.lineTo(centre.x(), centre.y() + size);
    path.lineTo(centre.x() - size * 0.7, centre.y());
    path.closeSubpath();
    painter.save();
    painter.setPen(QPen(QColor(30, 16, 6, 200), std::max(0.8, size * 0.18)));
    painter.setBrush(GoldAcross(path.boundingRect()));
    painter.drawPath(path);
    painter.restore();
}

// A rule with a diamond in the middle that fades out at both ends.
void OrnamentRule(QPainter& painter, double left, double right, double y, double size) {
    painter.save();
    // The gradient spans the whole rule, not one half of it, so both line pieces share it: they
    // fade at their outer ends and are at full strength from one quarter to three quarters.
    QLinearGradient fade(left, 0, right, 0);
    fade.setColorAt(0, QColor(214, 176, 100, 0));
    fade.setColorAt(0.25, QColor(214, 176, 100, 200));
    fade.setColorAt(0.75, QColor(214, 176, 100, 200));
    fade.setColorAt(1, QColor(214, 176, 100, 0));
    painter.setPen(QPen(QBrush(fade), std::max(0.7, size * 0.16)));
    const double middle = (left + right) / 2;
    // The lines stop 1.6 sizes from the middle. The small diamonds below sit at 1.9 and reach from
    // 1.62 to 2.18, so they finish the ends of the lines, and the big one, 0.7 to either side,
    // stands free.
    painter.drawLine(QPointF(left, y), QPointF(middle - size * 1.6, y));
    painter.drawLine(QPointF(middle + size * 1.6, y), QPointF(right, y));
    painter.setPen(QPen(QColor(214, 176, 100, 150), std::max(0.5, size * 0.1)));
    // A second, fainter line just below. It starts 2.4 sizes from the middle, clear of the small
    // diamonds, and is 18% of the rule shorter at its outer end.
    painter.drawLine(QPointF(left + (right - left) * 0.18, y + size * 0.45),
                     QPointF(middle - size * 2.4, y + size * 0.45));
    painter.drawLine(QPointF(middle + size * 2.4, y + size * 0.45),
                     QPointF(right - (right - left) * 0.18, y + size * 0.45));
    painter.restore();
    Diamond(painter, QPointF(middle, y), size);
    Diamond(painter, QPointF(middle - size * 1.9, y), size * 0.4);
    Diamond(painter, QPointF(middle + size * 1.9, y), size * 0.4);
}

// A curl of gold in one corner; (dx, dy) point from the corner into the picture.
void CornerFlourish(QPainter& painter, QPointF corner, double size, int dx, int dy) {
    painter.save();
    // With the corner as origin and dx and dy as 1 or -1, the scale mirrors the curve, so one set
    // of points serves the four corners. A zero would flatten the curl to nothing.
    painter.translate(corner);
    painter.scale(dx, dy);
    QPainterPath curl;
    // Three strokes in one path: an outer arc, a longer arc inside it, and a small hook curling
    // back on itself. The longer arc reaches 1.25 sizes along both edges, which is the room a
    // flourish needs.
    curl.moveTo(0, size);
    curl.cubicTo(0, size * 0.35, size * 0.35, 0, size, 0);
    curl.moveTo(size * 0.18, size * 1.25);
    curl.cubicTo(size * 0.18, size * 0.55, size * 0.55, size * 0.18, size * 1.25, size * 0.18);
    curl.moveTo(size * 0.42, size * 0.42);
    curl.cubicTo(size * 0.8, size * 0.3, size * 0.9, size * 0.75, size * 0.6, size * 0.72);
    curl.cubicTo(size * 0.45, size * 0.7, size * 0.5, size * 0.55, size * 0.62, size * 0.58);
    painter.setBrush(Qt::NoBrush);
    // The same path is stroked twice, first dark and twice as wide, so the gold keeps a dark rim
    // on any background.
    painter.setPen(QPen(QColor(0, 0, 0, 160), size * 0.11, Qt::SolidLine, Qt::RoundCap));
    painter.drawPath(curl);
    painter.setPen(
        QPen(QBrush(GoldAcross(QRectF(0, 0, size, size))), size * 0.055, Qt::SolidLine, Qt::RoundCap));
    painter.drawPath(curl);
    painter.restore();
    // Drawn after the restore, in picture coordinates, so dx and dy must be applied by hand. Its
    // gold stays light at the top even in the mirrored bottom corners.
    Diamond(painter, corner + QPointF(dx * size * 0.22, dy * size * 0.22), size * 0.1);
}

// A dark, recessed well for text or a list, lit from above.
void Well(QPainter& painter, const QRectF& box, double radius, double unit) {
    // The unit is the length of one 1x unit in the caller's coordinates: MainBackground draws in
    // pixels and passes its factor, while the plates draw through a scaled painter and pass 1.
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(6, 3, 1, 150));
    painter.drawRoundedRect(box, radius, radius);
    // The shadow fades out within 7 units of the top edge. Below that the clear last stop goes on,
    // so the whole box can be filled with it.
    painter.setBrush(
        Vertical(box.top(), box.top() + 7 * unit, {{0, QColor(0, 0, 0, 130)}, {1, QColor(0, 0, 0, 0)}}));
    painter.drawRoundedRect(box, radius, radius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(122, 92, 52, 150), 0.8 * unit));
    painter.drawRoundedRect(box, radius, radius);
    painter.setPen(QPen(QColor(255, 230, 170, 24), 0.8 * unit));
    // A faint light line just outside the bottom edge, shortened by the radius so that it doesn't
    // run past the rounded corners.
    painter.drawLine(QPointF(box.left() + radius, box.bottom() + 0.9 * unit),
                     QPointF(box.right() - radius, box.bottom() + 0.9 * unit));
    painter.restore();
}

void Vignette(QPainter& painter, const QRectF& box, int strength) {
    // The corners lie at half the diagonal, which is 0.5 / 0.56 = 0.89 of this radius, so they
    // stay a little below full strength: with 150 they get an alpha of about 118, and the middle
    // of the box stays clear.
    QRadialGradient vignette(box.center(), std::hypot(box.width(), box.height()) * 0.56);
    vignette.setColorAt(0.0, QColor(0, 0, 0, 0));
    vignette.setColorAt(0.62, QColor(0, 0, 0, strength / 4));
    vignette.setColorAt(1.0, QColor(0, 0, 0, strength));
    painter.fillRect(box, vignette);
}

// A mountain ridge from left to right, filled down to the bottom.
QPainterPath Ridge(double width, double height, double base, double amplitude, std::uint32_t seed) {
    // The seed fixes the outline: four numbers go to the phases, then one to each point.
    Random random(seed);
    std::vector<double> phases(4);
    for (double& phase : phases) {
        phase = random.Range(0, 6.283);
    }
    QPainterPath ridge;
    ridge.moveTo(0, height);
    const int steps = 220;
    for (int i = 0; i <= steps; ++i) {
        const double x = width * i / steps;
        const double t = double(i) / steps;
        // Smaller y is higher up. The four weights add up to 1.05 and the jitter adds at most
        // 0.03, so the ridge stays within 1.08 amplitudes of its base: base 140 with amplitude 34
        // lies between about 103 and 177.
        double y = base - amplitude *
                              (0.55 * std::sin(t * 5.1 + phases[0]) + 0.28 * std::sin(t * 11.3 + phases[1]) +
                               0.14 * std::sin(t * 23.7 + phases[2]) + 0.08 * std::sin(t * 47.0 + phases[3]));
        y += amplitude * 0.06 * (random.Unit() - 0.5);
        ridge.lineTo(x, y);
    }
    // Going to the bottom right before closing makes the shape a filled area; it began at the
    // bottom left.
    ridge.lineTo(width, height);
    ridge.closeSubpath();
    return ridge;
}

void Embers(QPainter& painter, const QRectF& area, int count, double unit, std::uint32_t seed) {
    Random random(seed);
    painter.save();
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < count; ++i) {
        const QPointF at(random.Range(area.left(), area.right()), random.Range(area.top(), area.bottom()));
        const double radius = random.Range(0.6, 2.4) * unit;
        // The glow fades to nothing at three times the radius, so the ellipse below uses that same
        // size; a smaller one would show a hard edge. With radii of 0.6 to 2.4 units the glows are
        // 1.8 to 7.2 units in radius.
        QRadialGradient glow(at, radius * 3);
        const int alpha = int(random.Range(60, 200));
        glow.setColorAt(0, QColor(255, 196, 110, alpha));
        glow.setColorAt(0.3, QColor(240, 120, 40, alpha / 2));
        glow.setColorAt(1, QColor(200, 60, 10, 0));
        painter.setBrush(glow);
        painter.drawEllipse(at, radius * 3, radius * 3);
    }
    painter.restore();
}

// The stone-and-leather plate of a dialog or window, transparent around it.
QImage Plate(QSize canvas, int scale, const QRectF& plate, double headerBottom, std::uint32_t seed,
             const std::function<void(QPainter&)>& extra) {
    // The canvas, plate and header are in 1x units; the scale affects just the pixel size, so 390
    // x 308 at scale 2 becomes 780 x 616.
    QImage image = NewImage(canvas * scale);
    QPainter painter;
    StartPainting(painter, image, scale);
    const double radius = 14;
    QPainterPath shape;
    shape.addRoundedRect(plate, radius, radius);
    // A soft shadow under the plate.
    for (int i = 6; i >= 1; --i) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 14));
        // Six faint layers grow outward and sit 2 units low. Next to the plate they overlap to
        // about 29% black, and at the rim one layer of about 5% is left. The largest reaches 6
        // units to the sides, 4 above and 8 below, so the canvas needs that much margin around the
        // plate.
        painter.drawRoundedRect(plate.adjusted(-i, -i + 2, i, i + 2), radius + i, radius + i);
    }
    // The fills below are plain rectangles; the clip gives them the rounded corners. It is lifted
    // before the extra drawing and the frames.
    painter.setClipPath(shape);
    painter.fillRect(plate,
                     Vertical(plate.top(), plate.bottom(),
                              {{0, QColor("#33200F")}, {0.35, QColor("#21130A")}, {1, QColor("#110905")}}));
    QRadialGradient warmth(QPointF(plate.center().x(), plate.top() + 30), plate.width() * 0.7);
    warmth.setColorAt(0, QColor(150, 80, 30, 90));
    warmth.setColorAt(1, QColor(150, 80, 30, 0));
    painter.fillRect(plate, warmth);
    // The header band behind the title.
    painter.fillRect(
        QRectF(plate.left(), plate.top(), plate.width(), headerBottom - plate.top()),
        Vertical(plate.top(), headerBottom,
                 {{0, QColor(90, 40, 18, 110)}, {0.7, QColor(60, 24, 10, 70)}, {1, QColor(0, 0, 0, 60)}}));
    Vignette(painter, plate, 150);
    painter.setClipping(false);
    // The caller's own content goes over the finished surface and under the gold, so the frames
    // and corners stay on top of it.
    extra(painter);
    // The radius shrinks along with the inset, so both frames follow the curve of the plate.
    GoldFrame(painter, plate.adjusted(1.5, 1.5, -1.5, -1.5), radius - 1.5, 1.6);
    GoldFrame(painter, plate.adjusted(6.5, 6.5, -6.5, -6.5), radius - 6, 0.7);
    OrnamentRule(painter, plate.left() + 24, plate.right() - 24, headerBottom, 4.2);
    const double c = 9;
    // The signs of the offset and of the last two arguments go together: both point from that
    // corner into the plate.
    CornerFlourish(painter, plate.topLeft() + QPointF(c, c), 16, 1, 1);
    CornerFlourish(painter, plate.topRight() + QPointF(-c, c), 16, -1, 1);
    CornerFlourish(painter, plate.bottomLeft() + QPointF(c, -c), 16, 1, -1);
    CornerFlourish(painter, plate.bottomRight() + QPointF(-c, -c), 16, -1, -1);
    // The painter must let go of the image before AddGrain writes to its pixels. Grain is laid per
    // device pixel, so the @2x copy gets a finer pattern, not an enlarged one.
    painter.end();
    AddGrain(image, 5, seed);
    return image;
}

QImage MainBackground() {
    // Both sides give the same factor, 1448 / 640 = 1086 / 480 = 2.2625, so one unit serves for
    // width and height. Another size must keep the 4:3 shape. This painter is not scaled, so every
    // length from the window canvas has to be multiplied by u.
    const QSize size(1448, 1086);
    const double u = size.width() / 640.0;  // one unit of the 640 x 480 window canvas
    QImage image = NewImage(size);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF all(0, 0, size.width(), size.height());
    // The scene is built from back to front: sky, sun, clouds, ridges, embers, vignette, then the
    // panels and frames. Moving a step changes what covers what.
    painter.fillRect(all, Vertical(0, size.height(),
                                   {{0, QColor("#2A150B")},
                                    {0.38, QColor("#3B1D0D")},
                                    {0.6, QColor("#1C0E07")},
                                    {1, QColor("#0A0503")}}));
    // Low sun behind the mountains.
    QRadialGradient sun(QPointF(430 * u, 150 * u), 300 * u);
    sun.setColorAt(0, QColor(255, 170, 80, 170));
    sun.setColorAt(0.18, QColor(200, 100, 40, 120));
    sun.setColorAt(0.5, QColor(120, 50, 20, 50));
    sun.setColorAt(1, QColor(60, 20, 8, 0));
    painter.fillRect(all, sun);
    // Cloud bands.
    Random clouds(7);
    for (int i = 0; i < 9; ++i) {
        // The four draws are separate statements, so their order is fixed; swapping them would
        // change the clouds.
        const double y = clouds.Range(70, 220) * u;
        const double h = clouds.Range(6, 18) * u;
        const double x = clouds.Range(-100, 500) * u;
        const double w = clouds.Range(180, 420) * u;
        QRadialGradient band(QPointF(x + w / 2, y), w / 2);
        band.setColorAt(0, QColor(230, 140, 70, 40));
        band.setColorAt(1, QColor(230, 140, 70, 0));
        // A radial gradient is round, so it is squashed about its own centre to make a flat band.
        // With w 200 and h 10 the factor is 10 / 200 * 2 = 0.1, and the 200 square becomes 20
        // tall, twice h.
        painter.save();
        painter.translate(x + w / 2, y);
        painter.scale(1, h / w * 2);
        painter.translate(-(x + w / 2), -y);
        painter.fillRect(QRectF(x, y - w / 2, w, w), band);
        painter.restore();
    }
    // Without this the ridges would get an outline. The helpers restore the painter's state, so it
    // holds until changed here.
    painter.setPen(Qt::NoPen);
    // From far to near: the base moves down and the colours darken. The order matters, because
    // each later ridge covers the foot of the one before it.
    const struct {
        double Base, Amplitude;
        const char* Top;
        const char* Bottom;
        std::uint32_t Seed;
    } ridges[] = {{140, 34, "#6A3419", "#2B140A", 11},
                  {158, 30, "#45200F", "#1A0C06", 23},
                  {178, 26, "#2A140A", "#0E0704", 37},
                  {215, 30, "#140904", "#060302", 41}};
    for (const auto& ridge : ridges) {
        const QPainterPath path =
            Ridge(size.width(), size.height(), ridge.Base * u, ridge.Amplitude * u, ridge.Seed);
        // The gradient starts one amplitude above the base. A peak may rise slightly higher and
        // then simply takes the first colour.
        painter.setBrush(Vertical((ridge.Base - ridge.Amplitude) * u, size.height(),
                                  {{0, QColor(ridge.Top)}, {1, QColor(ridge.Bottom)}}));
        painter.drawPath(path);
        // Haze in the valley in front of each ridge.
        painter.fillRect(
            QRectF(0, (ridge.Base - 10) * u, size.width(), 60 * u),
            Vertical(
                (ridge.Base - 10) * u, (ridge.Base + 50) * u,
                {{0, QColor(160, 80, 40, 0)}, {0.5, QColor(160, 80, 40, 26)}, {1, QColor(160, 80, 40, 0)}}));
    }
    Embers(painter, QRectF(0, 60 * u, size.width(), 420 * u), 110, u, 99);
    // Comes after the embers, so they dim towards the edges too, and before the panels, which keep
    // their full brightness.
    Vignette(painter, all, 220);

    // The panels of the window: the left column (state, bars, buttons) and the side panel.
    const QRectF left(30 * u, 182 * u, 176 * u, 262 * u);
    const QRectF side(216 * u, 174 * u, 408 * u, 268 * u);
    // Each panel gets a soft dark patch that reaches further below than above, then a face that is
    // slightly see-through, so the scene still shows faintly behind it.
    for (const QRectF& panel : {left, side}) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 70));
        painter.drawRoundedRect(panel.adjusted(-3 * u, -1 * u, 3 * u, 5 * u), 10 * u, 10 * u);
        painter.setBrush(Vertical(panel.top(), panel.bottom(),
                                  {{0, QColor(40, 22, 12, 215)}, {1, QColor(14, 7, 4, 235)}}));
        painter.drawRoundedRect(panel, 8 * u, 8 * u);
        GoldFrame(painter, panel, 8 * u, 1.1 * u);
        CornerFlourish(painter, panel.topLeft() + QPointF(4 * u, 4 * u), 9 * u, 1, 1);
        CornerFlourish(painter, panel.topRight() + QPointF(-4 * u, 4 * u), 9 * u, -1, 1);
        CornerFlourish(painter, panel.bottomLeft() + QPointF(4 * u, -4 * u), 9 * u, 1, -1);
        CornerFlourish(painter, panel.bottomRight() + QPointF(-4 * u, -4 * u), 9 * u, -1, -1);
    }
    // Where the state texts and the two bars sit, and a rule above the buttons.
    Well(painter, QRectF(38 * u, 189 * u, 160 * u, 94 * u), 5 * u, u);
    // The well above ends at 189 + 94 = 283, so the rule runs 11 units below it.
    OrnamentRule(painter, 40 * u, 196 * u, 294 * u, 3 * u);
    // A holder behind the minimize and close buttons.
    const QRectF holder(571 * u, 45 * u, 52 * u, 30 * u);
    // No pen is set here because the one from the panel loop, none, is still in force.
    painter.setBrush(QColor(10, 5, 2, 190));
    painter.drawRoundedRect(holder, 10 * u, 10 * u);
    GoldFrame(painter, holder, 10 * u, 0.8 * u);
    // Under the logo: a rule across the header.
    OrnamentRule(painter, 258 * u, 560 * u, 126 * u, 4 * u);
    // The outer frame of the window.
    const QRectF frame(10 * u, 36 * u, 620 * u, 436 * u);
    GoldFrame(painter, frame, 14 * u, 1.6 * u);
    GoldFrame(painter, frame.adjusted(5 * u, 5 * u, -5 * u, -5 * u), 10 * u, 0.6 * u);
    CornerFlourish(painter, frame.topLeft() + QPointF(8 * u, 8 * u), 18 * u, 1, 1);
    CornerFlourish(painter, frame.topRight() + QPointF(-8 * u, 8 * u), 18 * u, -1, 1);
    CornerFlourish(painter, frame.bottomLeft() + QPointF(8 * u, -8 * u), 18 * u, 1, -1);
    CornerFlourish(painter, frame.bottomRight() + QPointF(-8 * u, -8 * u), 18 * u, -1, -1);
    painter.end();
    // The noise has its own seed and follows the last stroke, so gold, panels and scenery share
    // one surface.
    AddGrain(image, 6, 5);
    return image;
}

QImage Logo() {
    const QSize size(2172, 724);
    QImage image = NewImage(size);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Nearly every length below is a fraction of these two, so the drawing follows the picture
    // size; the shape stays as designed while the sides keep their 3:1 ratio.
    const double w = size.width();
    const double h = size.height();
    QPainterPath banner;
    banner.moveTo(w * 0.015, h * 0.5);
    banner.lineTo(w * 0.1, h * 0.1);
    banner.lineTo(w * 0.9, h * 0.1);
    banner.lineTo(w * 0.985, h * 0.5);
    banner.lineTo(w * 0.9, h * 0.9);
    banner.lineTo(w * 0.1, h * 0.9);
    banner.closeSubpath();
    // Shadow, then the plate.
    painter.save();
    // The shadow is the banner itself moved down by 0.025 * 724, about 18 pixels; the restore
    // takes the move back before the plate is drawn.
    painter.translate(0, h * 0.025);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 120));
    painter.drawPath(banner);
    painter.restore();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Vertical(h * 0.1, h * 0.9,
                              {{0, QColor("#7C2A12")}, {0.5, QColor("#4A170A")}, {1, QColor("#220904")}}));
    painter.drawPath(banner);
    painter.save();
    // The glow is filled as a rectangle, so it is clipped to the banner; the restore drops the
    // clip, which would otherwise cut off the outer half of the strokes below.
    painter.setClipPath(banner);
    QRadialGradient shine(QPointF(w / 2, h * 0.3), w * 0.45);
    shine.setColorAt(0, QColor(255, 170, 90, 90));
    shine.setColorAt(1, QColor(255, 170, 90, 0));
    painter.fillRect(QRectF(0, 0, w, h), shine);
    painter.restore();
    painter.setBrush(Qt::NoBrush);
    // Miter joins keep the points of the banner sharp. The dark stroke is about 36 pixels wide and
    // the gold over it about 20, which leaves a dark rim of 8 on both sides.
    painter.setPen(QPen(QColor(0, 0, 0, 200), h * 0.05, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    painter.drawPath(banner);
    painter.setPen(QPen(QBrush(GoldAcross(banner.boundingRect())), h * 0.028, Qt::SolidLine, Qt::FlatCap,
                        Qt::MiterJoin));
    painter.drawPath(banner);
    QTransform inset;
    // The last call acts on a point first, so this shrinks the banner about the picture's centre.
    // The two factors differ because the banner is much wider than tall: they move the tips in by
    // about 47 pixels and the top and bottom edges by about 52, so the inner line looks evenly
    // spaced.
    inset.translate(w / 2, h / 2);
    inset.scale(0.955, 0.82);
    inset.translate(-w / 2, -h / 2);
    painter.setPen(QPen(QColor(246, 220, 148, 150), h * 0.008, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    painter.drawPath(inset.map(banner));
    Diamond(painter, QPointF(w * 0.05, h * 0.5), h * 0.07);
    Diamond(painter, QPointF(w * 0.95, h * 0.5), h * 0.07);

    QFont font(HeadingFamily);
    font.setPixelSize(int(h * 0.46));
    font.setWeight(QFont::Bold);
    font.setLetterSpacing(QFont::PercentageSpacing, 108);
    font.setCapitalization(QFont::SmallCaps);
    // The word is made a path, not drawn as text, so it can take a gradient and an outline and be
    // centred by its real outline.
    QPainterPath word;
    word.addText(0, 0, font, QStringLiteral("Tarnesk"));
    const QRectF bounds = word.boundingRect();
    // addText puts the baseline at the origin, so the letters lie above it. Moving the centre of
    // their bounds to the middle keeps the word centred whichever font was loaded.
    word.translate(w / 2 - bounds.center().x(), h * 0.5 - bounds.center().y());
    const QRectF placed = word.boundingRect();
    painter.save();
    painter.translate(h * 0.008, h * 0.014);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 150));
    painter.drawPath(word);
    painter.restore();
    painter.setPen(QPen(QColor("#2A1306"), h * 0.008, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Uses the bounds measured after the move; the earlier ones would put the colours in the wrong
    // place.
    QLinearGradient letters(placed.topLeft(), placed.bottomLeft());
    letters.setColorAt(0, QColor("#FFF3C4"));
    letters.setColorAt(0.45, QColor("#F0C668"));
    letters.setColorAt(0.55, QColor("#C08A36"));
    letters.setColorAt(1, QColor("#8A5A1E"));
    painter.setBrush(letters);
    painter.drawPath(word);
    OrnamentRule(painter, w * 0.2, w * 0.8, h * 0.8, h * 0.035);
    OrnamentRule(painter, w * 0.25, w * 0.75, h * 0.19, h * 0.025);
    painter.end();
    return image;
}

// A thin bar: the dark recessed track, or a full fill of the given colours.
QImage Strip(int scale, std::initializer_list<std::pair<double, QColor>> fill) {
    // Track and fill share this size, box and corner radius, so a fill laid over the track has the
    // same outline.
    const QSizeF size(145, 10);
    QImage image = NewImage((size * scale).toSize());
    QPainter painter;
    StartPainting(painter, image, scale);
    // The half-unit inset keeps the one-unit outline inside the picture: centred at 0.5, it covers
    // 0 to 1.
    const QRectF box(0.5, 0.5, size.width() - 1, size.height() - 1);
    // An empty list asks for the track; any stops ask for a filled bar.
    if (fill.size() == 0) {
        painter.setPen(QPen(QColor("#6E5634"), 1));
        painter.setBrush(Vertical(0, size.height(), {{0, QColor("#050201")}, {1, QColor("#22140B")}}));
        painter.drawRoundedRect(box, 2.5, 2.5);
        painter.setPen(QPen(QColor(0, 0, 0, 150), 1));
        painter.drawLine(QPointF(2, 1.5), QPointF(size.width() - 2, 1.5));
    } else {
        painter.setPen(QPen(QColor(0, 0, 0, 120), 1));
        painter.setBrush(Vertical(0, size.height(), fill));
        painter.drawRoundedRect(box, 2.5, 2.5);
        // Sheen on the upper half and faint diagonal lines along the bar.
        painter.setPen(Qt::NoPen);
        painter.setBrush(
            Vertical(1, size.height() / 2, {{0, QColor(255, 255, 240, 110)}, {1, QColor(255, 255, 240, 0)}}));
        painter.drawRoundedRect(QRectF(1.5, 1, size.width() - 3, size.height() / 2 - 1), 2, 2);
        painter.setClipRect(box);
        painter.setPen(QPen(QColor(255, 255, 255, 22), 1.2));
        // Each line leans 6 units to the right, so starting at -10 leaves no bare wedge at the
        // left end. The clip to the box cuts what sticks out.
        for (double x = -10; x < size.width() + 10; x += 7) {
            painter.drawLine(QPointF(x, size.height()), QPointF(x + 6, 0));
        }
    }
    painter.end();
    return image;
}

enum class Look { Normal, Hover, Pressed, Disabled };

// The picture of a skin button in one look, from the same palette as the drawn buttons.
QImage ButtonPicture(QSizeF size, int scale, Look look, const QString& art) {
    // The art name picks the drawing: "button" is a plain face, "xbutton" gets a cross, and any
    // other name gets a short horizontal bar.
    QImage image = NewImage((size * scale).toSize());
    QPainter painter;
    StartPainting(painter, image, scale);
    const bool glyph = art != QLatin1String("button");
    // With the 18 x 18 size that main passes for the glyph buttons, a radius of 9 makes them
    // round.
    const double radius = glyph ? 9 : 6;
    // The frame is not a stroke: the whole box is filled with the frame colours and the face is
    // laid over it, smaller by this inset.
    const double inset = glyph ? 1.3 : 1.2;
    const QRectF box(0, 0, size.width(), size.height());
    const auto gradient = [&](const char* a, const char* b, double middle, const char* c) {
        return Vertical(0, size.height(), {{0, QColor(a)}, {middle, QColor(b)}, {1, QColor(c)}});
    };
    // Both start with Qt's default gradient, so a new look needs its own case that sets them.
    QLinearGradient frame, face;
    QColor ink("#EBD9A4");
    switch (look) {
        case Look::Normal:
            frame = gradient("#A88B58", "#6E5634", 0.5, "#3A2B17");
            face = gradient("#43271A", "#2B150D", 0.55, "#1B0B06");
            break;
        case Look::Hover:
            frame = gradient("#D6B673", "#937142", 0.5, "#4C381D");
            face = art == QLatin1String("xbutton") ? gradient("#8A2A1A", "#5C170C", 0.55, "#340A05")
                                                   : gradient("#66402A", "#432616", 0.55, "#2A140A");
            ink = QColor("#FFF2CC");
            break;
        case Look::Pressed:
            // Runs from dark to light, the reverse of the other looks, so the light seems to fall
            // into the button and it looks pushed in.
            frame = gradient("#2A1F10", "#5A4427", 0.55, "#94784A");
            face = gradient("#0E0603", "#1A0C06", 0.5, "#2A170D");
            ink = QColor("#CDB684");
            break;
        case Look::Disabled:
            frame = gradient("#5C5850", "#3D3A35", 0.5, "#25231F");
            face = gradient("#2A2724", "#1F1D1A", 0.55, "#171513");
            ink = QColor("#716A5D");
            break;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(frame);
    painter.drawRoundedRect(box, radius, radius);
    painter.setBrush(face);
    const QRectF inner = box.adjusted(inset, inset, -inset, -inset);
    painter.drawRoundedRect(inner, radius - inset, radius - inset);
    // A pressed button gets no gloss. For the others it fades out at mid-height and is strongest
    // on hover: 64 at the top and 64 / 3 = 21 just above the middle.
    if (look != Look::Pressed) {
        const int strength = look == Look::Disabled ? 13 : look == Look::Hover ? 64 : 42;
        painter.setBrush(Vertical(inner.top(), inner.bottom(),
                                  {{0, QColor(255, 240, 208, strength)},
                                   {0.42, QColor(255, 240, 208, strength / 3)},
                                   {0.5, QColor(255, 240, 208, 0)}}));
        painter.drawRoundedRect(inner, radius - inset, radius - inset);
    }
    if (glyph) {
        // The glyph moves down by one unit with the pressed face, and the bar always sits one unit
        // lower than a cross would.
        const double shift = look == Look::Pressed ? 1 : 0;
        const bool cross = art == QLatin1String("xbutton");
        const QPointF centre = box.center() + QPointF(0, shift + (cross ? 0 : 1));
        const double half = cross ? 3.1 : 3.5;
        // The dark copy is drawn first and one unit lower, so the ink lies over it and the copy
        // shows as a shadow.
        for (const auto& [colour, offset] : {std::pair{QColor(0, 0, 0, 200), 1.0}, std::pair{ink, 0.0}}) {
            painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
            const QPointF c = centre + QPointF(0, offset);
            if (cross) {
                painter.drawLine(c + QPointF(-half, -half), c + QPointF(half, half));
                painter.drawLine(c + QPointF(half, -half), c + QPointF(-half, half));
            } else {
                painter.drawLine(c + QPointF(-half, 0), c + QPointF(half, 0));
            }
        }
    }
    painter.end();
    return image;
}

QImage Combo(int scale, bool hover) {
    const QSizeF size(190, 28);
    QImage image = NewImage((size * scale).toSize());
    QPainter painter;
    StartPainting(painter, image, scale);
    // Inset by half the pen width, as in Strip, so the outline is not cut off at the picture's
    // edge.
    const QRectF box(0.5, 0.5, size.width() - 1, size.height() - 1);
    painter.setPen(
        QPen(QBrush(hover ? Vertical(0, size.height(), {{0, QColor("#D6B673")}, {1, QColor("#4C381D")}})
                          : Vertical(0, size.height(), {{0, QColor("#A88B58")}, {1, QColor("#3A2B17")}})),
             1));
    painter.setBrush(hover ? Vertical(0, size.height(), {{0, QColor("#3A2214")}, {1, QColor("#1E0E07")}})
                           : Vertical(0, size.height(), {{0, QColor("#0E0704")}, {1, QColor("#24140B")}}));
    painter.drawRoundedRect(box, 5, 5);
    painter.setPen(QPen(QColor(0, 0, 0, 140), 1));
    painter.drawLine(QPointF(4, 1.8), QPointF(size.width() - 4, 1.8));
    // The drop-down arrow in the 24-unit strip on the right.
    painter.setPen(QPen(QColor(122, 92, 52, 160), 1));
    painter.drawLine(QPointF(size.width() - 24, 5), QPointF(size.width() - 24, size.height() - 5));
    QPainterPath arrow;
    // The strip runs from 166 to 190, so 178 is its middle. The arrow is 9 wide and goes from y 12
    // down to its tip at 17, close to centred in the height of 28.
    const QPointF tip(size.width() - 12, size.height() / 2 + 3);
    arrow.moveTo(tip + QPointF(-4.5, -5));
    arrow.lineTo(tip);
    arrow.lineTo(tip + QPointF(4.5, -5));
    painter.setPen(
        QPen(hover ? QColor("#FFF2CC") : QColor("#D6B673"), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(arrow);
    painter.end();
    return image;
}

QImage AppIcon() {
    QImage image = NewImage(QSize(256, 256));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(12, 12, 232, 232);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Vertical(12, 244, {{0, QColor("#7C2A12")}, {1, QColor("#220904")}}));
    painter.drawRoundedRect(box, 48, 48);
    GoldFrame(painter, box.adjusted(5, 5, -5, -5), 44, 8);
    QFont font(HeadingFamily);
    font.setPixelSize(170);
    font.setWeight(QFont::Bold);
    QPainterPath letter;
    letter.addText(0, 0, font, QStringLiteral("T"));
    // Centred by the letter's outline as in Logo, but 4 pixels below the middle of 128.
    letter.translate(128 - letter.boundingRect().center().x(), 132 - letter.boundingRect().center().y());
    painter.setPen(QPen(QColor("#2A1306"), 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(GoldAcross(letter.boundingRect()));
    painter.drawPath(letter);
    painter.end();
    return image;
}

bool Save(const QImage& image, const QString& folder, const QString& name) {
    const QString path = folder + "/" + name;
    // Drawing uses premultiplied pixels; this turns them into plain ARGB for the file. QImage
    // picks the file format from the ending of the name, so the name must carry one.
    if (!image.convertToFormat(QImage::Format_ARGB32).save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// Saves name.png and its @2x copy, each drawn at its own scale.
bool SaveBoth(const std::function<QImage(int)>& draw, const QString& folder, const QString& name) {
    // The name comes without an ending. The picture is drawn again at scale 2, not enlarged, so
    // its edges stay sharp, and if the first file fails the second is not attempted.
    return Save(draw(1), folder, name + ".png") && Save(draw(2), folder, name + "@2x.png");
}

}  // namespace

int main(int argc, char** argv) {
    // Must be set before the application object exists, since Qt loads its platform plugin there.
    // Offscreen lets the tool run on a build machine without a display, and a value already set is
    // kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Fonts need this object. It also removes the options Qt knows from argc, so the count below
    // sees the tool's own arguments.
    QGuiApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: tarnesk_make_skin_art <output folder> <heading font file>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // The family name is read from the file itself. A font that can't be loaded gives -1 and a
    // warning, and the pictures are still made with the fallback family.
    const int font = QFontDatabase::addApplicationFont(QString::fromLocal8Bit(argv[2]));
    if (font >= 0 && !QFontDatabase::applicationFontFamilies(font).isEmpty()) {
        HeadingFamily = QFontDatabase::applicationFontFamilies(font).first();
    } else {
        std::fprintf(stderr, "warning: heading font %s not loaded, using a serif font\n", argv[2]);
    }
    // Creates missing parent folders too, and succeeds if the folder already exists.
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "could not make %s\n", qPrintable(folder));
        return 1;
    }
    const std::initializer_list<std::pair<double, QColor>> green = {
        {0, QColor("#A4BE73")}, {0.45, QColor("#6B923F")}, {1, QColor("#3F612C")}};
    const std::initializer_list<std::pair<double, QColor>> blue = {
        {0, QColor("#88A9BF")}, {0.45, QColor("#4E789B")}, {1, QColor("#2D4E70")}};
    // From here on, the first failed save turns ok false, and the && then skips the drawing as
    // well as the saving of later pictures. Files already written stay.
    bool ok = Save(MainBackground(), folder, "main-bg-hd.png") &&
              Save(Logo(), folder, "tarnesk-logo-website.png") && Save(AppIcon(), folder, "app.png");
    ok = ok && SaveBoth([](int s) { return Strip(s, {}); }, folder, "progress-unfilled");
    // The file bar is blue, the overall bar green, as the drawn bars are.
    ok = ok && SaveBoth([&](int s) { return Strip(s, blue); }, folder, "progress-filled1");
    ok = ok && SaveBoth([&](int s) { return Strip(s, green); }, folder, "progress-filled2");
    // The plate leaves 16 units at the sides and bottom and 18 at the top for its shadow. The well
    // starts at 96, just under the header rule at 92.
    ok = ok && SaveBoth(
                   [](int s) {
                       return Plate(QSize(390, 308), s, QRectF(16, 18, 358, 274), 92, 17,
                                    [](QPainter& painter) { Well(painter, QRectF(37, 96, 316, 147), 6, 1); });
                   },
                   folder, "update-bg");
    // Here the margin is 14 units on all four sides, and the well starts 4 units below the header
    // rule at 70.
    ok = ok && SaveBoth(
                   [](int s) {
                       return Plate(QSize(550, 371), s, QRectF(14, 14, 522, 343), 70, 19,
                                    [](QPainter& painter) { Well(painter, QRectF(60, 74, 430, 266), 8, 1); });
                   },
                   folder, "video-bg");
    ok = ok && SaveBoth([](int s) { return Combo(s, false); }, folder, "combo-bg");
    ok = ok && SaveBoth([](int s) { return Combo(s, true); }, folder, "combo-hover");
    // Art is both the start of the file name and the key ButtonPicture tests, so a renamed entry
    // may also change what gets drawn.
    const struct {
        const char* Art;
        QSizeF Size;
    } buttons[] = {{"button", {77, 25}}, {"xbutton", {18, 18}}, {"minimize_button", {18, 18}}};
    const struct {
        Look Kind;
        const char* Suffix;
    } looks[] = {{Look::Normal, "bg"},
                 {Look::Hover, "hover"},
                 {Look::Pressed, "clicked"},
                 {Look::Disabled, "disabled"}};
    for (const auto& button : buttons) {
        for (const auto& look : looks) {
            ok = ok && SaveBoth([&](int s) { return ButtonPicture(button.Size, s, look.Kind, button.Art); },
                                folder, QString(button.Art) + "-" + look.Suffix);
        }
    }
    // 1 stands for a folder or picture that could not be written, and 2, above, for wrong
    // arguments, so the caller can tell them apart.
    return ok ? 0 : 1;
}
