/*
 * Finds the cover picture in each tag format TagLib reads and copies its bytes and MIME type into
 * an EmbeddedPicture. ID3v2, FLAC and Xiph pictures share TakeCover, which looks for a front
 * cover; APE, MP4 and ASF each have their own loop, as their pictures are stored differently.
 * Entries without bytes are passed over, so an empty front cover does not hide a usable picture.
 * The output is written only once a picture has been chosen.
 */
#include "server/metadata/taglib_support.h"

#include <taglib/apetag.h>
#include <taglib/asfpicture.h>
#include <taglib/asftag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4tag.h>
#include <taglib/tdebuglistener.h>
#include <taglib/xiphcomment.h>

#include <mutex>
#include <vector>

#include "server/metadata/tag_texts.h"

namespace kivo::metadata::detail {

namespace {

class SilentListener final : public TagLib::DebugListener {
  public:
    void printMessage(const TagLib::String&) override {}
};

constexpr int kFrontCover = 3;  // the picture type of ID3v2, FLAC and ASF

// Copies by size, since picture data may hold zero bytes.
std::string Bytes(const TagLib::ByteVector& data) {
    return std::string(data.data(), data.size());
}

// Takes the first front cover among `pictures`, or else the first picture
// with bytes; false when none has any. `bytesOf(picture)` gives its bytes.
template <typename Picture, typename Pictures, typename BytesOf>
bool TakeCover(const Pictures& pictures, BytesOf bytesOf, EmbeddedPicture& picture) {
    const Picture* chosen = nullptr;
    for (const Picture* p : pictures) {
        if (p == nullptr || bytesOf(*p).isEmpty()) {
            continue;
        }
        // The second condition holds at most once: when a front cover follows another kind. For
        // types 4, 3, 3 the second picture is taken, and the third cannot replace it.
        if (chosen == nullptr || (p->type() == kFrontCover && chosen->type() != kFrontCover)) {
            chosen = p;
        }
    }
    if (chosen == nullptr) {
        return false;
    }
    picture.bytes = Bytes(bytesOf(*chosen));
    picture.mimeType = chosen->mimeType().to8Bit();
    return true;
}

bool FromFlacPictures(const TagLib::List<TagLib::FLAC::Picture*>& pictures,
                      EmbeddedPicture& picture) {
    return TakeCover<TagLib::FLAC::Picture>(
        pictures, [](const TagLib::FLAC::Picture& p) { return p.data(); }, picture);
}

}  // namespace

void QuietTagLib() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Static because TagLib keeps the bare pointer, which must stay valid after this call
        // returns.
        static SilentListener listener;
        TagLib::setDebugListener(&listener);
    });
}

std::string Utf8(const TagLib::String& text) {
    // The flag asks TagLib for UTF-8 instead of Latin-1. ValidUtf8 then also ends the text at its
    // first NUL.
    return ValidUtf8(text.to8Bit(true));
}

bool PictureOf(const TagLib::ID3v2::Tag* tag, EmbeddedPicture& picture) {
    if (tag == nullptr) {
        return false;
    }
    const auto& frames = tag->frameListMap();
    const auto it = frames.find("APIC");
    if (it == frames.end()) {
        return false;
    }
    using Frame = TagLib::ID3v2::AttachedPictureFrame;
    std::vector<const Frame*> pictures;
    for (const TagLib::ID3v2::Frame* frame : it->second) {
        // A frame of another class becomes a null entry, which TakeCover skips.
        pictures.push_back(dynamic_cast<const Frame*>(frame));
    }
    return TakeCover<Frame>(
        pictures, [](const Frame& p) { return p.picture(); }, picture);
}

bool PictureOf(const TagLib::APE::Tag* tag, EmbeddedPicture& picture) {
    if (tag == nullptr) {
        return false;
    }
    // A binary item: a file name, a NUL, then the picture.
    const auto& items = tag->itemListMap();
    // Keys are in upper case because TagLib stores APE item keys that way. The order makes the
    // front cover win; the back cover is tried when the front is absent or has no picture bytes.
    for (const char* key : {"COVER ART (FRONT)", "COVER ART (BACK)"}) {
        const auto it = items.find(key);
        if (it == items.end()) {
            continue;
        }
        const TagLib::ByteVector data = it->second.binaryData();
        const int nul = data.find('\0');
        // With "a.jpg" before it the NUL is at 5 and the picture starts at 6. An item of just 6
        // bytes then has no picture.
        if (nul < 0 || static_cast<unsigned int>(nul) + 1 >= data.size()) {
            continue;
        }
        picture.bytes = Bytes(data.mid(static_cast<unsigned int>(nul) + 1));
        // The item names no MIME type, so one left from earlier use must not remain.
        picture.mimeType.clear();
        return true;
    }
    return false;
}

bool PictureOf(TagLib::Ogg::XiphComment* tag, EmbeddedPicture& picture) {
    return tag != nullptr && FromFlacPictures(tag->pictureList(), picture);
}

bool PictureOf(TagLib::FLAC::File& file, EmbeddedPicture& picture) {
    return FromFlacPictures(file.pictureList(), picture);
}

bool PictureOf(TagLib::MP4::Tag* tag, EmbeddedPicture& picture) {
    if (tag == nullptr || !tag->contains("covr")) {
        return false;
    }
    // MP4 covers carry a format but no picture type, so the first one with bytes is taken. Every
    // format other than PNG is reported as JPEG.
    for (const TagLib::MP4::CoverArt& art : tag->item("covr").toCoverArtList()) {
        if (art.data().isEmpty()) {
            continue;
        }
        picture.bytes = Bytes(art.data());
        picture.mimeType = art.format() == TagLib::MP4::CoverArt::PNG ? "image/png" : "image/jpeg";
        return true;
    }
    return false;
}

bool PictureOf(TagLib::ASF::Tag* tag, EmbeddedPicture& picture) {
    if (tag == nullptr || !tag->contains("WM/Picture")) {
        return false;
    }
    bool found = false;
    for (const TagLib::ASF::Attribute& attribute : tag->attribute("WM/Picture")) {
        const TagLib::ASF::Picture p = attribute.toPicture();
        if (!p.isValid() || p.picture().isEmpty()) {
            continue;
        }
        // The first usable picture is held as a fallback. A later front cover overwrites it and
        // ends the search; other types do not.
        if (!found || p.type() == TagLib::ASF::Picture::FrontCover) {
            picture.bytes = Bytes(p.picture());
            picture.mimeType = p.mimeType().to8Bit();
            found = true;
            if (p.type() == TagLib::ASF::Picture::FrontCover) {
                break;
            }
        }
    }
    return found;
}

}  // namespace kivo::metadata::detail
