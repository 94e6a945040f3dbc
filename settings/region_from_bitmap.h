#pragma once

#include <QImage>
#include <QRegion>
#include <QRgb>

// Shapes a window after a picture: every pixel that is not the key colour
// belongs to the region.
//
// Thread safety: a pure function; QRegion and QImage are reentrant.
namespace kivo::settings {

// Pixels are compared as 0x00RRGGBB (alpha ignored) against `key`. Each row's
// runs of non-key pixels become one-pixel-high rectangles, gathered in batches
// of at most 2000 before they are united into the result. An image with no
// non-key pixel gives an empty region.
QRegion RegionFromBitmap(const QImage& image, QRgb key);

}  // namespace kivo::settings
