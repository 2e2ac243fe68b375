/*
 * Drives a FilterDataProvider through a simulated flow host, a manual uptime clock and an
 * io_context, so verdicts can be checked without a real network stack. The fixture gives each pid
 * a code identity in the sim host; the provider's requirement checks read it, and the uid in each
 * AuditToken then decides ownership. Flows are built from FlowShape and opened through
 * handleNewFlow; gates go through toJson and apply exactly as the daemon's would. Most tests call
 * start() first, because enforcement and a true answer from apply both need a running filter.
 * cut() collects the drop updates that dropBlockedFlowsLocked pushes to the host.
 */
#include "filter/filter_data_provider.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <thread>

#include "common/family_ids.hpp"
#include "platform/sim/manual_clock.hpp"
#include "platform/sim/sim_flow_host.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::filter {
namespace {

using platform::CodeIdentity;
using platform::DataVerdict;
using platform::Flow;
using platform::FlowId;
using platform::NewFlowVerdict;

using platform::AuditToken;

// The pids are only keys into host_.setIdentity; a pid with no identity, such as 999 below,
// satisfies neither requirement.
constexpr std::int32_t kDaemonPid = 100;
constexpr std::int32_t kResolverPid = 200;
constexpr std::int32_t kBrowserPid = 300;
constexpr std::int32_t kAgentPid = 400;
// 65 is below kFirstUserUid (500), so the resolver's program running as this account counts as the
// resolver; 501 is past it, so a user's copy does not.
constexpr std::uint32_t kResolverUid = 65;  // the resolver's own system account
constexpr std::uint32_t kUserUid = 501;

// The processes as they normally run.
const AuditToken kDaemon{kDaemonPid, 0};
const AuditToken kResolver{kResolverPid, kResolverUid};
const AuditToken kBrowser{kBrowserPid, kUserUid};
const AuditToken kAgent{kAgentPid, kUserUid};

// blocking() equals the provider's initialGate(), so a freshly created provider compares equal to
// it before any gate arrives.
NetworkGate allowing() { return NetworkGate{true, false, false, false, false, {}}; }
NetworkGate blocking() { return NetworkGate{true, true, true, true, false, {}}; }
// checkPulse acts only while gate_.active holds, so the watchdog never changes this gate.
NetworkGate inactive() { return NetworkGate{}; }

// host and port become remoteEndpoint unless remoteIsHostEndpoint is cleared; hostName becomes
// remoteHostname, which deniedLocked checks as well. app is the token ownershipOf prefers for
// control, process the one it prefers for dns.
struct FlowShape {
  FlowShape(std::string h, std::string p, std::optional<std::string> name,
            std::optional<AuditToken> a, std::optional<AuditToken> pr,
            std::optional<platform::HostEndpoint> l = std::nullopt)
      : host(std::move(h)),
        port(std::move(p)),
        hostName(std::move(name)),
        app(a),
        process(pr),
        local(std::move(l)) {}

  std::string host;
  std::string port;
  std::optional<std::string> hostName;
  std::optional<AuditToken> app;
  std::optional<AuditToken> process;
  std::optional<platform::HostEndpoint> local;
  bool remoteIsHostEndpoint = true;
};

class FilterTest : public ::testing::Test {
 protected:
  // The daemon and the agent share the team but differ in identifier, so only the daemon can meet
  // daemonRequirement_; the browser has no anchor and meets neither requirement.
  FilterTest() {
    const std::string team(FamilyIDs::kTeam);
    host_.setIdentity(kDaemonPid,
                      {CodeIdentity::Anchor::developer, team, "com.zavelapp.family.mac.service"});
    host_.setIdentity(kAgentPid,
                      {CodeIdentity::Anchor::developer, team, "com.zavelapp.family.mac.agent"});
    host_.setIdentity(kResolverPid, {CodeIdentity::Anchor::apple, "", "com.apple.mDNSResponder"});
    host_.setIdentity(kBrowserPid, {CodeIdentity::Anchor::none, "", "org.example.browser"});
  }
  // Stopping a still-running filter posts the listener's close and the watchdog's cancel to io_;
  // poll runs them before the fixture's members are destroyed.
  ~FilterTest() override {
    if (provider_->started()) provider_->stopFilter([] {});
    io_.poll();
  }

