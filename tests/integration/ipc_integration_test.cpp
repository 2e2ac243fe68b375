// The daemon's service across real processes: clients as other users, from inside and
// outside a protected bundle, a pid reused on purpose, and the real 15-second time-out.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "installation/installation.hpp"
#include "installation/testing/test_bundle.hpp"
#include "platform/linux/peer_credentials.hpp"
#include "platform/testing/temp_root.hpp"
#include "tests/integration/child_process.hpp"

namespace zavel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::asUser;
using testing::Child;

using platform::linux::PinStrategy;

// The name ipc_peer takes in IPC_PEER_PIN.
const char* nameOf(PinStrategy strategy) {
  switch (strategy) {
    case PinStrategy::kernelPidfd: return "kernelPidfd";
    case PinStrategy::openByPid: return "openByPid";
    case PinStrategy::automatic: break;
  }
  return "automatic";
}

// Every peer (daemon, clients, attacker) pins the other side the way the parameter says, so
// that the way older kernels need is covered on newer ones too.
class IpcIntegrationTest : public ::testing::TestWithParam<PinStrategy> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: other users and root-owned bundles";
    if (GetParam() == PinStrategy::kernelPidfd && !platform::linux::kernelPinsPeers()) {
      GTEST_SKIP() << "this kernel has no SO_PEERPIDFD";
    }
    // The children inherit the choice; no other thread runs while it is set.
    if (GetParam() == PinStrategy::automatic) {
      ::unsetenv("IPC_PEER_PIN");  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::setenv("IPC_PEER_PIN", nameOf(GetParam()), 1);  // NOLINT(concurrency-mt-unsafe)
    }
    bundle_ = testing::makeBundle(root_.paths().applications(), "Zavel Family.app", IPC_PEER);
    ASSERT_TRUE(Installation::isProtected(bundle_, root_.paths().applications()));
    outsider_ = root_.path() / "opt/ipc_peer";
    fs::create_directories(outsider_.parent_path());
    fs::copy_file(IPC_PEER, outsider_);
    log_ = root_.path() / "service.log";
  }

  std::string exe(std::string_view relative) const { return (bundle_ / relative).string(); }
  std::string root() const { return root_.path().string(); }

  // The daemon's endpoint, run as root from the daemon's place.
  std::unique_ptr<Child> startDaemon(std::chrono::milliseconds delay = 0ms) {
    auto daemon = std::make_unique<Child>(
        std::vector<std::string>{exe(Installation::kDaemonExecutable), "serve-daemon", root(),
                                 log_.string(), std::to_string(delay.count())});
    EXPECT_EQ(daemon->readLine(10s), "ready");
    return daemon;
  }

  // What reached the service: one line per request, "<uid> <action>".
  std::string serviceLog() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void TearDown() override { ::unsetenv("IPC_PEER_PIN"); }  // NOLINT(concurrency-mt-unsafe)

  testing::TempRoot root_;
  fs::path bundle_;
  fs::path outsider_;
  fs::path log_;
};

