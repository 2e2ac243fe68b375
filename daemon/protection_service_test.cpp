#include "daemon/protection_service.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include "daemon/device_keychain.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/platform_error.hpp"
#include "platform/sim/file_console_session.hpp"
#include "platform/sim/file_secret_store.hpp"
#include "platform/sim/manual_clock.hpp"
#include "platform/sim/sim_host_info.hpp"
#include "platform/testing/expect_platform_error.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::daemon {
namespace {

using testing::expectPlatformError;

using json::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A cloud on loopback that records what it was sent. Answers can be changed per test, and
// the enrollment and extra-time answers can be held back to interleave requests.
class FakeCloud {
 public:
  FakeCloud() {
    server_.Post("/beginEnrollment", [this](const httplib::Request& req, httplib::Response& res) {
      answer("beginEnrollment", req, res);
    });
    server_.Post("/deviceApi/v1/device/time-request",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   answer("time-request", req, res);
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeCloud() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void setAnswer(const std::string& call, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[call] = {status, std::move(body)};
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  int calls(const std::string& call) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(bodies_[call].size());
  }
  Json lastBody(const std::string& call) {
    std::lock_guard lock(mutex_);
    return Json::parse(bodies_[call].back());
  }
  httplib::Headers lastHeaders(const std::string& call) {
    std::lock_guard lock(mutex_);
    return headers_[call];
  }

 private:
  void answer(const std::string& call, const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    bodies_[call].push_back(req.body);
    headers_[call] = req.headers;
    changed_.wait(lock, [this] { return !held_; });
    const auto& [status, body] = answers_[call];
    res.status = status;
    res.set_content(body, "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::map<std::string, std::pair<int, std::string>> answers_{
      {"beginEnrollment",
       {200, R"({"result":{"enrollmentId":"enr-1","expiresAt":1.9e12,"link":"https://pair/abc"}})"}},
      {"time-request", {200, "{}"}}};
  std::map<std::string, std::vector<std::string>> bodies_;
  std::map<std::string, httplib::Headers> headers_;
};

constexpr std::int64_t kBoot = 1'765'000'000;

class ProtectionServiceTest : public ::testing::Test {
 protected:
  testing::TempRoot root;
  platform::SystemPaths paths = root.paths();
  platform::sim::ManualClock clock{5000, Date::fromEpochMilliseconds(1.8e12)};
  platform::sim::FileSecretStore secrets{paths.systemKeychain()};
  platform::sim::FileConsoleSession console{paths};
  platform::sim::SimHostInfo host;
  FakeCloud cloud;
  std::int64_t bootTime = kBoot;
  bool randomWorks = true;
  asio::io_context io;

  std::unique_ptr<ProtectionService> start() {
    ServiceDependencies deps{
        .environment = {},
        .clock = clock,
        .secrets = secrets,
        .console = console,
        .host = host,
        .http = std::make_shared<platform::linux::CurlHttpClient>(),
    };
    deps.environment.paths = paths;
    deps.environment.cloudURL = cloud.url();
    deps.environment.dnsPort = 0;  // never the machine's port 53
    deps.environment.dnsUpstreams = {"127.0.0.1:9"};
    deps.bootTime = [this] { return bootTime; };
    deps.randomBytes = [this](std::size_t n) -> std::optional<Bytes> {
      if (!randomWorks) return std::nullopt;
      return secureRandomBytes(n);
    };
    return std::make_unique<ProtectionService>(io.get_executor(), std::move(deps));
  }

  void pair() { DeviceKeychain::save(secrets, Identity{"dev-1", "Ana", "key-1"}); }

  void storeState(const ServiceState& state) {
    ServiceStorage::prepare(paths);
    ServiceStorage::save(paths, state);
  }

  // Starts one request on the actor's loop; the result appears when the loop has run it.
  std::shared_ptr<std::optional<DesktopStatus>> spawn(ProtectionService& service,
                                                      std::string action, std::uint32_t uid) {
    auto result = std::make_shared<std::optional<DesktopStatus>>();
    asio::co_spawn(io, service.request(ServiceRequest{std::move(action)}, uid),
                   [result](std::exception_ptr error, DesktopStatus status) {
                     if (error) std::rethrow_exception(error);
                     *result = std::move(status);
                   });
    return result;
  }

  template <typename Predicate>
  void runUntil(Predicate done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      io.restart();
      io.run_for(5ms);
    }
    ASSERT_TRUE(done());
  }

  DesktopStatus ask(ProtectionService& service, std::string action, std::uint32_t uid = 501) {
    auto result = spawn(service, std::move(action), uid);
    runUntil([&] { return result->has_value(); });
    return **result;
  }
};


TEST_F(ProtectionServiceTest, FirstStartIsUnpairedAndWritesThePrivateStateFile) {
  auto service = start();
  const fs::path file = ServiceStorage::stateURL(paths);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(service->stored().bootTime, kBoot);
  EXPECT_EQ(service->stored().timeZone, Calendar::system().identifier());
  EXPECT_TRUE(service->stored().outbox.empty());

  const DesktopStatus status = ask(*service, "status");
  EXPECT_FALSE(status.paired);
  EXPECT_EQ(status.decision.reason, Decision::Reason::protectionMissing);
  EXPECT_EQ(status.timeZone, service->stored().timeZone);
  EXPECT_FALSE(status.error);
}

TEST_F(ProtectionServiceTest, RestartWithoutRebootIsReportedOnceWhenPaired) {
  struct Case {
    const char* what;
    bool paired;
    std::int64_t storedBoot, currentBoot;
    std::size_t events;
  };
  const Case cases[] = {
      {"restart without reboot", true, kBoot, kBoot, 1},
      {"restart after reboot", true, kBoot - 3600, kBoot, 0},
      {"unknown boot time", true, 0, 0, 0},
      {"unpaired restart", false, kBoot, kBoot, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceKeychain::remove(secrets);
    if (c.paired) pair();
    ServiceState state = ServiceState::fresh("America/Sao_Paulo");
    state.bootTime = c.storedBoot;
    storeState(state);
    bootTime = c.currentBoot;
    auto service = start();
    ASSERT_EQ(service->stored().outbox.size(), c.events);
    if (c.events) {
      EXPECT_EQ(service->stored().outbox[0].reason, "serviceInterrupted");
      EXPECT_EQ(service->stored().outbox[0].observedAt, 1.8e12);
      EXPECT_EQ(service->stored().outbox[0].eventId.size(), 36u);
    }
    EXPECT_EQ(ServiceStorage::load(paths), service->stored());  // saved at the end of start-up
  }
}

TEST_F(ProtectionServiceTest, StoredPolicyWithoutCredential) {
  ServiceState state = ServiceState::fresh("Europe/Lisbon");
  state.policy = Policy{};
  state.ownerUID = 501;
  storeState(state);
  expectPlatformError([&] { start(); }, platform::PlatformError::fileReadNoPermission);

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
    std::ofstream(ServiceStorage::stateURL(paths)) << R"({"timeZone":"UTC"})";
    EXPECT_THROW(start(), json::DecodeError);
  }
  storeState(ServiceState::fresh("UTC"));
  fs::create_directories(paths.systemKeychain().parent_path());
  fs::permissions(paths.systemKeychain().parent_path(), fs::perms(0777));
  expectPlatformError([&] { start(); }, platform::PlatformError::fileReadNoPermission);
}

TEST_F(ProtectionServiceTest, TrustedTimeNeverGoesBehindTheLastTrustedTime) {
  ServiceState state = ServiceState::fresh("UTC");
  const Date lastTrusted = clock.now().adding(86400);
  state.lastTrustedTime = lastTrusted;
  storeState(state);
  auto service = start();
  EXPECT_EQ(service->trustedNow(), lastTrusted);
  clock.advance(30);
  EXPECT_EQ(service->trustedNow(), lastTrusted.adding(30));
  clock.setNow(Date{0});  // the wall clock moves; trusted time does not follow
  EXPECT_EQ(service->trustedNow(), lastTrusted.adding(30));
  clock.setUptime(1);  // uptime below the anchor counts as no time passed
  EXPECT_EQ(service->trustedNow(), lastTrusted);
}

TEST_F(ProtectionServiceTest, OwnerGateRefusesOtherAccountsWithoutTouchingState) {
  ServiceState state = ServiceState::fresh("UTC");
  state.ownerUID = 501;
  storeState(state);
  auto service = start();
  for (const char* action : {"status", "agentActive", "begin", "quitAttempt"}) {
    SCOPED_TRACE(action);
    const DesktopStatus refused = ask(*service, action, 502);
    DesktopStatus expected;
    expected.error = "differentUser";
    EXPECT_EQ(refused, expected);
  }
  EXPECT_FALSE(service->appPulse());
  EXPECT_FALSE(service->agentPulse());
  EXPECT_EQ(cloud.calls("beginEnrollment"), 0);
  EXPECT_FALSE(ask(*service, "status", 501).error);
}

TEST_F(ProtectionServiceTest, ActionsOfAgentAndApp) {
  pair();
  auto service = start();
  const auto reasons = [&] {
    std::vector<std::string> out;
    for (const auto& e : service->stored().outbox) out.push_back(e.reason);
    return out;
  };

  ask(*service, "appStarted");
  EXPECT_TRUE(reasons().empty());  // the first start only sets the pulse
  EXPECT_EQ(service->appPulse(), 5000.0);
  clock.advance(10);
  ask(*service, "appStarted");
  EXPECT_EQ(reasons(), std::vector<std::string>{"appInterrupted"});
  EXPECT_EQ(service->appPulse(), 5010.0);

  ask(*service, "agentActive");
  EXPECT_TRUE(service->agentActive());
  clock.advance(5);
  ask(*service, "agentIdle");
  EXPECT_FALSE(service->agentActive());
  EXPECT_EQ(service->agentPulse(), 5015.0);
  ask(*service, "agentActive");
  ask(*service, "agentStarted");  // an agent starting again while pulsing: it was stopped
  EXPECT_TRUE(service->agentActive());
  ask(*service, "quitAttempt");
  EXPECT_EQ(reasons(),
            (std::vector<std::string>{"appInterrupted", "startupDisabled", "quitAttempt"}));

  const ServiceState before = service->stored();
  const DesktopStatus unknown = ask(*service, "Status");
  EXPECT_EQ(service->stored(), before);
  EXPECT_TRUE(unknown.paired);
  EXPECT_EQ(unknown.childName, "Ana");
  EXPECT_EQ(ServiceStorage::load(paths), before);
}

TEST_F(ProtectionServiceTest, UnpairedDeviceRecordsNoInterruptions) {
  auto service = start();
  for (const char* action : {"appStarted", "appStarted", "appInterrupted", "agentStarted",
                             "agentStarted", "quitAttempt"}) {
    ask(*service, action);
  }
  EXPECT_TRUE(service->stored().outbox.empty());
}

TEST_F(ProtectionServiceTest, RepeatSuppressionAndOutboxLimit) {
  auto service = start();
  service->record("dnsChanged");
  clock.advance(299);
  service->record("dnsChanged");
  EXPECT_EQ(service->stored().outbox.size(), 1u);
  clock.advance(1);
  service->record("dnsChanged");
  service->record("vpnDetected");
  EXPECT_EQ(service->stored().outbox.size(), 3u);
  EXPECT_EQ(ServiceStorage::load(paths)->outbox, service->stored().outbox);

  ServiceState full = ServiceState::fresh("UTC");
  for (int i = 0; i < 500; ++i) {
    full.outbox.push_back(BypassEvent{"E" + std::to_string(i), "old", 1.0 * i});
  }
  storeState(full);
  service = start();
  service->record("torDetected");
  ASSERT_EQ(service->stored().outbox.size(), 500u);
  EXPECT_EQ(service->stored().outbox.front().eventId, "E1");
  EXPECT_EQ(service->stored().outbox.back().reason, "torDetected");
}

TEST_F(ProtectionServiceTest, RecordKeepsTheEventWhenSavingFails) {
  auto service = start();
  fs::remove_all(ServiceStorage::root(paths));
  service->record("quitAttempt");
  EXPECT_EQ(service->stored().outbox.size(), 1u);
  EXPECT_EQ(ask(*service, "status").error, "storageUnavailable");
}

TEST_F(ProtectionServiceTest, BeginByTheConsoleUserStartsAnEnrollment) {
  console.setConsoleUser(501);
  auto service = start();
  const DesktopStatus status = ask(*service, "begin", 501);
  EXPECT_FALSE(status.error);
  EXPECT_EQ(status.enrollmentLink, "https://pair/abc");
  EXPECT_EQ(status.enrollmentExpiresAt, 1.9e12);

  const auto& enrollment = service->stored().enrollment;
  ASSERT_TRUE(enrollment);
  EXPECT_EQ(enrollment->enrollmentId, "enr-1");
  EXPECT_EQ(enrollment->secret.size(), 44u);
  EXPECT_EQ(base64Decode(enrollment->secret)->size(), 32u);
  EXPECT_EQ(service->stored().ownerUID, 501u);
  EXPECT_EQ(ServiceStorage::load(paths), service->stored());

  const Json body = cloud.lastBody("beginEnrollment");
  EXPECT_EQ(body, (Json{{"data",
                         {{"platform", "macos"},
                          {"hostname", "Test Mac"},
                          {"osVersion", host.version},
                          {"appVersion", "0.1.0"},
                          {"claimSecretHash", sha256Hex("zavel:devkey:" + enrollment->secret)},
                          {"capabilities", capabilityList()},
                          {"recoverableClaim", true}}}}));
  EXPECT_EQ(cloud.lastHeaders("beginEnrollment").count("X-Zavel-Key"), 0u);

  // While the link is valid, asking again returns it without calling the cloud.
  EXPECT_EQ(ask(*service, "begin", 501).enrollmentLink, "https://pair/abc");
  EXPECT_EQ(cloud.calls("beginEnrollment"), 1);
}

TEST_F(ProtectionServiceTest, BeginRefusedForAnyoneButTheConsoleUser) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> console;
    std::uint32_t uid;
  };
  const Case cases[] = {{"nobody at the console", std::nullopt, 501},
                        {"another user at the console", 502, 501},
                        {"a system account at the console", 0, 0},
                        {"uid 499 at the console", 499, 499}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console.setConsoleUser(c.console);
    auto service = start();
    EXPECT_EQ(ask(*service, "begin", c.uid).error, "differentUser");
    EXPECT_FALSE(service->stored().ownerUID);
  }
  EXPECT_EQ(cloud.calls("beginEnrollment"), 0);
}

TEST_F(ProtectionServiceTest, BeginFailuresLeaveNoOwnerAndNoEnrollment) {
  console.setConsoleUser(501);
  struct Case {
    const char* what;
    int status;
    std::string body;
    bool random = true;
  };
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
    cloud.setAnswer("beginEnrollment", c.status, c.body);
    randomWorks = c.random;
    auto service = start();
    EXPECT_EQ(ask(*service, "begin", 501).error, "enrollmentFailed");
    EXPECT_FALSE(service->stored().ownerUID);
    EXPECT_FALSE(service->stored().enrollment);
  }
}

TEST_F(ProtectionServiceTest, AnExpiredEnrollmentIsReplaced) {
  console.setConsoleUser(501);
  ServiceState state = ServiceState::fresh("UTC");
  state.enrollment = Enrollment{"old", clock.now().epochMilliseconds(), "https://old", "s"};
  storeState(state);
  auto service = start();
  EXPECT_EQ(ask(*service, "begin", 501).enrollmentLink, "https://pair/abc");
  EXPECT_EQ(cloud.calls("beginEnrollment"), 1);
}

TEST_F(ProtectionServiceTest, ConcurrentBeginsCallTheCloudOnce) {
  console.setConsoleUser(501);
  auto service = start();
  cloud.hold();
  auto first = spawn(*service, "begin", 501);
  runUntil([&] { return cloud.calls("beginEnrollment") == 1; });
  // While the first awaits the cloud, others are answered at once from the snapshot.
  auto second = spawn(*service, "begin", 501);
  auto status = spawn(*service, "status", 501);
  runUntil([&] { return second->has_value() && status->has_value(); });
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE((*second)->enrollmentLink);
  EXPECT_TRUE(service->appPulse());

  cloud.release();
  runUntil([&] { return first->has_value(); });
  EXPECT_EQ((*first)->enrollmentLink, "https://pair/abc");
  EXPECT_EQ(cloud.calls("beginEnrollment"), 1);
}

TEST_F(ProtectionServiceTest, ExtraTimeRequests) {
  EXPECT_FALSE(ask(*start(), "timeRequest").error);  // unpaired: nothing is sent
  EXPECT_EQ(cloud.calls("time-request"), 0);

  pair();
  ServiceState state = ServiceState::fresh("America/Sao_Paulo");
  storeState(state);
  auto service = start();
  cloud.hold();
  auto first = spawn(*service, "timeRequest", 501);
  runUntil([&] { return cloud.calls("time-request") == 1; });
  auto second = spawn(*service, "timeRequest", 501);
  runUntil([&] { return second->has_value(); });
  EXPECT_FALSE((*second)->error);
  cloud.release();
  runUntil([&] { return first->has_value(); });
  EXPECT_EQ((*first)->error, "requestSent");
  EXPECT_EQ(cloud.calls("time-request"), 1);
  EXPECT_EQ(cloud.lastBody("time-request"),
            (Json{{"minutes", 15}, {"timeZone", "America/Sao_Paulo"}}));
  EXPECT_EQ(cloud.lastHeaders("time-request").find("X-Zavel-Device")->second, "dev-1");

  cloud.setAnswer("time-request", 410, "gone");
  EXPECT_EQ(ask(*service, "timeRequest").error, "requestFailed");
  // The word stays until the next operation that writes it.
  EXPECT_EQ(ask(*service, "status").error, "requestFailed");
}

TEST_F(ProtectionServiceTest, CalendarFallsBackToUTCForAnUnknownZone) {
  storeState(ServiceState::fresh("Atlantis/Capital"));
  EXPECT_EQ(start()->calendar().identifier(), "UTC");
  storeState(ServiceState::fresh("Asia/Tokyo"));
  EXPECT_EQ(start()->calendar().identifier(), "Asia/Tokyo");
}

TEST_F(ProtectionServiceTest, CloudURLMustBeAnOrigin) {
  for (const char* bad : {"", "device.example", "https://device.example/api", "ftp://x"}) {
    SCOPED_TRACE(bad);
    ServiceDependencies deps{.environment = {}, .clock = clock, .secrets = secrets,
                             .console = console, .host = host,
                             .http = std::make_shared<platform::linux::CurlHttpClient>()};
    deps.environment.paths = paths;
    deps.environment.dnsPort = 0;
    deps.environment.cloudURL = bad;
    EXPECT_THROW(ProtectionService(io.get_executor(), std::move(deps)), std::invalid_argument);
  }
}

}  // namespace
}  // namespace zavel::daemon
