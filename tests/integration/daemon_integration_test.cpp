// The daemon's program as the system starts it: from a bundle installed by
// scripts/install-bundle under a sandbox root, with a cloud and an upstream resolver of the
// test's own on loopback, and clients as real processes from the bundle running as users.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/desktop_status.hpp"
#include "common/family_ids.hpp"
#include "common/ipc_frame.hpp"
#include "daemon/service_storage.hpp"
#include "daemon/testing/fake_dns_upstream.hpp"
#include "installation/installation.hpp"
#include "installation/testing/test_bundle.hpp"
#include "platform/testing/loopback_http_server.hpp"
#include "platform/testing/temp_root.hpp"
#include "platform/unique_fd.hpp"
#include "tests/integration/child_process.hpp"

namespace zavel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::asUser;
using testing::Child;

// A port below the ephemeral range that nothing on 127.0.0.1 holds now, for the daemon's
// DNS proxy (never 53 outside a namespace of our own).
std::uint16_t freeLowPort() {
  asio::io_context io;
  for (unsigned i = 0; i < 2000; ++i) {
    const auto port = static_cast<std::uint16_t>(20000 + (::getpid() * 7 + i) % 12000);
    const auto address = asio::ip::make_address("127.0.0.1");
    asio::error_code tcpError, udpError;
    asio::ip::tcp::acceptor tcp(io);
    tcp.open(asio::ip::tcp::v4(), tcpError);
    if (!tcpError) tcp.bind({address, port}, tcpError);
    asio::ip::udp::socket udp(io);
    udp.open(asio::ip::udp::v4(), udpError);
    if (!udpError) udp.bind({address, port}, udpError);
    if (!tcpError && !udpError) return port;
  }
  throw std::runtime_error("no free port below 32768");
}

// What the kernel says of a running process.
std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}
std::size_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

class DaemonIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: other users and root-owned bundles";
#ifndef ZAVEL_DEV_OVERRIDES
    GTEST_SKIP() << "the daemon takes its system root only in development builds";
#endif
    // Assembled with the test peer at the app's and the agent's places and the real daemon
    // at its own, then installed the way the product is.
    const fs::path staged = testing::makeBundle(staging_.path(), "Zavel Family.app", IPC_PEER);
    fs::copy_file(GUARDEL, staged / Installation::kDaemonExecutable,
                  fs::copy_options::overwrite_existing);
    const std::string installed = testing::run(
        {ZAVEL_SOURCE_DIR "/scripts/install-bundle", staged.string(), root_.path().string()});
    ASSERT_EQ(installed, "");
    bundle_ = root_.paths().applications() / "Zavel Family.app";
    ASSERT_TRUE(Installation::isProtected(bundle_, root_.paths().applications()));

    cloud_.server().Post(".*",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    cloud_.start();
    environment_ = {
        "ZAVEL_SYSTEM_ROOT=" + root(),
        "ZAVEL_CLOUD_URL=" + cloud_.origin(),
        "ZAVEL_DNS_PORT=" + std::to_string(freeLowPort()),
        "ZAVEL_DNS_UPSTREAMS=127.0.0.1:" + std::to_string(upstream_.endpoint().port()),
    };
  }

  std::string exe(std::string_view relative) const { return (bundle_ / relative).string(); }
  std::string root() const { return root_.path().string(); }
  fs::path socket() const { return root_.paths().serviceSocket(FamilyIDs::kService); }

  std::unique_ptr<Child> startDaemon() {
    auto daemon = std::make_unique<Child>(
        std::vector<std::string>{exe(Installation::kDaemonExecutable)}, environment_);
    for (int i = 0; i < 1000 && !fs::is_socket(socket()); ++i) ::usleep(10'000);
    EXPECT_TRUE(fs::is_socket(socket())) << "the daemon serves";
    return daemon;
  }

  // The status the app, run as `uid`, gets for `action`; absent when refused.
  std::optional<DesktopStatus> ask(std::uint32_t uid, const std::string& program,
                                   const std::string& action = "status") {
    const std::string output = testing::run(asUser(uid, {program, "request", root(), action}));
    const auto line = output.substr(0, output.find('\n'));
    EXPECT_NE(output.find("completions 1\n"), std::string::npos) << output;
    return decodeDesktopStatus(line);
  }

  testing::TempRoot staging_;
  testing::TempRoot root_;
  fs::path bundle_;
  testing::LoopbackHttpServer cloud_;
  testing::FakeDNSUpstream upstream_{[](const testing::FakeDNSUpstream::Bytes&) {
    return testing::FakeDNSUpstream::Action{testing::FakeDNSUpstream::Action::close, {}};
  }};
  std::vector<std::string> environment_;
};

