// Draws the settings program's pictures at build time, so the repository keeps
// their recipe instead of megabytes of pixels:
//
//   bitmap_136.bmp  744 x 568, 24 bits   background of the settings window
//   bitmap_145.bmp  636 x 433, 8 bits    face and shape of the about box; palette
//                                         entry 212 is the key colour RGB(2, 254, 2)
//   bitmap_149.bmp  32 x 32, 24 bits     picture beside the 3D-library line
//   icon_130_32.png, icon_130_16.png     window icon
//   icon_134_16.png                      folder picture of the folder list
//
// Usage: make_skin OUTPUT_DIR. Runs on the offscreen platform; fonts fall back
// to whatever sans-serif face the machine has.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace {

constexpr QRgb kKeyColour = 0xFF02FE02;  // RGB(2, 254, 2)
constexpr int kKeyIndex = 212;
constexpr int kPaletteSize = 255;

// The logo mark: a luminous disc with a bright "L" and a soft arc of light,
// used in the window background, the about box and the window icon.
void DrawLogo(QPainter& p, const QRectF& box) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = box.center();
    const qreal r = std::min(box.width(), box.height()) / 2.0;

    // Soft halo.
    QRadialGradient halo(centre, r);
    halo.setColorAt(0.80, QColor(120, 220, 255, 90));
    halo.setColorAt(1.00, QColor(120, 220, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(centre, r, r);

    // Disc.
    const qreal d = r * 0.86;
    QRadialGradient disc(centre - QPointF(d * 0.35, d * 0.45), d * 1.6);
    disc.setColorAt(0.0, QColor(134, 232, 214));
    disc.setColorAt(0.45, QColor(28, 160, 178));
    disc.setColorAt(1.0, QColor(10, 62, 112));
    p.setBrush(disc);
    p.setPen(QPen(QColor(230, 250, 255, 200), std::max<qreal>(1.0, r * 0.05)));
    p.drawEllipse(centre, d, d);

    // Arc of light across the upper half.
    QPen arcPen(QColor(255, 255, 255, 120), std::max<qreal>(1.0, r * 0.08), Qt::SolidLine,
                Qt::RoundCap);
    p.setPen(arcPen);
    p.setBrush(Qt::NoBrush);
    const QRectF arcBox(centre.x() - d * 0.72, centre.y() - d * 0.72, d * 1.44, d * 1.44);
    p.drawArc(arcBox, 40 * 16, 110 * 16);

    // The "L".
    QPainterPath l;
    const qreal w = d * 0.26;
    const QPointF top(centre.x() - d * 0.30, centre.y() - d * 0.48);
    l.moveTo(top);
    l.lineTo(top.x() + w, top.y());
    l.lineTo(top.x() + w, centre.y() + d * 0.22);
    l.lineTo(centre.x() + d * 0.42, centre.y() + d * 0.22);
    l.lineTo(centre.x() + d * 0.42, centre.y() + d * 0.22 + w);
    l.lineTo(top.x(), centre.y() + d * 0.22 + w);
    l.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 240));
    p.drawPath(l);
    p.restore();
}

QFont SansFont(int pixelSize, int weight) {
    QFont f("Arial");
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixelSize);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

// How the line under the product name is set: its colour, size and place.
struct SubtitleStyle {
    QColor colour;
    int pixelSize;
    QPointF at;
};

// The product name in bold near-white with a lighter line under it, as the
// dialog's header band and the about box's strip both carry it.
void DrawProductName(QPainter& p, QPointF at, int pixelSize, const SubtitleStyle& subtitle,
                     const char* subtitleText) {
    p.setPen(QColor(240, 248, 255));
    p.setFont(SansFont(pixelSize, 700));
    p.drawText(at, "Lumadesk");
    p.setPen(subtitle.colour);
    p.setFont(SansFont(subtitle.pixelSize, 400));
    p.drawText(subtitle.at, subtitleText);
}

