#pragma once

#include <QFont>
#include <QIcon>
#include <QImage>
#include <QRgb>

// The pictures and fonts the two windows are drawn with. The pictures are
// built into the program (generated at build time by resources/make_skin).
//
// Thread safety: the user-interface thread only (QIcon, QFont).
namespace kivo::settings {

// The about box's key colour, RGB(2, 254, 2), at palette entry 212 of bitmap 145.
inline constexpr QRgb kKeyColour = 0x0002FE02;
inline constexpr int kKeyPaletteIndex = 212;

// Heading colour of "Settings".
inline constexpr QRgb kSettingsHeadingColour = 0x00BDE34E;  // RGB(189, 227, 78)

// Bitmaps 136 (background), 145 (about face, 8-bit with its palette) and 149
// (3D library picture); a null image when the resource is missing.
QImage LoadBitmap(int id);

// Icons 130 (window, 32 and 16 pixels) and 134 (folder, 16 pixels).
QIcon LoadIcon(int id);

// Text resource 146 exactly as stored (8-bit text, no terminator).
QByteArray LoadAboutText();

// "Arial", normal or bold, of the given pixel height.
QFont SkinFont(int pixelHeight, int weight);

}  // namespace kivo::settings
