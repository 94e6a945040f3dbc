// Any text as a Browse Filter: the mask never holds a bit beyond the known
// properties.

#include "fuzz/fuzz_target.h"
#include "server/contentdirectory/filter.h"

using namespace kivo::contentdirectory;

KIVO_FUZZ_TARGET(filter) {
    const FilterMask mask = ParseFilter(kivo::fuzz::Text(data, size));
    KIVO_FUZZ_CHECK((mask & ~kFilterAll) == 0);
}
