// A null in any member of a shared record: absent for an optional field, a rejected document
// for anything else. Records that nest others (a status holds a policy and a decision) are
// checked through the nesting, so each optional reader is exercised where it is used.

#include <gtest/gtest.h>

#include "common/decision.hpp"
#include "common/desktop_status.hpp"
#include "common/network_gate.hpp"
#include "common/policy.hpp"
#include "common/service_request.hpp"
#include "common/testing/null_members.hpp"
#include "common/usage_ledger.hpp"

namespace zavel {
namespace {

using json::Json;

using testing::membersUnder;
using testing::policyOptionalMembers;

TEST(RecordNullsTest, OptionalFieldsReadNullAsAbsentRequiredOnesReject) {
  Json status = toJson(DesktopStatus());
  status["policy"] = testing::everyPolicyField();
  status["decision"] = Json{{"reason", "schedule"}, {"label", "Sono"}, {"until", 1.7e12}};
  status["lastSync"] = 7.5e8;
  status["error"] = "syncUnavailable";
  status["enrollmentLink"] = "https://link.example/x";
  status["enrollmentExpiresAt"] = 1.7e12;
  std::set<std::string> statusOptionals = policyOptionalMembers("/policy");
  statusOptionals.merge(
      membersUnder("", {"policy", "lastSync", "error", "enrollmentLink", "enrollmentExpiresAt",
                        "decision/label", "decision/until"}));

  const auto encodeAll = [](const auto& record) { return toJson(record); };
  {
    SCOPED_TRACE("Policy");
    testing::expectNullMembersFollowRecordRules(
        testing::everyPolicyField(), policyOptionalMembers(""), policyFromJson, encodeAll);
  }
  {
    SCOPED_TRACE("DesktopStatus");
    testing::expectNullMembersFollowRecordRules(status, statusOptionals, desktopStatusFromJson,
                                                encodeAll);
  }
  {
    SCOPED_TRACE("Decision");
    testing::expectNullMembersFollowRecordRules(
        status["decision"], membersUnder("", {"label", "until"}), decisionFromJson, encodeAll);
  }
  {
    SCOPED_TRACE("UsageLedger");
    testing::expectNullMembersFollowRecordRules(Json{{"dayStart", 7.5e8}, {"seconds", 42.5}},
                                                membersUnder("", {"dayStart"}), usageLedgerFromJson,
                                                encodeAll);
  }
  {
    SCOPED_TRACE("ServiceRequest");
    testing::expectNullMembersFollowRecordRules(Json{{"action", "status"}}, {},
                                                serviceRequestFromJson, encodeAll);
  }
  {
    SCOPED_TRACE("NetworkGate");
    const Json gate{{"active", true},           {"blocked", false},
                    {"enforceDNS", true},       {"blockDarkWeb", true},
                    {"blockSocialMedia", true}, {"socialAddresses", {"157.240.1.1", "::1"}}};
    testing::expectNullMembersFollowRecordRules(gate, {}, networkGateFromJson, encodeAll);
  }
}

// The cloud's own spelling of "no limit" reaches the decision as no limit.
TEST(RecordNullsTest, CloudPolicyWithNullLimitDecodes) {
  const Policy p = policyFromJson(json::parse(
      R"({"version":2,"schedules":[],"paused":false,"grants":[],"dailyLimitMinutes":null,
          "pausedUntil":null,"socialMedia":null})"));
  EXPECT_FALSE(p.dailyLimitMinutes || p.pausedUntil || p.socialMedia);
  EXPECT_EQ(toJson(p).dump(), R"({"grants":[],"paused":false,"schedules":[],"version":2})");
}

}  // namespace
}  // namespace zavel