// 744 x 568: a dark header band carrying the logo and the product name, over
// a calm light body with a rounded panel behind the controls.
QImage DrawBackground() {
    QImage img(744, 568, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient body(0, 0, 0, 568);
    body.setColorAt(0.0, QColor(226, 236, 244));
    body.setColorAt(1.0, QColor(196, 212, 226));
    p.fillRect(img.rect(), body);

    // Header band with a gentle wave at its lower edge.
    QPainterPath band;
    band.moveTo(0, 0);
    band.lineTo(744, 0);
    band.lineTo(744, 72);
    band.cubicTo(560, 96, 300, 70, 0, 90);
    band.closeSubpath();
    QLinearGradient bandFill(0, 0, 744, 90);
    bandFill.setColorAt(0.0, QColor(12, 40, 72));
    bandFill.setColorAt(0.6, QColor(18, 70, 104));
    bandFill.setColorAt(1.0, QColor(24, 92, 118));
    p.setPen(Qt::NoPen);
    p.setBrush(bandFill);
    p.drawPath(band);
    // A thin line of light under the band.
    QPainterPath rim;
    rim.moveTo(744, 72);
    rim.cubicTo(560, 96, 300, 70, 0, 90);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(120, 220, 255, 150), 2));
    p.drawPath(rim);

    // Faint rings in the band, echoing the logo.
    p.setPen(QPen(QColor(255, 255, 255, 14), 18));
    p.drawEllipse(QPointF(690, -30), 120, 120);
    p.setPen(QPen(QColor(255, 255, 255, 10), 10));
    p.drawEllipse(QPointF(690, -30), 170, 170);

    DrawLogo(p, QRectF(10, 5, 70, 68));

    DrawProductName(p, QPointF(92, 42), 26, {QColor(150, 200, 225), 12, QPointF(94, 60)},
                    "Kivo Media Server");

    // Panel behind the interval row and the folder list.
    QRectF panel(82, 96, 620, 412);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(20, 40, 60, 22));
    p.drawRoundedRect(panel.translated(0, 3), 14, 14);
    QLinearGradient panelFill(0, panel.top(), 0, panel.bottom());
    panelFill.setColorAt(0.0, QColor(250, 252, 254));
    panelFill.setColorAt(1.0, QColor(236, 242, 248));
    p.setBrush(panelFill);
    p.setPen(QPen(QColor(160, 184, 204), 1));
    p.drawRoundedRect(panel, 12, 12);
    // Divider between the interval row and the folder list.
    p.setPen(QPen(QColor(196, 212, 226), 1));
    p.drawLine(QPointF(100, 146), QPointF(685, 146));

    // Footer rule above the buttons.
    p.setPen(QPen(QColor(255, 255, 255, 160), 1));
    p.drawLine(QPointF(24, 515), QPointF(720, 515));
    p.setPen(QPen(QColor(150, 172, 192), 1));
    p.drawLine(QPointF(24, 514), QPointF(720, 514));
    p.end();
    return img.convertToFormat(QImage::Format_RGB888);
}

// ---- about box: drawn in true colour, then reduced to 254 colours with the
// key colour alone at its fixed palette index.

// Median cut over the shape's own colours.
std::vector<QRgb> MedianCut(std::vector<QRgb> pixels, int count) {
    std::vector<std::pair<std::size_t, std::size_t>> boxes{{0, pixels.size()}};
    auto channel = [](QRgb c, int ch) {
        return ch == 0 ? qRed(c) : ch == 1 ? qGreen(c) : qBlue(c);
    };
    while (static_cast<int>(boxes.size()) < count) {
        // Split the box with the widest channel range.
        int best = -1, bestChannel = 0, bestRange = 0;
        for (std::size_t b = 0; b < boxes.size(); ++b) {
            auto [from, to] = boxes[b];
            if (to - from < 2)
                continue;
            for (int ch = 0; ch < 3; ++ch) {
                int lo = 255, hi = 0;
                for (std::size_t i = from; i < to; ++i) {
                    lo = std::min(lo, channel(pixels[i], ch));
                    hi = std::max(hi, channel(pixels[i], ch));
                }
                if (hi - lo > bestRange) {
                    bestRange = hi - lo;
                    best = static_cast<int>(b);
                    bestChannel = ch;
                }
            }
        }
        if (best < 0)
            break;
        auto [from, to] = boxes[best];
        std::sort(pixels.begin() + from, pixels.begin() + to, [&](QRgb a, QRgb b) {
            return channel(a, bestChannel) < channel(b, bestChannel);
        });
        const std::size_t mid = from + (to - from) / 2;
        boxes[best] = {from, mid};
        boxes.push_back({mid, to});
    }
    std::vector<QRgb> palette;
    for (auto [from, to] : boxes) {
        long r = 0, g = 0, b = 0;
        for (std::size_t i = from; i < to; ++i) {
            r += qRed(pixels[i]);
            g += qGreen(pixels[i]);
            b += qBlue(pixels[i]);
        }
        const long n = static_cast<long>(std::max<std::size_t>(1, to - from));
        palette.push_back(
            qRgb(static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n)));
    }
    return palette;
}

