#pragma once

#include "server/catalog/stored_metadata_line.h"
#include "server/metadata/media_property_set.h"

// The stored metadata line of a file, from the property set its readers
// filled (catalog/stored_metadata_line.h has the line itself).
//
// Thread safety: pure function.
namespace kivo::library {

// The line's values from a property set, with the defaults of the line for
// the keys it lacks; `readers` is today's revision.
catalog::StoredMetadataLine StoredMetadataLineFrom(const metadata::MediaPropertySet& properties);

}  // namespace kivo::library
