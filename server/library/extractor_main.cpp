// kivo-media-extractor: reads the metadata of the files the server names, in
// a process of its own so that a reader that hangs or crashes costs the server
// one file, never the pass. Started by the server; not meant to be run by hand.

#include "server/library/extraction_worker.h"
#include "server/metadata/metadata_extraction.h"

int main(int argc, char** argv) {
    return kivo::library::ExtractorMain(argc, argv, [](std::string_view catalogPath) {
        return kivo::metadata::CreateMediaPropertySet(catalogPath);
    });
}
