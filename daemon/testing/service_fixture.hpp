/*
 * Builds a ProtectionService over a temporary system root, with simulated or in-memory platform
 * pieces and a loopback HTTP cloud. dependencies() wires every member into a ServiceDependencies.
 * start() creates a service on the actor's executor, so calling it again over the same paths acts
 * as a daemon restart. Tests set cloud answers, boot time and random-source failure through the
 * fixture's members, then drive requests through spawn() or ask().
 */
#pragma once
// Test helper: a protection service in a temporary system root with a manual clock, the
// stand-in credential store and console, in-memory filter, DNS proxy, network configuration
// and process table, and a real HTTP cloud on loopback whose answers each test sets.

#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/device_keychain.hpp"
#include "daemon/protection_service.hpp"
#include "daemon/testing/actor.hpp"
#include "daemon/testing/fake_dns_proxy.hpp"
#include "daemon/testing/fake_filter_link.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/sim/file_console_session.hpp"
#include "platform/sim/file_secret_store.hpp"
#include "platform/sim/manual_clock.hpp"
#include "platform/sim/sim_host_info.hpp"
#include "platform/testing/fake_network_configuration.hpp"
#include "platform/testing/fake_process_table.hpp"
#include "platform/testing/loopback_http_server.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::testing {

// Turns enum values into the strings the service stores and reports, for comparing against
// recorded output.
inline std::string word(BypassReason reason) { return std::string(text(reason)); }
inline std::string word(StatusError error) { return std::string(text(error)); }

// A cloud on loopback that records what it was sent and answers every POST with the answer
// set for its path (404 for a path without one). Answers can be held back
// (server().hold()) to interleave operations with a call in flight.
class FakeCloud {
 public:
  FakeCloud() {
    // The handler can run on the server's threads, so the answer maps are guarded by mutex_. A
    // queued one-shot answer wins over the standing answer, and a path with neither gets 404 with
    // no body.
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (auto queued = once_.find(req.path); queued != once_.end() && !queued->second.empty()) {
        const auto [status, body] = queued->second.front();
        queued->second.pop_front();
        res.status = status;
        res.set_content(body, "application/json");
        return;
      }
      const auto found = answers_.find(req.path);
      if (found == answers_.end()) {
        res.status = 404;
        return;
      }
      const auto& [status, body] = found->second;
      res.status = status;
      res.set_content(body, "application/json");
    });
    server_.start();
  }

  LoopbackHttpServer& server() { return server_; }
  std::string url() const { return server_.origin(); }

  void setAnswer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[path] = {status, std::move(body)};
  }
  // The next call to `path` gets this answer, once; answers queued for a path go out in
  // order before its standing one.
  void queueAnswer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    once_[path].emplace_back(status, std::move(body));
  }
  int calls(const std::string& path) const { return static_cast<int>(server_.requestsTo(path)); }
  // Searches from the newest request, so a path called several times gives its most recent body. A
  // path never called fails the test and returns an empty record.
  RecordedRequest last(const std::string& path) const {
    const auto all = server_.requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->path == path) return *it;
    }
    ADD_FAILURE() << "no request to " << path;
    return {};
  }

 private:
  LoopbackHttpServer server_;
  std::mutex mutex_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> once_;
  // By default, beginning an enrollment and asking for time both succeed, so only tests about
  // those calls need to set them.
  std::map<std::string, std::pair<int, std::string>> answers_{
      {"/beginEnrollment",
       {200,
        R"({"result":{"enrollmentId":"enr-1","expiresAt":1.9e12,"link":"https://pair/abc"}})"}},
      {"/deviceApi/v1/device/time-request", {200, "{}"}}};
};

inline constexpr const char* kBegin = "/beginEnrollment";
inline constexpr const char* kTimeRequest = "/deviceApi/v1/device/time-request";
inline constexpr std::int64_t kBoot = 1'765'000'000;

class ServiceFixture : public ::testing::Test {
 protected:
  TempRoot root;
  platform::SystemPaths paths = root.paths();
  platform::sim::ManualClock clock{5000, Date::fromEpochMilliseconds(1.8e12)};
  platform::sim::FileSecretStore secrets{paths.systemKeychain()};
  platform::sim::FileConsoleSession console{paths};
  platform::sim::SimHostInfo host;
  FakeNetworkConfiguration network;
  FakeProcessTable processes;
  FakeBundleInfo bundles;
  FakeCloud cloud;
  std::shared_ptr<FakeFilterLink> filter = std::make_shared<FakeFilterLink>();
  std::shared_ptr<FakeDnsProxy> dns = std::make_shared<FakeDnsProxy>();
  std::int64_t bootTime = kBoot;
  bool randomWorks = true;
  Actor actor;

  // A new set is built on every call. The bootTime and randomBytes lambdas read the fixture's
  // fields when they are called, so a test that changes them after start() affects the service's
  // later reads.
  daemon::ServiceDependencies dependencies() {
    daemon::ServiceDependencies deps{
        .environment = {},
        .clock = clock,
        .secrets = secrets,
        .console = console,
        .host = host,
        .network = network,
        .processes = processes,
        .bundles = bundles,
        .http = std::make_shared<platform::linux::CurlHttpClient>(),
        .filter = filter,
        .dns = dns,
    };
    deps.environment.paths = paths;
    deps.environment.cloudURL = cloud.url();
    deps.bootTime = [this] { return bootTime; };
    deps.randomBytes = [this](std::size_t n) -> std::optional<Bytes> {
      // Setting randomWorks to false makes every request for random bytes fail, to exercise the
      // service's handling of a missing random source.
      if (!randomWorks) return std::nullopt;
      return secureRandomBytes(n);
    };
    return deps;
  }

  // Each call makes an independent service that reads the same root, secrets and clock, so a
  // second start() sees what the first one saved.
  std::unique_ptr<daemon::ProtectionService> start() {
    return std::make_unique<daemon::ProtectionService>(actor.executor(), dependencies());
  }

  // Stores a device identity in the secret store, so a service that starts afterwards finds the
  // device already paired.
  void pair() { daemon::DeviceKeychain::save(secrets, daemon::Identity{"dev-1", "Ana", "key-1"}); }

  void storeState(const daemon::ServiceState& state) {
    // prepare() creates the private directory that save() writes into, so it has to run first in a
    // root where nothing has started yet.
    daemon::ServiceStorage::prepare(paths);
    daemon::ServiceStorage::save(paths, state);
  }

  // Starts the request without running the loop. The result stays empty until the test runs the
  // actor, for example with runUntil.
  Actor::Result<DesktopStatus> spawn(daemon::ProtectionService& service, std::string_view action,
                                     std::uint32_t uid) {
    return actor.spawn(service.request(ServiceRequest{std::string(action)}, uid));
  }

  // Runs the request to completion and rethrows anything it threw. The default uid 501 is the
  // caller a test gets unless it names another.
  DesktopStatus ask(daemon::ProtectionService& service, std::string_view action,
                    std::uint32_t uid = 501) {
    return actor.ask(service.request(ServiceRequest{std::string(action)}, uid));
  }
};

}  // namespace zavel::testing
