/*
 * Turns an EXIF block into at most two entries of the property set, a date and an orientation. The
 * block must carry the EXIF prefix; libexif then parses it, and tag texts are read as views into
 * the parsed data, which has to outlive them. Each date text passes a check of its separators,
 * digits and ranges, so a malformed one counts as absent and the next candidate is tried.
 */
#include "server/metadata/exif_reader.h"

#include <libexif/exif-data.h>

#include <memory>

namespace kivo::metadata {

namespace {

struct ExifDataUnref {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};

// False for an empty view too, so text that passes has at least one digit.
bool Digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return !text.empty();
}

// Expects text that Digits accepted and has no overflow check; the callers here pass two or four
// digits, so the result is at most 9999.
int Number(std::string_view digits) {
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// The ASCII value of a tag, up to its NUL; "" when the directory lacks it.
std::string_view Text(ExifContent* directory, ExifTag tag) {
    ExifEntry* entry = directory != nullptr ? exif_content_get_entry(directory, tag) : nullptr;
    if (entry == nullptr || entry->format != EXIF_FORMAT_ASCII || entry->data == nullptr)
        return {};
    // The entry's size bounds the view, since the data may lack a closing NUL; find then gives
    // npos and substr keeps the whole text.
    const std::string_view text(reinterpret_cast<const char*>(entry->data), entry->size);
    return text.substr(0, text.find('\0'));
}

}  // namespace

std::string ExifDateText(std::string_view text) {
    // "YYYY:MM:DD HH:MM:SS"
    if (text.size() < 10 || text[4] != ':' || text[7] != ':')
        return {};
    const std::string_view year = text.substr(0, 4);
    const std::string_view month = text.substr(5, 2);
    const std::string_view day = text.substr(8, 2);
    if (!Digits(year) || !Digits(month) || !Digits(day) || Number(year) == 0 || Number(month) < 1 ||
        Number(month) > 12 || Number(day) < 1 || Number(day) > 31)
        return {};
    std::string date = std::string(year) + "-" + std::string(month) + "-" + std::string(day);
    if (text.size() < 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':')
        return date;
    const std::string_view hours = text.substr(11, 2);
    const std::string_view minutes = text.substr(14, 2);
    const std::string_view seconds = text.substr(17, 2);
    // Second 60 is let through for leap seconds. A bad time costs only the time: "2019:07:14
    // 24:00:00" gives "2019-07-14".
    if (!Digits(hours) || !Digits(minutes) || !Digits(seconds) || Number(hours) > 23 ||
        Number(minutes) > 59 || Number(seconds) > 60)
        return date;
    return date + "T" + std::string(hours) + ":" + std::string(minutes) + ":" +
           std::string(seconds);
}

void AddExifValues(MediaPropertySet& set, std::string_view block, bool withOrientation) {
    // The explicit length 6 keeps the two NULs in the comparison; without it the view would end
    // after "Exif".
    if (block.size() < 6 || block.substr(0, 6) != std::string_view("Exif\0\0", 6))
        return;
    const std::unique_ptr<ExifData, ExifDataUnref> data(exif_data_new());
    if (!data)
        return;
    // As the file has it: libexif's fixing of blocks to the EXIF standard
    // would make up the entries a camera left out, a date of today among them.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(block.data()),
                        static_cast<unsigned int>(block.size()));

    ExifContent* main = data->ifd[EXIF_IFD_0];
    ExifContent* exif = data->ifd[EXIF_IFD_EXIF];
    // The first candidate that yields a date wins. An original of "0000:00:00 00:00:00" fails on
    // its year 0, so the digitized time is looked at next.
    for (std::string_view candidate :
         {Text(exif, EXIF_TAG_DATE_TIME_ORIGINAL), Text(exif, EXIF_TAG_DATE_TIME_DIGITIZED),
          Text(main, EXIF_TAG_DATE_TIME)}) {
        if (std::string date = ExifDateText(candidate); !date.empty()) {
            set.AddText(keys::kDate, date);
            break;
        }
    }
    if (!withOrientation || main == nullptr)
        return;
    ExifEntry* entry = exif_content_get_entry(main, EXIF_TAG_ORIENTATION);
    if (entry == nullptr || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 ||
        entry->size < 2)
        return;
    // The block states its own byte order: the bytes 00 06 are 6 in big-endian order but 1536 in
    // little-endian order, which the range check below would drop.
    const ExifShort orientation = exif_get_short(entry->data, exif_data_get_byte_order(data.get()));
    if (orientation >= 1 && orientation <= 8)
        set.AddNumber(keys::kOrientation, orientation);
}

}  // namespace kivo::metadata
