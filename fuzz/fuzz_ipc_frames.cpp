// Reads arbitrary bytes as the stream a service socket delivers: frames assembled in pieces
// of varying size (the first bytes choose the piece sizes), each payload then read as what
// crosses the transport: a request (the daemon's endpoint), a status (a client) and a gate
// (the filter). The reader must agree with a plain reading of the same stream, never take
// more than it asked for, and refuse an oversized header before buffering its payload.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/desktop_status.hpp"
#include "common/ipc_frame.hpp"
#include "common/json_fields.hpp"
#include "common/network_gate.hpp"
#include "common/service_request.hpp"

namespace {

constexpr std::size_t kMaxPayload = 4096;

void check(bool condition) {
  if (!condition) std::abort();
}

// The stream read plainly: whole frames up to the first oversized header or the end.
std::vector<std::string> plainFrames(std::span<const std::uint8_t> stream, bool& oversized) {
  std::vector<std::string> frames;
  oversized = false;
  while (stream.size() >= 4) {
    const std::size_t length = (std::size_t{stream[0]} << 24) | (std::size_t{stream[1]} << 16) |
                               (std::size_t{stream[2]} << 8) | stream[3];
    if (length > kMaxPayload) {
      oversized = true;
      break;
    }
    if (stream.size() < 4 + length) break;
    frames.emplace_back(reinterpret_cast<const char*>(stream.data() + 4), length);
    stream = stream.subspan(4 + length);
  }
  return frames;
}

void readAsPayloads(const std::string& payload) {
  if (const auto request = zavel::decodeServiceRequest(payload)) {
    check(payload.size() <= zavel::ServiceRequest::kMaxBytes);
    check(zavel::decodeServiceRequest(zavel::encode(*request)) == request);
  }
  if (const auto status = zavel::decodeDesktopStatus(payload)) {
    if (const auto again = zavel::encode(*status)) {
      check(zavel::decodeDesktopStatus(*again) == status);
    }
  }
  try {
    const zavel::NetworkGate gate = zavel::networkGateFromJson(zavel::json::parse(payload));
    check(zavel::networkGateFromJson(zavel::toJson(gate)) == gate);
  } catch (const zavel::json::DecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  // The first byte seeds the piece sizes; the rest is the stream.
  const std::uint8_t seed = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  bool oversized = false;
  const std::vector<std::string> expected = plainFrames(stream, oversized);

  zavel::FrameReader reader(kMaxPayload);
  std::vector<std::string> frames;
  bool refused = false;
  std::size_t offset = 0;
  std::size_t step = 0;
  while (offset < stream.size()) {
    const std::size_t piece = 1 + ((seed * 31u + step++ * 7u) % 97u);
    const std::size_t wanted = reader.wanted();
    check(wanted > 0);
    const std::size_t offer = std::min({piece, wanted, stream.size() - offset});
    std::size_t taken = 0;
    try {
      taken = reader.append(stream.subspan(offset, offer));
    } catch (const zavel::FrameError&) {
      refused = true;
      break;
    }
    check(taken == offer);  // never more than offered, and all of what it asked for
    offset += taken;
    if (reader.complete()) frames.push_back(reader.take());
  }
  check(frames == expected);
  check(refused == oversized);

  for (const std::string& payload : frames) readAsPayloads(payload);
  return 0;
}
