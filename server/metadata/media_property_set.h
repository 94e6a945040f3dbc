#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The named values known about one file.
//
// Thread safety: none; one thread at a time. A filled set may be moved to
// another thread (the library builds sets on helper threads).
namespace kivo::metadata {

// The values of keys::kItemClass, which become the catalog row's class.
inline constexpr int32_t kItemClassImage = 4;
inline constexpr int32_t kItemClassAudio = 5;
inline constexpr int32_t kItemClassVideo = 6;
inline constexpr int32_t kItemClassOther = 7;

// Every key any module writes or reads (exact, case-sensitive).
namespace keys {
inline constexpr const char* kFileName = "filename";        // text
inline constexpr const char* kExtension = "extension";      // text, without the dot
inline constexpr const char* kFileNameWe = "filenamewe";    // text
inline constexpr const char* kFileSize = "filesize";        // 64-bit number (whole size)
inline constexpr const char* kFileTimeStr = "filetimestr";  // text
inline constexpr const char* kMimeType = "mimetype";        // text
inline constexpr const char* kItemClass = "itemclass";      // number: kItemClassImage...
inline constexpr const char* kCreator = "creator";          // text
inline constexpr const char* kTitle = "title";              // text
inline constexpr const char* kSongTitle = "songtitle";      // text (UTF-8, at most 30 characters)
inline constexpr const char* kAlbum = "album";              // text (UTF-8, at most 30 characters)
inline constexpr const char* kArtist = "artist";            // text (UTF-8, at most 30 characters)
inline constexpr const char* kBitRate = "bitrate";          // number, bits per second
inline constexpr const char* kDuration = "duration";        // number, seconds
inline constexpr const char* kSampleFreq = "samplefreq";    // number, Hz
inline constexpr const char* kAudioChannels = "audiochannels";  // number
inline constexpr const char* kWidth = "width";                  // number
inline constexpr const char* kHeight = "height";                // number
inline constexpr const char* kColorDepth = "colordepth";        // number
inline constexpr const char* kBitsPerSample = "bitspersample";  // number (audio readers)
inline constexpr const char* kProtection = "protection";        // text, never written
inline constexpr const char* kFileTime = "filetime";            // number, never written
// Values of today's readers.
inline constexpr const char* kGenre = "genre";  // text (UTF-8, at most 30 characters)
inline constexpr const char* kTrack = "track";  // number, track number on its album
// text: "YYYY" or "YYYY-MM-DD" (tags, recordings), "YYYY-MM-DDTHH:MM:SS"
// (the moment a photo was taken)
inline constexpr const char* kDate = "date";
inline constexpr const char* kAlbumArtist = "albumartist";  // text (UTF-8, at most 30 characters)
inline constexpr const char* kComposer = "composer";        // text (UTF-8, at most 30 characters)
// number: how the picture must be turned to stand upright, as the EXIF
// orientation tag says it (1 upright, 3 upside down, 6 turned right, 8 turned
// left, 2/4/5/7 the mirrored forms); videos give 1, 3, 6 or 8
inline constexpr const char* kOrientation = "orientation";
inline constexpr const char* kDlnaProfile = "dlnaprofile";  // text, see dlna_profile.h
// number: where the picture of an item's thumbnail is (album_art.h)
inline constexpr const char* kThumbnail = "thumbnail";
// raw bytes: a thumbnail JPEG (the answer of an extractor asked for one)
inline constexpr const char* kThumbnailJpeg = "thumbnailjpeg";
}  // namespace keys

// Each key maps to its own copy of the bytes last added under it. There is
// no fixed value area: a set takes every value it is given (long names and
// many reader values included), and replacing a key's value releases the old
// copy, so every value stays readable whatever the total size.
//
// Value forms: text (the characters plus their NUL), 32-bit number (4 bytes,
// host order), 64-bit number (8 bytes, host order; used for `filesize`), or
// raw bytes given to Add.
class MediaPropertySet {
  public:
    MediaPropertySet() = default;
    MediaPropertySet(MediaPropertySet&&) noexcept = default;
    MediaPropertySet& operator=(MediaPropertySet&&) noexcept = default;
    MediaPropertySet(const MediaPropertySet&) = delete;
    MediaPropertySet& operator=(const MediaPropertySet&) = delete;

    // Copies `length` bytes and maps the key to the copy (replacing any value).
    void Add(std::string_view key, const void* bytes, std::size_t length);
    // Text form: the characters up to any embedded NUL, plus a NUL.
    void AddText(std::string_view key, std::string_view text);
    void AddNumber(std::string_view key, int32_t value);
    void AddNumber64(std::string_view key, int64_t value);

    bool Contains(std::string_view key) const;

    // The stored text (up to its first NUL), or `defaultValue` when absent.
    std::string GetText(std::string_view key, std::string_view defaultValue = {}) const;

    // The value as a 32-bit signed number, or `defaultValue` when absent.
    // A 64-bit number gives its low 32 bits (use GetNumber64 for `filesize`);
    // other values give their first four bytes in host order (missing bytes
    // read as zero).
    int32_t GetNumber(std::string_view key, int32_t defaultValue) const;

    // The value as a 64-bit signed number, or `defaultValue` when absent.
    // A 32-bit number is widened with its sign; other values give their first
    // eight bytes in host order (missing bytes read as zero).
    int64_t GetNumber64(std::string_view key, int64_t defaultValue) const;

    // Keys present, in ascending byte order.
    std::vector<std::string> Keys() const;

    // Every value with its form and bytes, in key order, and the way back:
    // a set carried between processes arrives whole, whatever keys it holds.
    enum class Form : uint8_t { kRaw, kText, kNumber32, kNumber64 };
    template <typename Visit>  // Visit(std::string_view key, Form, std::string_view bytes)
    void ForEachValue(Visit&& visit) const {
        for (const auto& [key, value] : values_)
            visit(std::string_view(key), value.form,
                  std::string_view(value.bytes.data(), value.bytes.size()));
    }
    // Stores the bytes as given under the form (a text keeps its bytes as they
    // are; GetText still stops at the first NUL).
    void AddStored(std::string_view key, Form form, std::string_view bytes) {
        Store(key, form, bytes.data(), bytes.size());
    }

  private:
    struct Value {
        Form form = Form::kRaw;
        std::vector<char> bytes;
    };
    void Store(std::string_view key, Form form, const void* bytes, std::size_t length);
    const Value* Find(std::string_view key) const;

    std::map<std::string, Value, std::less<>> values_;
};

}  // namespace kivo::metadata
