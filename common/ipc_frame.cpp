/*
 * Writes and reads length-prefixed frames: encodeFrame puts a 4-byte big-endian length before the
 * payload, and FrameReader rebuilds frames from pieces of any size. The reader fills its header
 * buffer first. It then checks the announced length against its limit before reserving payload
 * space, and only then copies payload bytes. complete() turns true once the payload reaches that
 * length, and take() hands the payload out and resets the reader for the next frame.
 */
#include "common/ipc_frame.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace zavel {

std::string encodeFrame(std::string_view payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw FrameError("payload too large for a frame");
  }
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(kFrameHeaderBytes + payload.size());
  // Most significant byte first: a length of 258 gives the bytes 0, 0, 1, 2.
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.append(payload);
  return frame;
}

std::size_t FrameReader::wanted() const {
  if (!haveHeader_) return kFrameHeaderBytes - headerBytes_;
  return length_ - payload_.size();
}

std::size_t FrameReader::append(std::span<const std::uint8_t> bytes) {
  std::size_t taken = 0;
  if (!haveHeader_) {
    const std::size_t n = std::min(bytes.size(), kFrameHeaderBytes - headerBytes_);
    std::copy_n(bytes.begin(), n, header_ + headerBytes_);
    headerBytes_ += n;
    taken = n;
    if (headerBytes_ < kFrameHeaderBytes) return taken;
    const std::uint32_t length = (std::uint32_t{header_[0]} << 24) |
                                 (std::uint32_t{header_[1]} << 16) |
                                 (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
    if (length > maxPayload_) throw FrameError("frame larger than the limit");
    haveHeader_ = true;
    length_ = length;
    payload_.reserve(length_);
  }
  // Capped at what the frame still needs, so bytes of the next frame stay with the caller. A
  // zero-length frame is complete as soon as its header is read and takes nothing here.
  const std::size_t n = std::min(bytes.size() - taken, length_ - payload_.size());
  payload_.append(reinterpret_cast<const char*>(bytes.data() + taken), n);
  return taken + n;
}

std::string FrameReader::take() {
  std::string payload = std::exchange(payload_, {});
  headerBytes_ = 0;
  haveHeader_ = false;
  length_ = 0;
  return payload;
}

}  // namespace zavel
