// The filter program in a protected bundle: who may deliver gates, and flows fed through
// its stand-in host from real processes at the daemon's and the system resolver's places.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "common/json_fields.hpp"
#include "common/network_gate.hpp"
#include "installation/installation.hpp"
#include "installation/testing/test_bundle.hpp"
#include "platform/socket_mark.hpp"
#include "platform/testing/network_namespace.hpp"
#include "platform/testing/temp_root.hpp"
#include "tests/integration/child_process.hpp"

namespace zavel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::asUser;
using testing::Child;

constexpr const char* kDaemonFlow = "11111111-1111-4111-8111-111111111111";
constexpr const char* kBrowserFlow = "22222222-2222-4222-8222-222222222222";
constexpr const char* kLaterFlow = "33333333-3333-4333-8333-333333333333";
constexpr const char* kResolverFlow = "44444444-4444-4444-8444-444444444444";
constexpr const char* kBorrowedFlow = "55555555-5555-4555-8555-555555555555";

std::string gateText(const NetworkGate& gate) { return toJson(gate).dump(); }
const NetworkGate kAllowing{true, false, false, false, false, {}};
const NetworkGate kBlocking{true, true, true, true, false, {}};

// The filter program in a bundle under a temp root, installed there as root would.
class InstalledFilterTest : public ::testing::Test {
 protected:
  // Skips the test where the program cannot run under a temp root (callers then check
  // IsSkipped()).
  void installFilter(const char* whyRoot) {
    // When the effective user is not root, or the build lacks the development overrides, the test
    // is skipped before any bundle is made. bundle_ then stays empty, and the filter is never
    // started.
    if (::geteuid() != 0) GTEST_SKIP() << whyRoot;
#ifndef ZAVEL_DEV_OVERRIDES
    GTEST_SKIP() << "the filter program takes its system root only in development builds";
#endif
    // The bundle gets the test peer at every executable place. Only the filter's place then
    // receives the real filter program, so the daemon, app and agent paths in these tests all run
    // the peer.
    bundle_ = testing::makeBundle(root_.paths().applications(), "Zavel Family.app", IPC_PEER);
    // overwrite_existing lets the copy replace whatever makeBundle put at the filter's place;
    // without it copy_file would fail on an existing file.
    fs::copy_file(FILTER_PROGRAM, exe(Installation::kFilterExecutable),
                  fs::copy_options::overwrite_existing);
  }

  fs::path filterSocket() const {
    // The filter's service socket under the temp root, which both waitUntilServing and startFilter
    // check.
    return root_.paths().serviceSocket("M4KX8R2Q9P.com.zavelapp.family.mac.filter");
  }
  // Returns once the filter serves gates.
  void waitUntilServing() const {
    // Polls the socket file every 10 ms, up to 1000 times, so the filter gets about 10 seconds to
    // start serving.
    for (int i = 0; i < 1000 && !fs::is_socket(filterSocket()); ++i) ::usleep(10'000);
    // An ASSERT in a void helper only returns from the helper. The caller goes on after the
    // failure is recorded.
    ASSERT_TRUE(fs::is_socket(filterSocket()));
  }

  std::string exe(std::string_view relative) const { return (bundle_ / relative).string(); }
  std::string root() const { return root_.path().string(); }

  testing::TempRoot root_;
  fs::path bundle_;
  // Resetting this pointer is how the tests stop the filter. FilterKernelTest resets it in
  // TearDown before its namespaces go away.
  std::unique_ptr<Child> filter_;
};

class FilterIntegrationTest : public InstalledFilterTest {
 protected:
  void SetUp() override {
    installFilter("needs root: other users and root-owned bundles");
    if (IsSkipped()) return;
    // The filter is given only ZAVEL_SYSTEM_ROOT, so it serves its socket and reads its paths
    // under the temp root.
    filter_ =
        std::make_unique<Child>(std::vector<std::string>{exe(Installation::kFilterExecutable)},
                                std::vector<std::string>{"ZAVEL_SYSTEM_ROOT=" + root()});
    waitUntilServing();
  }

  // Runs `program` as `uid` with the gate as JSON. The tests expect "true\n" when the filter took
  // the gate and "false\n" when it was refused.
  std::string apply(std::uint32_t uid, const std::string& program, const NetworkGate& gate) {
    return testing::run(asUser(uid, {program, "apply", root(), gateText(gate)}));
  }

