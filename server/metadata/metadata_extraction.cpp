/*
 * Describes a file in two stages: values taken from its path, name and file status come first,
 * then one reader adds what the content holds. The stages meet in the property set: the MIME type
 * and extension stored by the first are read back to choose the reader. The thumbnail note comes
 * last, once a reader has had its chance to fill the cover.
 */
#include "server/metadata/metadata_extraction.h"

#include "common/path_forms.h"
#include "platform/date_text.h"
#include "platform/file_system.h"
#include "server/metadata/album_art.h"
#include "server/metadata/audio_reader.h"
#include "server/metadata/image_reader.h"
#include "server/metadata/media_type_table.h"
#include "server/metadata/mp3_reader.h"
#include "server/metadata/video_reader.h"

namespace kivo::metadata {

namespace {

constexpr std::string_view kCreatorTitleSeparator = " - ";

}  // namespace

CreatorTitle SplitCreatorTitle(std::string_view name) {
    const std::size_t at = name.find(kCreatorTitleSeparator);
    if (at == std::string_view::npos) {
        return {{}, std::string(name)};
    }
    // Later separators stay in the title: "A - B - C" gives "A" and "B - C". A hyphen without a
    // space on both sides does not split.
    CreatorTitle result{std::string(name.substr(0, at)),
                        std::string(name.substr(at + kCreatorTitleSeparator.size()))};
    // "Artist - " gives creator "Artist" and title "Artist - ", so only an empty name leaves the
    // title empty.
    if (result.title.empty()) {
        result.title = std::string(name);
    }
    return result;
}

int32_t ItemClassFromClassCode(uint32_t classCode) {
    switch (classCode) {
        case kClassCodeImageItem:
            return kItemClassImage;
        case kClassCodeAudioItem:
            return kItemClassAudio;
        case kClassCodeVideoItem:
            return kItemClassVideo;
        default:
            return kItemClassOther;
    }
}

void AddFileLevelProperties(MediaPropertySet& set, std::string_view catalogPath) {
    // Only "/" separates: on Linux a backslash is an ordinary name character
    // ("AC\DC - Thunder.mp3" is one name).
    const std::size_t slash = catalogPath.rfind('/');
    const std::string_view fileName =
        slash == std::string_view::npos ? catalogPath : catalogPath.substr(slash + 1);
    set.AddText(keys::kFileName, fileName);

    // The last dot counts: "a.tar.gz" gives "gz" and "a.tar", while ".hidden" gives "hidden" and
    // an empty name. Without a dot the extension key stays absent.
    const std::size_t dot = fileName.rfind('.');
    std::string_view dottedExtension;
    std::string_view nameWithoutExtension = fileName;
    if (dot != std::string_view::npos) {
        dottedExtension = fileName.substr(dot);
        nameWithoutExtension = fileName.substr(0, dot);
        set.AddText(keys::kExtension, dottedExtension.substr(1));
    }
    set.AddText(keys::kFileNameWe, nameWithoutExtension);

    // A path too long for the 8-bit buffer is not opened at all: a cut path
    // could name some other file.
    const std::string path8 = common::ToFileSystemForm(catalogPath);
    // Strictly less leaves room for the terminator: 2047 bytes pass, 2048 do not.
    if (path8.size() < kFileSystemPathBufferSize) {
        if (const auto info = platform::StatFile(path8); info && !info->isDirectory) {
            set.AddNumber64(keys::kFileSize, static_cast<int64_t>(info->size));
            set.AddText(keys::kFileTimeStr, platform::IsoDateText(info->lastWriteTime));
        }
    }

    set.AddText(keys::kMimeType, MediaTypeTable::LookupMimeType(dottedExtension));
    set.AddNumber(keys::kItemClass,
                  ItemClassFromClassCode(MediaTypeTable::LookupClassCode(dottedExtension)));

    const CreatorTitle creatorTitle = SplitCreatorTitle(nameWithoutExtension);
    // Stored even when empty, so the key is present for names without a separator.
    set.AddText(keys::kCreator, creatorTitle.creator);
    set.AddText(keys::kTitle, creatorTitle.title);
}

MediaPropertySet CreateMediaPropertySet(std::string_view catalogPath) {
    MediaPropertySet set;
    AddFileLevelProperties(set, catalogPath);
    const std::string mimeType = set.GetText(keys::kMimeType);
    const std::string extension = set.GetText(keys::kExtension);
    EmbeddedPicture cover;
    // The first match wins, so an "audio/mpeg" file never reaches the extension tests.
    if (mimeType == "audio/mpeg") {
        ReadMp3Metadata(set, catalogPath, &cover);
    } else if (IsTagLibAudioExtension(extension)) {
        ReadAudioMetadata(set, catalogPath, extension, &cover);
    } else if (IsVideoReaderExtension(extension)) {
        ReadVideoMetadata(set, catalogPath, extension);
    } else {
        ReadImageMetadata(set, catalogPath, mimeType);
    }
    // For videos and images the cover is still as constructed, since their readers are not handed
    // it.
    NoteThumbnailSource(set, &cover);
    return set;
}

}  // namespace kivo::metadata
