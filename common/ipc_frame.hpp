#pragma once
// The frame of the local service transport: a 4-byte big-endian payload length, then the
// payload (a JSON document, or nothing for an empty reply).
//
// Frames come from other processes, so the reader trusts nothing: it refuses a header that
// announces more than its limit before allocating, and it never asks for more bytes than
// the current frame still needs.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zavel {

inline constexpr std::size_t kFrameHeaderBytes = 4;

// A frame whose header announces more than the reader's limit.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Header and payload in one buffer, ready for one write. Throws FrameError for a payload
// that does not fit the 32-bit length.
std::string encodeFrame(std::string_view payload);

// Assembles one frame at a time from a byte stream read in pieces of any size.
class FrameReader {
 public:
  explicit FrameReader(std::size_t maxPayload) : maxPayload_(maxPayload) {}

  // How many more bytes the current frame needs (never 0 before complete()). Reading no more
  // than this keeps the next frame's bytes in the stream.
  std::size_t wanted() const;
  // Takes up to wanted() bytes and returns how many it took. Throws FrameError as soon as
  // a header announces more than maxPayload.
  std::size_t append(std::span<const std::uint8_t> bytes);
  bool complete() const { return haveHeader_ && payload_.size() == length_; }
  // The payload of the complete frame; the reader starts over with the next one.
  std::string take();

 private:
  std::size_t maxPayload_;
  std::uint8_t header_[kFrameHeaderBytes] = {};
  std::size_t headerBytes_ = 0;
  bool haveHeader_ = false;
  std::size_t length_ = 0;
  std::string payload_;
};

}  // namespace zavel
