// kivo-media-extractor: reads the metadata of the files the server names (or,
// started with "--task thumbnail", makes their thumbnails), in a process of
// its own so that a reader that hangs or crashes costs the server one file,
// never the pass. Started by the server; not meant to be run by hand.

#include "server/library/extraction_worker.h"
#include "server/metadata/album_art.h"
#include "server/metadata/metadata_extraction.h"

int main(int argc, char** argv) {
    using namespace kivo;
    const library::ExtractorTasks tasks{
        {std::string(library::kMetadataTask),
         [](std::string_view catalogPath) {
             return metadata::CreateMediaPropertySet(catalogPath);
         }},
        {std::string(library::kThumbnailTask),
         [](std::string_view request) { return metadata::MakeThumbnailOf(request); }},
    };
    return library::ExtractorMain(argc, argv, tasks);
}
