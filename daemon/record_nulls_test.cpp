// A null in any member of the daemon's records: absent for an optional field (a state file
// written by another encoder keeps the daemon starting), a rejected document otherwise.

#include <gtest/gtest.h>

#include "common/testing/null_members.hpp"
#include "daemon/device_records.hpp"
#include "daemon/service_state.hpp"

namespace zavel::daemon {
namespace {

using json::Json;
using zavel::testing::membersUnder;

// Builds one complete record of each kind and hands it to the shared null-member check with the
// member paths that may be null; a null at any other path must make the decoder reject the
// document.
TEST(DaemonRecordNullsTest, OptionalFieldsReadNullAsAbsentRequiredOnesReject) {
  const Json enrollment{{"enrollmentId", "e"},
                        {"expiresAt", 1.7e12},
                        {"link", "https://link.example/x"},
                        {"secret", "c2VjcmV0"}};
  const Json event{{"eventId", "8C0E3D8A-1111-4A51-9A40-000000000001"},
                   {"reason", "dnsChanged"},
                   {"observedAt", 1.7e12}};
  // Every member of ServiceState is filled, optional ones included, so each path exists for the
  // check to null out; the outbox and enrollment reuse the records checked on their own below.
  const Json state{{"policy", zavel::testing::everyPolicyField()},
                   {"ledger", {{"dayStart", 7.5e8}, {"seconds", 3.5}}},
                   {"enrollment", enrollment},
                   {"timeZone", "America/Sao_Paulo"},
                   {"ownerUID", 501},
                   {"bootTime", 1700000000},
                   {"outbox", {event}},
                   {"lastEvents", {{"dnsChanged", 7.5e8}}},
                   {"lastTrustedTime", 7.5e8 + 0.25},
                   {"dnsBackup", {{"Wi-Fi", "AAEC/v8="}}},
                   {"releaseRequested", false}};
  // The state's optional paths are the policy's own optional members under "/policy" plus the
  // listed ones, which include the five members serviceStateFromJson reads through json::optional.
  std::set<std::string> stateOptionals = zavel::testing::policyOptionalMembers("/policy");
  stateOptionals.merge(membersUnder("", {"policy", "enrollment", "ownerUID", "lastTrustedTime",
                                         "releaseRequested", "ledger/dayStart"}));

  // A generic lambda, so one encoder serves all four record types through the matching toJson
  // overload.
  const auto encodeAll = [](const auto& record) { return toJson(record); };
  {
    SCOPED_TRACE("ServiceState");
    zavel::testing::expectNullMembersFollowRecordRules(state, stateOptionals, serviceStateFromJson,
                                                       encodeAll);
  }
  {
    SCOPED_TRACE("Identity");
    // An empty optional set: every member of these three records is required, so a null in any of
    // them must be rejected.
    zavel::testing::expectNullMembersFollowRecordRules(
        Json{{"deviceId", "d"}, {"childName", "Ana"}, {"deviceKey", "k"}}, {}, identityFromJson,
        encodeAll);
  }
  {
    SCOPED_TRACE("Enrollment");
    zavel::testing::expectNullMembersFollowRecordRules(enrollment, {}, enrollmentFromJson,
                                                       encodeAll);
  }
  {
    SCOPED_TRACE("BypassEvent");
    zavel::testing::expectNullMembersFollowRecordRules(event, {}, bypassEventFromJson, encodeAll);
  }
}

}  // namespace
}  // namespace zavel::daemon
