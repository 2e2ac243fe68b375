/*
 * Tests PolicyTool's line protocol end to end: each case builds JSON input lines by joining
 * strings, passes them to answer, and compares the parsed reply with an expected JSON value.
 * Decide, ledger and gate are each checked on good input. One long-lived tool is then fed a run of
 * bad lines, to show that each gets an error object and that a later good line is still decided.
 */
#include "tools/zavel-policy/policy_tool.hpp"

#include <gtest/gtest.h>

#include "common/json_fields.hpp"

namespace zavel::tools {
namespace {

using json::Json;

// One schedule, "Noite", runs from minute 1260 (21:00) to minute 420 (07:00) on all seven days, so
// it wraps past midnight; the daily limit is 60 minutes.
const char* kPolicy =
    R"({"version":1,"paused":false,"grants":[],"dailyLimitMinutes":60,"adultContentBlocked":false,)"
    R"("socialMedia":{"mode":"always","schedules":[]},)"
    R"("schedules":[{"id":"n","label":"Noite","startMinute":1260,"endMinute":420,"days":[1,2,3,4,5,6,7],"enabled":true}]})";

// A fresh tool per call, so no zone lookup is shared between assertions.
Json answer(Command command, const std::string& line) {
  return Json::parse(PolicyTool(command).answer(line));
}

TEST(PolicyToolTest, Decide) {
  // 2024-01-02 01:00 UTC = 2024-01-01 22:00 in Sao Paulo, inside "Noite".
  const std::string at = "1704157200000";
  // The second case reports 3600 seconds used, exactly the 60-minute limit, and only its decision
  // is compared.
  EXPECT_EQ(answer(Command::decide, std::string(R"({"policy":)") + kPolicy + R"(,"at":)" + at +
                                        R"(,"usedSeconds":0,"timeZone":"America/Sao_Paulo"})"),
            Json::parse(R"({"decision":{"reason":"schedule","label":"Noite"},"dnsRequired":true,)"
                        R"("socialBlocked":true})"));
  // An unknown zone falls back to UTC: 01:00 is still night there.
  EXPECT_EQ(answer(Command::decide, std::string(R"({"policy":)") + kPolicy + R"(,"at":)" +
                                        "1704178800000" +  // 07:00 UTC
                                        R"(,"usedSeconds":3600,"timeZone":"Nowhere/Land"})")
                .at("decision"),
            Json::parse(R"({"reason":"dailyLimit"})"));
}

TEST(PolicyToolTest, LedgerAndGate) {
  EXPECT_EQ(answer(Command::ledger,
                   R"({"ledger":{"seconds":0},"now":1704157200000,"elapsed":4,"active":true,)"
                   R"("timeZone":"UTC"})"),
            Json::parse(R"({"dayStart":725846400.0,"seconds":4.0})"));
  const std::string gate =
      R"({"active":true,"blocked":false,"enforceDNS":true,"blockDarkWeb":true,)"
      R"("blockSocialMedia":false,"socialAddresses":[]})";
  EXPECT_EQ(answer(Command::gate, R"({"gate":)" + gate +
                                      R"(,"host":"1.1.1.1","port":"443","controlPlane":false,)"
                                      R"("systemDNS":false})"),
            Json::parse(R"({"denied":true})"));
}

TEST(PolicyToolTest, BadLinesAnswerAnErrorAndTheToolGoesOn) {
  PolicyTool tool(Command::decide);
  // Empty, not JSON, a JSON array, no policy, a string time, a numeric zone, a policy without its
  // fields, and 2 << 20 = 2,097,152 spaces.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"at":1,"usedSeconds":0,"timeZone":"UTC"})",
      std::string(R"({"policy":)") + kPolicy + R"(,"at":"1","usedSeconds":0,"timeZone":"UTC"})",
      std::string(R"({"policy":)") + kPolicy + R"(,"at":1,"usedSeconds":0,"timeZone":7})",
      R"({"policy":{"version":1},"at":1,"usedSeconds":0,"timeZone":"UTC"})",
      std::string(2 << 20, ' '),
  };
  for (const std::string& line : cases) {
    // Only the first 80 characters are traced, so the long line does not flood the failure
    // message.
    SCOPED_TRACE(line.substr(0, 80));
    const Json out = Json::parse(tool.answer(line));
    ASSERT_TRUE(out.contains("error"));
    EXPECT_TRUE(out["error"].is_string());
    EXPECT_FALSE(out["error"].get<std::string>().empty());
  }
  EXPECT_TRUE(Json::parse(tool.answer(std::string(R"({"policy":)") + kPolicy +
                                      R"(,"at":0,"usedSeconds":0,"timeZone":"UTC"})"))
                  .contains("decision"));
}

}  // namespace
}  // namespace zavel::tools