TEST_P(IpcIntegrationTest, ClientsByUidAndIdentity) {
  const auto daemon = startDaemon();
  const fs::path other = testing::makeBundle(root_.paths().applications(), "Other.app", IPC_PEER);
  fs::permissions(other / "Contents/Library", fs::perms(0775));  // one group-writable item

  struct Case {
    const char* what;
    std::uint32_t uid;
    std::string program;
    bool accepted;
  };
  const Case cases[] = {
      {"the app as a user", 501, exe(Installation::kAppExecutable), true},
      {"the agent as a user", 502, exe(Installation::kAgentExecutable), true},
      {"the first user uid", 500, exe(Installation::kAppExecutable), true},
      {"the app as root", 0, exe(Installation::kAppExecutable), false},
      {"the app as a system account", 1, exe(Installation::kAppExecutable), false},
      {"the app as the last system account", 499, exe(Installation::kAppExecutable), false},
      {"the daemon's own binary as a user", 501, exe(Installation::kDaemonExecutable), false},
      {"the filter's binary as a user", 501, exe(Installation::kFilterExecutable), false},
      {"a binary outside any bundle", 501, outsider_.string(), false},
      {"the app from a bundle with a writable item", 501,
       (other / Installation::kAppExecutable).string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = serviceLog();
    const std::string output =
        testing::run(asUser(c.uid, {c.program, "request", root(), "agentActive"}));
    if (c.accepted) {
      EXPECT_NE(output.find("\"childName\":\"uid:" + std::to_string(c.uid) + "\""),
                std::string::npos)
          << output;
      EXPECT_EQ(serviceLog(), before + std::to_string(c.uid) + " agentActive\n");
    } else {
      EXPECT_EQ(output, "absent\ncompletions 1\n");
      EXPECT_EQ(serviceLog(), before) << "nothing of a refused peer reaches the service";
    }
  }
}

TEST_P(IpcIntegrationTest, RequestSizeLimit) {
  const auto daemon = startDaemon();
  const auto app = exe(Installation::kAppExecutable);
  EXPECT_EQ(testing::run(asUser(501, {app, "raw", root(), "1025"})), "reply 0\n");
  EXPECT_EQ(serviceLog(), "");
  const std::string decoded = testing::run(asUser(501, {app, "raw", root(), "1024"}));
  EXPECT_NE(decoded, "reply 0\n");
  EXPECT_EQ(decoded.rfind("reply ", 0), 0u) << decoded;
  EXPECT_EQ(serviceLog(), "501 status\n");
}

TEST_P(IpcIntegrationTest, ClientsRefuseADaemonThatIsNotRoot) {
  // A run directory anyone may write to, so that a user can pose as the daemon.
  const fs::path run = root_.paths().runDirectory();
  fs::create_directories(run);
  fs::permissions(run, fs::perms(0777));
  Child impostor(asUser(501, {exe(Installation::kDaemonExecutable), "serve-daemon", root(),
                              (root_.path() / "impostor.log").string()}));
  ASSERT_EQ(impostor.readLine(10s), "ready");
  EXPECT_EQ(
      testing::run(asUser(502, {exe(Installation::kAppExecutable), "request", root(), "status"})),
      "absent\ncompletions 1\n");
  EXPECT_FALSE(fs::exists(root_.path() / "impostor.log")) << "the request was never sent";
}

TEST_P(IpcIntegrationTest, ReusedPidCannotPassAsTheApp) {
  // Setting the attack up needs the attacker's pid for the app; on a loaded machine the
  // kernel now and then hands it elsewhere. That fails the setup, not the verdict: set the
  // scenario up again in a fresh namespace (nothing reached the service meanwhile).
  std::string output;
  for (int attempt = 0; attempt < 3; ++attempt) {
    output = testing::run({"unshare", "--pid", "--fork", "--mount-proc", outsider_.string(),
                           "reuse", root(), bundle_.string(), log_.string()});
    if (output != "pid not reused\n") break;
  }
  EXPECT_EQ(output, "reused\nattack unanswered\nlegit answered\n");
  EXPECT_EQ(serviceLog(), "501 status\n") << "only the real app's request reached the service";
}

INSTANTIATE_TEST_SUITE_P(Pinning, IpcIntegrationTest,
                         ::testing::Values(PinStrategy::kernelPidfd, PinStrategy::openByPid),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// The time limit has nothing to do with pinning: it runs once, the default way.
using IpcTimeLimitTest = IpcIntegrationTest;

// The fixed 15-second limit, in real time: a daemon answering after 20 s.
TEST_P(IpcTimeLimitTest, SlowDaemonGivesOneEmptyCompletionAt15Seconds) {
  const auto daemon = startDaemon(20s);
  const auto start = std::chrono::steady_clock::now();
  Child client(
      asUser(501, {exe(Installation::kAppExecutable), "request", root(), "status", "7000"}));
  EXPECT_EQ(client.readLine(30s), "absent");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15s);
  // It lingers past the daemon's answer at 20 s: no second completion.
  const auto [rest, status] = client.finish();
  EXPECT_EQ(rest, "completions 1\n");
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Default, IpcTimeLimitTest, ::testing::Values(PinStrategy::automatic),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

}  // namespace
}  // namespace zavel