  void start() {
    // The outer optional tells "completion never called" apart from "called with no error"; the
    // assertions expect the sim host to call it before startFilter returns.
    std::optional<std::optional<std::string>> result;
    provider_->startFilter([&](std::optional<std::string> error) { result = error; });
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(*result, std::nullopt);
  }

  // Answers what apply answers: true only when the filter is started and any gate listener
  // accepted the gate.
  bool send(const NetworkGate& gate) { return provider_->apply(toJson(gate).dump()); }

  std::shared_ptr<Flow> flow(const FlowShape& shape) {
    auto f = std::make_shared<Flow>();
    // Each flow gets a new counter value in its identifier, so opening the same shape twice yields
    // two distinct table entries.
    ++next_;
    std::memcpy(f->identifier.data(), &next_, sizeof next_);
    if (shape.remoteIsHostEndpoint)
      f->remoteEndpoint = platform::HostEndpoint{shape.host, shape.port};
    f->remoteHostname = shape.hostName;
    f->localEndpoint = shape.local;
    f->sourceAppAuditToken = shape.app;
    f->sourceProcessAuditToken = shape.process;
    return f;
  }

  // Opens a flow; true when it is held for inspection (let through).
  bool open(const std::shared_ptr<Flow>& f) {
    const NewFlowVerdict verdict = provider_->handleNewFlow(f);
    if (verdict.kind == NewFlowVerdict::Kind::drop) return false;
    // Must match what handleNewFlow builds from NewFlowVerdict::filterData(kPeekBytes, kPeekBytes)
    // with shouldReport set.
    EXPECT_EQ(verdict, (NewFlowVerdict{NewFlowVerdict::Kind::filterData, true, 1, true, 1, true}));
    return true;
  }
  bool open(const FlowShape& shape) { return open(flow(shape)); }

  // dropBlockedFlowsLocked is the provider's only caller of updateFlow and always sends drop;
  // clearing afterwards lets the next call see only new cuts.
  std::vector<FlowId> cut() {
    std::vector<FlowId> ids;
    for (const auto& update : host_.updates()) {
      EXPECT_EQ(update.verdict, DataVerdict::drop());
      ids.push_back(update.flow);
    }
    host_.clearUpdates();
    return ids;
  }

