/*
 * Checks the about box and the resources behind it. The box tests pass in a callback that answers
 * whether the 3D library is present, then look at the mask, the text, what closes the box and what
 * a paint shows. The resource tests read the embedded bitmaps, icons and numbered texts directly.
 * The two meet in bitmap 145: its corner pixels hold the key colour, and the same corners are
 * missing from the mask.
 */
#include "settings/about_box.h"

#include "qt_printers.h"
#include "settings/resource_strings.h"
#include "settings/skin.h"

#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace kivo::settings {
namespace {

TEST(AboutBoxTest, IsShapedAfterItsFaceAndAsLargeAsIt) {
    AboutBox box([] { return true; });
    EXPECT_EQ(box.size(), QSize(636, 433));
    const QRegion shape = box.mask();
    EXPECT_FALSE(shape.isEmpty());
    EXPECT_FALSE(shape.contains(QPoint(0, 0)));     // key-coloured corner
    EXPECT_FALSE(shape.contains(QPoint(635, 0)));   // above the card, right of the badge
    EXPECT_TRUE(shape.contains(QPoint(400, 300)));  // middle of the card
    EXPECT_TRUE(shape.contains(QPoint(634, 300)));  // the card reaches the right edge
    EXPECT_TRUE(shape.contains(QPoint(400, 431)));  // and the bottom
}

TEST(AboutBoxTest, TextBoxHoldsTheNoticeReadOnly) {
    AboutBox box([] { return true; });
    QTextEdit* text = box.TextBox();
    // A QRect built from two points includes both, so the text box is 355 by 140 pixels.
    EXPECT_EQ(text->geometry(), QRect(QPoint(260, 270), QPoint(614, 409)));
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->property("controlId").toInt(), 1);
    const QByteArray notice = LoadAboutText();
    ASSERT_FALSE(notice.isEmpty());
    EXPECT_EQ(text->toPlainText(), QString::fromLatin1(notice));
    EXPECT_EQ(text->textCursor().position(), 0);
}

TEST(AboutBoxTest, LeftClickOutsideOrInTheTextCloses) {
    struct Case {
        const char* where;
        bool inText;
        QPoint point;
    };
    const Case cases[] = {
        {"face", false, QPoint(100, 350)},
        {"heading", false, QPoint(400, 100)},
        {"text", true, QPoint(20, 20)},
    };
    for (const Case& c : cases) {
        AboutBox box([] { return true; });
        box.show();
        // A text edit receives mouse events on its viewport, and the point is relative to the
        // widget clicked.
        QWidget* target = c.inText ? box.TextBox()->viewport() : static_cast<QWidget*>(&box);
        QTest::mouseClick(target, Qt::LeftButton, {}, c.point);
        EXPECT_FALSE(box.isVisible()) << c.where;
        EXPECT_EQ(box.result(), QDialog::Rejected) << c.where;
    }
}

TEST(AboutBoxTest, RightClickDoesNotClose) {
    AboutBox box([] { return true; });
    box.show();
    QTest::mouseClick(&box, Qt::RightButton, {}, QPoint(100, 350));
    EXPECT_TRUE(box.isVisible());
}

TEST(AboutBoxTest, The3DLibraryIsTestedAtEachPaintAndItsLineDiffers) {
    int tests = 0;
    bool present = true;
    // The callback captures by reference, so changing `present` alters the answer for the same
    // box.
    AboutBox box([&] {
        ++tests;
        return present;
    });
    // grab() paints the box once; a count of 1 also shows that construction did not ask.
    const QImage installed = box.grab().toImage();
    EXPECT_EQ(tests, 1);
    present = false;
    const QImage missing = box.grab().toImage();
    EXPECT_EQ(tests, 2);
    const QRect line(285, 225, 250, 16);
    EXPECT_NE(installed.copy(line), missing.copy(line));
    // This strip ends at row 215, above the library line that starts at 225, so the change must
    // not touch it.
    const QRect version(325, 200, 250, 16);
    EXPECT_EQ(installed.copy(version), missing.copy(version));
}

