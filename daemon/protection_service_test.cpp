/*
 * Tests ProtectionService through the fixture's fakes. storeState() and pair() prepare what the
 * next start() finds. start() builds a service over the fake clock, console, cloud, filter and
 * proxy, and ask() or spawn() sends one request on the test actor. The start-up cases cover the
 * private state file, restart detection, credentials and the cloud URL. The request cases cover
 * the owner gate, agent and app pulses, event suppression, the outbox limit, enrollment and extra
 * time. Concurrency cases hold the fake cloud's answer, run the actor until a condition holds,
 * then release it. The last test checks the fake filter link itself.
 */
#include "daemon/protection_service.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

#include "daemon/testing/service_fixture.hpp"
#include "platform/platform_error.hpp"
#include "platform/testing/expect_platform_error.hpp"

namespace zavel::daemon {
namespace {

using testing::expectPlatformError;
using testing::kBegin;
using testing::kBoot;
using testing::kTimeRequest;
using testing::word;

using ProtectionServiceTest = testing::ServiceFixture;

using json::Json;
namespace fs = std::filesystem;

// The state file must be readable and writable only by its owner, mode 0600. A fresh state takes
// the machine's zone and the current boot time, and its outbox starts empty.
TEST_F(ProtectionServiceTest, FirstStartIsUnpairedAndWritesThePrivateStateFile) {
  auto service = start();
  const fs::path file = ServiceStorage::stateURL(paths);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(service->stored().bootTime, kBoot);
  EXPECT_EQ(service->stored().timeZone, Calendar::system().identifier());
  EXPECT_TRUE(service->stored().outbox.empty());

  const DesktopStatus status = ask(*service, ServiceAction::kStatus);
  EXPECT_FALSE(status.paired);
  EXPECT_EQ(status.decision.reason, Decision::Reason::protectionMissing);
  EXPECT_EQ(status.timeZone, service->stored().timeZone);
  EXPECT_FALSE(status.error);
  // Filter and proxy are the tick's business, and only once paired.
  EXPECT_TRUE(filter->gates().empty());
  EXPECT_TRUE(dns->configured.empty());
}

TEST_F(ProtectionServiceTest, RestartWithoutRebootIsReportedOnceWhenPaired) {
  struct Case {
    const char* what;
    bool paired;
    std::int64_t storedBoot, currentBoot;
    std::size_t events;
  };
  // Only the first case records an event. The event needs a credential, a nonzero boot time and
  // the same boot time as stored. The zero case shows that an unknown boot time never counts as a
  // match.
  const Case cases[] = {
      {"restart without reboot", true, kBoot, kBoot, 1},
      {"restart after reboot", true, kBoot - 3600, kBoot, 0},
      {"unknown boot time", true, 0, 0, 0},
      {"unpaired restart", false, kBoot, kBoot, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case removes the credential first, so a pair() from an earlier case cannot reach the
    // unpaired case.
    DeviceKeychain::remove(secrets);
    if (c.paired) pair();
    ServiceState state = ServiceState::fresh("America/Sao_Paulo");
    state.bootTime = c.storedBoot;
    storeState(state);
    bootTime = c.currentBoot;
    auto service = start();
    ASSERT_EQ(service->stored().outbox.size(), c.events);
    if (c.events) {
      EXPECT_EQ(service->stored().outbox[0].reason, word(BypassReason::serviceInterrupted));
      // observedAt comes from the fake wall clock, not from trusted time.
      EXPECT_EQ(service->stored().outbox[0].observedAt, 1.8e12);
      // 36 characters is the length of a UUID in its hyphenated text form.
      EXPECT_EQ(service->stored().outbox[0].eventId.size(), 36u);
    }
    // Start-up saves even when it records nothing, so the stored boot time is current for the next
    // comparison.
    EXPECT_EQ(ServiceStorage::load(paths), service->stored());  // saved at the end of start-up
  }
}

TEST_F(ProtectionServiceTest, StoredPolicyWithoutCredential) {
  ServiceState state = ServiceState::fresh("Europe/Lisbon");
  state.policy = Policy{};
  state.ownerUID = 501;
  storeState(state);
  // Without a release request, a stored policy with no credential makes start-up fail, and the
  // error names the state file. With a release requested, the state resets to fresh in the
  // machine's zone.
  expectPlatformError([&] { start(); }, platform::PlatformError::fileReadNoPermission,
                      ServiceStorage::stateURL(paths).string());

  state.releaseRequested = true;
  storeState(state);
  auto service = start();
  EXPECT_FALSE(service->stored().policy);
  EXPECT_FALSE(service->stored().ownerUID);
  EXPECT_FALSE(service->stored().releaseRequested);
  EXPECT_EQ(service->stored().timeZone, Calendar::system().identifier());
}

TEST_F(ProtectionServiceTest, UnusableStorageOrCredentialStoreRefusesToStart) {
  storeState(ServiceState::fresh("UTC"));
  {
    // A state file that holds only a time zone fails to decode, and that DecodeError comes out of
    // start() as it is.
    std::ofstream(ServiceStorage::stateURL(paths)) << R"({"timeZone":"UTC"})";
    EXPECT_THROW(start(), json::DecodeError);
  }
  storeState(ServiceState::fresh("UTC"));
  fs::create_directories(paths.systemKeychain().parent_path());
  // A world-writable directory above the credential store is expected to make start-up fail, with
  // an error that names the store.
  fs::permissions(paths.systemKeychain().parent_path(), fs::perms(0777));
  expectPlatformError([&] { start(); }, platform::PlatformError::fileReadNoPermission,
                      paths.systemKeychain().string());
}

TEST_F(ProtectionServiceTest, TrustedTimeNeverGoesBehindTheLastTrustedTime) {
  ServiceState state = ServiceState::fresh("UTC");
  // The stored last trusted time is a day ahead of the wall clock, so trusted time starts from it
  // instead of from now().
  const Date lastTrusted = clock.now().adding(86400);
  state.lastTrustedTime = lastTrusted;
  storeState(state);
  auto service = start();
  EXPECT_EQ(service->trustedNow(), lastTrusted);
  clock.advance(30);
  EXPECT_EQ(service->trustedNow(), lastTrusted.adding(30));
  // Trusted time moves only with uptime, so setting the wall clock to zero changes nothing.
  clock.setNow(Date{0});  // the wall clock moves; trusted time does not follow
  EXPECT_EQ(service->trustedNow(), lastTrusted.adding(30));
  // An uptime of 1 is below the uptime anchored at start, so max(0, ...) clamps the elapsed time
  // to zero.
  clock.setUptime(1);  // uptime below the anchor counts as no time passed
  EXPECT_EQ(service->trustedNow(), lastTrusted);
}

TEST_F(ProtectionServiceTest, OwnerGateRefusesOtherAccountsWithoutTouchingState) {
  ServiceState state = ServiceState::fresh("UTC");
  state.ownerUID = 501;
  storeState(state);
  auto service = start();
  for (std::string_view action : {ServiceAction::kStatus, ServiceAction::kAgentActive,
                                  ServiceAction::kBegin, ServiceAction::kQuitAttempt}) {
    SCOPED_TRACE(action);
    // The refused answer equals a default status with only the error word, so pairing, policy and
    // enrollment details are not returned to another account.
    const DesktopStatus refused = ask(*service, action, 502);
    DesktopStatus expected;
    expected.error = word(StatusError::differentUser);
    EXPECT_EQ(refused, expected);
  }
  // No pulse was set and begin never reached the cloud, which shows the gate ran before any
  // action.
  EXPECT_FALSE(service->appPulse());
  EXPECT_FALSE(service->agentPulse());
  EXPECT_EQ(cloud.calls(kBegin), 0);
  // The owner is still served normally after the refusals.
  EXPECT_FALSE(ask(*service, ServiceAction::kStatus, 501).error);
}

TEST_F(ProtectionServiceTest, ActionsOfAgentAndApp) {
  pair();
  auto service = start();
  const auto reasons = [&] {
    std::vector<std::string> out;
    for (const auto& e : service->stored().outbox) out.push_back(e.reason);
    return out;
  };

  // The first app start finds no pulse, so it records nothing and sets the pulse to the fixture's
  // uptime of 5000. The second start, 10 seconds later, finds the pulse still set, so it records
  // appInterrupted and moves the pulse to 5010.
  ask(*service, ServiceAction::kAppStarted);
  EXPECT_TRUE(reasons().empty());  // the first start only sets the pulse
  EXPECT_EQ(service->appPulse(), 5000.0);
  clock.advance(10);
  ask(*service, ServiceAction::kAppStarted);
  EXPECT_EQ(reasons(), std::vector<std::string>{word(BypassReason::appInterrupted)});
  EXPECT_EQ(service->appPulse(), 5010.0);

  ask(*service, ServiceAction::kAgentActive);
  EXPECT_TRUE(service->agentActive());
  clock.advance(5);
  ask(*service, ServiceAction::kAgentIdle);
  EXPECT_FALSE(service->agentActive());
  // The agent pulse follows the last agent action: 5010 plus 5 seconds is 5015.
  EXPECT_EQ(service->agentPulse(), 5015.0);
  ask(*service, ServiceAction::kAgentActive);
  // A start while the agent pulse is set records startupDisabled. agentActive keeps its earlier
  // true.
  ask(*service,
      ServiceAction::kAgentStarted);  // an agent starting again while pulsing: it was stopped
  EXPECT_TRUE(service->agentActive());
  ask(*service, ServiceAction::kQuitAttempt);
  // The three reasons are all different, so repeat suppression hides none of them.
  EXPECT_EQ(reasons(), (std::vector<std::string>{word(BypassReason::appInterrupted),
                                                 word(BypassReason::startupDisabled),
                                                 word(BypassReason::quitAttempt)}));

  const ServiceState before = service->stored();
  // This string matches no action branch. Neither memory nor the file changes, yet the answer is
  // still the full paired snapshot.
  const DesktopStatus unknown = ask(*service, "Status");
  EXPECT_EQ(service->stored(), before);
  EXPECT_TRUE(unknown.paired);
  EXPECT_EQ(unknown.childName, "Ana");
  EXPECT_EQ(ServiceStorage::load(paths), before);
}

TEST_F(ProtectionServiceTest, UnpairedDeviceRecordsNoInterruptions) {
  auto service = start();
  namespace A = ServiceAction;
  // Every branch that records checks paired() first. Even repeated starts leave the outbox empty
  // on an unpaired device.
  for (std::string_view action : {A::kAppStarted, A::kAppStarted, A::kAppInterrupted,
                                  A::kAgentStarted, A::kAgentStarted, A::kQuitAttempt}) {
    ask(*service, action);
  }
  EXPECT_TRUE(service->stored().outbox.empty());
}

TEST_F(ProtectionServiceTest, RepeatSuppressionAndOutboxLimit) {
  auto service = start();
  service->record(BypassReason::dnsChanged);
  // At 299 seconds the difference is below kEventRepeatSeconds, so the repeat is dropped. At 300
  // it is no longer below, so it records. A different reason has its own timer, which gives three
  // events in all.
  clock.advance(299);
  service->record(BypassReason::dnsChanged);
  EXPECT_EQ(service->stored().outbox.size(), 1u);
  clock.advance(1);
  service->record(BypassReason::dnsChanged);
  service->record(BypassReason::vpnDetected);
  EXPECT_EQ(service->stored().outbox.size(), 3u);
  // Each record saves, so the file matches memory.
  EXPECT_EQ(ServiceStorage::load(paths)->outbox, service->stored().outbox);

  ServiceState full = ServiceState::fresh("UTC");
  for (int i = 0; i < 500; ++i) {
    // The 500 stored events reach kOutboxLimit exactly.
    full.outbox.push_back(BypassEvent{"E" + std::to_string(i), "old", 1.0 * i});
  }
  storeState(full);
  service = start();
  // Recording here erases 500 - 500 + 1 = 1 oldest event before the push. E0 goes, E1 becomes the
  // front and the new event is last.
  service->record(BypassReason::torDetected);
  ASSERT_EQ(service->stored().outbox.size(), 500u);
  EXPECT_EQ(service->stored().outbox.front().eventId, "E1");
  EXPECT_EQ(service->stored().outbox.back().reason, word(BypassReason::torDetected));
}

TEST_F(ProtectionServiceTest, RecordKeepsTheEventWhenSavingFails) {
  auto service = start();
  // With the storage root removed the save throws. The event stays in memory and the status
  // carries storageUnavailable.
  fs::remove_all(ServiceStorage::root(paths));
  service->record(BypassReason::quitAttempt);
  EXPECT_EQ(service->stored().outbox.size(), 1u);
  EXPECT_EQ(ask(*service, ServiceAction::kStatus).error, word(StatusError::storageUnavailable));
}

TEST_F(ProtectionServiceTest, BeginByTheConsoleUserStartsAnEnrollment) {
  console.setConsoleUser(501);
  auto service = start();
  const DesktopStatus status = ask(*service, ServiceAction::kBegin, 501);
  EXPECT_FALSE(status.error);
  EXPECT_EQ(status.enrollmentLink, "https://pair/abc");
  EXPECT_EQ(status.enrollmentExpiresAt, 1.9e12);

  const auto& enrollment = service->stored().enrollment;
  ASSERT_TRUE(enrollment);
  EXPECT_EQ(enrollment->enrollmentId, "enr-1");
  // 32 random bytes encode to 4 × ceil(32 / 3) = 44 base64 characters.
  EXPECT_EQ(enrollment->secret.size(), 44u);
  EXPECT_EQ(base64Decode(enrollment->secret)->size(), 32u);
  EXPECT_EQ(service->stored().ownerUID, 501u);
  EXPECT_EQ(ServiceStorage::load(paths), service->stored());

  const Json body = Json::parse(cloud.last(kBegin).body);
  // The fields sit under "data". The secret appears only as the salted hash "zavel:devkey:" +
  // secret.
  EXPECT_EQ(body, (Json{{"data",
                         {{"platform", "macos"},
                          {"hostname", "Test Mac"},
                          {"osVersion", host.version},
                          {"appVersion", "0.1.0"},
                          {"claimSecretHash", sha256Hex("zavel:devkey:" + enrollment->secret)},
                          {"capabilities", capabilityList()},
                          {"recoverableClaim", true}}}}));
  // The begin call is sent without the X-Zavel-Key header.
  EXPECT_EQ(cloud.last(kBegin).has("X-Zavel-Key"), false);

  // While the link is valid, asking again returns it without calling the cloud.
  EXPECT_EQ(ask(*service, ServiceAction::kBegin, 501).enrollmentLink, "https://pair/abc");
  EXPECT_EQ(cloud.calls(kBegin), 1);
}

TEST_F(ProtectionServiceTest, BeginRefusedForAnyoneButTheConsoleUser) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> console;
    std::uint32_t uid;
  };
  // The last two cases match the console but fall below the uid floor of 500.
  const Case cases[] = {{"nobody at the console", std::nullopt, 501},
                        {"another user at the console", 502, 501},
                        {"a system account at the console", 0, 0},
                        {"uid 499 at the console", 499, 499}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console.setConsoleUser(c.console);
    auto service = start();
    EXPECT_EQ(ask(*service, ServiceAction::kBegin, c.uid).error, word(StatusError::differentUser));
    EXPECT_FALSE(service->stored().ownerUID);
  }
  EXPECT_EQ(cloud.calls(kBegin), 0);
}

TEST_F(ProtectionServiceTest, BeginFailuresLeaveNoOwnerAndNoEnrollment) {
  console.setConsoleUser(501);
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool random = true;
  };
  // Every case must end with enrollmentFailed and leave neither owner nor enrollment. The last
  // case fails before any cloud call.
  const Case cases[] = {
      {"server error", 500, "{}"},
      {"no result", 200, R"({"enrollmentId":"e"})"},
      {"missing expiry", 200, R"({"result":{"enrollmentId":"e","link":"l"}})"},
      {"link not text", 200, R"({"result":{"enrollmentId":"e","expiresAt":1,"link":7}})"},
      {"expiry as text", 200, R"({"result":{"enrollmentId":"e","expiresAt":"1","link":"l"}})"},
      {"body not JSON", 200, "<html>"},
      {"no secure random", 200, "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.setAnswer(kBegin, c.status, c.body);
    randomWorks = c.random;
    auto service = start();
    const int callsBefore = cloud.calls(kBegin);
    EXPECT_EQ(ask(*service, ServiceAction::kBegin, 501).error, word(StatusError::enrollmentFailed));
    EXPECT_FALSE(service->stored().ownerUID);
    EXPECT_FALSE(service->stored().enrollment);
    // The failure left the operation free to run again.
    ask(*service, ServiceAction::kBegin, 501);
    // Two calls per case show that the operation could run again after each failure. The no-random
    // case makes none.
    EXPECT_EQ(cloud.calls(kBegin) - callsBefore, c.random ? 2 : 0);
  }
}

TEST_F(ProtectionServiceTest, AnExpiredEnrollmentIsReplaced) {
  console.setConsoleUser(501);
  ServiceState state = ServiceState::fresh("UTC");
  // An expiry equal to now counts as expired, because the check is strictly less than.
  state.enrollment = Enrollment{"old", clock.now().epochMilliseconds(), "https://old", "s"};
  storeState(state);
  auto service = start();
  EXPECT_EQ(ask(*service, ServiceAction::kBegin, 501).enrollmentLink, "https://pair/abc");
  EXPECT_EQ(cloud.calls(kBegin), 1);
}

TEST_F(ProtectionServiceTest, ConcurrentBeginsCallTheCloudOnce) {
  console.setConsoleUser(501);
  auto service = start();
  // hold() keeps the cloud from answering, so the first begin stays suspended inside its call.
  cloud.server().hold();
  auto first = spawn(*service, ServiceAction::kBegin, 501);
  actor.runUntil([&] { return cloud.calls(kBegin) == 1; });
  // While the first awaits the cloud, others are answered at once from the snapshot.
  auto second = spawn(*service, ServiceAction::kBegin, 501);
  auto status = spawn(*service, ServiceAction::kStatus, 501);
  actor.runUntil([&] { return second->has_value() && status->has_value(); });
  EXPECT_FALSE(first->has_value());
  // The second begin returns at the busy check, so its snapshot has no link yet. The status
  // request was still served and set the app pulse.
  EXPECT_FALSE((*second)->enrollmentLink);
  EXPECT_TRUE(service->appPulse());

  cloud.server().release();
  actor.runUntil([&] { return first->has_value(); });
  EXPECT_EQ((*first)->enrollmentLink, "https://pair/abc");
  EXPECT_EQ(cloud.calls(kBegin), 1);
}

TEST_F(ProtectionServiceTest, ExtraTimeRequests) {
  // Unpaired requests return before the busy flag, with no error word and no cloud call.
  EXPECT_FALSE(ask(*start(), ServiceAction::kTimeRequest).error);  // unpaired: nothing is sent
  EXPECT_EQ(cloud.calls(kTimeRequest), 0);

  pair();
  ServiceState state = ServiceState::fresh("America/Sao_Paulo");
  storeState(state);
  auto service = start();
  cloud.server().hold();
  auto first = spawn(*service, ServiceAction::kTimeRequest, 501);
  actor.runUntil([&] { return cloud.calls(kTimeRequest) == 1; });
  auto second = spawn(*service, ServiceAction::kTimeRequest, 501);
  actor.runUntil([&] { return second->has_value(); });
  // The second request returns at the busy check, so it carries no word. Only the first one
  // reports.
  EXPECT_FALSE((*second)->error);
  cloud.server().release();
  actor.runUntil([&] { return first->has_value(); });
  EXPECT_EQ((*first)->error, word(StatusError::requestSent));
  EXPECT_EQ(cloud.calls(kTimeRequest), 1);
  // The body carries the 15 minutes of kExtraTimeMinutes and the stored zone, not the machine's
  // zone.
  EXPECT_EQ(Json::parse(cloud.last(kTimeRequest).body),
            (Json{{"minutes", 15}, {"timeZone", "America/Sao_Paulo"}}));
  EXPECT_EQ(cloud.last(kTimeRequest).header("X-Zavel-Device"), "dev-1");

  cloud.setAnswer(kTimeRequest, 410, "gone");
  // The 410 answer must surface as requestFailed.
  EXPECT_EQ(ask(*service, ServiceAction::kTimeRequest).error, word(StatusError::requestFailed));
  // The word stays until the next operation that writes it.
  EXPECT_EQ(ask(*service, ServiceAction::kStatus).error, word(StatusError::requestFailed));
}

TEST_F(ProtectionServiceTest, CalendarFallsBackToUTCForAnUnknownZone) {
  // An unknown zone name falls back to UTC each time calendar() is built. A valid name is kept.
  storeState(ServiceState::fresh("Atlantis/Capital"));
  EXPECT_EQ(start()->calendar().identifier(), "UTC");
  storeState(ServiceState::fresh("Asia/Tokyo"));
  EXPECT_EQ(start()->calendar().identifier(), "Asia/Tokyo");
}

TEST_F(ProtectionServiceTest, CloudURLMustBeAnOriginAndEveryCollaboratorPresent) {
  // An empty string, a host with no scheme, a URL with a path and a non-HTTP scheme all fail the
  // origin pattern.
  for (const char* bad : {"", "device.example", "https://device.example/api", "ftp://x"}) {
    SCOPED_TRACE(bad);
    ServiceDependencies deps = dependencies();
    deps.environment.cloudURL = bad;
    EXPECT_THROW(ProtectionService(actor.executor(), std::move(deps)), std::invalid_argument);
  }
  ServiceDependencies noFilter = dependencies();
  noFilter.filter = nullptr;
  // A null filter is refused with the same exception type as a bad URL.
  EXPECT_THROW(ProtectionService(actor.executor(), std::move(noFilter)), std::invalid_argument);
}

TEST_F(ProtectionServiceTest, ARefusedStartLeavesNoService) {
  ServiceState state = ServiceState::fresh("UTC");
  state.policy = Policy{};
  storeState(state);
  // openProtectionService turns the constructor's throw into null. A policy with no credential and
  // no release request refuses to start.
  EXPECT_EQ(openProtectionService(actor.executor(), dependencies()), nullptr);
  state.policy.reset();
  storeState(state);
  EXPECT_NE(openProtectionService(actor.executor(), dependencies()), nullptr);
}

TEST(ServiceFakesTest, TheFilterLinkAcceptsRefusesOrHolds) {
  testing::Actor actor;
  testing::FakeFilterLink filter;
  NetworkGate gate;
  EXPECT_TRUE(actor.ask(filter.apply(gate)));
  filter.answer(false);
  EXPECT_FALSE(actor.ask(filter.apply(gate)));

  filter.hold();
  gate.blocked = true;
  auto first = actor.spawn(filter.apply(gate));
  auto second = actor.spawn(filter.apply(gate));
  // Both applies wait together. Each resolveHeld answers the oldest waiting apply, and returns
  // false once none is left.
  actor.runUntil([&] { return filter.waiting() == 2; });
  EXPECT_FALSE(first->has_value());
  ASSERT_TRUE(filter.resolveHeld(true));
  actor.runUntil([&] { return first->has_value(); });
  EXPECT_EQ(**first, true);
  EXPECT_FALSE(second->has_value());
  ASSERT_TRUE(filter.resolveHeld(false));
  actor.runUntil([&] { return second->has_value(); });
  EXPECT_EQ(**second, false);
  EXPECT_FALSE(filter.resolveHeld(true));
  // All four applies are logged, held ones included, and the last one carries blocked.
  ASSERT_EQ(filter.gates().size(), 4u);
  EXPECT_TRUE(filter.gates().back().blocked);
}

}  // namespace
}  // namespace zavel::daemon
