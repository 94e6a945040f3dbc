#pragma once

#include <string>

// Internal to the readers: a system library opened at its first use instead
// of at program start.
//
// The video and HEIF readers stand on libraries that pull in a hundred more
// (every codec FFmpeg was built with): linked into the programs, they would
// add tens of milliseconds and megabytes to every start of the server and of
// each extractor process, whether or not a film or a HEIF photo is ever read.
// Opened on demand, only a process that meets such a file pays, once.
//
// A library is opened by the exact soname of the headers the readers were
// compiled with, so the structures they read have the layout they expect.
// It is never closed: the functions bound from it stay valid for the life of
// the process.
//
// Thread safety: construct each library once (a function-local static); the
// object is read-only afterwards.
namespace kivo::metadata::detail {

class SharedLibrary {
  public:
    // Opens the library; when it is not installed the log says so once, and
    // loaded() is false.
    explicit SharedLibrary(std::string soname);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }

    // Sets `function` to the library's function of that name; false (and the
    // log says so) when the library lacks it.
    template <typename Function>
    bool Bind(const char* name, Function*& function) const {
        function = reinterpret_cast<Function*>(Symbol(name));
        return function != nullptr;
    }

  private:
    void* Symbol(const char* name) const;

    std::string soname_;
    void* handle_ = nullptr;  // never closed
};

}  // namespace kivo::metadata::detail
