/*
 * Exercises the policy decoder and encoder: a sample document from testdata, a minimal document,
 * the matrix of inputs that decide dnsRequired, documents that must be rejected as a whole, and
 * unknown keys with out-of-range values. Most cases end with a round trip through toJson and
 * policyFromJson, compared with the defaulted equality.
 */
#include "common/policy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zavel {
namespace {

using json::Json;

Policy decode(const std::string& text) { return policyFromJson(json::parse(text)); }

// The path is relative, so the test depends on the working directory. A file that cannot be opened
// yields an empty string, which then fails to decode.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(PolicyTest, PreviewLiteralDecodes) {
  const Policy p = decode(readFile("testdata/preview_policy.json"));
  EXPECT_EQ(p.version, 4);
  EXPECT_EQ(p.adultContentBlocked, true);
  ASSERT_TRUE(p.socialMedia);
  EXPECT_EQ(p.socialMedia->mode, SocialMediaRule::Mode::scheduled);
  EXPECT_EQ(p.socialMedia->schedules.at(0).label, "Pausa das redes sociais");
  ASSERT_EQ(p.schedules.size(), 2u);
  EXPECT_EQ(p.schedules[0].id, "sleep");
  EXPECT_EQ(p.schedules[1].days, (std::vector<std::int64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(p.dailyLimitMinutes, 120);
  EXPECT_FALSE(p.pausedUntil);
  // The round trip must reproduce every field, including the nested social rule and both
  // schedules.
  EXPECT_EQ(policyFromJson(toJson(p)), p);
}

TEST(PolicyTest, MinimalDocumentAndRoundTripLeavesAbsentKeysOut) {
  // Only the four required keys, so every optional field stays empty.
  const Policy p = decode(R"({"version":1,"schedules":[],"paused":false,"grants":[]})");
  // True only because an absent adultContentBlocked counts as true.
  EXPECT_TRUE(p.dnsRequired());
  const Json encoded = toJson(p);
  // None of the optional keys may appear in the encoding when the fields are empty.
  for (const char* key : {"adultContentBlocked", "enforceDNS", "blockVPN", "blockDarkWeb",
                          "socialMedia", "pausedUntil", "dailyLimitMinutes"}) {
    EXPECT_FALSE(encoded.contains(key)) << key;
  }
  EXPECT_EQ(policyFromJson(encoded), p);
}

TEST(PolicyTest, DnsRequired) {
  struct Case {
    const char* extra;
    bool expected;
  };
  // Each extra text is spliced in after "grants":[] and before the closing brace. Once
  // adultContentBlocked is false, only enforceDNS true or a social mode other than off makes the
  // result true, even with an empty schedule list.
  const Case cases[] = {
      {"", true},
      {R"(,"adultContentBlocked":false)", false},
      {R"(,"adultContentBlocked":false,"socialMedia":{"mode":"off","schedules":[]})", false},
      {R"(,"adultContentBlocked":false,"socialMedia":{"mode":"always","schedules":[]})", true},
      {R"(,"adultContentBlocked":false,"socialMedia":{"mode":"scheduled","schedules":[]})", true},
      {R"(,"adultContentBlocked":false,"enforceDNS":true)", true},
      {R"(,"adultContentBlocked":false,"enforceDNS":false)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const Policy p = decode(
        std::string(R"({"version":1,"schedules":[],"paused":false,"grants":[])") + c.extra + "}");
    EXPECT_EQ(p.dnsRequired(), c.expected);
  }
}

TEST(PolicyTest, MalformedDocumentsFailWhole) {
  // A valid schedule. The last check decodes it, so the schedule cases below fail only because of
  // the member they drop or change.
  const std::string schedule =
      R"({"id":"s","label":"l","startMinute":1,"endMinute":2,"days":[1],"enabled":true})";
  // Each document differs from a valid one in one place: a missing required key (including inside
  // a grant, schedule or social rule), a wrong JSON type, a mode outside the three words, or a top
  // level that is not an object.
  const char* cases[] = {
      // missing required keys
      R"({"schedules":[],"paused":false,"grants":[]})",
      R"({"version":1,"paused":false,"grants":[]})",
      R"({"version":1,"schedules":[],"grants":[]})",
      R"({"version":1,"schedules":[],"paused":false})",
      R"({"version":1,"schedules":[],"paused":false,"grants":[{"id":"g","expiresAt":1}]})",
      R"({"version":1,"schedules":[{"id":"s","label":"l","startMinute":1,"endMinute":2,"days":[1]}],"paused":false,"grants":[]})",
      R"({"version":1,"schedules":[],"paused":false,"grants":[],"socialMedia":{"mode":"off"}})",
      // wrong types
      R"({"version":"1","schedules":[],"paused":false,"grants":[]})",
      R"({"version":1.5,"schedules":[],"paused":false,"grants":[]})",
      R"({"version":4.0,"schedules":[],"paused":false,"grants":[]})",
      R"({"version":18446744073709551615,"schedules":[],"paused":false,"grants":[]})",
      R"({"version":1,"schedules":{},"paused":false,"grants":[]})",
      R"({"version":1,"schedules":[],"paused":"false","grants":[]})",
      R"({"version":1,"schedules":[],"paused":0,"grants":[]})",
      R"({"version":null,"schedules":[],"paused":false,"grants":[]})",
      R"({"version":1,"schedules":[],"paused":false,"grants":[],"pausedUntil":"soon"})",
      R"({"version":1,"schedules":[],"paused":false,"grants":[],"dailyLimitMinutes":90.5})",
      R"({"version":1,"schedules":[],"paused":false,"grants":[],"blockVPN":"yes"})",
      R"({"version":1,"schedules":[],"paused":false,"grants":[{"id":"g","minutes":1,"expiresAt":"x"}]})",
      R"({"version":1,"schedules":[],"paused":false,"grants":[7]})",
      R"({"version":1,"schedules":[{"id":"s","label":"l","startMinute":1,"endMinute":2,"days":[1.5],"enabled":true}],"paused":false,"grants":[]})",
      R"({"version":1,"schedules":[{"id":1,"label":"l","startMinute":1,"endMinute":2,"days":[1],"enabled":true}],"paused":false,"grants":[]})",
      // unknown enumeration value
      R"({"version":1,"schedules":[],"paused":false,"grants":[],"socialMedia":{"mode":"sometimes","schedules":[]}})",
      R"({"version":1,"schedules":[],"paused":false,"grants":[],"socialMedia":{"mode":"Always","schedules":[]}})",
      // not an object at all
      R"([])",
      R"("policy")",
      R"(null)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Only json::DecodeError counts; any other exception type fails the expectation.
    EXPECT_THROW(decode(text), json::DecodeError);
  }
  EXPECT_NO_THROW(scheduleFromJson(json::parse(schedule)));
}

TEST(PolicyTest, UnknownKeysIgnoredAndOutOfRangeValuesKept) {
  // The unknown keys "future" and "color" are skipped. The negative version, the minutes outside a
  // day, the days 9 and 0 and the negative limit are kept unchanged.
  const Policy p = decode(R"({"version":-3,"future":{"x":[1,2]},"paused":true,"grants":[],
    "schedules":[{"id":"s","label":"l","startMinute":2000,"endMinute":-10,"days":[9,0],
                  "enabled":false,"color":"red"}],"dailyLimitMinutes":-5,"pausedUntil":12})");
  EXPECT_EQ(p.version, -3);
  EXPECT_EQ(p.schedules[0].startMinute, 2000);
  EXPECT_EQ(p.schedules[0].endMinute, -10);
  EXPECT_EQ(p.schedules[0].days, (std::vector<std::int64_t>{9, 0}));
  EXPECT_EQ(p.dailyLimitMinutes, -5);
  EXPECT_EQ(p.pausedUntil, 12.0);  // an integer is a fine number for a float field
  // Out-of-range values survive a round trip too, because neither direction checks ranges.
  EXPECT_EQ(policyFromJson(toJson(p)), p);
}

}  // namespace
}  // namespace zavel
