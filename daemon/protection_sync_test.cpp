/*
 * Exercises ProtectionService::sync against a fake cloud, following the order sync uses: claim the
 * enrollment, fetch the policy and server time, deliver queued bypass events, then send the status
 * report. SyncTestAccess writes the private fields the tick would set, so the report rules can be
 * driven directly. The fixture gives every device endpoint a successful default answer, and the
 * helpers start a service that is paired, paired with a stored policy, or enrolled and waiting for
 * its claim. Most tests run a sync to completion. Others spawn it and hold the fake server, so a
 * change can land while a call is out.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "daemon/protection_service.hpp"
#include "daemon/testing/service_fixture.hpp"

namespace zavel::daemon {

// Test-only: stands in for the tick, which publishes these in the service.
struct SyncTestAccess {
  // reportStatus compares this with the last reported version, so changing it makes a report due
  // at once, whatever the one-minute interval says.
  static void setAppliedVersion(ProtectionService& service, std::int64_t version) {
    service.appliedVersion_ = version;
  }
  // While this holds a value, every sync reports, and the value is sent as applyError.
  static void setEnforcementError(ProtectionService& service, std::optional<std::string> error) {
    service.enforcementError_ = std::move(error);
  }
  // The report's "state" comes from this decision through deviceState().
  static void setDecision(ProtectionService& service, Decision::Reason reason) {
    service.status_.decision = Decision(reason);
  }
};

namespace {

using json::Json;
using testing::word;
namespace fs = std::filesystem;

// The claim goes through the callable path without device headers; the other three are device API
// paths that carry X-Zavel-Device and X-Zavel-Key.
constexpr const char* kClaim = "/claimEnrollment";
constexpr const char* kPolicy = "/deviceApi/v1/device/policy";
constexpr const char* kBypass = "/deviceApi/v1/device/bypass";
constexpr const char* kStatus = "/deviceApi/v1/device/status";

// The fixture's wall clock stands at 1.8e12 ms; the server's clock differs on purpose.
constexpr double kServerTime = 1.7e12;

// Policies that differ only in version, so equality checks compare versions alone.
Policy policyOf(std::int64_t version) {
  Policy policy;
  policy.version = version;
  return policy;
}

// The one shape fetchPolicy accepts: a "policy" object beside a numeric "serverTime".
std::string policyAnswer(std::int64_t version, double serverTime = kServerTime) {
  return Json{{"policy", toJson(policyOf(version))}, {"serverTime", serverTime}}.dump();
}

// Ids run E1, E2, … and observedAt grows with n, so the order and identity of delivered events can
// be checked.
BypassEvent event(int n) {
  return BypassEvent{"E" + std::to_string(n), word(BypassReason::dnsChanged), 1.75e12 + n};
}

class SyncTest : public testing::ServiceFixture {
 protected:
  // With these defaults a paired sync runs end to end and installs policy version 3.
  SyncTest() {
    cloud.setAnswer(kPolicy, 200, policyAnswer(3));
    cloud.setAnswer(kBypass, 200, "{}");
    cloud.setAnswer(kStatus, 200, "{}");
  }

  // A paired device whose state holds `state`.
  std::unique_ptr<ProtectionService> startPaired(ServiceState state = ServiceState::fresh("UTC")) {
    pair();
    // Stored before start so the service loads this state when it starts up.
    storeState(state);
    return start();
  }

  std::unique_ptr<ProtectionService> startWithPolicy(std::int64_t version) {
    ServiceState state = ServiceState::fresh("UTC");
    state.policy = policyOf(version);
    return startPaired(state);
  }

  // An unpaired device waiting for its enrollment `enr-1` to be claimed.
  std::unique_ptr<ProtectionService> startEnrolled(double expiresAt = 1.9e12) {
    ServiceState state = ServiceState::fresh("UTC");
    state.ownerUID = 501;
    // The default expiry of 1.9e12 ms lies after the trusted now of 1.8e12 ms, so the claim call
    // is made.
    state.enrollment = Enrollment{"enr-1", expiresAt, "https://pair/abc", "the-secret"};
    storeState(state);
    return start();
  }

  // Drives the coroutine to completion before returning.
  void sync(ProtectionService& service) { actor.ask(service.sync()); }

  DesktopStatus status(ProtectionService& service) { return ask(service, ServiceAction::kStatus); }

  // Zero means the sync never got past claiming.
  int deviceCalls() { return cloud.calls(kPolicy) + cloud.calls(kBypass) + cloud.calls(kStatus); }
};

TEST_F(SyncTest, ClaimPairsTheDeviceAndContinuesInTheSameSync) {
  auto service = startEnrolled();
  cloud.setAnswer(kClaim, 200,
                  R"({"result":{"state":"claimed","deviceId":"dev-9","deviceKey":"key-9",)"
                  R"("childName":"Bia"}})");
  sync(*service);

  // The callable wraps the request under "data", and the "result" object of the answer is what
  // claimEnrollment reads.
  EXPECT_EQ(Json::parse(cloud.last(kClaim).body),
            (Json{{"data", {{"enrollmentId", "enr-1"}, {"claimSecret", "the-secret"}}}}));
  // No device key exists before the claim, so none may be sent.
  EXPECT_FALSE(cloud.last(kClaim).has("X-Zavel-Key"));
  EXPECT_TRUE(service->paired());
  EXPECT_EQ(DeviceKeychain::load(secrets), (Identity{"dev-9", "Bia", "key-9"}));
  EXPECT_FALSE(service->stored().enrollment);
  EXPECT_EQ(service->stored().policy, policyOf(3));
  EXPECT_EQ(cloud.last(kPolicy).header("X-Zavel-Device"), "dev-9");
  EXPECT_EQ(cloud.last(kPolicy).header("X-Zavel-Key"), "key-9");
  // claimEnrollment returning true lets the same sync go on to the policy, the events and the
  // report.
  EXPECT_EQ(cloud.calls(kStatus), 1);
  EXPECT_EQ(ServiceStorage::load(paths), service->stored());
  EXPECT_EQ(status(*service).childName, "Bia");
}

// Answers that are not "claimed" return false quietly and leave no error. A "claimed" answer
// without text credentials, a server error and a missing result all throw, and syncFailed reports
// syncUnavailable because no policy is stored.
TEST_F(SyncTest, ClaimAnswersThatDoNotPair) {
  struct Case {
    const char* what;
    int status;
    const char* answer;
    std::optional<StatusError> error;
  };
  const Case cases[] = {
      {"still pending", 200, R"({"result":{"state":"pending"}})", std::nullopt},
      {"state missing", 200, R"({"result":{"deviceId":"d","deviceKey":"k"}})", std::nullopt},
      {"state not text", 200, R"({"result":{"state":true,"deviceId":"d","deviceKey":"k"}})",
       std::nullopt},
      {"claimed without deviceKey", 200, R"({"result":{"state":"claimed","deviceId":"d"}})",
       StatusError::syncUnavailable},
      {"claimed with a numeric deviceId", 200,
       R"({"result":{"state":"claimed","deviceId":7,"deviceKey":"k"}})",
       StatusError::syncUnavailable},
      {"server error", 503, "{}", StatusError::syncUnavailable},
      {"no result object", 200, R"({"state":"claimed"})", StatusError::syncUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.setAnswer(kClaim, c.status, c.answer);
    // A fresh enrolled service per case, so earlier cases leave no trace.
    auto service = startEnrolled();
    const int claimsBefore = cloud.calls(kClaim);
    sync(*service);
    EXPECT_EQ(cloud.calls(kClaim), claimsBefore + 1);
    EXPECT_FALSE(service->paired());
    EXPECT_FALSE(DeviceKeychain::load(secrets));
    EXPECT_TRUE(service->stored().enrollment);
    EXPECT_EQ(status(*service).error, c.error ? std::optional(word(*c.error)) : std::nullopt);
  }
  // No case reaches a device endpoint, because an unconfirmed or failed claim ends the sync before
  // fetchPolicy.
  EXPECT_EQ(deviceCalls(), 0);
}

TEST_F(SyncTest, ClaimWithoutChildNameStoresAnEmptyName) {
  auto service = startEnrolled();
  cloud.setAnswer(kClaim, 200,
                  R"({"result":{"state":"claimed","deviceId":"d","deviceKey":"k","childName":3}})");
  sync(*service);
  EXPECT_EQ(DeviceKeychain::load(secrets), (Identity{"d", "", "k"}));
}

// The keychain save throws before identity_ is set and the enrollment is dropped, so nothing is
// half paired and the enrollment stays for the next try.
TEST_F(SyncTest, AClaimTheCredentialStoreCannotKeepLeavesTheDeviceUnpaired) {
  auto service = startEnrolled();
  cloud.setAnswer(kClaim, 200, R"({"result":{"state":"claimed","deviceId":"d","deviceKey":"k"}})");
  const fs::path store = paths.systemKeychain();
  fs::remove(store);
  fs::create_directories(store);  // the store can no longer be written
  sync(*service);
  EXPECT_FALSE(service->paired());
  EXPECT_TRUE(service->stored().enrollment);
  EXPECT_EQ(status(*service).error, word(StatusError::syncUnavailable));
  EXPECT_EQ(deviceCalls(), 0);
}

// The check uses <=, so an expiry equal to trusted now, 1.8e12, already counts as expired. The
// enrollment is kept unchanged for the app to show.
TEST_F(SyncTest, AnEnrollmentAtOrPastItsExpiryIsNotClaimed) {
  // Trusted now is the wall clock at start-up, 1.8e12 ms.
  for (double expiresAt : {1.8e12, 1.7e12}) {
    SCOPED_TRACE(expiresAt);
    auto service = startEnrolled(expiresAt);
    sync(*service);
    EXPECT_EQ(status(*service).error, word(StatusError::enrollmentExpired));
    EXPECT_EQ(service->stored().enrollment->expiresAt, expiresAt);
  }
  EXPECT_EQ(cloud.calls(kClaim), 0);
}

// With no identity and no enrollment, claimEnrollment returns false before any call, and no error
// is reported.
TEST_F(SyncTest, NothingHappensUnpairedWithoutAnEnrollment) {
  auto service = start();
  sync(*service);
  EXPECT_EQ(cloud.calls(kClaim) + deviceCalls(), 0);
  EXPECT_FALSE(status(*service).error);
}

TEST_F(SyncTest, PolicyInstallsAndReanchorsTheTrustedClock) {
  auto service = startPaired();
  // Wall time passed before the sync must not show in trustedNow, which restarts at the server
  // time.
  clock.advance(20);
  sync(*service);
  EXPECT_EQ(service->stored().policy, policyOf(3));
  EXPECT_EQ(ServiceStorage::load(paths)->policy, policyOf(3));
  // The policy request carries an empty object; the device is named only by its headers.
  EXPECT_EQ(Json::parse(cloud.last(kPolicy).body), Json::object());
  EXPECT_EQ(service->trustedNow(), Date::fromEpochMilliseconds(kServerTime));
  clock.advance(10);
  // After the fetch, trustedNow is the server time plus uptime elapsed since then: 10 s later
  // gives kServerTime + 10.
  EXPECT_EQ(service->trustedNow(), Date::fromEpochMilliseconds(kServerTime).adding(10));
  const DesktopStatus shown = status(*service);
  // lastSync is the wall clock at the fetch, here 10 s before now.
  EXPECT_EQ(shown.lastSync, clock.now().adding(-10));
  EXPECT_FALSE(shown.error);
}

// With a policy stored, only an older version is refused, and an equal one is accepted. Without
// one, only a negative version is refused. A refusal throws before the trusted clock, lastSync or
// the disk change.
TEST_F(SyncTest, PolicyVersionsThatAreAccepted) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> stored;
    std::int64_t offered;
    bool accepted;
  };
  const Case cases[] = {
      {"first policy", std::nullopt, 0, true},
      {"first policy with a negative version", std::nullopt, -1, false},
      {"newer", 3, 4, true},
      {"same version", 3, 3, true},
      {"older", 3, 2, false},
      {"negative after a stored one", 0, -5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto service = c.stored ? startWithPolicy(*c.stored) : startPaired();
    cloud.setAnswer(kPolicy, 200, policyAnswer(c.offered));
    const Date trustedBefore = service->trustedNow();
    sync(*service);
    const DesktopStatus shown = status(*service);
    if (c.accepted) {
      EXPECT_EQ(service->stored().policy, policyOf(c.offered));
      EXPECT_EQ(service->trustedNow(), Date::fromEpochMilliseconds(kServerTime));
      EXPECT_FALSE(shown.error);
    } else {
      EXPECT_EQ(service->stored().policy,
                c.stored ? std::optional(policyOf(*c.stored)) : std::nullopt);
      EXPECT_EQ(service->trustedNow(), trustedBefore);
      // lastSync is set only after a policy is accepted.
      EXPECT_FALSE(shown.lastSync);
      EXPECT_EQ(shown.error,
                c.stored ? std::nullopt : std::optional(word(StatusError::syncUnavailable)));
    }
    EXPECT_EQ(ServiceStorage::load(paths)->policy, service->stored().policy);
  }
}

// Every bad shape throws inside fetchPolicy before any state changes, and the throw also skips
// event delivery and the report.
TEST_F(SyncTest, PolicyAnswersOfTheWrongShapeChangeNothing) {
  const Json good = toJson(policyOf(4));
  struct Case {
    const char* what;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"no serverTime", 200, Json{{"policy", good}}.dump()},
      {"serverTime as text", 200, Json{{"policy", good}, {"serverTime", "1700000000000"}}.dump()},
      {"no policy", 200, Json{{"serverTime", kServerTime}}.dump()},
      {"policy not an object", 200, Json{{"policy", "v4"}, {"serverTime", kServerTime}}.dump()},
      {"policy that does not decode", 200,
       Json{{"policy", {{"version", "4"}}}, {"serverTime", kServerTime}}.dump()},
      {"body not JSON", 200, "<html>"},
      {"body an array", 200, "[]"},
      {"server error", 500, "{}"},
  };
  for (const Case& c : cases) {
    for (const bool withPolicy : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (withPolicy ? ", policy stored" : ", no policy"));
      auto service = withPolicy ? startWithPolicy(2) : startPaired();
      // Queues one event; a bypass call would show that delivery ran.
      service->record(BypassReason::quitAttempt);
      cloud.setAnswer(kPolicy, c.status, c.answer);
      const int reportsBefore = cloud.calls(kBypass) + cloud.calls(kStatus);
      const Date trustedBefore = service->trustedNow();
      sync(*service);
      EXPECT_EQ(service->stored().policy, withPolicy ? std::optional(policyOf(2)) : std::nullopt);
      EXPECT_EQ(service->trustedNow(), trustedBefore);
      EXPECT_EQ(service->stored().outbox.size(), 1u);
      EXPECT_EQ(cloud.calls(kBypass) + cloud.calls(kStatus), reportsBefore);
      const DesktopStatus shown = status(*service);
      EXPECT_FALSE(shown.lastSync);
      EXPECT_EQ(shown.error,
                withPolicy ? std::nullopt : std::optional(word(StatusError::syncUnavailable)));
    }
  }
}

// Ten events go per sync, taken from the front: 25 leave as 10, 10 and 5, and after the first sync
// E11 leads the outbox.
TEST_F(SyncTest, TwentyFiveEventsGoOutOverThreeSyncs) {
  ServiceState state = ServiceState::fresh("UTC");
  for (int n = 1; n <= 25; ++n) state.outbox.push_back(event(n));
  auto service = startPaired(state);
  // An empty next means the outbox is empty, so only a non-empty id is checked.
  for (const auto& [calls, next] : {std::pair{10, "E11"}, {20, "E21"}, {25, ""}}) {
    SCOPED_TRACE(calls);
    sync(*service);
    EXPECT_EQ(cloud.calls(kBypass), calls);
    EXPECT_EQ(service->stored().outbox.size(), 25u - calls);
    if (*next) {
      EXPECT_EQ(service->stored().outbox.front().eventId, next);
    }
    // Each delivered event is saved at once, so the disk matches memory after every sync.
    EXPECT_EQ(ServiceStorage::load(paths)->outbox, service->stored().outbox);
  }
  EXPECT_EQ(Json::parse(cloud.last(kBypass).body),
            (Json{{"eventId", "E25"}, {"reason", "dnsChanged"}, {"observedAt", 1.75e12 + 25}}));
  EXPECT_EQ(cloud.last(kBypass).header("X-Zavel-Device"), "dev-1");
}

TEST_F(SyncTest, AFailedDeliveryKeepsTheRestAndSkipsTheReport) {
  ServiceState state = ServiceState::fresh("UTC");
  for (int n = 1; n <= 5; ++n) state.outbox.push_back(event(n));
  auto service = startPaired(state);
  cloud.setAnswer(kBypass, 500, "{}");
  // The two queued answers serve E1 and E2, and E3 gets the 500 default. The throw leaves E3 to E5
  // queued and skips the status report.
  cloud.queueAnswer(kBypass, 200, "{}");
  cloud.queueAnswer(kBypass, 200, "{}");
  sync(*service);

  EXPECT_EQ(cloud.calls(kBypass), 3);
  ASSERT_EQ(service->stored().outbox.size(), 3u);
  EXPECT_EQ(service->stored().outbox.front().eventId, "E3");
  EXPECT_EQ(ServiceStorage::load(paths)->outbox, service->stored().outbox);
  EXPECT_EQ(cloud.calls(kStatus), 0);
  EXPECT_FALSE(status(*service).error);  // a policy is stored: the failure stays quiet

  cloud.setAnswer(kBypass, 200, "{}");
  // The remaining three go out, and the report, skipped before, is now sent.
  sync(*service);
  EXPECT_TRUE(service->stored().outbox.empty());
  EXPECT_EQ(cloud.calls(kStatus), 1);
}

// The batch is copied before the first await and removal goes by id, so an event recorded
// mid-delivery survives, as the only entry, for the next sync.
TEST_F(SyncTest, EventsRecordedDuringDeliveryWaitForTheNextSync) {
  ServiceState state = ServiceState::fresh("UTC");
  for (int n = 1; n <= 3; ++n) state.outbox.push_back(event(n));
  auto service = startPaired(state);
  cloud.server().hold(kBypass);
  auto done = actor.spawn(service->sync());
  // The first bypass call is held, so the event below is recorded while the delivery waits.
  actor.runUntil([&] { return cloud.calls(kBypass) == 1; });
  service->record(BypassReason::vpnDetected);
  cloud.server().release();
  actor.runUntil([&] { return done->has_value(); });

  EXPECT_EQ(cloud.calls(kBypass), 3);
  ASSERT_EQ(service->stored().outbox.size(), 1u);
  EXPECT_EQ(service->stored().outbox[0].reason, word(BypassReason::vpnDetected));
  EXPECT_EQ(ServiceStorage::load(paths)->outbox, service->stored().outbox);
}

// syncBusy_ makes an overlapping sync return at once. BusyScope clears it when the first one ends,
// so a later sync runs again.
TEST_F(SyncTest, ASecondSyncWhileOneIsOutDoesNothing) {
  auto service = startPaired();
  cloud.server().hold();
  auto first = actor.spawn(service->sync());
  actor.runUntil([&] { return cloud.calls(kPolicy) == 1; });
  auto second = actor.spawn(service->sync());
  actor.runUntil([&] { return second->has_value(); });
  EXPECT_FALSE(first->has_value());
  cloud.server().release();
  actor.runUntil([&] { return first->has_value(); });
  EXPECT_EQ(cloud.calls(kPolicy), 1);
  // Done, the sync may run again.
  sync(*service);
  EXPECT_EQ(cloud.calls(kPolicy), 2);
}

// For each endpoint in turn, a 410 answer ends with releaseRequested set in memory and on disk.
TEST_F(SyncTest, TheCloudDisowningTheDeviceStartsTheRelease) {
  for (const char* path : {kClaim, kPolicy, kBypass, kStatus}) {
    SCOPED_TRACE(path);
    cloud.setAnswer(kPolicy, 200, policyAnswer(3));
    cloud.setAnswer(kBypass, 200, "{}");
    cloud.setAnswer(kStatus, 200, "{}");
    cloud.setAnswer(kClaim, 200,
                    R"({"result":{"state":"claimed","deviceId":"d","deviceKey":"k"}})");
    cloud.setAnswer(path, 410, "gone");
    // Clears the identity saved by the previous round, so the claim round starts unpaired.
    DeviceKeychain::remove(secrets);
    std::unique_ptr<ProtectionService> service;
    if (std::string_view(path) == kClaim) {
      service = startEnrolled();
    } else {
      ServiceState state = ServiceState::fresh("UTC");
      state.outbox.push_back(event(1));
      service = startPaired(state);
    }
    sync(*service);
    EXPECT_EQ(service->stored().releaseRequested, true);
    EXPECT_EQ(ServiceStorage::load(paths)->releaseRequested, true);
    // The unpaired path returns before the syncUnavailable report.
    EXPECT_NE(status(*service).error, word(StatusError::syncUnavailable));

    const auto before = cloud.server().requests().size();
    sync(*service);
    // Once release is requested, sync returns before making any request.
    EXPECT_EQ(cloud.server().requests().size(), before);
  }
}

// With the storage root removed, the save of the release flag fails and saveOrReport shows
// removalFailed; the flag is still set in memory.
TEST_F(SyncTest, AReleaseThatCannotBeSavedIsReported) {
  auto service = startPaired();
  cloud.setAnswer(kPolicy, 410, "");
  fs::remove_all(ServiceStorage::root(paths));
  sync(*service);
  EXPECT_EQ(service->stored().releaseRequested, true);  // the tick still releases
  EXPECT_EQ(status(*service).error, word(StatusError::removalFailed));
}

// fetchPolicy assigns the policy before saving it, so the failed save throws with the policy
// already in memory and no delivery or report follows.
TEST_F(SyncTest, AFailedSaveEndsTheSync) {
  ServiceState state = ServiceState::fresh("UTC");
  state.outbox.push_back(event(1));
  auto service = startPaired(state);
  fs::remove_all(ServiceStorage::root(paths));
  sync(*service);
  // The new policy is enforced from memory; nothing goes out that the disk does not know.
  EXPECT_EQ(service->stored().policy, policyOf(3));
  EXPECT_EQ(cloud.calls(kBypass) + cloud.calls(kStatus), 0);
}

TEST_F(SyncTest, StatusReportBody) {
  ServiceState state = ServiceState::fresh("UTC");
  // 1799.5 s is 29.99 minutes, which wholeMinutes truncates to 29.
  state.ledger.seconds = 1799.5;
  auto service = startPaired(state);
  SyncTestAccess::setAppliedVersion(*service, 3);
  SyncTestAccess::setEnforcementError(*service, word(StatusError::dnsUnavailable));
  sync(*service);
  EXPECT_EQ(Json::parse(cloud.last(kStatus).body), (Json{{"appliedPolicyVersion", 3},
                                                         {"applyError", "dnsUnavailable"},
                                                         {"state", "offline"},
                                                         {"usedMinutesToday", 29},
                                                         {"capabilities", capabilityList()}}));
  EXPECT_EQ(cloud.last(kStatus).header("X-Zavel-Key"), "key-1");

  SyncTestAccess::setEnforcementError(*service, std::nullopt);
  // With the error gone and version 3 already reported, only the 60-second interval makes the next
  // report due.
  clock.advance(60);
  sync(*service);
  EXPECT_TRUE(Json::parse(cloud.last(kStatus).body).at("applyError").is_null());
}

// A new decision alone does not make a report due, so each case advances the clock a full minute.
TEST_F(SyncTest, ReportStateFollowsTheDecision) {
  using R = Decision::Reason;
  const std::pair<R, const char*> cases[] = {
      {R::protectionMissing, "offline"},
      {R::dailyLimit, "limitReached"},
      {R::allowed, "protected"},
      {R::parentPause, "paused"},
      {R::schedule, "paused"},
      {R::vpn, "paused"},
      {R::tor, "paused"},
  };
  auto service = startPaired();
  for (const auto& [reason, state] : cases) {
    SCOPED_TRACE(state);
    SyncTestAccess::setDecision(*service, reason);
    clock.advance(60);
    sync(*service);
    EXPECT_EQ(Json::parse(cloud.last(kStatus).body).at("state"), state);
  }
}

// Traced: 30 s then 29 s makes 59, not due; 1 more reaches 60 and reports; 0 s later is not due. A
// new version reports, then the same version does not. A present error reports on every sync, and
// a cleared one 1 s after the last report does not. A clock set back makes the interval negative
// and reports, and 10 s after that is not due.
TEST_F(SyncTest, ReportsComeOncePerMinuteUnlessSomethingChanged) {
  auto service = startPaired();
  sync(*service);  // the first sync always reports
  int reports = 1;
  EXPECT_EQ(cloud.calls(kStatus), reports);

  struct Step {
    const char* what;
    double advance;
    std::function<void()> change;
    bool reported;
  };
  const Step steps[] = {
      {"30 s later", 30, {}, false},
      {"59 s after the report", 29, {}, false},
      {"60 s after the report", 1, {}, true},
      {"right after", 0, {}, false},
      {"applied version changed", 1, [&] { SyncTestAccess::setAppliedVersion(*service, 3); }, true},
      {"version already reported", 1, {}, false},
      {"enforcement error present", 1,
       [&] { SyncTestAccess::setEnforcementError(*service, word(StatusError::filterUnavailable)); },
       true},
      {"enforcement error still present", 1, {}, true},
      {"error cleared", 1, [&] { SyncTestAccess::setEnforcementError(*service, std::nullopt); },
       false},
      {"wall clock set back a day", 0, [&] { clock.setNow(clock.now().adding(-86400)); }, true},
      {"10 s after that", 10, {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    clock.advance(step.advance);
    if (step.change) step.change();
    sync(*service);
    if (step.reported) ++reports;
    EXPECT_EQ(cloud.calls(kStatus), reports);
  }
}

// lastReport_ is moved only after the call succeeds, so a failed report is due again on the next
// sync; the third sync falls within the minute.
TEST_F(SyncTest, AFailedReportIsSentAgainNextSync) {
  auto service = startPaired();
  cloud.setAnswer(kStatus, 502, "{}");
  sync(*service);
  cloud.setAnswer(kStatus, 200, "{}");
  sync(*service);
  EXPECT_EQ(cloud.calls(kStatus), 2);
  sync(*service);
  EXPECT_EQ(cloud.calls(kStatus), 2);
}

// The version is captured before the await, so a version the tick applies while the call is out is
// not taken as reported and goes out on the next sync.
TEST_F(SyncTest, AVersionAppliedWhileTheReportIsOutIsReportedNext) {
  auto service = startPaired();
  SyncTestAccess::setAppliedVersion(*service, 2);
  cloud.server().hold(kStatus);
  auto done = actor.spawn(service->sync());
  actor.runUntil([&] { return cloud.calls(kStatus) == 1; });
  SyncTestAccess::setAppliedVersion(*service, 3);
  cloud.server().release();
  actor.runUntil([&] { return done->has_value(); });
  EXPECT_EQ(Json::parse(cloud.last(kStatus).body).at("appliedPolicyVersion"), 2);

  sync(*service);
  EXPECT_EQ(cloud.calls(kStatus), 2);
  EXPECT_EQ(Json::parse(cloud.last(kStatus).body).at("appliedPolicyVersion"), 3);
}

}  // namespace
}  // namespace zavel::daemon
