#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

// What the replay tests see of the registered targets (regular build only).
namespace kivo::fuzz {

// Thrown by a failed KIVO_FUZZ_CHECK during a replay.
class CheckFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The names of the registered targets, sorted.
std::vector<std::string> TargetNames();

// The target of that name, or nullptr.
Entry FindTarget(const std::string& name);

}  // namespace kivo::fuzz
