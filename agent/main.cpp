// Sentrel: the session agent, started in each user's graphical login.
//
// Pulses the daemon every 5 s and keeps the desktop app running; see session_agent.hpp.
// It takes no options and runs until the system stops it. Development builds take the
// system root from ZAVEL_SYSTEM_ROOT; in such a sandbox root, or without logind (no systemd
// on the machine), the session is read from the stand-in file under the root
// (file_session_probe.hpp).

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "agent/session_agent.hpp"
#include "common/command_line.hpp"
#include "installation/installation.hpp"
#include "platform/linux/logind_session_probe.hpp"
#include "platform/linux/monotonic_clock.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"
#include "platform/linux/proc_app_presence.hpp"
#include "platform/linux/spawn_app_launcher.hpp"
#include "platform/sim/file_session_probe.hpp"
#include "platform/system_paths.hpp"

namespace {

using namespace zavel;

// The executable as the kernel ran it, links already resolved; the first argument when
// /proc is not there to say.
std::string ownExecutable(const char* argument0) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return self.string();
  return argument0 != nullptr ? argument0 : "";
}

// Fires tick() at once and then every pulse interval, for ever.
void schedule(asio::steady_timer& timer, const std::shared_ptr<agent::SessionAgent>& agent) {
  agent->tick();
  timer.expires_after(agent::SessionAgent::kPulseInterval);
  timer.async_wait([&timer, agent](const asio::error_code& error) {
    if (!error) schedule(timer, agent);
  });
}

int run(int argc, char** argv) {
  CLI::App app{
      "The session agent: tells the protection service every 5 seconds whether the user is "
      "at the machine, and reopens the Zavel Family app when it is not running.",
      "Sentrel"};
  CommandLine::prepare(app);
  if (const auto exit = CommandLine::parse(app, argc, argv)) return *exit;

  const auto environment = platform::SystemEnvironment::fromProcessEnvironment();
  const std::string executable = ownExecutable(argc > 0 ? argv[0] : nullptr);
  const std::uint32_t uid = ::geteuid();

  asio::io_context io;
  asio::io_context transport;
  const auto peers = std::make_shared<platform::linux::PidfdPeerIdentity>(environment.paths);
  const platform::linux::MonotonicClock clock;
  std::unique_ptr<platform::SessionProbe> session;
  // In a sandbox root the session is the sandbox's, as the daemon's console is.
  if (environment.paths.root == "/" && platform::linux::LogindSessionProbe::available()) {
    session = std::make_unique<platform::linux::LogindSessionProbe>(uid);
  } else {
    session = std::make_unique<platform::sim::FileSessionProbe>(environment.paths, uid);
  }
  const std::filesystem::path bundle = Installation::bundleOfExecutable(executable);
  const platform::linux::ProcAppPresence presence(bundle / Installation::kAppExecutable, uid);
  platform::linux::SpawnAppLauncher launcher(io.get_executor());

  // Requests to the daemon run on a thread of their own, so that the identity check at each
  // connection never holds up the agent's loop; replies hop back to it.
  auto transportWork = asio::make_work_guard(transport);
  std::thread transportThread([&transport] { transport.run(); });

  const auto agent = agent::SessionAgent::create(
      io.get_executor(), {clock, *session, presence, launcher,
                          [&] {
                            return std::make_unique<client::ServiceConnection>(
                                transport.get_executor(), environment.paths, peers);
                          },
                          executable});
  asio::steady_timer timer(io);
  schedule(timer, agent);
  io.run();  // never returns: the timer is always armed

  transportWork.reset();
  transport.stop();
  transportThread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return CommandLine::runMain("Sentrel", argc, argv, run); }
