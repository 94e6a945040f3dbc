#pragma once

#include <string>

namespace kivo::metadata {

// A picture a tag carries (an album cover), as stored in the tag.
struct EmbeddedPicture {
    std::string bytes;  // the encoded picture (JPEG, PNG...)
    std::string mimeType;
};

}  // namespace kivo::metadata
