/*
 * Builds and paints a frameless dialog that takes its outline from a bitmap. The constructor does
 * the lasting work: it derives size and mask from the image, prepares the transparent face and
 * fills the read-only text box. Painting then draws from those stored images, and a left press
 * ends the dialog either directly or through the event filter on the text.
 */
#include "settings/about_box.h"

#include "settings/region_from_bitmap.h"
#include "settings/resource_strings.h"
#include "settings/skin.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTextEdit>

namespace kivo::settings {

AboutBox::AboutBox(std::function<bool()> has3DLibrary, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      has3DLibrary_(std::move(has3DLibrary)) {
    setObjectName(QStringLiteral("AboutBox"));
    setAttribute(Qt::WA_TranslucentBackground, false);

    // The outline: every pixel of the face that is not the key colour.
    const QImage shapeSource = LoadBitmap(145);
    const QRegion shape = RegionFromBitmap(shapeSource, kKeyColour);
    const QRect bounds = shape.boundingRect();
    // The size runs from the window's origin, not from the region's left edge, because the mask is
    // set without shifting it: a region starting at x 5 and 300 wide gives a width of 305. An
    // empty region gives 1 by 1.
    resize(bounds.isEmpty() ? QSize(1, 1)
                            : QSize(bounds.x() + bounds.width(), bounds.y() + bounds.height()));
    drawingRect_ = rect();

    // The face, drawn with its key palette entry transparent.
    face_ = shapeSource;
    // The palette entry must change before the conversion below, which replaces palette indexes
    // with colours.
    if (face_.format() == QImage::Format_Indexed8 && face_.colorCount() > kKeyPaletteIndex)
        face_.setColor(kKeyPaletteIndex, qRgba(2, 254, 2, 0));
    face_ = face_.convertToFormat(QImage::Format_ARGB32_Premultiplied);

    if (!shape.isEmpty())
        setMask(shape);

    textBox_ = new QTextEdit(this);
    textBox_->setObjectName(QStringLiteral("AboutText"));
    textBox_->setProperty("controlId", 1);
    textBox_->setGeometry(kTextBoxRect);
    textBox_->setReadOnly(true);
    textBox_->setFrameStyle(QFrame::Box | QFrame::Plain);
    textBox_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    textBox_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textBox_->setLineWrapMode(QTextEdit::WidgetWidth);
    textBox_->setPlainText(QString::fromLatin1(LoadAboutText()));
    textBox_->moveCursor(QTextCursor::Start);
    textBox_->setCursorWidth(0);
    // Clicks in the text report to the box, which closes on them.
    textBox_->viewport()->installEventFilter(this);

    picture_ = LoadBitmap(149);
}

AboutBox::~AboutBox() = default;

void AboutBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!face_.isNull())
        p.drawImage(drawingRect_, face_, face_.rect());

    const QFontMetrics metrics(font());
    auto drawLine = [&](int x, int y, const QString& text) {
        p.drawText(QRect(x, y, width() - x, metrics.height()), Qt::AlignLeft | Qt::AlignTop, text);
    };
    p.setPen(palette().color(QPalette::WindowText));
    drawLine(325, 200, FormatResourceString(kIdsVersion, QString::fromLatin1(kVersion)));
    // The picture covers x 265 to 280, which leaves four pixels free before the text at 285.
    if (!picture_.isNull())
        p.drawImage(QRect(265, 225, 16, 16), picture_, picture_.rect());
    // An empty function counts as not installed; calling it would throw.
    const bool installed = has3DLibrary_ && has3DLibrary_();
    drawLine(285, 225, ResourceString(installed ? kIds3DInstalled : kIds3DNotInstalled));
}

void AboutBox::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        reject();
        return;
    }
    QDialog::mousePressEvent(event);
}

// Qt delivers presses on the text to the viewport, not to the QTextEdit itself. Returning true
// keeps the press from the text, so no selection starts while the dialog closes; other buttons and
// events pass through.
bool AboutBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == textBox_->viewport() && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        reject();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace kivo::settings
