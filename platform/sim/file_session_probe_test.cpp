/*
 * Checks FileSessionProbe in two layers. First it runs parse() on literal texts: well-formed ones,
 * each with the dictionary and display list it should yield, and malformed ones that must yield
 * nothing. Then it checks a probe that reads the per-user file under a temporary root, before and
 * after that file exists.
 */
#include "platform/sim/file_session_probe.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_root.hpp"

namespace zavel::platform::sim {
namespace {

using Dictionary = SessionProbe::Dictionary;
// The expected keys come from SessionProbe's own constants, so the tables compare against the
// spelling the probe publishes. Each is held as a std::string to build Dictionary literals.
const std::string kConsole(SessionProbe::kOnConsoleKey);
const std::string kLocked(SessionProbe::kScreenLockedKey);

TEST(FileSessionProbeTest, ParsesValuesWithTheirTypes) {
  struct Case {
    const char* text;
    Dictionary dictionary;
    std::optional<std::vector<bool>> asleep;
  };
  // Each row holds a text, the expected dictionary and the expected asleep flags. An empty text
  // gives one awake display ({false}), "displays=" gives an empty list and "error" gives no list.
  // Spaces and a trailing carriage return are trimmed, and an unknown key such as seat is left out
  // of the dictionary.
  const Case cases[] = {
      {"onConsole=true\nlocked=false\ndisplays=awake,asleep\n",
       {{kConsole, true}, {kLocked, false}},
       {{false, true}}},
      {"", {}, {{false}}},
      {"# the demo's session\n\n  onConsole = false \r\n", {{kConsole, false}}, {{false}}},
      {"locked=1", {{kLocked, std::int64_t{1}}}, {{false}}},
      {"locked=yes\nonConsole=TRUE", {{kLocked, "yes"}, {kConsole, "TRUE"}}, {{false}}},
      {"locked=", {{kLocked, ""}}, {{false}}},
      {"displays=", {}, std::vector<bool>{}},
      {"displays=error", {}, std::nullopt},
      {"displays= asleep , awake ,asleep", {}, {{true, false, true}}},
      {"seat=seat0\nonConsole=true", {{kConsole, true}}, {{false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto contents = FileSessionProbe::parse(c.text);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->dictionary, c.dictionary);
    EXPECT_EQ(contents->displaysAsleep, c.asleep);
  }
}

// Covers each way to be rejected: no '=', an empty key, a key given twice (displays too), an empty
// display word between or after commas, and a word other than awake or asleep.
TEST(FileSessionProbeTest, MalformedFilesAreUnreadable) {
  for (const char* text : {"onConsole", "onConsole=true\ngarbage\n", "=true",
                           "onConsole=true\nonConsole=false", "displays=awake,,asleep",
                           "displays=on", "displays=awake,", "displays=awake\ndisplays=error"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(FileSessionProbe::parse(text));
  }
}

TEST(FileSessionProbeTest, ReadsTheFileOfItsUser) {
  testing::TempRoot root;
  const FileSessionProbe probe(root.paths(), 1001);
  EXPECT_FALSE(probe.sessionDictionary()) << "no file, no session";
  EXPECT_FALSE(probe.activeDisplays(16));

  const auto file = FileSessionProbe::fileFor(root.paths(), 1001);
  EXPECT_EQ(file, root.path() / "var/run/zavel-family-session/1001");
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "onConsole=true\nlocked=false\ndisplays=asleep,awake,asleep\n";
  EXPECT_EQ(probe.sessionDictionary(), (Dictionary{{kConsole, true}, {kLocked, false}}));
  // Ids are 1, 2, 3 in file order; with capacity 2 only the first two come back.
  EXPECT_EQ(probe.activeDisplays(16), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(probe.activeDisplays(2), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(probe.displayIsAsleep(1));
  EXPECT_FALSE(probe.displayIsAsleep(2));
  // The file holds three displays, so id 4 is outside it and reads as asleep.
  EXPECT_TRUE(probe.displayIsAsleep(4)) << "a display the file does not hold";

  // A probe for uid 1002 looks only at its own file, which does not exist.
  EXPECT_FALSE(FileSessionProbe(root.paths(), 1002).sessionDictionary()) << "another user's";
}

}  // namespace
}  // namespace zavel::platform::sim
