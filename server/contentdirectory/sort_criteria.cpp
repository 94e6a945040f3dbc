/*
 * Scans the criteria text once from left to right, adding each recognised property with the latest
 * sign to the sort word, and falls back to an order chosen by the request's form when none is
 * found.
 */
#include "server/contentdirectory/sort_criteria.h"
#include "server/net/text_codec.h"

#include <array>

namespace kivo::contentdirectory {
namespace {

struct SortWord {
    std::string_view Text;
    catalog::SortColumn Column;
};

constexpr std::array kSortWords{
    SortWord{"dc:title", catalog::SortColumn::Title},
    SortWord{"dc:creator", catalog::SortColumn::Creator},
    SortWord{"upnp:album", catalog::SortColumn::Album},
    SortWord{"upnp:genre", catalog::SortColumn::Genre},
};

constexpr int kMaxSortKeys = 4;

}  // namespace

catalog::SortSpec ParseSortCriteria(std::string_view criteria, const ObjectRef& request) {
    catalog::SortSpec spec = 0;
    int keys = 0;
    // A sign holds across skipped characters until a key uses it: "+ dc:title,dc:creator" gives
    // Title ascending, then Creator descending.
    bool descending = true;
    size_t pos = 0;
    while (pos < criteria.size() && keys < kMaxSortKeys) {
        const char c = criteria[pos];
        if (c == '+') {
            descending = false;
        } else if (c == '-') {
            descending = true;
        } else if (c == 'd' || c == 'u') {
            const std::string_view rest = criteria.substr(pos);
            bool matched = false;
            for (const SortWord& word : kSortWords) {
                // Only the prefix is compared, so "dc:titles" counts as dc:title and its "s" is
                // passed over.
                if (net::NetStartsWithIgnoreCase(rest, word.Text)) {
                    spec = catalog::AddSortKey(spec, word.Column, descending);
                    ++keys;
                    descending = true;
                    pos += word.Text.size();
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
        }
        // Stepping one character at a time also finds a key inside an unknown word, as in
        // "xdc:title".
        ++pos;
    }
    if (keys == 0)
        return request.Form == 1 ? catalog::SortSpec{1} : catalog::SortSpec{2};
    return spec;
}

}  // namespace kivo::contentdirectory
