#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace kivo::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

    // Writes a file below the directory (parents created) and returns its path.
    std::filesystem::path WriteFile(const std::string& relative, const std::string& bytes) const;

  private:
    std::filesystem::path path_;
};

// Dates a folder and everything below it `age` back, as a library already on
// disk: files written a moment ago would wait for a later pass until they
// have settled, and a test would wait with them.
void DateBack(const std::filesystem::path& root,
              std::chrono::seconds age = std::chrono::minutes(1));

}  // namespace kivo::test
