/*
 * Takes identifier text apart into an ObjectRef and builds identifier text again from such a ref
 * and the facts of a catalog row. ParseObjectID settles the form from the characters after the
 * first slash. GetObjectID, GetParentID and GetRefID then switch on that form and on the browse
 * kind, so a change to one form has to be carried through all four. Nothing is kept between calls;
 * the one side effect is a warning trace where no identifier can be formed.
 */
#include "server/contentdirectory/object_id.h"

#include <limits>

#include "platform/trace.h"
#include "server/catalog/catalog_row.h"

namespace kivo::contentdirectory {
namespace {

// ParseNumberPart refuses signs, so this text sent back by a client parses to no object.
constexpr char kFailedText[] = "-1";

// A whole decimal number that fits a catalog key; anything else (empty, a
// sign, blanks, letters, too large) is not a number part.
std::optional<uint32_t> ParseNumberPart(std::string_view text) {
    // Without this test an empty part would read as 0, the root's key, and "5/" would name row 0.
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
        // 2147483647 passes and 2147483648 is refused; leading zeros are accepted, so "007" gives
        // 7.
        if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::string Number(uint64_t value) {
    return std::to_string(value);
}

// Keeps the minus sign, which the root's ParentKey of -1 needs. A uint32_t argument fits both
// overloads equally well and would not compile, hence the uint64_t{...} at the callers.
std::string Number(int32_t value) {
    return std::to_string(value);
}

// The categories whose children are items named N/K.
bool ListsItemsByNumber(uint32_t number) {
    return number == kAllMediaKey || number == kAllAudioKey || number == kAllPicturesKey ||
           number == kAllVideoKey;
}

std::string FailedObjectID() {
    platform::Trace(
        "WARNING: ContentDirectoryServer::GetObjectID() failed to acquire a valid ObjectID.\r\n");
    return kFailedText;
}

std::string FailedParentID() {
    platform::Trace(
        "WARNING: ContentDirectoryServer::GetParentID() failed to acquire a valid ParentID.\r\n");
    return kFailedText;
}

}  // namespace

bool IsCategoryNumber(uint32_t number) {
    // 5 to 12 is tested as one range, so the category keys must stay contiguous. 13 lies outside
    // it and parses as a plain container of form 0.
    return number == kAllMediaKey || (number >= kAlbumsKey && number <= kVideoGenresKey);
}

bool IsGroupCategory(uint32_t number) {
    return number == kAlbumsKey || number == kArtistsKey || number == kAudioGenresKey ||
           number == kVideoCreatorsKey || number == kVideoGenresKey;
}

std::optional<ObjectRef> ParseObjectID(std::string_view id) {
    if (id.empty() || id.size() > kMaxObjectIdLength)
        return std::nullopt;

    ObjectRef ref;
    const size_t firstSlash = id.find('/');
    // With no slash, firstSlash is npos and substr takes the whole text, so "12" and "12/31" share
    // this step.
    const auto container = ParseNumberPart(id.substr(0, firstSlash));
    if (!container)
        return std::nullopt;
    ref.ContainerNumber = *container;

    if (firstSlash == std::string_view::npos) {
        // "6" becomes form 3 with an empty Name, "13" becomes form 0.
        ref.Form = IsCategoryNumber(ref.ContainerNumber) ? 3 : 0;
        return ref;
    }

    std::string_view rest = id.substr(firstSlash + 1);
    if (!rest.empty() && rest.front() == '/') {
        // N//P or N//P/K.
        rest.remove_prefix(1);
        // For "4//20/7" the rest is now "20/7", giving P = 20 and K = 7. A further slash stays in
        // the last part, so "4//20/7/1" fails there as a non-number.
        const size_t slash = rest.find('/');
        const auto playlist = ParseNumberPart(rest.substr(0, slash));
        if (!playlist)
            return std::nullopt;
        ref.PlaylistKey = *playlist;
        if (slash == std::string_view::npos) {
            ref.Form = 1;
            return ref;
        }
        const auto item = ParseNumberPart(rest.substr(slash + 1));
        if (!item)
            return std::nullopt;
        ref.Form = 2;
        ref.ItemKey = *item;
        return ref;
    }

    if (!rest.empty() && rest.front() == '"') {
        // N/"V" ends with its closing quote; N/"V"/K never does, so the two
        // stay apart even when V holds quotes and slashes.
        if (rest.size() >= 2 && rest.back() == '"') {
            // The size test keeps a lone quote, which is both front and back, from making size() -
            // 2 wrap around. An empty pair of quotes leaves Name empty, so 7/"" parses to the same
            // ref as 7.
            ref.Form = 3;
            ref.Name = std::string(rest.substr(1, rest.size() - 2));
        } else {
            // The last quote followed by a slash ends the value. In 7/"AC/DC"/31 it is found at
            // index 6 of the rest, so Name is the five characters AC/DC and K is 31. A match at 0
            // is the opening quote itself, as in 7/"/3, and close - 1 would wrap.
            const size_t close = rest.rfind("\"/");
            if (close == std::string_view::npos || close == 0)
                return std::nullopt;
            const auto item = ParseNumberPart(rest.substr(close + 2));
            if (!item)
                return std::nullopt;
            ref.Form = 5;
            ref.Name = std::string(rest.substr(1, close - 1));
            ref.ItemKey = *item;
        }
        if (ref.Name.size() > kMaxNameLength)
            return std::nullopt;
        return ref;
    }

    const auto item = ParseNumberPart(rest);
    if (!item)
        return std::nullopt;
    ref.Form = 4;
    ref.ItemKey = *item;
    return ref;
}

// The value goes in unescaped, quotes included; ParseObjectID can still find its end because it
// looks for the last closing quote.
std::string FormatGroupID(uint32_t number, std::string_view value) {
    std::string id = Number(uint64_t{number});
    id += "/\"";
    id += value;
    id += '"';
    return id;
}

std::string GetGroupObjectID(std::string_view value, const ObjectRef& request) {
    return FormatGroupID(request.ContainerNumber, value);
}

std::string GetObjectID(const RowFacts& row, const ObjectRef& request, BrowseKind kind) {
    const std::string n = Number(uint64_t{request.ContainerNumber});
    const std::string p = Number(uint64_t{request.PlaylistKey});
    const std::string key = Number(row.Key);

    // Metadata answers under the name the client used: the text is rebuilt from the request, and
    // the row's key steps in only where the request carries no ItemKey.
    if (kind == BrowseKind::Metadata) {
        const std::string k = request.ItemKey ? Number(uint64_t{*request.ItemKey}) : key;
        switch (request.Form) {
            case 0:
                return n;
            case 1:
                return n + "//" + p;
            case 2:
                return n + "//" + p + "/" + k;
            case 3:
                return request.Name.empty() ? n
                                            : FormatGroupID(request.ContainerNumber, request.Name);
            case 4:
                return n + "/" + k;
            case 5:
                return FormatGroupID(request.ContainerNumber, request.Name) + "/" + k;
            default:
                return FailedObjectID();
        }
    }

    switch (request.Form) {
        case 0:
            // Classes 1 and 3 are named by their own key and can be browsed directly. Under
            // request 13, row 40 becomes 40 for class 1, 13//40 for class 2 and 13/40 for class 4.
            switch (row.Class) {
                case 1:
                case 3:
                    return key;
                case 2:
                    return n + "//" + key;
                case 4:
                case 5:
                case 6:
                case 7:
                    return n + "/" + key;
                default:
                    return FailedObjectID();
            }
        case 1:
            // The row's class is not looked at here: whatever a playlist container lists gets form
            // 2.
            return n + "//" + p + "/" + key;
        case 3:
            // Must come before the Name test, since these categories are requested without a
            // value: row 31 listed in 6 is 6/31.
            if (ListsItemsByNumber(request.ContainerNumber))
                return n + "/" + key;
            if (!request.Name.empty())
                return FormatGroupID(request.ContainerNumber, request.Name) + "/" + key;
            // The group containers of a category are named by their value,
            // through GetGroupObjectID; a row has no identifier there.
            return FailedObjectID();
        // Forms 2, 4 and 5 name a row inside a container and are not listed from.
        default:
            return FailedObjectID();
    }
}

std::string GetParentID(const RowFacts& row, const ObjectRef& request, BrowseKind kind) {
    const std::string n = Number(uint64_t{request.ContainerNumber});
    const std::string p = Number(uint64_t{request.PlaylistKey});

    if (kind == BrowseKind::Metadata) {
        switch (request.Form) {
            // A bare number says nothing of its parent, so the row supplies it. The other forms
            // drop their last part instead: 4//20 gives 4, and 4//20/7 gives 4//20.
            case 0:
                return Number(row.ParentKey);
            case 1:
            case 4:
                return n;
            case 2:
                return n + "//" + p;
            case 3:
                return request.Name.empty() ? Number(row.ParentKey) : n;
            case 5:
                return FormatGroupID(request.ContainerNumber, request.Name);
            default:
                return FailedParentID();
        }
    }

    // The parent of a listed row is the container the request named, whatever the row's own
    // ParentKey says.
    switch (request.Form) {
        case 0:
            return n;
        case 1:
            return n + "//" + p;
        case 3:
            // Items in the group 7/"AC/DC" have that group as parent, while the groups listed in 7
            // itself have 7.
            if (request.ContainerNumber > 4 && !ListsItemsByNumber(request.ContainerNumber) &&
                !request.Name.empty())
                return FormatGroupID(request.ContainerNumber, request.Name);
            return n;
        default:
            return FailedParentID();
    }
}

std::optional<std::string> GetRefID(const RowFacts& row, const ObjectRef& request,
                                    BrowseKind kind) {
    if (!catalog::IsItemClass(row.Class))
        return std::nullopt;
    // An item seen inside a container (N/K, N/"V"/K, N//P/K) refers to the
    // item itself, K; the listing that names it so says the same as the
    // item's own metadata under that identifier.
    const bool namedInsideContainer = kind == BrowseKind::Metadata &&
                                      (request.Form == 2 || request.Form == 4 || request.Form == 5);
    const bool listedInsideContainer =
        kind == BrowseKind::Children &&
        (request.Form == 0 || request.Form == 1 || request.Form == 3);
    // Row 31 listed in 6 is named 6/31 and refers to 31. Metadata asked for as plain 31 has form 0
    // and gets no reference, as it would point to itself.
    if (namedInsideContainer || listedInsideContainer)
        return Number(row.Key);
    return std::nullopt;
}

}  // namespace kivo::contentdirectory
