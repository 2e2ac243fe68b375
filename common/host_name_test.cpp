#include "common/host_name.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zavel {
namespace {

std::string times(int count, const std::string& text) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// What a person counts as one character may be many code points; a cut inside one leaves a
// bare accent, half a flag or a family broken into people.
TEST(DisplayTextTest, CutsAtUserPerceivedCharacters) {
  const std::string eAcute = "e\xCC\x81";  // e + U+0301
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D"
      "\xF0\x9F\x91\xA7";                                             // man ZWJ woman ZWJ girl
  const std::string brazil = "\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7";      // two regional indicators
  const std::string hangul = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";  // jamo L V T: one syllable
  const std::string crlf = "\r\n";
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"ASCII", std::string(100, 'a'), 80, std::string(80, 'a')},
      {"short stays whole", "Ana's MacBook", 80, "Ana's MacBook"},
      {"combining marks", times(100, eAcute), 80, times(80, eAcute)},
      {"mark at the cut", std::string(79, 'a') + eAcute + "b", 80, std::string(79, 'a') + eAcute},
      {"emoji ZWJ sequences", times(90, family), 80, times(80, family)},
      {"ZWJ sequence at the cut", std::string(79, 'a') + family + "b", 80,
       std::string(79, 'a') + family},
      {"flags", times(81, brazil), 80, times(80, brazil)},
      {"flag at the cut", std::string(79, 'a') + brazil + brazil, 80,
       std::string(79, 'a') + brazil},
      {"conjoining jamo", times(81, hangul), 80, times(80, hangul)},
      {"CR LF is one", times(81, crlf), 80, times(80, crlf)},
      {"invalid bytes count one each", std::string(79, 'a') + "\xFF\xFE", 80,
       std::string(79, 'a') + replacement},
      {"zero", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(displayText(c.bytes, c.limit), c.expected);
  }
}

// Bytes that are not UTF-8 become U+FFFD per maximal subpart; everything else is unchanged.
TEST(DisplayTextTest, MakesAnyBytesValidUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"valid", "Debian GNU/Linux 12 (bookworm) \xC3\xA9",
       "Debian GNU/Linux 12 (bookworm) \xC3\xA9"},
      {"empty", "", ""},
      {"stray bytes", "Mac\xFF\xC3", "Mac" + r + r},
      {"truncated sequence", "a\xE2\x82", "a" + r},
      {"surrogate", "a\xED\xA0\x80", "a" + r + r + r},
      {"overlong", "\xC0\xAF", r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"Latin-1 text", "Vers\xE3o 13", "Vers" + r + "o 13"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = displayText(c.bytes);
    EXPECT_EQ(text, c.expected);
    EXPECT_NO_THROW(nlohmann::json(text).dump());
  }
}

}  // namespace
}  // namespace zavel