  std::string feed(const std::string& line) {
    filter_->write(line + "\n");
    // One line in, one line out. A missing reply becomes "<nothing>" after 10 s, so the comparison
    // fails instead of the test hanging.
    return filter_->readLine(10s).value_or("<nothing>");
  }
  static std::string verdict(const char* id, const char* verdict) {
    // The expected answer to a newFlow, for example
    // {"event":"verdict","id":"<id>","verdict":"drop"}.
    return std::string(R"({"event":"verdict","id":")") + id + R"(","verdict":")" + verdict + "\"}";
  }
  std::string newFlow(const char* id, const std::string& rest) {
    // `rest` is a fragment of JSON members without braces. It is spliced in after the id.
    return feed(std::string(R"({"event":"newFlow","id":")") + id + "\"," + rest + "}");
  }
};

TEST_F(FilterIntegrationTest, OnlyTheDaemonRunningAsRootDeliversGates) {
  // A flow with no pid or uid of its own, so only the current gate decides its verdict.
  const std::string browser = R"("remote":{"host":"198.51.100.7","port":"443"})";
  const fs::path outsider = root_.path() / "opt/ipc_peer";
  fs::create_directories(outsider.parent_path());
  fs::copy_file(IPC_PEER, outsider);

  struct Case {
    const char* what;
    std::uint32_t uid;
    std::string program;
  };
  const Case refused[] = {
      {"the daemon's binary as a user", 501, exe(Installation::kDaemonExecutable)},
      {"the agent's binary as root", 0, exe(Installation::kAgentExecutable)},
      {"the app's binary as root", 0, exe(Installation::kAppExecutable)},
      {"a binary outside the bundle as root", 0, outsider.string()},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    // After each refused apply the same browser flow still drops. That is the filter's answer
    // while no gate has been accepted.
    EXPECT_EQ(apply(c.uid, c.program, kAllowing), "false\n");
    EXPECT_EQ(newFlow(kBrowserFlow, browser), verdict(kBrowserFlow, "drop"))
        << "the refused gate was not applied";
  }
  // Only the daemon's binary run as root is accepted; after it, the same browser flow is let
  // through as filterData.
  EXPECT_EQ(apply(0, exe(Installation::kDaemonExecutable), kAllowing), "true\n");
  EXPECT_EQ(newFlow(kBrowserFlow, browser), verdict(kBrowserFlow, "filterData"));
}

TEST_F(FilterIntegrationTest, FlowsFromRealProcesses) {
  // The daemon and the system resolver as running programs at their places, and the daemon's
  // program run by a user.
  Child daemon({exe(Installation::kDaemonExecutable), "idle"});
  // The daemon's program, but run by user 501, so the filter must judge the uid and not only the
  // executable.
  Child borrowed(asUser(501, {exe(Installation::kDaemonExecutable), "idle"}));
  const fs::path resolverExe = root_.paths().under("/usr/sbin/mDNSResponder");
  fs::create_directories(resolverExe.parent_path());
  // Both directories on the path to the resolver's place are set to 0755, writable by their owner
  // only.
  fs::permissions(root_.paths().under("/usr"), fs::perms(0755));
  fs::permissions(resolverExe.parent_path(), fs::perms(0755));
  fs::copy_file(IPC_PEER, resolverExe);
  Child resolver({resolverExe.string(), "idle"});
  ::usleep(200'000);  // let them exec their programs before the filter looks at them

  const std::string daemonPid = std::to_string(daemon.pid());
  const std::string borrowedPid = std::to_string(borrowed.pid());
  const std::string resolverPid = std::to_string(resolver.pid());
  const std::string self = std::to_string(::getpid());

  // Before any gate: the daemon's HTTPS and the resolver's path to the local resolver only.
  EXPECT_EQ(newFlow(kDaemonFlow, R"("remote":{"host":"198.51.100.1","port":"443"},"appPid":)" +
                                     daemonPid + R"(,"appUid":0)"),
            verdict(kDaemonFlow, "filterData"));
  // The same executable as the daemon, but with uid 501, is dropped.
  EXPECT_EQ(newFlow(kBorrowedFlow, R"("remote":{"host":"198.51.100.1","port":"443"},"appPid":)" +
                                       borrowedPid + R"(,"appUid":501)"),
            verdict(kBorrowedFlow, "drop"));
  EXPECT_EQ(newFlow(kResolverFlow, R"("remote":{"host":"127.0.0.1","port":"53"},"processPid":)" +
                                       resolverPid + R"(,"processUid":0)"),
            verdict(kResolverFlow, "filterData"));
  // The test process itself stands in for a browser. With no gate yet it is dropped, so a fresh
  // id, kLaterFlow, is used once the allowing gate is in.
  EXPECT_EQ(newFlow(kBrowserFlow, R"("remote":{"host":"198.51.100.7","port":"443"},"processPid":)" +
                                      self + R"(,"processUid":0)"),
            verdict(kBrowserFlow, "drop"));

  EXPECT_EQ(apply(0, exe(Installation::kDaemonExecutable), kAllowing), "true\n");
  EXPECT_EQ(newFlow(kLaterFlow, R"("remote":{"host":"198.51.100.7","port":"443"},)"
                                R"("hostName":"example.com","processPid":)" +
                                    self + R"(,"processUid":0)"),
            verdict(kLaterFlow, "filterData"));

  // A blocking gate cuts the browser's held flow at once; the daemon's and the resolver's stay.
  EXPECT_EQ(apply(0, exe(Installation::kDaemonExecutable), kBlocking), "true\n");
  // The cut arrives unprompted after apply, so it is read directly rather than through feed.
  EXPECT_EQ(filter_->readLine(10s),
            std::string(R"({"event":"update","id":")") + kLaterFlow + R"(","verdict":"drop"})");
  EXPECT_EQ(
      feed(std::string(R"({"event":"data","id":")") + kDaemonFlow + R"(","direction":"outbound"})"),
      verdict(kDaemonFlow, "pass"));
  EXPECT_EQ(feed(std::string(R"({"event":"data","id":")") + kResolverFlow +
                 R"(","direction":"inbound"})"),
            verdict(kResolverFlow, "pass"));
  // kLaterFlow was cut above, so its later data is dropped too.
  EXPECT_EQ(
      feed(std::string(R"({"event":"data","id":")") + kLaterFlow + R"(","direction":"inbound"})"),
      verdict(kLaterFlow, "drop"));
}

// Gates from the daemon while flows stream in (run under TSan too): each flow's verdict is
// printed once and before its cut, and no line is printed twice.
TEST_F(FilterIntegrationTest, FeedKeepsEachFlowsLinesInOrderWhileGatesArrive) {
  constexpr int kRounds = 16;
  constexpr int kFlowsPerRound = 250;
  // Formats i as eight uppercase hex digits in a fixed UUID shape, for example 255 gives
  // "000000FF-0000-4000-8000-000000000000". The buffer holds 36 characters plus the terminating
  // NUL.
  auto flowId = [](int i) {
    char text[37];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-000000000000", i);
    return std::string(text);
  };
  const std::string self = std::to_string(::getpid());

  std::vector<std::string> lines;
  // The reader collects every output line until the reply to the closing event, or until 30
  // seconds pass without a line.
  std::thread reader([&] {
    while (auto line = filter_->readLine(30s)) {
      if (*line == R"({"event":"ok"})") break;  // the closing line sent last
      lines.push_back(std::move(*line));
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    // Gates alternate: even rounds allow and odd rounds block. Each is applied on its own thread
    // while that round's 250 flows are written.
    std::thread gate([&, round] {
      EXPECT_EQ(apply(0, exe(Installation::kDaemonExecutable), round % 2 ? kBlocking : kAllowing),
                "true\n");
    });
    std::string batch;
    for (int i = round * kFlowsPerRound; i < (round + 1) * kFlowsPerRound; ++i) {
      batch += R"({"event":"newFlow","id":")" + flowId(i) +
               R"(","remote":{"host":"198.51.100.7","port":"443"},"processPid":)" + self +
               R"(,"processUid":0})" + "\n";
    }
    // The whole batch goes out in one write, so gate changes and flow lines interleave inside the
    // filter.
    filter_->write(batch);
    gate.join();
  }
  // A closed event for flow 0, written after every batch, is what makes the filter send the line
  // that ends the reader.
  filter_->write(R"({"event":"closed","id":")" + flowId(0) + "\"}\n");
  reader.join();

  std::map<std::string, std::pair<std::string, int>> seen;  // id: verdict, cuts
  int cuts = 0;
  for (const std::string& text : lines) {
    const json::Json line = json::parse(text);
    // operator[] starts each unseen id with an empty verdict and zero cuts. This is what lets the
    // first-verdict check compare against "".
    auto& [verdict, flowCuts] = seen[line["id"]];
    if (line["event"] == "verdict") {
      EXPECT_EQ(verdict, "") << "a second verdict: " << text;
      verdict = line["verdict"];
    } else {
      ASSERT_EQ(line["event"], "update") << text;
      // A cut is valid only for a flow already let through as filterData.
      EXPECT_EQ(verdict, "filterData") << "a cut before its verdict: " << text;
      ++flowCuts;
      ++cuts;
    }
  }
  // Sixteen rounds of 250 flows make 4000 distinct ids.
  EXPECT_EQ(seen.size(), std::size_t{kRounds} * kFlowsPerRound) << "every flow answered";
  for (const auto& [id, entry] : seen) EXPECT_LE(entry.second, 1) << id << " cut twice";
  // At least one blocking gate must have landed while flows were held.
  EXPECT_GT(cuts, 0);
}

TEST_F(FilterIntegrationTest, TheDaemonRefusesAFilterWithoutTheFiltersIdentity) {
  testing::TempRoot other;
  // A second root whose bundle holds only the test peer. The filter's place in it therefore has no
  // real filter.
  const fs::path bundle =
      testing::makeBundle(other.paths().applications(), "Zavel Family.app", IPC_PEER);
  // An impostor on the filter's service, answering true to anyone.
  Child impostor(
      {(bundle / Installation::kAgentExecutable).string(), "serve-filter", other.path().string()});
  // The impostor, the agent's binary serving the filter's socket, announces itself with "ready"
  // before the apply.
  ASSERT_EQ(impostor.readLine(10s), "ready");
  // Although the impostor would answer true, the daemon's binary reports false, so the gate never
  // counted as delivered.
  EXPECT_EQ(testing::run({(bundle / Installation::kDaemonExecutable).string(), "apply",
                          other.path().string(), gateText(kAllowing)}),
            "false\n");
}

// The filter program with --nftables, in a network namespace of the test's own joined to
// another by a veth pair: the kernel enforces its gates on real connections.
class FilterKernelTest : public InstalledFilterTest {
 protected:
  void SetUp() override {
    installFilter("needs root: network namespaces and nftables");
    if (IsSkipped()) return;
    // Two fresh namespaces joined by a veth pair. The echo server listens in the far one on kFarV4
    // at kPort.
    near_ = std::make_unique<testing::NetworkNamespace>();
    far_ = std::make_unique<testing::NetworkNamespace>();
    testing::linkNamespaces(*near_, *far_);
    server_ = std::make_unique<testing::EchoServer>(*far_, testing::kFarV4, kPort);
  }
  // The filter goes before the namespaces it runs in.
  void TearDown() override { filter_.reset(); }

  // Starts the filter inside the near namespace; returns once it serves gates.
  void startFilter() {
    // Removing any existing socket file first means the wait below can only be satisfied by this
    // filter's socket.
    fs::remove(filterSocket());
    // The filter is spawned from inside the near namespace, so it and the nftables table it
    // installs belong there.
    near_->run([&] {
      filter_ = std::make_unique<Child>(
          std::vector<std::string>{exe(Installation::kFilterExecutable), "--nftables"},
          std::vector<std::string>{"ZAVEL_SYSTEM_ROOT=" + root()});
    });
    waitUntilServing();
  }
  std::string apply(const NetworkGate& gate) {
    return testing::run(
        asUser(0, {exe(Installation::kDaemonExecutable), "apply", root(), gateText(gate)}));
  }
  // One connection from the near namespace to the echo server, with `mark` set on the socket (0 by
  // default). The result is "echoed" or "cut".
  std::string exchange(std::uint32_t mark = 0) {
    return toString(testing::exchange(*near_, SOCK_STREAM, testing::kFarV4, kPort, mark));
  }

  static constexpr std::uint16_t kPort = 8080;
  const std::string echoed = toString(testing::Exchange::echoed);
  const std::string cut = toString(testing::Exchange::cut);
  std::unique_ptr<testing::NetworkNamespace> near_;
  std::unique_ptr<testing::NetworkNamespace> far_;
  std::unique_ptr<testing::EchoServer> server_;
};

TEST_F(FilterKernelTest, TheKernelKeepsBlockingAfterTheFilterDies) {
  ASSERT_EQ(exchange(), echoed) << "the path works without a filter";
  startFilter();
  EXPECT_EQ(exchange(), cut) << "the filter starts blocking";
  // Traffic carrying the daemon's socket mark still gets through while everything else is blocked.
  EXPECT_EQ(exchange(platform::kDaemonSocketMark), echoed) << "but not the daemon";

  EXPECT_EQ(apply(kAllowing), "true\n");
  // `open` keeps an established connection, so the later blocking gate is tested on a flow already
  // under way.
  platform::UniqueFd open;
  ASSERT_EQ(toString(testing::connectFrom(*near_, SOCK_STREAM, testing::kFarV4, kPort, 0, open)),
            echoed);
  ASSERT_EQ(toString(testing::echo(open.get())), echoed);

  EXPECT_EQ(apply(kBlocking), "true\n");
  EXPECT_EQ(toString(testing::echo(open.get())), cut) << "a blocking gate cuts what is open";

  filter_.reset();  // killed
  // The filter was killed without releasing anything, so its table keeps dropping traffic.
  EXPECT_EQ(exchange(), cut) << "the table outlives the filter";
}

TEST_F(FilterKernelTest, ReleaseRemovesTheTable) {
  startFilter();
  ASSERT_EQ(exchange(), cut);
  // A default-constructed gate releases the table, so traffic passes while the filter still runs.
  EXPECT_EQ(apply(NetworkGate{}), "true\n");
  EXPECT_EQ(exchange(), echoed);
  filter_.reset();
  // The filter is stopped after its release, and the path still works without it.
  EXPECT_EQ(exchange(), echoed) << "nothing was left behind";
}

}  // namespace
}  // namespace zavel
