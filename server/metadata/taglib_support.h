#pragma once

#include <taglib/tstring.h>

#include <string>

#include "server/metadata/embedded_picture.h"

namespace TagLib {
class ByteVector;
namespace ID3v2 {
class Tag;
}
namespace APE {
class Tag;
}
namespace Ogg {
class XiphComment;
}
namespace FLAC {
class File;
}
namespace MP4 {
class Tag;
}
namespace ASF {
class Tag;
}
}  // namespace TagLib

// Internal to the audio readers: what every TagLib reader shares.
//
// Thread safety: reentrant.
namespace kivo::metadata::detail {

// Silences TagLib's messages about damaged files (they would go to standard
// error for every odd file in a shared folder). Process-wide; any number of
// calls from any threads set it up once.
void QuietTagLib();

// A TagLib text as well-formed UTF-8.
std::string Utf8(const TagLib::String& text);

// The tag's picture, the front cover if there is one, else the first one.
// False (and `picture` untouched) when the tag holds none. Null tags hold none.
bool PictureOf(const TagLib::ID3v2::Tag* tag, EmbeddedPicture& picture);
bool PictureOf(const TagLib::APE::Tag* tag, EmbeddedPicture& picture);
bool PictureOf(TagLib::Ogg::XiphComment* tag, EmbeddedPicture& picture);
bool PictureOf(TagLib::FLAC::File& file, EmbeddedPicture& picture);
bool PictureOf(TagLib::MP4::Tag* tag, EmbeddedPicture& picture);
bool PictureOf(TagLib::ASF::Tag* tag, EmbeddedPicture& picture);

}  // namespace kivo::metadata::detail
