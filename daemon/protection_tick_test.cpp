/*
 * Tests of ProtectionService::tick, run against the fixture's fake clock, console, network,
 * processes, filter, DNS proxy and cloud. Most tests call startPaired, then drive the service with
 * liveTick or tick while moving the fake clock. They then check the published status, the last
 * gate the filter received, the events in the stored outbox and the state on disk. Case loops
 * remove the keychain credential and call startPaired again, so each case runs on a newly paired
 * service.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "daemon/protection_service.hpp"
#include "daemon/testing/service_fixture.hpp"

namespace zavel::daemon {
namespace {

using testing::word;
namespace fs = std::filesystem;
using Reason = Decision::Reason;

constexpr std::uint32_t kOwner = 501;
constexpr std::uint32_t kOtherUser = 502;
constexpr const char* kSafari = "/Applications/Safari.app/Contents/MacOS/Safari";
// Longer than the event recorder's repeat window, so a second event of one reason shows the
// tick asked for it rather than being swallowed as a repeat.
constexpr double kPastRepeatWindow = ProtectionService::kEventRepeatSeconds + 1;

// Only the version is set, so blockVPN and blockDarkWeb stay absent: the tick detects neither, yet
// the gate still blocks the dark web, because absence counts as false for detection and true for
// the gate.
Policy openPolicy(std::int64_t version = 1) {
  Policy policy;
  policy.version = version;
  return policy;
}

class TickTest : public testing::ServiceFixture {
 protected:
  std::unique_ptr<ProtectionService> service;

  void SetUp() override {
    network.addService("en0", std::vector<std::string>{"8.8.8.8"});
    bundles.add("/Applications/Safari.app", "com.apple.Safari");
  }

  // A paired device owned by kOwner, who is at the console, enforcing `policy`.
  void startPaired(std::optional<Policy> policy = openPolicy(), ServiceState state = {}) {
    // Fixes the time zone the calendar is built from, so usage days and schedules do not depend on
    // the test machine.
    state.timeZone = "UTC";
    state.policy = std::move(policy);
    state.ownerUID = kOwner;
    storeState(state);
    pair();
    console.setConsoleUser(kOwner);
    service = start();
  }

  // Stops the service and starts it again on `state` as stored.
  void restartWith(const ServiceState& state) {
    service.reset();
    storeState(state);
    service = start();
  }

  // Runs one whole tick to completion on the actor, including the filter's answer.
  void tick() { actor.ask(service->tick()); }
  // Asking for the status as the owner also counts as the app's pulse, so any status() call in a
  // test refreshes appPulse_.
  DesktopStatus status() { return ask(*service, ServiceAction::kStatus, kOwner); }
  void agent(std::string_view action = ServiceAction::kAgentActive) {
    ask(*service, action, kOwner);
  }
  // The agent and the app both pulse, then a tick.
  void liveTick() {
    agent();
    status();
    tick();
  }
  // Counts outbox events whose reason is the given one, matching on its word form.
  std::size_t events(BypassReason reason) const {
    const std::string text = word(reason);
    return static_cast<std::size_t>(
        std::count_if(service->stored().outbox.begin(), service->stored().outbox.end(),
                      [&](const BypassEvent& event) { return event.reason == text; }));
  }
  // Every paired tick ends by applying one gate, so this is that tick's gate unless a release step
  // failed before the gate was sent.
  const NetworkGate& lastGate() const { return filter->gates().back(); }
};

TEST_F(TickTest, UnpairedSendsOnlyTheInactiveGate) {
  console.setConsoleUser(kOwner);
  service = start();
  const ServiceState before = service->stored();
  // Both filter answers are tried to show that filterReady mirrors the filter alone, while the
  // unpaired service publishes no error and never becomes allowed.
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    filter->answer(accept);
    ask(*service, ServiceAction::kAgentActive, kOwner);
    clock.advance(5);
    tick();
    EXPECT_EQ(lastGate(), NetworkGate{});
    const DesktopStatus now = status();
    EXPECT_EQ(now.filterReady, accept);
    EXPECT_FALSE(now.dnsReady);
    EXPECT_FALSE(now.error);
    EXPECT_EQ(now.decision.reason, Reason::protectionMissing);
  }
  EXPECT_EQ(service->stored(), before);  // no usage, no events, no trusted time
  EXPECT_EQ(ServiceStorage::load(paths), before);
  // The proxy is never configured and the network configuration is never opened: an unpaired tick
  // returns right after the gate.
  EXPECT_TRUE(dns->configured.empty());
  EXPECT_EQ(network.sessions, 0);
  EXPECT_EQ(network.servers("en0"), std::vector<std::string>{"8.8.8.8"});
}

TEST_F(TickTest, AgentGraceAfterLoginAndSilenceLimit) {
  struct Case {
    const char* what;
    bool pulsed;  // the agent pulsed when the session began
    double later;
    bool missing;
  };
  // Each limit is exceeded only by a strictly greater age. A pulse 20 s old passes and 20.5 s
  // fails; a session 60 s old with no pulse passes and 60.5 s fails.
  const Case cases[] = {
      {"never pulsed, 60 s into the session", false, 60, false},
      {"never pulsed, 60.5 s into the session", false, 60.5, true},
      {"pulse 20 s old", true, 20, false},
      {"pulse 20.5 s old", true, 20.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceKeychain::remove(secrets);
    startPaired();
    if (c.pulsed) agent();
    // This first tick starts the session, which is where the 60 s grace is measured from.
    tick();
    const std::size_t before = events(BypassReason::startupDisabled);
    clock.advance(c.later);
    tick();
    const DesktopStatus now = status();
    if (c.missing) {
      EXPECT_EQ(now.error, word(StatusError::startupUnavailable));
      EXPECT_EQ(now.decision.reason, Reason::protectionMissing);
      EXPECT_TRUE(lastGate().blocked);
      EXPECT_EQ(events(BypassReason::startupDisabled), before + 1);
    } else {
      EXPECT_FALSE(now.error);
      EXPECT_EQ(now.decision.reason, Reason::allowed);
      EXPECT_FALSE(lastGate().blocked);
    }
  }
}

TEST_F(TickTest, AnotherUserAtTheConsoleClearsPulsesAndCountsNothing) {
  startPaired();
  liveTick();
  clock.advance(5);
  liveTick();
  // The first liveTick counts nothing, because the decision held before it was the initial
  // protectionMissing. The second counts its 5 s of elapsed uptime.
  ASSERT_EQ(service->stored().ledger.seconds, 5);

  console.setConsoleUser(kOtherUser);
  for (int i = 0; i < 20; ++i) {  // well past every grace and silence limit
    clock.advance(5);
    // The owner's pulse arrives while another user holds the console, so the next tick resets it
    // before anything reads it.
    agent();  // a pulse left from the owner's session is forgotten by the tick
    tick();
    EXPECT_FALSE(service->agentPulse());
    EXPECT_FALSE(service->appPulse());
    EXPECT_FALSE(service->agentActive());
  }
  EXPECT_EQ(service->stored().ledger.seconds, 5);
  const DesktopStatus now = status();
  EXPECT_FALSE(now.error);
  // With the owner away, agentMissing is never computed and the stale-pulse check finds no pulse,
  // so nothing fails and no startupDisabled event is recorded.
  EXPECT_EQ(now.decision.reason, Reason::allowed);
  EXPECT_EQ(events(BypassReason::startupDisabled), 0u);

  // The owner's next login is a new session with its own grace.
  console.setConsoleUser(kOwner);
  // The session starts again here. Sixty seconds later it is not yet beyond the grace, so the
  // missing pulses are no error.
  tick();
  clock.advance(60);
  tick();
  EXPECT_FALSE(status().error);
}

TEST_F(TickTest, UsageCountsOnlyActiveTimeOnAnAllowedMachine) {
  Policy paused = openPolicy();
  paused.paused = true;
  struct Case {
    const char* what;
    Policy policy;
    const std::string_view agentSays;
    double counted;
  };
  const Case cases[] = {
      {"allowed and active", openPolicy(), ServiceAction::kAgentActive, 10},
      {"allowed but idle", openPolicy(), ServiceAction::kAgentIdle, 0},
      // The agent reports the user active, but the previous decision blocked the internet.
      {"paused by the parent", paused, ServiceAction::kAgentActive, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceKeychain::remove(secrets);
    startPaired(c.policy);
    for (int i = 0; i < 3; ++i) {  // the first tick follows the initial protectionMissing
      agent(c.agentSays);
      tick();
      clock.advance(5);
    }
    // Three ticks 5 s apart: the first follows protectionMissing and counts nothing, and the next
    // two count 5 s each, giving 10. An idle agent leaves agentActive_ false, and a paused policy
    // makes the previous decision block, so those cases count 0.
    EXPECT_EQ(service->stored().ledger.seconds, c.counted);
  }
}

TEST_F(TickTest, VpnAndTorBlockWhileTheyRunAndAreReportedWhenTheyStart) {
  Policy policy = openPolicy();
  policy.blockVPN = true;
  policy.blockDarkWeb = true;
  startPaired(policy);
  processes.run(10, kOwner, kSafari);
  // The other user's Safari (pid 11) must survive: browsers are closed only for the owner's uid.
  processes.run(11, kOtherUser, kSafari);
  liveTick();
  EXPECT_EQ(status().decision.reason, Reason::allowed);

  processes.run(20, 0, "/usr/sbin/openvpn");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Moving past the recorder's repeat window shows that the single vpnDetected event comes from
    // the tick's own tracking of active detections.
    clock.advance(kPastRepeatWindow);
    // The previous tick killed pid 10, so it is started again each round. killed() then grows by
    // one 10 per tick.
    processes.run(10, kOwner, kSafari);  // the child opens the browser again
    liveTick();
    EXPECT_EQ(status().decision.reason, Reason::vpn);
    EXPECT_TRUE(lastGate().blocked);
    EXPECT_EQ(processes.killed(), std::vector<std::int32_t>(i + 1, 10));
  }
  EXPECT_EQ(events(BypassReason::vpnDetected), 1u);

  processes.run(21, 0, "/usr/local/bin/tor");
  clock.advance(kPastRepeatWindow);
  liveTick();
  EXPECT_EQ(status().decision.reason, Reason::tor);  // Tor wins over a VPN
  EXPECT_EQ(events(BypassReason::torDetected), 1u);

  // Once both processes end, the detection set empties, so a VPN that starts later counts as a new
  // detection.
  processes.end(20);
  processes.end(21);
  clock.advance(kPastRepeatWindow);
  liveTick();
  EXPECT_EQ(status().decision.reason, Reason::allowed);
  processes.run(20, 0, "/usr/sbin/openvpn");
  clock.advance(kPastRepeatWindow);
  liveTick();
  EXPECT_EQ(events(BypassReason::vpnDetected), 2u);  // a new start is a new event
  EXPECT_EQ(events(BypassReason::torDetected), 1u);
}

TEST_F(TickTest, VpnAndTorAreIgnoredWhenThePolicyDoesNotBlockThem) {
  Policy policy = openPolicy();
  policy.blockVPN = false;
  policy.blockDarkWeb = false;
  startPaired(policy);
  processes.run(10, kOwner, kSafari);
  processes.run(20, 0, "/usr/sbin/openvpn");
  processes.run(21, 0, "/usr/local/bin/tor");
  liveTick();
  liveTick();
  EXPECT_EQ(status().decision.reason, Reason::allowed);
  EXPECT_EQ(events(BypassReason::vpnDetected) + events(BypassReason::torDetected), 0u);
  // Browsers are closed only for a detection the policy asks for, so none are killed here.
  EXPECT_TRUE(processes.killed().empty());
}

TEST_F(TickTest, FilterRefusingAfterAcceptingIsOneEventAndUnavailableEachTick) {
  startPaired();
  processes.run(10, kOwner, kSafari);
  liveTick();
  ASSERT_TRUE(status().filterReady);

  // Only the change from accepted to refused records filterDisabled. Every refused tick still
  // publishes filterUnavailable, blocks and closes the owner's browser.
  filter->answer(false);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    clock.advance(kPastRepeatWindow);
    processes.run(10, kOwner, kSafari);
    liveTick();
    const DesktopStatus now = status();
    EXPECT_FALSE(now.filterReady);
    EXPECT_EQ(now.error, word(StatusError::filterUnavailable));
    EXPECT_EQ(now.decision.reason, Reason::protectionMissing);
    EXPECT_EQ(processes.killed().size(), static_cast<std::size_t>(i + 1));
  }
  EXPECT_EQ(events(BypassReason::filterDisabled), 1u);

  // One accepted answer resets filterWasReady_, so the next refusal is a new event.
  filter->answer(true);
  clock.advance(kPastRepeatWindow);
  liveTick();
  EXPECT_FALSE(status().error);
  filter->answer(false);
  clock.advance(kPastRepeatWindow);
  liveTick();
  EXPECT_EQ(events(BypassReason::filterDisabled), 2u);
}

TEST_F(TickTest, ClockSetBackChangesNeitherTrustedTimeNorTheUsageDay) {
  startPaired();
  liveTick();
  clock.advance(5);
  liveTick();
  const UsageLedger ledger = service->stored().ledger;
  const Date trusted = *service->stored().lastTrustedTime;

  // The wall clock jumps back a day. Trusted time still moves by the 5 s of uptime, and the usage
  // day and its counted seconds carry on.
  clock.setNow(clock.now().adding(-86400));
  clock.advance(5);
  liveTick();
  EXPECT_EQ(*service->stored().lastTrustedTime, trusted.adding(5));
  EXPECT_EQ(service->stored().ledger.dayStart, ledger.dayStart);
  EXPECT_EQ(service->stored().ledger.seconds, ledger.seconds + 5);
  EXPECT_EQ(ServiceStorage::load(paths)->lastTrustedTime, trusted.adding(5));
}

TEST_F(TickTest, SystemDnsIsTakenOverAndARevertIsReportedOnce) {
  startPaired();
  liveTick();
  // Enforcing replaces the servers with the local resolver and persists a backup of the original
  // ones first.
  EXPECT_EQ(network.servers("en0"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(status().dnsReady);
  EXPECT_EQ(ServiceStorage::load(paths)->dnsBackup.count("en0"), 1u);

  // Another program reverts the servers. The first tick puts the resolver back and records
  // dnsChanged, and the second finds nothing to change, so there is one event.
  network.find("en0")->dns->set("ServerAddresses",
                                platform::PropertyList::stringArray({"8.8.8.8"}));
  for (int i = 0; i < 2; ++i) {
    clock.advance(kPastRepeatWindow);
    liveTick();
  }
  EXPECT_EQ(network.servers("en0"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(events(BypassReason::dnsChanged), 1u);
  EXPECT_FALSE(status().error);

  // A policy that does not need the device's resolver gives the servers back.
  ServiceState state = service->stored();
  // This makes dnsRequired false, as the noDns case of GateFollowsThePolicy also shows. The tick
  // then restores the backup, which is no failure and does not block.
  state.policy->adultContentBlocked = false;
  restartWith(state);
  liveTick();
  EXPECT_EQ(network.servers("en0"), std::vector<std::string>{"8.8.8.8"});
  EXPECT_TRUE(service->stored().dnsBackup.empty());
  const DesktopStatus now = status();
  EXPECT_FALSE(now.dnsReady);
  EXPECT_FALSE(now.error);
  EXPECT_FALSE(lastGate().enforceDNS);
  EXPECT_FALSE(lastGate().blocked);
}

TEST_F(TickTest, EnforcementFailuresBlockAndTheLaterOneIsPublished) {
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    StatusError error;
  };
  const Case cases[] = {
      {"configuration store locked by another program", [this] { network.fail.locked = true; },
       StatusError::dnsUnavailable},
      {"proxy not ready", [this] { dns->status.ready = false; }, StatusError::dnsUnavailable},
      {"state not saved", [this] { fs::remove_all(ServiceStorage::root(paths)); },
       StatusError::storageUnavailable},
      {"agent missing and proxy not ready: the agent is named",
       [this] {
         dns->status.ready = false;
         clock.advance(kPastRepeatWindow);
       },
       StatusError::startupUnavailable},
      {"proxy not ready and filter refusing: the filter is named",
       [this] {
         // The filter's refusal is handled after the DNS failure and replaces its error.
         dns->status.ready = false;
         filter->answer(false);
       },
       StatusError::filterUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every fake is mended before the case is set up again, so each case breaks exactly one thing.
    DeviceKeychain::remove(secrets);
    network.fail = {};
    dns->status.ready = true;
    filter->answer(true);
    startPaired();
    liveTick();
    ASSERT_FALSE(status().error);
    c.breakIt();
    tick();
    const DesktopStatus now = status();
    EXPECT_EQ(now.error, word(c.error));
    EXPECT_EQ(now.decision.reason, Reason::protectionMissing);
    EXPECT_TRUE(lastGate().blocked);
    if (c.error == StatusError::dnsUnavailable) {
      EXPECT_FALSE(now.dnsReady);
    }
  }
}

TEST_F(TickTest, GateFollowsThePolicy) {
  Policy noDns = openPolicy();
  noDns.adultContentBlocked = false;
  Policy darkWebAllowed = openPolicy();
  darkWebAllowed.blockDarkWeb = false;
  Policy social = openPolicy();
  social.socialMedia = SocialMediaRule{SocialMediaRule::Mode::always, {}};
  struct Case {
    const char* what;
    std::optional<Policy> policy;
    NetworkGate gate;
  };
  const Case cases[] = {
      {"no policy yet", std::nullopt, {true, true, true, true, false, {}}},
      {"dark web setting absent", openPolicy(), {true, false, true, true, false, {}}},
      {"resolver not required", noDns, {true, false, false, true, false, {}}},
      {"dark web allowed", darkWebAllowed, {true, false, true, false, false, {}}},
      {"social media blocked", social, {true, false, true, true, true, {}}},
  };
  // The proxy's addresses must reach the gate unchanged.
  dns->status.addresses = {"157.240.1.35"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceKeychain::remove(secrets);
    startPaired(c.policy);
    liveTick();
    liveTick();
    NetworkGate expected = c.gate;
    expected.socialAddresses = dns->status.addresses;
    EXPECT_EQ(lastGate(), expected);
    EXPECT_EQ(dns->configured.back(), c.gate.blockSocialMedia);
    EXPECT_EQ(dns->enforcedDNS.back(), c.gate.enforceDNS) << "the proxy and the gate agree";
  }
}

TEST_F(TickTest, AppliedVersionOnlyForAPolicyAppliedWithoutError) {
  startPaired(openPolicy(7));
  tick();  // the agent has not pulsed yet, which is no error in the session's first minute
  // The tick ended without an error on the policy it started with, so its version counts as
  // applied.
  EXPECT_EQ(service->appliedVersion(), 7);

  ServiceState state = service->stored();
  state.policy->version = 8;
  // The restarted service starts at 0, and the proxy failure keeps version 8 from being marked
  // applied.
  restartWith(state);
  dns->status.ready = false;
  liveTick();
  EXPECT_EQ(service->appliedVersion(), 0);
}

TEST_F(TickTest, ReleaseIsRetriedUntilEveryStepSucceeds) {
  startPaired();
  liveTick();
  ASSERT_EQ(network.servers("en0"), std::vector<std::string>{"127.0.0.1"});
  ServiceState state = service->stored();
  state.releaseRequested = true;
  restartWith(state);
  // A directory at the keychain's staging path is what makes the credential's removal fail.
  const fs::path keychainStaging = fs::path(paths.systemKeychain()).concat(".tmp");

  struct Case {
    const char* what;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
    std::size_t gatesSent;
    int proxyStops;
  };
  // Each case fails one step later than the one before: the restore, then the inactive gate, then
  // the credential's removal. The counts show how far that tick got before stopping and reporting
  // removalFailed.
  const Case cases[] = {
      {"configuration store locked", [&] { network.fail.locked = true; },
       [&] { network.fail.locked = false; }, 0, 0},
      {"filter refusing the inactive gate", [&] { filter->answer(false); },
       [&] { filter->answer(true); }, 1, 0},
      {"credential not removable", [&] { fs::create_directory(keychainStaging); },
       [&] { fs::remove(keychainStaging); }, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t gates = filter->gates().size();
    const int stops = dns->stops;
    c.breakIt();
    tick();
    c.mendIt();
    EXPECT_EQ(filter->gates().size() - gates, c.gatesSent);
    EXPECT_EQ(dns->stops - stops, c.proxyStops);
    const DesktopStatus now = status();
    EXPECT_EQ(now.error, word(StatusError::removalFailed));
    EXPECT_TRUE(now.paired);
    EXPECT_TRUE(service->stored().policy);
    EXPECT_TRUE(DeviceKeychain::load(secrets));
  }
  EXPECT_EQ(network.servers("en0"), std::vector<std::string>{"8.8.8.8"});  // restored once

  // Now every step succeeds. The pairing, policy, status and applied version are all cleared, and
  // the boot time is kept.
  tick();
  EXPECT_EQ(lastGate(), NetworkGate{});
  EXPECT_FALSE(DeviceKeychain::load(secrets));
  const DesktopStatus now = status();
  DesktopStatus initial;
  initial.timeZone = Calendar::system().identifier();
  EXPECT_EQ(now, initial);
  ServiceState fresh = ServiceState::fresh(Calendar::system().identifier());
  fresh.bootTime = testing::kBoot;  // this boot's, not the pairing's
  EXPECT_EQ(service->stored(), fresh);
  EXPECT_EQ(ServiceStorage::load(paths), fresh);
  EXPECT_EQ(service->appliedVersion(), 0);

  // Unpaired from now on, and a later start is not refused.
  tick();
  EXPECT_EQ(lastGate(), NetworkGate{});
  // The unpaired tick only sends the inactive gate. The two stops are one from the case whose
  // credential removal failed and one from the release that succeeded.
  EXPECT_EQ(dns->stops, 2);
  service.reset();
  EXPECT_NO_THROW(service = start());
  EXPECT_FALSE(service->paired());
}

TEST_F(TickTest, PolicyReplacedDuringTheFilterAwaitIsNotMarkedApplied) {
  startPaired(openPolicy(3));
  // Holding the filter keeps the tick suspended at its await, so a sync can replace the policy in
  // the meantime.
  filter->hold();
  auto done = actor.spawn(service->tick());
  actor.runUntil([&] { return filter->waiting() == 1; });
  // A sync installs version 4 while the filter has not answered.
  json::Json answer = json::Json::object();
  answer["policy"] = toJson(openPolicy(4));
  answer["serverTime"] = 1.8e12;
  cloud.setAnswer("/deviceApi/v1/device/policy", 200, answer.dump());
  cloud.setAnswer("/deviceApi/v1/device/status", 200, "{}");
  actor.ask(service->sync());
  ASSERT_EQ(service->stored().policy->version, 4);
  filter->resolveHeld(true);
  actor.runUntil([&] { return done->has_value(); });
  // The tick worked on version 3 while version 4 is now stored, so it marks nothing applied.
  EXPECT_EQ(service->appliedVersion(), 0);

  filter->stopHolding();
  tick();
  // The next tick takes version 4 from the start and marks it applied.
  EXPECT_EQ(service->appliedVersion(), 4);
}

}  // namespace
}  // namespace zavel::daemon