QImage DrawAboutFace() {
    const int width = 636, height = 433;
    // The outline of the box: a rounded card reaching the right and bottom
    // edges, with the logo disc rising above its top-left corner.
    QPainterPath card;
    card.addRoundedRect(QRectF(14, 56, width - 14, height - 56), 30, 30);
    QPainterPath badge;
    badge.addEllipse(QPointF(140, 118), 112, 112);
    const QPainterPath shape = card.united(badge).simplified();

    // Coverage mask: which pixels belong to the box.
    QImage mask(width, height, QImage::Format_ARGB32);
    mask.fill(Qt::transparent);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(shape, Qt::white);
    }

    QImage face(width, height, QImage::Format_RGB32);
    face.fill(QColor(30, 64, 96));  // outline colour shows wherever coverage is partial
    {
        QPainter p(&face);
        p.setRenderHint(QPainter::Antialiasing);
        // Inner face, inset so a dark outline of about 3 pixels remains.
        QPainterPath inner = shape;
        QPainterPathStroker stroker;
        stroker.setWidth(6);
        inner = shape.subtracted(stroker.createStroke(shape)).simplified();
        QLinearGradient fill(0, 0, 0, height);
        fill.setColorAt(0.0, QColor(246, 250, 253));
        fill.setColorAt(1.0, QColor(214, 228, 240));
        p.fillPath(inner, fill);

        // Header strip inside the card, right of the badge.
        QPainterPath strip;
        strip.addRect(QRectF(0, 60, width, 96));
        strip = strip.intersected(inner).subtracted(badge);
        QLinearGradient stripFill(0, 60, width, 156);
        stripFill.setColorAt(0.0, QColor(12, 40, 72));
        stripFill.setColorAt(1.0, QColor(24, 92, 118));
        p.fillPath(strip, stripFill);

        DrawProductName(p, QPointF(268, 112), 34, {QColor(189, 227, 78), 15, QPointF(270, 138)},
                        "Settings for Kivo Media Server");

        // Badge ring and logo.
        p.setPen(QPen(QColor(30, 64, 96), 3));
        p.setBrush(QColor(236, 244, 250));
        p.drawEllipse(QPointF(140, 118), 106, 106);
        DrawLogo(p, QRectF(50, 28, 180, 180));

        // Quiet caption under the badge.
        p.setPen(QColor(60, 90, 118));
        p.setFont(SansFont(13, 400));
        p.drawText(QRectF(24, 250, 220, 60), Qt::AlignHCenter | Qt::TextWordWrap,
                   "Share your music, pictures\nand videos at home.");
        p.setPen(QPen(QColor(170, 192, 212), 1));
        p.drawLine(QPointF(258, 190), QPointF(612, 190));
    }

    // Pixels with less than half coverage are outside: the key colour.
    for (int y = 0; y < height; ++y) {
        const QRgb* m = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
        QRgb* f = reinterpret_cast<QRgb*>(face.scanLine(y));
        for (int x = 0; x < width; ++x) {
            if (qAlpha(m[x]) < 128)
                f[x] = kKeyColour;
        }
    }

    // Palette of 254 shape colours, the key at 212, 255 entries in all.
    std::vector<QRgb> shapePixels;
    for (int y = 0; y < height; ++y) {
        const QRgb* f = reinterpret_cast<const QRgb*>(face.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            if (f[x] != kKeyColour)
                shapePixels.push_back(f[x] | 0xFF000000);
        }
    }
    std::vector<QRgb> shapeColours = MedianCut(std::move(shapePixels), kPaletteSize - 1);
    // The key colour must never be chosen for a shape pixel.
    for (QRgb& c : shapeColours) {
        if ((c & 0xFFFFFF) == (kKeyColour & 0xFFFFFF))
            c = qRgb(2, 250, 2);
    }
    while (static_cast<int>(shapeColours.size()) < kPaletteSize - 1)
        shapeColours.push_back(qRgb(0, 0, 0));
    QList<QRgb> table;
    std::size_t next = 0;
    for (int i = 0; i < kPaletteSize; ++i)
        table.push_back(i == kKeyIndex ? kKeyColour : (shapeColours[next++] | 0xFF000000));

    auto nearest = [&](int r, int g, int b) {
        int best = 0;
        long bestDistance = -1;
        for (int i = 0; i < kPaletteSize; ++i) {
            if (i == kKeyIndex)
                continue;
            const long dr = qRed(table[i]) - r, dg = qGreen(table[i]) - g, db = qBlue(table[i]) - b;
            const long distance = dr * dr * 3 + dg * dg * 4 + db * db * 2;
            if (bestDistance < 0 || distance < bestDistance) {
                bestDistance = distance;
                best = i;
            }
        }
        return best;
    };

    // Floyd-Steinberg over the shape only, so gradients stay smooth.
    QImage out(width, height, QImage::Format_Indexed8);
    out.setColorTable(table);
    std::vector<std::array<float, 3>> error(static_cast<std::size_t>(width + 2) * 2);
    for (int y = 0; y < height; ++y) {
        auto* cur = &error[static_cast<std::size_t>(y % 2) * (width + 2)];
        auto* nxt = &error[static_cast<std::size_t>((y + 1) % 2) * (width + 2)];
        std::fill(nxt, nxt + width + 2, std::array<float, 3>{0, 0, 0});
        const QRgb* f = reinterpret_cast<const QRgb*>(face.constScanLine(y));
        uchar* o = out.scanLine(y);
        for (int x = 0; x < width; ++x) {
            if (f[x] == kKeyColour) {
                o[x] = kKeyIndex;
                continue;
            }
            const float want[3] = {qRed(f[x]) + cur[x + 1][0], qGreen(f[x]) + cur[x + 1][1],
                                   qBlue(f[x]) + cur[x + 1][2]};
            const int idx = nearest(std::clamp(static_cast<int>(want[0]), 0, 255),
                                    std::clamp(static_cast<int>(want[1]), 0, 255),
                                    std::clamp(static_cast<int>(want[2]), 0, 255));
            o[x] = static_cast<uchar>(idx);
            const float got[3] = {static_cast<float>(qRed(table[idx])),
                                  static_cast<float>(qGreen(table[idx])),
                                  static_cast<float>(qBlue(table[idx]))};
            for (int ch = 0; ch < 3; ++ch) {
                const float e = want[ch] - got[ch];
                cur[x + 2][ch] += e * 7 / 16;
                nxt[x][ch] += e * 3 / 16;
                nxt[x + 1][ch] += e * 5 / 16;
                nxt[x + 2][ch] += e * 1 / 16;
            }
        }
    }
    return out;
}

