#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/metadata/media_property_set.h"

// What the server and its metadata extractor processes say to each other over
// a pair of pipes. Both ends are built from this one tree and run on the same
// machine, so numbers travel in host order.
//
//   extractor, once at its start:  the 8 bytes of kExtractorHello
//   server, per file:              frame(path in the catalog form)
//   extractor, per file, in order: frame(property set)
//
// A frame is a 32-bit length and that many bytes. A property set is a list of
// values, each a 16-bit key length, the key, a form byte, a 32-bit value
// length and the value's bytes: every key the readers wrote travels, so new
// keys pass through without a change here.
//
// Thread safety: pure functions; a FrameBuffer belongs to one thread.
namespace kivo::library {

inline constexpr std::string_view kExtractorHello = "KIVOEX01";

// Largest frame either side accepts; a longer one means the peer is broken.
inline constexpr std::size_t kMaxFrameBytes = 16u << 20;

// Appends the frame of a payload to `out`.
void AppendFrame(std::string& out, std::string_view payload);

// Collects bytes read from a pipe and hands out the frames they complete.
class FrameBuffer {
  public:
    enum class Next { kNeedMore, kFrame, kTooLarge };

    void Append(const char* bytes, std::size_t length) { data_.append(bytes, length); }
    // The next whole frame's payload into `payload`; kTooLarge when a frame
    // announces more than kMaxFrameBytes (the stream cannot be trusted after it).
    Next Pop(std::string& payload);
    // Takes `length` raw bytes from the front (the hello); false if fewer are here.
    bool TakeRaw(std::size_t length, std::string& bytes);
    std::size_t Buffered() const { return data_.size() - consumed_; }

  private:
    std::string data_;
    std::size_t consumed_ = 0;  // bytes at the front of data_ already handed out
};

std::string EncodePropertySet(const metadata::MediaPropertySet& set);

// nullopt when the payload is not a well-formed list of values (a cut value,
// an unknown form, or a number whose size does not match its form).
std::optional<metadata::MediaPropertySet> DecodePropertySet(std::string_view payload);

}  // namespace kivo::library
