// The daemon's heartbeat and its talk with the cloud, measured on the real parts it runs on:
// the /proc process table with 500 processes the benchmark starts (and ends), Info.plist
// reading, the network configuration store in a temporary root, the state file, a policy
// with 20 schedules; and one sync against the local reference cloud, beside a bare request
// to that cloud as the baseline. Run as root (the state file is root's); never touches the
// machine's own configuration.
//
// Counters: cpu_ms per tick against the 50 ms budget; for the hour of ticks, the resident
// and heap growth of the process over 720 ticks with a full outbox of 500 events.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/uuid_text.hpp"
#include "daemon/device_keychain.hpp"
#include "daemon/dns_controller.hpp"
#include "daemon/process_monitor.hpp"
#include "daemon/protection_service.hpp"
#include "daemon/testing/fake_dns_proxy.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/plist_bundle_info.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "platform/sim/file_console_session.hpp"
#include "platform/sim/file_secret_store.hpp"
#include "platform/sim/manual_clock.hpp"
#include "platform/sim/plist_network_configuration.hpp"
#include "platform/sim/sim_host_info.hpp"
#include "platform/testing/temp_root.hpp"

extern char** environ;

namespace zavel {
namespace {

namespace fs = std::filesystem;
using daemon::ProtectionService;
using daemon::ServiceState;

constexpr int kProcesses = 500;
constexpr std::uint32_t kChild = 501;

// Processes started for the benchmark and ended by it, by pid.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    char program[] = "sleep";
    char duration[] = "3600";
    char* argv[] = {program, duration, nullptr};
    for (int i = 0; i < count; ++i) {
      pid_t pid = 0;
      if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

Policy twentySchedules() {
  Policy policy;
  policy.version = 7;
  policy.dailyLimitMinutes = 600;
  policy.blockVPN = true;
  policy.blockDarkWeb = true;
  policy.socialMedia = SocialMediaRule{SocialMediaRule::Mode::scheduled, {}};
  for (int i = 0; i < 20; ++i) {
    // Windows that do not cover the benchmark's moment, so every one is examined.
    Schedule s{"s" + std::to_string(i),
               "Janela " + std::to_string(i),
               60 * (i % 4),
               60 * (i % 4) + 30,
               {1 + i % 7},
               true};
    policy.schedules.push_back(s);
    if (i < 5) policy.socialMedia->schedules.push_back(s);
  }
  return policy;
}

// A filter that takes every gate and keeps none (the tests' fake records them all).
class AcceptingFilter final : public daemon::FilterLink {
 public:
  asio::awaitable<bool> apply(const NetworkGate&) const override { co_return true; }
};

// A paired service over the real process table, bundle reader, configuration store and state
// file, with the filter and the DNS proxy in memory.
struct Daemon {
  testing::TempRoot root;
  platform::SystemPaths paths = root.paths();
  // The wall clock starts at the real time: the local cloud's enrollments expire by it.
  platform::sim::ManualClock clock{10'000,
                                   Date::fromEpochSeconds(static_cast<double>(::time(nullptr)))};
  platform::sim::FileSecretStore secrets{paths.systemKeychain()};
  platform::sim::FileConsoleSession console{paths};
  platform::sim::SimHostInfo host;
  platform::sim::PlistNetworkConfiguration network{paths};
  platform::linux::ProcProcessTable processes;
  platform::linux::PlistBundleInfo bundles;
  std::shared_ptr<AcceptingFilter> filter = std::make_shared<AcceptingFilter>();
  std::shared_ptr<testing::FakeDnsProxy> dns = std::make_shared<testing::FakeDnsProxy>();
  asio::io_context io;
  std::unique_ptr<ProtectionService> service;

  explicit Daemon(std::string cloudURL, bool paired = true, std::size_t outbox = 0) {
    using Store = platform::sim::PlistNetworkConfiguration;
    Store::writeStore(
        paths,
        {Store::StoredService{
             "A1", "Wi-Fi", "IEEE80211", true, true, std::vector<std::string>{"192.0.2.1"}, {}},
         Store::StoredService{
             "B2", "Ethernet", "Ethernet", true, true, std::vector<std::string>{"192.0.2.2"}, {}},
         Store::StoredService{"C3", "VPN", "VPN", false, true, std::nullopt,
                              platform::ConnectionStatus::disconnected}});
    console.setConsoleUser(kChild);
    dns->status.addresses = {"192.0.2.10", "192.0.2.11", "2001:db8::10"};
    ServiceState state = ServiceState::fresh("America/Sao_Paulo");
    state.ownerUID = kChild;
    if (paired) {
      state.policy = twentySchedules();
      daemon::DeviceKeychain::save(secrets, daemon::Identity{"dev-1", "Ana", "key-1"});
    }
    for (std::size_t i = 0; i < outbox; ++i) {
      state.outbox.push_back(daemon::BypassEvent{newUUIDText(), "dnsChanged", 1.8e12});
    }
    daemon::ServiceStorage::prepare(paths);
    daemon::ServiceStorage::save(paths, state);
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
    deps.environment.cloudURL = std::move(cloudURL);
    service = std::make_unique<ProtectionService>(io.get_executor(), std::move(deps));
  }

  template <typename Operation>
  void run(Operation operation) {
    asio::co_spawn(io, std::move(operation), asio::detached);
    io.restart();
    io.run();
  }

  void tick() {
    // The agent pulses as it does every 5 s, so the tick runs its full path.
    run(service->request(ServiceRequest{"agentActive"}, kChild));
    run(service->request(ServiceRequest{"status"}, kChild));
    run(service->tick());
    clock.advance(5);
  }
};

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_Snapshot(benchmark::State& state) {
  Sleepers sleepers(kProcesses);
  const platform::linux::ProcProcessTable table;
  const platform::linux::PlistBundleInfo bundles;
  std::size_t seen = 0;
  for (auto _ : state) seen = daemon::ProcessMonitor::snapshot(table, bundles).size();
  state.counters["processes"] = static_cast<double>(seen);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

void BM_SystemDNS(benchmark::State& state) {
  Daemon d("http://127.0.0.1:9");
  ServiceState stored = ServiceState::fresh("UTC");
  const auto save = [&](const ServiceState& s) { daemon::ServiceStorage::save(d.paths, s); };
  daemon::DNSController::enforce(stored, d.network, save);  // the takeover; then steady state
  for (auto _ : state)
    benchmark::DoNotOptimize(daemon::DNSController::enforce(stored, d.network, save));
}
BENCHMARK(BM_SystemDNS)->Unit(benchmark::kMillisecond);

void BM_Gate(benchmark::State& state) {
  NetworkGate gate{true, false, true, true, true, {}};
  for (int i = 0; i < 64; ++i) gate.socialAddresses.insert("192.0.2." + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(toJson(gate).dump());
}
BENCHMARK(BM_Gate)->Unit(benchmark::kMicrosecond);

void BM_Tick(benchmark::State& state) {
  Sleepers sleepers(kProcesses);
  Daemon d("http://127.0.0.1:9");
  d.tick();
  for (auto _ : state) d.tick();
  state.counters["budget_ms"] = 50;
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A second hour of ticks with a full outbox: the process's growth, which must stay flat.
void BM_HourOfTicks(benchmark::State& state) {
  Sleepers sleepers(kProcesses);
  for (auto _ : state) {
    Daemon d("http://127.0.0.1:9", true, ProtectionService::kOutboxLimit);
    for (int i = 0; i < 720; ++i) d.tick();  // a first hour warms caches and allocator pools
    const long rssBefore = residentKiB();
    const std::size_t heapBefore = mallinfo2().uordblks;
    for (int i = 0; i < 720; ++i) d.tick();
    state.counters["rss_growth_KiB"] = static_cast<double>(residentKiB() - rssBefore);
    state.counters["heap_growth_KiB"] =
        (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapBefore)) / 1024;
    state.counters["outbox"] = static_cast<double>(d.service->stored().outbox.size());
  }
}
BENCHMARK(BM_HourOfTicks)->Iterations(1)->Unit(benchmark::kSecond);

// The local reference cloud, started for the sync benchmarks and ended after them.
class Cloud {
 public:
  Cloud() {
    const std::string out = (root_.path() / "cloud.out").string();
    const std::string state = (root_.path() / "cloud.json").string();
    char* argv[] = {const_cast<char*>(ZAVEL_BENCH_DEVCLOUD),
                    const_cast<char*>("--port"),
                    const_cast<char*>("0"),
                    const_cast<char*>("--state"),
                    const_cast<char*>(state.c_str()),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) {
      throw std::runtime_error("cannot start devcloud");
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 100 && url_.empty(); ++i) {
      ::usleep(50'000);
      std::ifstream in(out);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("devcloud: http://")) url_ = line.substr(10);
      }
    }
    if (url_.empty()) throw std::runtime_error("devcloud did not start");
  }
  ~Cloud() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

 private:
  testing::TempRoot root_;
  pid_t pid_ = 0;
  std::string url_;
};

// A paired service against the cloud: begin, the parent's claim, the sync that pairs.
std::unique_ptr<Daemon> pairedWith(const Cloud& cloud) {
  auto d = std::make_unique<Daemon>(cloud.url(), false);
  d->run(d->service->request(ServiceRequest{"begin"}, kChild));
  const std::string link = d->service->stored().enrollment.value().link;
  const std::string enrollment = link.substr(link.find("enrollment=") + 11);
  httplib::Client admin(cloud.url());
  admin.Post(("/admin/api/enrollments/" + enrollment + "/claim").c_str(), R"({"childName":"Ana"})",
             "application/json");
  d->run(d->service->sync());
  if (!d->service->paired()) throw std::runtime_error("the device did not pair");
  return d;
}

// One sync while paired: the policy with the server's time, and the status report (the
// clock moves a minute between syncs, so each one reports).
void BM_SyncRoundTrip(benchmark::State& state) {
  Cloud cloud;
  auto d = pairedWith(cloud);
  for (auto _ : state) {
    d->clock.advance(60);
    d->run(d->service->sync());
  }
}
BENCHMARK(BM_SyncRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same two calls as bare requests of the same HTTP client.
void BM_TwoBareRequests(benchmark::State& state) {
  Cloud cloud;
  auto d = pairedWith(cloud);
  const platform::linux::CurlHttpClient http;
  const auto identity = daemon::DeviceKeychain::load(d->secrets).value();
  for (auto _ : state) {
    for (const char* call : {"policy", "status"}) {
      platform::HttpRequest request{cloud.url() + "/deviceApi/v1/device/" + call,
                                    {{"Content-Type", "application/json"},
                                     {"Accept-Language", "pt-BR"},
                                     {"X-Zavel-Device", identity.deviceId},
                                     {"X-Zavel-Key", identity.deviceKey}},
                                    "{}",
                                    std::chrono::seconds(12)};
      benchmark::DoNotOptimize(http.post(request));
    }
  }
}
BENCHMARK(BM_TwoBareRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zavel

BENCHMARK_MAIN();
