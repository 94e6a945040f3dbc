// Any text as an object identifier from a control point. An identifier that
// is taken apart names the same object when it is formed again, and every
// identifier the answer then carries (the object's own, its children's, the
// parent's, the reference) is one the server takes apart again: a control
// point browses with exactly those texts.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "server/contentdirectory/object_id.h"

using namespace kivo::contentdirectory;

namespace {

// An identifier the server hands out: "-1" when none could be formed, or
// one that parses.
void CheckHandedOut(const std::string& id) {
    if (id == "-1") {
        return;
    }
    KIVO_FUZZ_CHECK(ParseObjectID(id).has_value());
}

}  // namespace

KIVO_FUZZ_TARGET(object_id) {
    const std::optional<ObjectRef> ref = ParseObjectID(kivo::fuzz::Text(data, size));
    if (!ref) {
        return;
    }
    KIVO_FUZZ_CHECK(ref->Form >= 0 && ref->Form <= 5);
    KIVO_FUZZ_CHECK(ref->ItemKey.has_value() ==
                    (ref->Form == 2 || ref->Form == 4 || ref->Form == 5));
    KIVO_FUZZ_CHECK(ref->Name.empty() || ref->Form == 3 || ref->Form == 5);
    KIVO_FUZZ_CHECK(ref->Name.size() <= kMaxNameLength);

    // Rows of every class, under a key taken from the input so that the
    // numbers vary with it.
    uint32_t seed = 0;
    std::memcpy(&seed, data, std::min(size, sizeof seed));
    const int32_t key = static_cast<int32_t>(seed & 0x7FFFFFFF);
    for (int32_t cls = 1; cls <= 7; ++cls) {
        const RowFacts row{key, static_cast<int32_t>(seed % 14), cls};
        const std::string self = GetObjectID(row, *ref, BrowseKind::Metadata);
        CheckHandedOut(self);
        // The object named again is the object asked for; only an empty
        // group value has no text of its own.
        if (self != "-1" && !(ref->Form == 3 && ref->Name.empty())) {
            KIVO_FUZZ_CHECK(ParseObjectID(self) == ref);
        }
        for (BrowseKind kind : {BrowseKind::Metadata, BrowseKind::Children}) {
            CheckHandedOut(GetObjectID(row, *ref, kind));
            CheckHandedOut(GetParentID(row, *ref, kind));
            if (std::optional<std::string> refId = GetRefID(row, *ref, kind)) {
                CheckHandedOut(*refId);
            }
        }
    }
}