  testing::TempRoot root_;
  platform::sim::ManualClock clock_;
  platform::sim::SimFlowHost host_;
  asio::io_context io_;
  // The default provider has the five-second watchdog period, no peer identity and no gate
  // listener; tests needing either replace it.
  std::shared_ptr<FilterDataProvider> provider_ =
      FilterDataProvider::create({host_, clock_, io_.get_executor(), root_.paths()});
  std::uint64_t next_ = 0;
};

const FlowShape kBrowserHttps{"198.51.100.7", "443", "example.com", kBrowser, kBrowser};
const FlowShape kDaemonHttps{"198.51.100.8", "443", "device.example", kDaemon, kDaemon};
// No app token, the resolver as process, and a local endpoint on port "53": the shape deniedLocked
// exempts from every gate when the remote is a local resolver too.
const FlowShape kResolverToLocal{"127.0.0.1",  "53",
                                 std::nullopt, std::nullopt,
                                 kResolver,    platform::HostEndpoint{"127.0.0.1", "53"}};

// Under blocking() the daemon's flows pass because the gate is asked with control set; the
// resolver passes only toward a local resolver, since the exemption needs both endpoints local.
TEST_F(FilterTest, BeforeAnyGateOnlyTheDaemonAndTheLocalResolverPass) {
  start();
  EXPECT_EQ(provider_->gate(), blocking());
  EXPECT_FALSE(open(kBrowserHttps));
  EXPECT_TRUE(open(kDaemonHttps));
  EXPECT_TRUE(open(FlowShape{"185.228.168.10", "53", std::nullopt, kDaemon, kDaemon}));
  EXPECT_FALSE(open(FlowShape{"185.228.168.10", "53", std::nullopt, kBrowser, kBrowser}));
  EXPECT_TRUE(open(kResolverToLocal));
  EXPECT_FALSE(open(FlowShape{"8.8.8.8", "53", std::nullopt, kResolver, kResolver}));
  EXPECT_EQ(provider_->heldFlows(), 3u);
  // handleNewFlow erases the identity of every flow it drops, so known and held counts stay equal.
  EXPECT_EQ(provider_->knownFlows(), 3u) << "dropped flows are forgotten";
}

// Control reads the app token when present, else the process token; dns reads the process token
// first. In "app token decides control", app is the browser, so control is false although the
// process is the daemon.
TEST_F(FilterTest, OwnershipComesFromTheRightToken) {
  start();
  struct Case {
    const char* what;
    FlowShape shape;
    bool held;
  };
  const Case cases[] = {
      {"daemon as app", {"198.51.100.8", "443", std::nullopt, kDaemon, kBrowser}, true},
      {"daemon as process, no app token",
       {"198.51.100.8", "443", std::nullopt, std::nullopt, kDaemon},
       true},
      {"app token decides control",
       {"198.51.100.8", "443", std::nullopt, kBrowser, kDaemon},
       false},
      {"agent is not the daemon", {"198.51.100.8", "443", std::nullopt, kAgent, kAgent}, false},
      {"unknown process",
       {"198.51.100.8", "443", std::nullopt, AuditToken{999, 0}, AuditToken{999, 0}},
       false},
      {"no tokens", {"198.51.100.8", "443", std::nullopt, std::nullopt, std::nullopt}, false},
      {"resolver as process decides dns",
       {"127.0.0.1", "53", std::nullopt, kBrowser, kResolver},
       true},
      {"resolver as app, no process token",
       {"127.0.0.1", "53", std::nullopt, kResolver, std::nullopt},
       true},
      {"process token decides dns", {"127.0.0.1", "53", std::nullopt, kResolver, kBrowser}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open(c.shape), c.held);
  }
}

// The executables are readable and runnable by everyone: a user can run the daemon's or the
// resolver's program with code of their own loaded into it. Only the uid it runs as tells
// the real process from such a borrowed one.
TEST_F(FilterTest, TheUidDecidesWhoseExecutableCounts) {
  // Control needs uid 0 exactly; dns needs a uid below 500, so 499 passes and 500 fails with the
  // same program.
  start();
  struct Case {
    const char* what;
    AuditToken token;
    bool control;  // its HTTPS flow passes the blocking gate
    bool dns;      // its path to the local resolver passes the blocking gate
  };
  const Case cases[] = {
      {"daemon as root", {kDaemonPid, 0}, true, false},
      {"daemon as a system account", {kDaemonPid, 1}, false, false},
      {"daemon as a user", {kDaemonPid, kUserUid}, false, false},
      {"resolver as root", {kResolverPid, 0}, false, true},
      {"resolver as its system account", {kResolverPid, kResolverUid}, false, true},
      {"resolver as the last system account", {kResolverPid, 499}, false, true},
      {"resolver as the first user", {kResolverPid, 500}, false, false},
      {"resolver as a user", {kResolverPid, kUserUid}, false, false},
      {"browser as root", {kBrowserPid, 0}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(open(FlowShape{"198.51.100.8", "443", "device.example", c.token, c.token}),
              c.control);
    // A port-53 flow to a remote resolver is not the local-resolver exemption, so it follows
    // control ownership, like any other daemon flow.
    EXPECT_EQ(open(FlowShape{"185.228.168.10", "53", std::nullopt, c.token, c.token}), c.control)
        << "the family resolvers";
    EXPECT_EQ(open(FlowShape{"127.0.0.1", "53", std::nullopt, std::nullopt, c.token,
                             platform::HostEndpoint{"127.0.0.1", "53"}}),
              c.dns);
  }
}

TEST_F(FilterTest, ResolverPathToTheLocalResolverPassesEveryGate) {
  start();
  const NetworkGate everything{true, true, true, true, true, {"127.0.0.1"}};
  for (const NetworkGate& gate : {blocking(), allowing(), inactive(), everything}) {
    send(gate);
    EXPECT_TRUE(open(kResolverToLocal));
  }
  // Without the resolver's identity the same flow is blocked.
  send(blocking());
  FlowShape other = kResolverToLocal;
  // With no app token the dns token is now the browser's, so ownership is lost and the blocking
  // gate applies.
  other.process = kBrowser;
  EXPECT_FALSE(open(other));
}

TEST_F(FilterTest, TheRequestedNameCountsAsWellAsTheAddress) {
  start();
  // The remote address is allowed by this gate, so each drop below comes from the second
  // gate_.denies call on remoteHostname.
  send(NetworkGate{true, false, false, true, true, {}});
  EXPECT_FALSE(open(FlowShape{"198.51.100.9", "443", "www.Instagram.com.", kBrowser, kBrowser}));
  EXPECT_FALSE(open(FlowShape{"198.51.100.9", "80", "hidden.onion", kBrowser, kBrowser}));
  EXPECT_TRUE(open(FlowShape{"198.51.100.9", "443", "example.org", kBrowser, kBrowser}));
  // A remote endpoint that is not a host endpoint: the name stands in for the address.
  FlowShape byName{"", "", "tiktok.com", kBrowser, kBrowser};
  // Without a remoteEndpoint, deniedLocked takes remoteHostname as the host and leaves the port
  // empty.
  byName.remoteIsHostEndpoint = false;
  EXPECT_FALSE(open(byName));
  byName.hostName.reset();
  // Now host is empty and there is no name to check, so nothing is denied.
  EXPECT_TRUE(open(byName));
}

TEST_F(FilterTest, FlowTableLimit) {
  start();
  send(allowing());
  std::vector<std::shared_ptr<Flow>> flows;
  for (std::size_t i = 0; i < FilterDataProvider::kMaxFlows; ++i) {
    flows.push_back(flow(kBrowserHttps));
    ASSERT_TRUE(open(flows.back()));
  }
  // The size check follows deniedLocked in the same condition, so a full table drops even flows
  // the gate allows, the daemon's included.
  EXPECT_FALSE(open(kBrowserHttps)) << "table full";
  EXPECT_FALSE(open(kDaemonHttps)) << "even the daemon's";
  EXPECT_EQ(provider_->knownFlows(), FilterDataProvider::kMaxFlows);
  provider_->handle({flows[7]->identifier, platform::FlowReport::statistics});
  // handle ignores every event other than flowClosed, so a statistics report frees nothing.
  EXPECT_FALSE(open(kBrowserHttps)) << "only a closing report frees a slot";
  provider_->handle({flows[7]->identifier, platform::FlowReport::flowClosed});
  // A closing report without a flow id returns before touching the tables.
  provider_->handle({std::nullopt, platform::FlowReport::flowClosed});
  EXPECT_TRUE(open(kBrowserHttps));
  EXPECT_EQ(provider_->heldFlows(), FilterDataProvider::kMaxFlows);
}

TEST_F(FilterTest, GateSizeLimitAndMalformedGates) {
  start();
  const std::string compact = toJson(allowing()).dump();
  // Spaces after the opening brace are JSON whitespace: the size grows while the decoded gate
  // stays the same.
  auto padded = [&](std::size_t size) {
    std::string text = compact;
    text.insert(1, size - compact.size(), ' ');
    return text;
  };
  // The size check is "greater than", so one byte over is refused before parsing and exactly
  // kMaxGateBytes is accepted.
  EXPECT_FALSE(provider_->apply(padded(FilterDataProvider::kMaxGateBytes + 1)));
  EXPECT_EQ(provider_->gate(), blocking()) << "refused gates change nothing";
  EXPECT_TRUE(provider_->apply(padded(FilterDataProvider::kMaxGateBytes)));
  EXPECT_EQ(provider_->gate(), allowing());

  for (
      const char* bad :
      {"", "{}", "[]", "null", R"({"active":true})",
       R"({"active":1,"blocked":false,"enforceDNS":false,"blockDarkWeb":false,"blockSocialMedia":false,"socialAddresses":[]})"}) {
    SCOPED_TRACE(bad);
    // A decode error returns before the lock is taken, so the stored gate, the pulse and the held
    // flows are untouched.
    EXPECT_FALSE(provider_->apply(bad));
    EXPECT_EQ(provider_->gate(), allowing());
  }
}

TEST_F(FilterTest, ABlockingGateCutsHeldFlowsAtOnceButNotTheDaemons) {
  start();
  send(allowing());
  const auto browser = flow(kBrowserHttps);
  const auto daemon = flow(kDaemonHttps);
  const auto resolver = flow(kResolverToLocal);
  // No requested name, so only the address is held against the social addresses.
  const auto social = flow(FlowShape{"203.0.113.50", "443", std::nullopt, kBrowser, kBrowser});
  for (const auto& f : {browser, daemon, resolver, social}) ASSERT_TRUE(open(f));

  // Social media blocked by learned address: only that flow goes.
  send(NetworkGate{true, false, false, false, true, {"203.0.113.50"}});
  EXPECT_EQ(cut(), std::vector<FlowId>{social->identifier});
  EXPECT_EQ(provider_->handleOutboundData(*social, 0, {}), DataVerdict::drop());

  send(blocking());
  // The social flow was already erased by the previous cut, so only the browser's flow is cut now;
  // the daemon's and resolver's stay held.
  EXPECT_EQ(cut(), std::vector<FlowId>{browser->identifier});
  EXPECT_EQ(provider_->heldFlows(), 2u);
  EXPECT_EQ(provider_->knownFlows(), 2u);
  EXPECT_EQ(provider_->handleInboundData(*browser, 0, {}), DataVerdict::drop());
  EXPECT_EQ(provider_->handleInboundData(*daemon, 0, {}), DataVerdict::pass(65'536, 1));
  EXPECT_EQ(provider_->handleOutboundData(*resolver, 0, {}), DataVerdict::pass(65'536, 1));
}

TEST_F(FilterTest, DataVerdictsFollowTheGateChunkByChunk) {
  start();
  send(allowing());
  const auto browser = flow(kBrowserHttps);
  ASSERT_TRUE(open(browser));
  EXPECT_EQ(provider_->handleOutboundData(*browser, 0, {}), DataVerdict::pass(65'536, 1));
  // The data verdict reads the gate in force, whether or not the flow is still held.
  provider_->handle({browser->identifier, platform::FlowReport::flowClosed});
  send(NetworkGate{true, false, false, false, true, {"198.51.100.7"}});
  EXPECT_TRUE(cut().empty());
  EXPECT_EQ(provider_->handleInboundData(*browser, 10, {}), DataVerdict::drop());

  auto datagram = flow(kBrowserHttps);
  // Non-socket flows are dropped both by handleNewFlow and by dataVerdict, whatever the gate.
  datagram->isSocketFlow = false;
  send(allowing());
  EXPECT_EQ(provider_->handleNewFlow(datagram), NewFlowVerdict::drop());
  EXPECT_EQ(provider_->handleOutboundData(*datagram, 0, {}), DataVerdict::drop());
}

TEST_F(FilterTest, WatchdogBlocksAStaleActiveGate) {
  start();
  send(allowing());
  const auto browser = flow(kBrowserHttps);
  const auto daemon = flow(kDaemonHttps);
  ASSERT_TRUE(open(browser));
  ASSERT_TRUE(open(daemon));

  clock_.advance(19);
  // The pulse is reset to uptime 19; advancing 20 more makes the elapsed time exactly 20, not more
  // than kPulseTimeoutSeconds.
  send(allowing());  // a fresh gate within 20 s resets the pulse
  clock_.advance(20);
  provider_->checkPulse();
  EXPECT_TRUE(cut().empty()) << "20 s is not more than 20 s";
  EXPECT_FALSE(provider_->gate().blocked);

  // Elapsed is now 21, so checkPulse sets blocked on the stored gate and cuts the browser's flow;
  // the daemon's survives the blocking check.
  clock_.advance(1);
  provider_->checkPulse();
  EXPECT_EQ(cut(), std::vector<FlowId>{browser->identifier});
  EXPECT_TRUE(provider_->gate().blocked);
  EXPECT_FALSE(open(kBrowserHttps));
  EXPECT_TRUE(open(kDaemonHttps));

  // It stays blocked until the daemon speaks again.
  clock_.advance(60);
  // checkPulse only ever sets blocked; nothing but a new gate clears it.
  provider_->checkPulse();
  EXPECT_TRUE(send(allowing()));
  EXPECT_TRUE(open(kBrowserHttps));
}

// The watchdog's own timer, sped up: it ticks, keeps ticking, and stops with the filter.
TEST_F(FilterTest, WatchdogTimerRunsCheckPulse) {
  // The fifth field shortens the real timer to 10 ms, so 200 ms of running gives many ticks; the
  // manual clock still decides staleness.
  provider_ = FilterDataProvider::create(
      {host_, clock_, io_.get_executor(), root_.paths(), std::chrono::milliseconds(10)});
  start();
  send(allowing());
  const auto first = flow(kBrowserHttps);
  ASSERT_TRUE(open(first));
  clock_.advance(21);
  io_.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cut(), std::vector<FlowId>{first->identifier});

  send(allowing());
  const auto second = flow(kBrowserHttps);
  ASSERT_TRUE(open(second));
  clock_.advance(21);
  io_.run_for(std::chrono::milliseconds(200));
  // The timer re-arms after each tick while started_ holds, so a later staleness is caught too.
  EXPECT_EQ(cut(), std::vector<FlowId>{second->identifier}) << "a later tick";

  // stopFilter clears started_ and posts the cancel; the restarted context runs it, so no tick
  // fires and the stale gate stays unblocked.
  provider_->stopFilter([] {});
  send(allowing());
  clock_.advance(21);
  io_.restart();
  io_.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(provider_->gate().blocked) << "no ticks after stop";
}

TEST_F(FilterTest, WatchdogNeverBlocksAnInactiveGate) {
  start();
  send(inactive());
  ASSERT_TRUE(open(kBrowserHttps));
  clock_.advance(3600);
  provider_->checkPulse();
  EXPECT_EQ(provider_->gate(), inactive());
  EXPECT_TRUE(cut().empty());
  // A gate with active cleared is left alone however old it gets.
  EXPECT_TRUE(open(kBrowserHttps));
}

TEST_F(FilterTest, ApplyBeforeStartStoresTheGateButAnswersFalse) {
  // apply stores the gate and cuts flows even before start, but answers false because started_ is
  // still false.
  EXPECT_FALSE(send(allowing()));
  EXPECT_EQ(provider_->gate(), allowing());
  EXPECT_TRUE(open(kBrowserHttps));
  start();
  EXPECT_TRUE(send(allowing()));

  // stopFilter clears both tables; later gates are still stored, answered false.
  provider_->stopFilter([] {});
  EXPECT_EQ(provider_->heldFlows(), 0u);
  EXPECT_EQ(provider_->knownFlows(), 0u);
  EXPECT_FALSE(send(blocking()));
  EXPECT_EQ(provider_->gate(), blocking());
}

TEST_F(FilterTest, SettingsFailureIsReportedAndNothingStarts) {
  host_.setSettingsError("denied");
  std::optional<std::string> error;
  provider_->startFilter([&](std::optional<std::string> e) { error = e; });
  // The host's error reaches completion unprefixed, and started_ is never set, so no listener or
  // socket is created.
  EXPECT_EQ(error, "denied");
  EXPECT_FALSE(provider_->started());
  EXPECT_FALSE(std::filesystem::exists(root_.paths().serviceSocket(FamilyIDs::kFilterMachService)));
}

TEST_F(FilterTest, StartListensOnTheFilterService) {
  start();
  EXPECT_TRUE(
      std::filesystem::is_socket(root_.paths().serviceSocket(FamilyIDs::kFilterMachService)));
  provider_->stopFilter([] {});
  // The close runs on the executor, so the socket is expected gone only after poll runs the posted
  // task.
  io_.poll();
  EXPECT_FALSE(std::filesystem::exists(root_.paths().serviceSocket(FamilyIDs::kFilterMachService)));
}

// A gate listener recording what it is told, failing while `failure` is set.
struct RecordingListener {
  std::vector<NetworkGate> told;
  std::optional<std::string> failure;

  FilterDataProvider::GateListener listener() {
    // Records every gate handed to it and answers the current failure, letting a test make
    // enforcement fail on demand.
    return [this](const NetworkGate& gate) {
      told.push_back(gate);
      return failure;
    };
  }
};

TEST_F(FilterTest, TheGateListenerHearsEveryGateInForceOnceRunning) {
  RecordingListener kernel;
  provider_ =
      FilterDataProvider::create({host_, clock_, io_.get_executor(), root_.paths(),
                                  FilterDataProvider::kWatchdogPeriod, nullptr, kernel.listener()});
  // enforceLocked calls nothing until the filter runs, though the gate is stored.
  EXPECT_FALSE(send(allowing()));
  EXPECT_TRUE(kernel.told.empty()) << "nothing is enforced before the filter runs";

  start();
  // startFilter sets started_ before enforcing, so the gate stored earlier is told at start.
  EXPECT_EQ(kernel.told, std::vector<NetworkGate>{allowing()}) << "the gate held at start";

  NetworkGate social = allowing();
  social.blockSocialMedia = true;
  social.socialAddresses = {"192.0.2.1"};
  EXPECT_TRUE(send(social));
  EXPECT_TRUE(send(NetworkGate{}));  // release: the listener removes what it enforced
  // Undecodable text returns false before the lock, so it never reaches enforceLocked.
  EXPECT_FALSE(provider_->apply("{not json"));
  EXPECT_EQ(kernel.told, (std::vector<NetworkGate>{allowing(), social, NetworkGate{}}))
      << "refused documents reach nobody";

  // The watchdog's fail-closed gate is told too, and told again on every tick while stale.
  EXPECT_TRUE(send(allowing()));
  kernel.told.clear();
  clock_.advance(21);
  provider_->checkPulse();
  // Each tick re-blocks the still-stale gate and enforces again, so the listener hears the same
  // blocked gate twice.
  provider_->checkPulse();
  NetworkGate stale = allowing();
  stale.blocked = true;
  EXPECT_EQ(kernel.told, (std::vector<NetworkGate>{stale, stale}));
}

TEST_F(FilterTest, AGateTheListenerCannotEnforceIsAnsweredFalse) {
  RecordingListener kernel;
  provider_ =
      FilterDataProvider::create({host_, clock_, io_.get_executor(), root_.paths(),
                                  FilterDataProvider::kWatchdogPeriod, nullptr, kernel.listener()});
  start();
  kernel.failure = "nftables: refused";
  // The gate is stored and held flows are cut before enforcement runs, so a listener failure only
  // turns the answer false.
  EXPECT_FALSE(send(allowing()));
  EXPECT_EQ(provider_->gate(), allowing()) << "the flows still follow the daemon's gate";
  kernel.failure.reset();
  EXPECT_TRUE(send(allowing()));
}

TEST_F(FilterTest, AFilterThatCannotEnforceDoesNotStart) {
  RecordingListener kernel;
  kernel.failure = "nftables: no kernel support";
  provider_ =
      FilterDataProvider::create({host_, clock_, io_.get_executor(), root_.paths(),
                                  FilterDataProvider::kWatchdogPeriod, nullptr, kernel.listener()});
  std::optional<std::string> error;
  provider_->startFilter([&](std::optional<std::string> e) { error = e; });
  // enforceLocked's failure gets the "gate: " prefix; started_ is reset and listen is skipped, so
  // no socket appears.
  EXPECT_EQ(error, "gate: nftables: no kernel support");
  EXPECT_FALSE(provider_->started());
  // The only gate told is initialGate(), the one the provider held since construction.
  EXPECT_EQ(kernel.told, std::vector<NetworkGate>{blocking()});
  EXPECT_FALSE(std::filesystem::exists(root_.paths().serviceSocket(FamilyIDs::kFilterMachService)));
}

// Flow callbacks, gates and the watchdog from different threads at once (run under TSan).
TEST_F(FilterTest, ConcurrentCallbacks) {
  start();
  send(allowing());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<Flow>> mine;
      for (int i = 0; i < 3000; ++i) {
        auto f = std::make_shared<Flow>();
        // Thread number in the high half keeps identifiers from different threads apart.
        const std::uint64_t id = (static_cast<std::uint64_t>(t + 1) << 32) | i;
        std::memcpy(f->identifier.data(), &id, sizeof id);
        f->remoteEndpoint = platform::HostEndpoint{"198.51.100.7", "443"};
        f->sourceAppAuditToken = i % 2 ? kDaemon : kBrowser;
        provider_->handleNewFlow(f);
        provider_->handleOutboundData(*f, 0, {});
        if (i % 3 == 0) provider_->handle({f->identifier, platform::FlowReport::flowClosed});
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      // Each gate resets the pulse and the clock moves only 7 s before checkPulse, so these ticks
      // never find the gate stale; they exercise locking.
      send(i % 2 ? blocking() : allowing());
      clock_.advance(7);
      provider_->checkPulse();
    }
  });
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  send(blocking());
  // Whatever interleaving happened, every update the provider sent must be a drop.
  for (const auto& update : host_.updates()) EXPECT_EQ(update.verdict, DataVerdict::drop());
}

}  // namespace
}  // namespace zavel::filter
