/*
 * Checks that Base64 round-trips lengths 0 to 69 and matches known encodings, that non-canonical
 * text is rejected, and that SHA-256 matches the standard digests of "abc" and the empty string.
 */
#include "common/encoding.hpp"

#include <gtest/gtest.h>

namespace zavel {
namespace {

TEST(EncodingTest, Base64RoundTripsEveryLength) {
  Bytes bytes;
  for (int n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    const std::string text = base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64Decode(text), bytes);
    // The byte pattern wraps modulo 256, so values vary across all groups and padding cases.
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 250));
  }
  EXPECT_EQ(base64Encode(Bytes{'M', 'a', 'n'}), "TWFu");
  EXPECT_EQ(base64Encode(Bytes{0xff, 0xfe}), "//4=");
}

TEST(EncodingTest, Base64RejectsNonCanonicalText) {
  // Covers a bad length, interior padding, whitespace at either end, a foreign character and
  // excess padding.
  for (const char* bad : {"TWF", "TW=u", "TWFu\n", " TWFu", "TW*u", "T===", "====", "TWFuTQ=x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad));
  }
}

TEST(EncodingTest, Sha256Hex) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zavel
