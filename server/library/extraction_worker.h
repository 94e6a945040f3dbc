#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "server/metadata/media_property_set.h"

// The body of a metadata extractor process (kivo-media-extractor): reads the
// paths the server sends, builds each file's property set and sends it back,
// one file at a time, in order (extraction_wire.h says how).
//
// The server bounds the time a file may take by killing the process; the
// bound on bytes examined is kept here, because only this process knows what
// it reads: a watchdog thread follows the process's read counter and ends
// the process when one file has made it read more than the bound, whatever
// library was reading. The server sees the process end and treats the file
// as one whose metadata cannot be read.
//
// Threads: the calling thread serves the requests; the watchdog thread lives
// as long as RunExtractionWorker.
namespace kivo::library {

using ExtractFunction = std::function<metadata::MediaPropertySet(std::string_view catalogPath)>;

// Exit status of an extractor that stopped a file for reading too many bytes.
inline constexpr int kExitByteBoundExceeded = 3;

// Serves requests from `in` and answers on `out` until `in` ends (status 0)
// or cannot be read or `out` cannot be written (status 1). maxBytesPerFile 0
// means no byte bound.
int RunExtractionWorker(int in, int out, const ExtractFunction& extract, uint64_t maxBytesPerFile);

// The command line of an extractor: "--max-bytes N" and "--parent PID" (the
// server's process id: the extractor ends when that process does). Runs the
// worker on standard input and output and returns the exit status.
int ExtractorMain(int argc, const char* const* argv, const ExtractFunction& extract);

// An extractor that does one of several tasks, each a function from a request
// text to a property set, chosen by "--task NAME" ("metadata" when the
// option is absent: the request is a path, the answer its property set).
inline constexpr std::string_view kMetadataTask = "metadata";
// The request: metadata::ThumbnailRequest; the answer: metadata::MakeThumbnailOf.
inline constexpr std::string_view kThumbnailTask = "thumbnail";
using ExtractorTasks = std::map<std::string, ExtractFunction, std::less<>>;
int ExtractorMain(int argc, const char* const* argv, const ExtractorTasks& tasks);

}  // namespace kivo::library
