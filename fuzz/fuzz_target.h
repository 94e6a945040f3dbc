#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The entry of one fuzz target and the checks inside it.
//
// Built for libFuzzer (KIVO_LIBFUZZER defined), KIVO_FUZZ_TARGET(name) is the
// function libFuzzer calls with every input. In the regular build the same
// body is registered under `name`, and the replay tests run every seed and
// every kept finding through it: the code the suite replays is exactly the
// code that was fuzzed, so a finding that comes back fails the test command.
//
// Inside the body, `data` and `size` are the input. KIVO_FUZZ_CHECK states
// what must hold for every input: under libFuzzer a failed check prints the
// expression and its place and aborts (a finding); in a replay it is reported
// as the failure of that input.
//
// Thread-safety: a target runs on one thread; the registration happens while
// static objects are made, before main.
namespace kivo::fuzz {

using Entry = void (*)(const uint8_t* data, size_t size);

[[noreturn]] void CheckFailed(const char* expression, const char* file, int line);

// Registers a target for the replay (regular build only). Always true.
bool RegisterTarget(const char* name, Entry entry);

inline std::string_view Text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A file holding exactly `size` bytes of `data`, for readers that open files
// by path: `name` in a directory of this process under $TMPDIR (or /tmp),
// rewritten on every call and removed when the process ends. Returns its path.
std::string WriteInputFile(std::string_view name, const uint8_t* data, size_t size);

}  // namespace kivo::fuzz

#define KIVO_FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::kivo::fuzz::CheckFailed(#condition, __FILE__, __LINE__))

#ifdef KIVO_LIBFUZZER
#define KIVO_FUZZ_TARGET(name)                                                \
    static void KivoFuzzBody_##name(const uint8_t* data, size_t size);        \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
        KivoFuzzBody_##name(data, size);                                      \
        return 0;                                                             \
    }                                                                         \
    static void KivoFuzzBody_##name(const uint8_t* data, size_t size)
#else
#define KIVO_FUZZ_TARGET(name)                                         \
    static void KivoFuzzBody_##name(const uint8_t* data, size_t size); \
    [[maybe_unused]] static const bool kivoFuzzRegistered_##name =     \
        ::kivo::fuzz::RegisterTarget(#name, &KivoFuzzBody_##name);     \
    static void KivoFuzzBody_##name(const uint8_t* data, size_t size)
#endif
