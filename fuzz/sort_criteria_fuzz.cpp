// Any text as a Browse SortCriteria, for every identifier form: the sort word
// holds only known columns, and always at least one key.

#include "fuzz/fuzz_target.h"
#include "server/catalog/catalog_statements.h"
#include "server/contentdirectory/sort_criteria.h"

using namespace kivo;
using namespace kivo::contentdirectory;

KIVO_FUZZ_TARGET(sort_criteria) {
    for (int form = 0; form <= 5; ++form) {
        ObjectRef request;
        request.Form = form;
        const catalog::SortSpec spec = ParseSortCriteria(fuzz::Text(data, size), request);
        KIVO_FUZZ_CHECK(spec != 0);
        for (int i = 0; i < 4; ++i) {
            const uint32_t column = (spec >> (8 * i)) & 0x7Fu;
            KIVO_FUZZ_CHECK(column <= static_cast<uint32_t>(catalog::SortColumn::Album));
        }
        KIVO_FUZZ_CHECK(!catalog::statements::ComposeOrderBy(spec).empty());
    }
}