// 32 x 32: a small shaded cube, the 3D library's picture.
QImage DrawCube() {
    QImage img(32, 32, QImage::Format_RGB32);
    img.fill(QColor(236, 242, 248));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF top[] = {{16, 3}, {29, 9}, {16, 15}, {3, 9}};
    const QPointF left[] = {{3, 9}, {16, 15}, {16, 29}, {3, 23}};
    const QPointF right[] = {{16, 15}, {29, 9}, {29, 23}, {16, 29}};
    p.setPen(QPen(QColor(20, 50, 80), 1.2));
    p.setBrush(QColor(150, 230, 220));
    p.drawPolygon(top, 4);
    p.setBrush(QColor(30, 150, 170));
    p.drawPolygon(left, 4);
    p.setBrush(QColor(16, 92, 128));
    p.drawPolygon(right, 4);
    p.end();
    return img.convertToFormat(QImage::Format_RGB888);
}

QImage DrawIcon(int size) {
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    DrawLogo(p, QRectF(0, 0, size, size));
    return img;
}

// 16 x 16 folder: a tab and a front flap in warm yellow with a dark edge.
QImage DrawFolder() {
    QImage img(16, 16, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(150, 104, 20), 1));
    p.setBrush(QColor(232, 178, 60));
    QPainterPath back;
    back.moveTo(1.5, 3.5);
    back.lineTo(6.0, 3.5);
    back.lineTo(7.5, 5.0);
    back.lineTo(14.5, 5.0);
    back.lineTo(14.5, 13.5);
    back.lineTo(1.5, 13.5);
    back.closeSubpath();
    p.drawPath(back);
    QLinearGradient front(0, 6, 0, 14);
    front.setColorAt(0, QColor(255, 222, 120));
    front.setColorAt(1, QColor(244, 190, 70));
    p.setBrush(front);
    p.drawRect(QRectF(1.5, 6.5, 13, 7));
    p.end();
    return img;
}

bool Save(const QImage& image, const QDir& dir, const char* name, const char* format) {
    if (!image.save(dir.filePath(name), format)) {
        std::fprintf(stderr, "make_skin: cannot write %s\n", name);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_skin OUTPUT_DIR\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath("."))
        return 1;
    bool ok = Save(DrawBackground(), dir, "bitmap_136.bmp", "BMP") &&
              Save(DrawAboutFace(), dir, "bitmap_145.bmp", "BMP") &&
              Save(DrawCube(), dir, "bitmap_149.bmp", "BMP") &&
              Save(DrawIcon(32), dir, "icon_130_32.png", "PNG") &&
              Save(DrawIcon(16), dir, "icon_130_16.png", "PNG") &&
              Save(DrawFolder(), dir, "icon_134_16.png", "PNG");
    return ok ? 0 : 1;
}