TEST(SkinResourcesTest, BitmapsHaveTheirSizesAndDepths) {
    struct Case {
        int id;
        QSize size;
        int bitsPerPixel;
    };
    const Case cases[] = {
        {136, {744, 568}, 24},
        {145, {636, 433}, 8},
        {149, {32, 32}, 24},
    };
    for (const Case& c : cases) {
        // The raw file is parsed because a loaded image need not keep the file's bit depth.
        QFile file(QStringLiteral(":/skin/bitmap_%1.bmp").arg(c.id));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << c.id;
        const QByteArray bmp = file.readAll();
        // A BMP starts with a file header of 14 bytes and an info header of 40, so the reads
        // below, up to byte 31, stay in range.
        ASSERT_GT(bmp.size(), 54) << c.id;
        // The casts to quint8 matter where char is signed: width 744 is stored as E8 02 00 00, and
        // a signed E8 would become -24 and spoil the higher bytes.
        auto le32 = [&](int at) {
            return static_cast<int>(
                static_cast<quint8>(bmp[at]) | static_cast<quint8>(bmp[at + 1]) << 8 |
                static_cast<quint8>(bmp[at + 2]) << 16 | static_cast<quint8>(bmp[at + 3]) << 24);
        };
        EXPECT_EQ(bmp.left(2), "BM") << c.id;
        // A negative height marks a BMP stored top row first, hence the abs.
        EXPECT_EQ(QSize(le32(18), std::abs(le32(22))), c.size) << c.id;
        // The depth is a 16-bit field; the mask drops the field that follows it.
        EXPECT_EQ(le32(28) & 0xFFFF, c.bitsPerPixel) << c.id;
        EXPECT_EQ(LoadBitmap(c.id).size(), c.size) << c.id;
    }
}

TEST(SkinResourcesTest, AboutFaceKeepsTheKeyColourAtIndex212Only) {
    const QImage face = LoadBitmap(145);
    ASSERT_EQ(face.format(), QImage::Format_Indexed8);
    ASSERT_EQ(face.colorCount(), 255);
    EXPECT_EQ(face.color(212) & 0xFFFFFF, kKeyColour);
    // The key must be unique in the table: a region made by comparing colours would also cut out
    // the pixels of a second entry that held it.
    for (int i = 0; i < face.colorCount(); ++i) {
        if (i != 212) {
            EXPECT_NE(face.color(i) & 0xFFFFFF, kKeyColour) << i;
        }
    }
    EXPECT_EQ(face.pixelIndex(0, 0), 212);
    EXPECT_EQ(face.pixelIndex(635, 0), 212);
    EXPECT_NE(face.pixelIndex(400, 300), 212);
}

TEST(SkinResourcesTest, IconsCarryTheirSizes) {
    const QIcon window = LoadIcon(130);
    EXPECT_TRUE(window.availableSizes().contains(QSize(32, 32)));
    EXPECT_TRUE(window.availableSizes().contains(QSize(16, 16)));
    EXPECT_TRUE(LoadIcon(134).availableSizes().contains(QSize(16, 16)));
}

TEST(ResourceStringsTest, TextsByNumber) {
    const std::pair<int, const char*> cases[] = {
        {150, "Unable to connect to Kivo Media Server"},
        {152, "Information"},
        {154, "You can only share a directory"},
        {155, "The folder %s is already shared"},
        {166, "Folder to Share"},
        {169, "DirectX 9: installed"},
        {170, "DirectX 9: not installed"},
        {172, "Update Interval"},
        {173, "Settings"},
        {174,
         "Only users with Power User or Administrator privileges can run Kivo Lumadesk "
         "application."},
    };
    for (const auto& [id, text] : cases)
        EXPECT_EQ(ResourceString(id), QString::fromUtf8(text)) << id;
    EXPECT_EQ(FormatResourceString(167, "1.1.0.0"), QStringLiteral("Version n\u00B0 1.1.0.0"));
    // The "%s" inside the argument comes through as text and is not expanded again.
    EXPECT_EQ(FormatResourceString(155, "/a/%s"), "The folder /a/%s is already shared");
    EXPECT_EQ(FormatResourceString(177, "2"), "2 hours");
    EXPECT_EQ(FormatResourceString(178, "90"), "90 minutes");
    EXPECT_EQ(ResourceString(179), "1 minute");
    EXPECT_EQ(FormatResourceString(180, "3601"), "3601 seconds");
    EXPECT_TRUE(ResourceString(999).isEmpty());
}

}  // namespace
}  // namespace kivo::settings
