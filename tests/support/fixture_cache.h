#pragma once

#include <filesystem>
#include <functional>
#include <string>

// Media fixtures made once per build. Every test runs in a program of its
// own and encoding media costs far more than the test that reads it, so the
// first program makes a folder into the build tree's cache and the others
// use that copy (read only). A folder appears there whole, renamed into
// place, under a name that changes with the recipe it was made from: a
// change of what the maker does beyond the recipe text needs a new recipe
// text (a revision number at its end).
//
// Thread: any. Programs may make the same folder at once: one copy is kept,
// the others are removed.
namespace kivo::test {

// The folder of `kind` made by `make` from `recipe`. `make` fills the empty
// folder it is given and answers whether the result may be kept for other
// programs; when it may not (a tool failed), "" is answered and nothing is
// kept.
std::filesystem::path CachedFixtureFolder(
    const std::string& kind, const std::string& recipe,
    const std::function<bool(const std::filesystem::path& folder)>& make);

}  // namespace kivo::test