TEST_F(DaemonIntegrationTest, RefusedStartsEndWith78BeforeServing) {
  // The same program in a bundle that is not a protected installation.
  testing::TempRoot elsewhere;
  const fs::path loose =
      testing::makeBundle(elsewhere.path() / "Applications", "Zavel Family.app", GUARDEL);
  fs::permissions(loose / "Contents/Library", fs::perms(0775));

  // The test's environment with `setting` ("NAME=value") in place of the same name's.
  const auto with = [this](const std::string& setting) {
    std::vector<std::string> environment;
    const std::string name = setting.substr(0, setting.find('=') + 1);
    for (const std::string& entry : environment_) {
      if (entry.rfind(name, 0) != 0) environment.push_back(entry);
    }
    environment.push_back(setting);
    return environment;
  };
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::vector<std::string> environment;
  };
  const Case cases[] = {
      {"as a user", asUser(501, {exe(Installation::kDaemonExecutable)}), environment_},
      {"as a system account", asUser(1, {exe(Installation::kDaemonExecutable)}), environment_},
      {"from a bundle with a group-writable item",
       {(loose / Installation::kDaemonExecutable).string()},
       with("ZAVEL_SYSTEM_ROOT=" + elsewhere.path().string())},
      {"from a bundle outside the system root's Applications",
       {(loose / Installation::kDaemonExecutable).string()},
       environment_},
      {"with a malformed override",
       {exe(Installation::kDaemonExecutable)},
       with("ZAVEL_DNS_PORT=53x")},
      {"with an unknown network configuration store",
       {exe(Installation::kDaemonExecutable)},
       with("ZAVEL_NETWORK_CONFIGURATION=resolvconf")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Child daemon(c.argv, c.environment);
    daemon.closeInput();
    EXPECT_EQ(daemon.finish().second, 78);
    EXPECT_FALSE(fs::exists(socket())) << "nothing was offered";
    EXPECT_FALSE(fs::exists(elsewhere.paths().serviceSocket(FamilyIDs::kService)));
  }

  SCOPED_TRACE("with a state file that does not decode");
  daemon::ServiceStorage::prepare(root_.paths());
  std::ofstream(daemon::ServiceStorage::stateURL(root_.paths())) << "{not json";
  Child daemon({exe(Installation::kDaemonExecutable)}, environment_);
  daemon.closeInput();
  EXPECT_EQ(daemon.finish().second, 78);
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(DaemonIntegrationTest, ServesUsersSignedAsTheAppOrTheAgent) {
  const auto daemon = startDaemon();
  const fs::path outsider = root_.path() / "opt/ipc_peer";
  fs::create_directories(outsider.parent_path());
  fs::copy_file(IPC_PEER, outsider);

  struct Case {
    const char* what;
    std::uint32_t uid;
    std::string program;
    bool served;
  };
  const Case cases[] = {
      {"the app as a user", 501, exe(Installation::kAppExecutable), true},
      {"the agent as a user", 502, exe(Installation::kAgentExecutable), true},
      {"the first user uid", 500, exe(Installation::kAppExecutable), true},
      {"the app as the last system account", 499, exe(Installation::kAppExecutable), false},
      {"the app as root", 0, exe(Installation::kAppExecutable), false},
      {"a program outside the bundle as a user", 501, outsider.string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto status = ask(c.uid, c.program);
    EXPECT_EQ(status.has_value(), c.served);
    if (status) {
      EXPECT_FALSE(status->timeZone.empty());
    }
  }
}

TEST_F(DaemonIntegrationTest, StopsCleanlyOnSignals) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const auto daemon = startDaemon();
    ASSERT_TRUE(ask(501, exe(Installation::kAppExecutable)));
    ::kill(daemon->pid(), signal);
    EXPECT_EQ(daemon->finish().second, 0);
    EXPECT_FALSE(fs::exists(socket())) << "the service is withdrawn";
  }
}

