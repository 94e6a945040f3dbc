#pragma once

#include <cstdint>
#include <string>

// A library of small tagged MPEG audio files (an ID3v2 tag and three MPEG
// frames, 1.3 KB each: MiniDLNA skips smaller ones as broken) for the end-to-end benchmarks,
// generated once into a cache folder and reused by later runs. Files and
// folders are dated a minute back, as a library already on disk.
//
// Layout: <cache>/part-NN/Artist AAAA/Album BBBBB/Track CCC.mp3, 100 tracks
// per album folder, 10 albums per artist and 1,000 album folders per part; a
// part holds 100,000 files, so sharing part-00 gives a library of 100,000 and
// sharing the cache folder with 10 parts one of 1,000,000 in 10,000 folders.
// Titles repeat across albums and do not follow the file order, so that
// title order is real work for the catalog.
//
// Thread-safety: plain functions on files; one generator per cache folder at a time.
namespace kivo::bench {

constexpr int kFilesPerFolder = 100;
constexpr int kAlbumsPerArtist = 10;
constexpr int kFoldersPerPart = 1000;
constexpr int kFilesPerPart = kFilesPerFolder * kFoldersPerPart;

// The default cache folder: $KIVO_BENCH_CACHE, else $XDG_CACHE_HOME/kivo-bench,
// else ~/.cache/kivo-bench.
std::string DefaultCacheFolder();

// Makes sure <cache>/part-00 .. part-(parts-1) exist completely (a part is
// complete once its marker file exists; an incomplete part is written again).
// Prints progress to stdout. False when a file cannot be written.
bool EnsureLibrary(const std::string& cache, int parts);

std::string PartFolder(const std::string& cache, int part);

// Writes albums firstAlbum .. firstAlbum+albums-1 (their artist folders
// included) under folder, as the parts are written. False when a file cannot
// be written.
bool WriteAlbums(const std::string& folder, int firstAlbum, int albums);

}  // namespace kivo::bench
