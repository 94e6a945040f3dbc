#include "settings/skin.h"

#include <QFile>
#include <QFontMetrics>

#include <algorithm>
#include <cmath>

static void InitSkinResources() {
    // The resources live in a static library: make sure they are registered.
    Q_INIT_RESOURCE(skin);
}

namespace kivo::settings {

namespace {

void EnsureResources() {
    static const bool done = [] {
        InitSkinResources();
        return true;
    }();
    (void)done;
}

}  // namespace

QImage LoadBitmap(int id) {
    EnsureResources();
    return QImage(QStringLiteral(":/skin/bitmap_%1.bmp").arg(id));
}

QIcon LoadIcon(int id) {
    EnsureResources();
    QIcon icon;
    for (int size : {32, 16}) {
        const QString path = QStringLiteral(":/skin/icon_%1_%2.png").arg(id).arg(size);
        if (QFile::exists(path))
            icon.addFile(path, QSize(size, size));
    }
    return icon;
}

QByteArray LoadAboutText() {
    EnsureResources();
    QFile file(QStringLiteral(":/skin/about_text_146.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QFont SkinFont(int pixelHeight, int weight) {
    QFont font(QStringLiteral("Arial"));
    font.setStyleHint(QFont::SansSerif);
    font.setWeight(static_cast<QFont::Weight>(weight));
    font.setItalic(false);
    font.setUnderline(false);
    font.setStrikeOut(false);
    // The height is the character cell (ascent plus descent), as the skin was
    // laid out for, not the em size: scale the em so the cell comes out right.
    font.setPixelSize(pixelHeight);
    const int cell = QFontMetrics(font).ascent() + QFontMetrics(font).descent();
    if (cell > 0 && cell != pixelHeight) {
        font.setPixelSize(
            std::max(1, static_cast<int>(std::lround(pixelHeight * double(pixelHeight) / cell))));
    }
    return font;
}

}  // namespace kivo::settings