// systemd's notification socket as the daemon's unit gives it one: what the daemon sends there,
// one datagram at a time, waiting up to 15 s for each.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const timeval limit{15, 0};
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
      throw std::runtime_error("cannot make a notification socket");
    }
  }
  std::string environment() const { return "NOTIFY_SOCKET=" + path_.string(); }
  std::string next() {
    char buffer[256];
    const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return got < 0 ? "(nothing)" : std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  fs::path path_;
  platform::UniqueFd fd_;
};

TEST_F(DaemonIntegrationTest, TellsSystemdItServesThenThatEachTickRan) {
  NotifySocket systemd(root_.path() / "notify");
  environment_.push_back(systemd.environment());
  Child daemon({exe(Installation::kDaemonExecutable)}, environment_);
  EXPECT_EQ(systemd.next(), "READY=1");
  EXPECT_TRUE(fs::is_socket(socket())) << "ready only once it serves";
  // The first tick runs at once, the next one tick period later: a heartbeat, not one notice.
  EXPECT_EQ(systemd.next(), "WATCHDOG=1");
  EXPECT_EQ(systemd.next(), "WATCHDOG=1");
}

// A root client: refused by uid as soon as it is accepted. Sends a request first so that
// the refusal, not an empty connection, is what is tested.
bool refusedConnection(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool refused = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string frame = encodeFrame(R"({"action":"status"})");
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char byte;
    const ssize_t n = ::read(fd, &byte, 1);
    refused = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  ::close(fd);
  return refused;
}

TEST_F(DaemonIntegrationTest, FloodsOfRefusedAndIdleConnectionsLeaveNothingBehind) {
  const auto daemon = startDaemon();
  const std::string app = exe(Installation::kAppExecutable);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ask(501, app));  // warm: first-use allocations
  const std::size_t baseFds = openDescriptors(daemon->pid());
  const std::size_t baseRss = residentKiB(daemon->pid());

  // Idle: the app holds far more connections than the daemon keeps; those over the limit
  // are closed at once, the others at the idle limit, and nothing is ever sent on them.
  constexpr int kIdleRounds = 2;
  constexpr int kHeld = 250;
  for (int round = 0; round < kIdleRounds; ++round) {
    EXPECT_EQ(testing::run(asUser(501, {app, "hold", root(), std::to_string(kHeld)})),
              "closed " + std::to_string(kHeld) + " of " + std::to_string(kHeld) + "\n");
  }
  // Refused: root is never a client.
  constexpr int kRefused = 10'000 - kIdleRounds * kHeld;
  int refused = 0;
  for (int i = 0; i < kRefused; ++i) refused += refusedConnection(socket()) ? 1 : 0;
  EXPECT_EQ(refused, kRefused);

  ASSERT_TRUE(ask(501, app)) << "still serving";
  // Closing is the daemon's own business after the client has gone: give it a moment.
  std::size_t fds = openDescriptors(daemon->pid());
  for (int i = 0; i < 500 && fds > baseFds; ++i) {
    ::usleep(10'000);
    fds = openDescriptors(daemon->pid());
  }
  const std::size_t rss = residentKiB(daemon->pid());
  std::cout << "daemon after 10000 connections: fds " << baseFds << " -> " << fds << ", VmRSS "
            << baseRss << " kB -> " << rss << " kB\n";
  RecordProperty("fdsBefore", static_cast<int>(baseFds));
  RecordProperty("fdsAfter", static_cast<int>(fds));
  RecordProperty("rssBeforeKiB", static_cast<int>(baseRss));
  RecordProperty("rssAfterKiB", static_cast<int>(rss));
  EXPECT_LE(fds, baseFds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The allocator keeps some of what the peak needed; a leak per connection would be
  // tens of megabytes over 10,000 connections. (Sanitizers hold freed memory back on
  // purpose; there the leak checker at the clean end below speaks instead.)
  EXPECT_LE(rss, baseRss + 4096);
#endif
  ::kill(daemon->pid(), SIGTERM);
  EXPECT_EQ(daemon->finish().second, 0);
}

}  // namespace
}  // namespace zavel
