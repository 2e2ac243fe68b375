// Guardel: the protection daemon.
//
// Started by the system as root from the app bundle's Contents/Library/LaunchServices. It
// refuses to run (status 78) unless it is root, its bundle is a protected installation and
// the protection service opens; then it serves the app and the agent on the daemon's local
// service and drives the service's tick and sync loops until SIGTERM or SIGINT, which end
// it with status 0 once the work in flight has finished. Development builds take the system
// root, DNS port and upstreams and the cloud from ZAVEL_* variables.

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "common/command_line.hpp"
#include "daemon/protection_service.hpp"
#include "daemon/service_endpoint.hpp"
#include "daemon/service_links.hpp"
#include "installation/installation.hpp"
#include "platform/linux/logind_console_session.hpp"
#include "platform/linux/monotonic_clock.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"
#include "platform/linux/plist_bundle_info.hpp"
#include "platform/linux/posix_host_info.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "platform/linux/service_notice.hpp"
#include "platform/log.hpp"
#include "platform/sim/file_console_session.hpp"
#include "platform/sim/file_secret_store.hpp"
#include "platform/system_paths.hpp"

namespace {

using namespace zavel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using daemon::ProtectionService;

// Every refused start (sysexits.h EX_CONFIG): the launch service reads it as "do not retry
// at once", and the app tells a refusal from a crash by it.
constexpr int kRefused = 78;
constexpr std::string_view kProgram = "Guardel";
constexpr std::string_view kLogSubsystem = "com.zavelapp.family.mac.service";

// The heartbeat, and the talk with the cloud: often while unpaired, so that a claimed
// enrollment is noticed quickly.
constexpr auto kTickPeriod = 5s;
constexpr auto kSyncPeriodPaired = 15s;
constexpr auto kSyncPeriodUnpaired = 3s;

// The bundle this executable lies in. The kernel's record of the running executable is
// already resolved and cannot be bent by how we were started (the launch definition's
// argument is relative to the bundle); argv[0] serves where /proc is not mounted.
fs::path appBundle(const char* argument0) {
  std::error_code error;
  const fs::path running = fs::read_symlink("/proc/self/exe", error);
  if (!error) return Installation::bundleOfExecutable(running.native());
  return Installation::bundleOfExecutable(argument0);
}

// Who is at the console: logind where it runs on the real system; in a sandbox root, or
// without logind, the stand-in file that tests and the demo write.
std::unique_ptr<platform::ConsoleSession> consoleSession(const platform::SystemPaths& paths) {
  if (paths.root == "/" && platform::linux::LogindConsoleSession::available()) {
    return std::make_unique<platform::linux::LogindConsoleSession>();
  }
  return std::make_unique<platform::sim::FileConsoleSession>(paths);
}

// Set by SIGTERM or SIGINT: the loops end after the operation in progress, the service
// stops accepting, and the process ends when nothing is left to do.
struct Loops {
  explicit Loops(asio::io_context& io) : tickTimer(io), syncTimer(io) {}
  bool stopping = false;
  asio::steady_timer tickTimer;
  asio::steady_timer syncTimer;
};

// One operation of the service; a failure is logged and the loop goes on, since the loops
// are the enforcement and must not end while the daemon runs.
asio::awaitable<void> runGuarded(asio::awaitable<void> operation, std::string_view what) {
  try {
    co_await std::move(operation);
  } catch (const std::exception& error) {
    platform::log::debug(kLogSubsystem, "loop", std::string(what) + " failed: " + error.what());
  }
}

asio::awaitable<void> waitFor(asio::steady_timer& timer,
                              std::chrono::steady_clock::duration period) {
  timer.expires_after(period);
  asio::error_code interrupted;  // a cancelled sleep only ever means stopping
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, interrupted));
}

asio::awaitable<void> tickLoop(ProtectionService& service, Loops& loops) {
  while (!loops.stopping) {
    auto tick = runGuarded(service.tick(), "tick");
    co_await std::move(tick);
    // The heartbeat beats: systemd's watchdog restarts a daemon whose ticks stop.
    platform::linux::noticeAlive();
    if (loops.stopping) break;
    auto pause = waitFor(loops.tickTimer, kTickPeriod);
    co_await std::move(pause);
  }
}

asio::awaitable<void> syncLoop(ProtectionService& service, Loops& loops) {
  while (!loops.stopping) {
    auto sync = runGuarded(service.sync(), "sync");
    co_await std::move(sync);
    if (loops.stopping) break;
    // Decided after the sync, which may just have paired or released the device.
    auto pause =
        waitFor(loops.syncTimer, service.paired() ? kSyncPeriodPaired : kSyncPeriodUnpaired);
    co_await std::move(pause);
  }
}

int refuse(std::string_view why) {
  std::cerr << kProgram << ": " << why << '\n';
  return kRefused;
}

int run(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return refuse("started without an argument list");
  CLI::App app{
      "The protection daemon: started by the system as root from the protected app bundle, "
      "it serves the app and the agent and enforces the parent's policy.",
      std::string(kProgram)};
  CommandLine::prepare(app);
  if (const auto exit = CommandLine::parse(app, argc, argv)) return *exit;

  if (::getuid() != 0) return kRefused;

  platform::SystemEnvironment environment;
  try {
    environment = platform::SystemEnvironment::fromProcessEnvironment();
  } catch (const std::exception& error) {
    return refuse(error.what());
  }
  const platform::SystemPaths& paths = environment.paths;
  if (!Installation::isProtected(appBundle(argv[0]), paths.applications())) return kRefused;

  platform::log::open(kProgram, false);
  asio::io_context io(1);
  platform::linux::MonotonicClock clock;
  platform::sim::FileSecretStore secrets(paths.systemKeychain());
  const auto console = consoleSession(paths);
  const platform::linux::PosixHostInfo host;
  const auto network = daemon::makeNetworkConfiguration(environment);
  const platform::linux::ProcProcessTable processes;
  const platform::linux::PlistBundleInfo bundles;
  const auto peers = std::make_shared<platform::linux::PidfdPeerIdentity>(paths);

  daemon::ServiceLinks links;
  try {
    links = daemon::makeServiceLinks(io.get_executor(), environment, clock, peers);
  } catch (const std::exception& error) {
    return refuse(error.what());
  }
  const auto service =
      daemon::openProtectionService(io.get_executor(), daemon::ServiceDependencies{
                                                           .environment = environment,
                                                           .clock = clock,
                                                           .secrets = secrets,
                                                           .console = *console,
                                                           .host = host,
                                                           .network = *network,
                                                           .processes = processes,
                                                           .bundles = bundles,
                                                           .http = links.http,
                                                           .filter = links.filter,
                                                           .dns = links.dns,
                                                       });
  if (!service) return kRefused;  // the fault record is written

  daemon::ServiceEndpoint endpoint(io.get_executor(), paths, peers, *service);
  try {
    endpoint.listen();
  } catch (const std::exception& error) {
    return refuse(std::string("cannot serve: ") + error.what());
  }

  Loops loops(io);
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const asio::error_code& error, int) {
    if (error) return;
    // A second signal takes the default action and ends the process at once.
    signals.clear();
    loops.stopping = true;
    endpoint.close();
    loops.tickTimer.cancel();
    loops.syncTimer.cancel();
  });

  const auto reportEnd = [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      platform::log::debug(kLogSubsystem, "loop", error.what());
    }
  };
  asio::co_spawn(io, tickLoop(*service, loops), reportEnd);
  asio::co_spawn(io, syncLoop(*service, loops), reportEnd);
  platform::linux::noticeReady();
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return CommandLine::runMain(kProgram, argc, argv, run); }
