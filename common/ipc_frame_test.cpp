/*
 * Tests the frame encoder and reader together: several frames written back to back are fed to one
 * reader in chunks of different sizes, and the size limit is checked at, above and far above its
 * value.
 */
#include "common/ipc_frame.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zavel {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(IpcFrameTest, ReadsBackToBackFramesInAnyChunking) {
  const std::vector<std::string> payloads = {"{\"action\":\"status\"}", "", std::string(300, 'x')};
  std::string stream;
  for (const auto& p : payloads) stream += encodeFrame(p);
  EXPECT_EQ(encodeFrame("").size(), 4u);
  EXPECT_EQ(encodeFrame(std::string(258, 'a')).substr(0, 4), std::string("\0\0\1\2", 4));

  // Chunk sizes below, equal to and above the 4-byte header split headers and payloads at
  // different points. The limit of 300 equals the largest payload, so that frame must still pass.
  for (std::size_t chunk : {1u, 3u, 4u, 7u, 1000u}) {
    SCOPED_TRACE(chunk);
    FrameReader reader(300);
    std::vector<std::string> got;
    auto rest = bytes(stream);
    while (!rest.empty()) {
      const std::size_t offer = std::min(chunk, rest.size());
      const std::size_t taken = reader.append(rest.first(offer));
      ASSERT_GT(taken, 0u);
      ASSERT_LE(taken, offer);
      rest = rest.subspan(taken);
      if (reader.complete()) got.push_back(reader.take());
    }
    EXPECT_EQ(got, payloads);
    // After the last take() the reader is back to waiting for a whole header.
    EXPECT_EQ(reader.wanted(), 4u);
  }
}

TEST(IpcFrameTest, WantedNeverReachesIntoTheNextFrame) {
  FrameReader reader(16);
  EXPECT_EQ(reader.wanted(), 4u);
  const std::string stream = encodeFrame("abc") + encodeFrame("de");
  // The stream holds 7 + 6 bytes; only the first frame's 4-byte header and 3 payload bytes may be
  // taken.
  EXPECT_EQ(reader.append(bytes(stream)), 7u);
  ASSERT_TRUE(reader.complete());
  EXPECT_EQ(reader.take(), "abc");
}

TEST(IpcFrameTest, RefusesAnOversizedHeaderBeforeAnyPayload) {
  FrameReader reader(1024);
  const std::string header = encodeFrame(std::string(1025, 'a')).substr(0, 4);
  EXPECT_THROW(reader.append(bytes(header)), FrameError);
  FrameReader huge(1 << 20);
  EXPECT_THROW(huge.append(bytes(std::string("\xff\xff\xff\xff", 4))), FrameError);

  FrameReader exact(1024);
  const std::string frame = encodeFrame(std::string(1024, 'a'));
  EXPECT_EQ(exact.append(bytes(frame)), frame.size());
  EXPECT_TRUE(exact.complete());
}

}  // namespace
}  // namespace zavel
