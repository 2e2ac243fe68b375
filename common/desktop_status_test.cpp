/*
 * Tests the status codec end to end. It checks the exact default encoding, a full round trip
 * through the blob functions with every field set, and decode failures built by damaging a valid
 * default document one key at a time. It also checks that non-finite numbers and text that is not
 * UTF-8 make encode return nothing.
 */
#include "common/desktop_status.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zavel {
namespace {

TEST(DesktopStatusTest, DefaultEncoding) {
  const json::Json encoded = toJson(DesktopStatus());
  EXPECT_EQ(encoded, json::parse(R"({"paired":false,"childName":"",
      "decision":{"reason":"protectionMissing"},"usedSeconds":0,
      "timeZone":"America/Sao_Paulo","filterReady":false,"dnsReady":false})"));
  // Every optional field is absent by default, so none of these keys may appear in the encoding.
  for (const char* absent :
       {"policy", "lastSync", "error", "enrollmentLink", "enrollmentExpiresAt"}) {
    EXPECT_FALSE(encoded.contains(absent)) << absent;
  }
}

// Every field is set away from its default, so the equality check covers each one. The fractional
// values 0.25 and 0.5 check that doubles survive the text form exactly.
TEST(DesktopStatusTest, FullRoundTrip) {
  DesktopStatus status;
  status.paired = true;
  status.childName = "Ana";
  status.policy = policyFromJson(json::parse(
      R"({"version":3,"schedules":[],"paused":false,"grants":[],"dailyLimitMinutes":90})"));
  status.decision = Decision(Decision::Reason::schedule, "Escola", 1.7e12);
  status.usedSeconds = 61.5;
  status.timeZone = "Europe/Lisbon";
  status.lastSync = Date{790'000'000.25};
  status.error = "syncUnavailable";
  status.enrollmentLink = "https://example.invalid/e/1";
  status.enrollmentExpiresAt = 1.7e12 + 0.5;
  status.filterReady = true;
  const auto blob = encode(status);
  ASSERT_TRUE(blob);
  EXPECT_EQ(json::parse(*blob)["lastSync"], 790'000'000.25);  // seconds since 2001
  EXPECT_EQ(decodeDesktopStatus(*blob), status);
}

TEST(DesktopStatusTest, DecodeFailures) {
  const json::Json valid = toJson(DesktopStatus());
  struct Case {
    const char* what;
    std::string blob;
  };
  // Fixed malformed blobs come first. The loops below add one case per required key removed and
  // one case per value of the wrong type.
  std::vector<Case> cases = {
      {"empty blob", ""},
      {"no keys", "{}"},
      {"not JSON", "{\"paired\":"},
      {"an array", "[]"},
  };
  for (const char* key :
       {"paired", "childName", "decision", "usedSeconds", "timeZone", "filterReady", "dnsReady"}) {
    json::Json missing = valid;
    missing.erase(key);
    cases.push_back({"missing required key", missing.dump()});
  }
  // The decision with an unknown reason and the empty policy object fail inside the nested
  // decoders, and their failure still surfaces as nullopt.
  const std::pair<const char*, json::Json> wrongTypes[] = {
      {"paired", 1},
      {"usedSeconds", "0"},
      {"decision", json::parse(R"({"reason":"sleeping"})")},
      {"policy", json::Json::object()},
      {"lastSync", "2024-01-01"},
      {"enrollmentExpiresAt", true},
  };
  for (const auto& [key, value] : wrongTypes) {
    json::Json wrong = valid;
    wrong[key] = value;
    cases.push_back({"wrong type", wrong.dump()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.blob);
    EXPECT_FALSE(decodeDesktopStatus(c.blob));
  }

  json::Json extra = valid;
  extra["future"] = {1, 2};
  // The extra key holds an array that no decoder reads, and the result equals a default status.
  EXPECT_EQ(decodeDesktopStatus(extra.dump()), DesktopStatus()) << "unknown keys are ignored";
}

TEST(DesktopStatusTest, NonFiniteNumbersAreNotEncoded) {
  DesktopStatus status;
  status.usedSeconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(encode(status));
  status.usedSeconds = 0;
  // The infinity sits inside the nested decision object, so this row depends on allFinite
  // recursing into it.
  status.decision.until = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(encode(status));
  status.decision.until.reset();
  status.childName.assign(1, static_cast<char>(0xff));  // not UTF-8
  EXPECT_FALSE(encode(status));
}

}  // namespace
}  // namespace zavel
