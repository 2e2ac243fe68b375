// Zavel Family: the desktop app. Without options it opens its window and tray item; the
// options below make it a command-line client of the protection service instead, with the
// app's identity.
//
//   Zavel Family                       the window and the tray item
//   Zavel Family --preview [--snapshot PATH]
//                                      sample data, no daemon; with a path, the home view
//                                      written there as a PNG after 2 s, then exit
//   Zavel Family --status [--human]    the status as JSON, or a summary for people
//   Zavel Family --begin               starts pairing: the link, its expiry and a QR code
//   Zavel Family --request-time        asks the parent for more time
//
// A build without the window (ZAVEL_WINDOW off) runs the status poll headless instead, until
// SIGTERM/SIGINT. Development builds take the system root from ZAVEL_SYSTEM_ROOT, and
// --live-snapshot PATH writes the live window once the daemon has first answered.

#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "app/command_line_face.hpp"
#if defined(ZAVEL_WINDOW)
#include "app/window_face.hpp"
#endif
#include "common/command_line.hpp"
#include "platform/linux/monotonic_clock.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"
#include "platform/system_paths.hpp"

namespace {

using namespace zavel;

void schedule(asio::steady_timer& timer, const std::shared_ptr<app::HeadlessPoll>& poll) {
  poll->refresh();
  timer.expires_after(app::HeadlessPoll::kInterval);
  timer.async_wait([&timer, poll](const asio::error_code& error) {
    if (!error) schedule(timer, poll);
  });
}

int run(int argc, char** argv) {
  CLI::App cli{
      "The Zavel Family app. Without options it keeps the protection service informed that "
      "the app runs, printing a line whenever pairing or access changes, until stopped.\n\n"
      "Exit status: 0 done; 1 the service refused the action (another user's device, "
      "pairing failed or expired, the time request was not sent); 64 usage error; "
      "69 the service is unreachable or did not answer in time.",
      "Zavel Family"};
  CommandLine::prepare(cli);
  bool status = false, human = false, begin = false, requestTime = false;
  auto* statusFlag = cli.add_flag("--status", status, "Print the service's status as JSON");
  cli.add_flag("--human", human, "With --status: a short summary in Portuguese instead")
      ->needs(statusFlag);
  auto* beginFlag = cli.add_flag("--begin", begin,
                                 "Start pairing: print the link for the parent and its QR code");
  auto* requestFlag = cli.add_flag("--request-time", requestTime,
                                   "Ask the parent for more time; prints requestSent or "
                                   "requestFailed");
  statusFlag->excludes(beginFlag)->excludes(requestFlag);
  beginFlag->excludes(requestFlag);
#if defined(ZAVEL_WINDOW)
  app::WindowOptions window;
  cli.add_flag("--preview", window.preview, "Show sample data without the protection service");
  std::string snapshot;
  // The path is optional: "--snapshot" alone, or without --preview, shows the app as usual.
  auto* snapshotOption =
      cli.add_option("--snapshot", snapshot,
                     "With --preview: write the home view to this PNG after 2 s, then exit")
          ->expected(0, 1);
#if defined(ZAVEL_DEV_OVERRIDES)
  std::string liveSnapshot;
  auto* liveOption = cli.add_option("--live-snapshot", liveSnapshot,
                                    "Development: write the live window to this PNG 2 s after "
                                    "the service first answers, then exit");
#endif
  for (auto* face : {statusFlag, beginFlag, requestFlag}) {
    face->excludes("--preview")->excludes(snapshotOption);
  }
#endif
  if (const auto exit = CommandLine::parse(cli, argc, argv)) return *exit;

#if defined(ZAVEL_WINDOW)
  if (!(status || begin || requestTime)) {
    if (snapshotOption->count() > 0 && !snapshot.empty()) window.snapshot = snapshot;
#if defined(ZAVEL_DEV_OVERRIDES)
    if (liveOption->count() > 0) window.liveSnapshot = liveSnapshot;
#endif
    return app::runWindow(argc, argv, window);
  }
#endif

  const auto environment = platform::SystemEnvironment::fromProcessEnvironment();
  const auto peers = std::make_shared<platform::linux::PidfdPeerIdentity>(environment.paths);
  const platform::linux::MonotonicClock clock;
  asio::io_context io;
  const auto connect = [&] {
    return std::make_unique<client::ServiceConnection>(io.get_executor(), environment.paths, peers);
  };

  if (status || begin || requestTime) {
    const app::Command command = status  ? app::Command::status
                                 : begin ? app::Command::begin
                                         : app::Command::requestTime;
    const auto connection = connect();
    const auto reply = app::ask(io, *connection, app::actionOf(command));
    const app::Outcome outcome = app::outcomeOf(command, human, reply, clock.now());
    std::cout << outcome.output << std::flush;
    std::cerr << outcome.error << std::flush;
    return outcome.exitCode;
  }

  const auto poll =
      app::HeadlessPoll::create(io.get_executor(), connect, clock,
                                [](const std::string& line) { std::cout << line << std::endl; });
  asio::steady_timer timer(io);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](const asio::error_code&, int) {
    timer.cancel();
    io.stop();
  });
  schedule(timer, poll);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return CommandLine::runMain("Zavel Family", argc, argv, run); }
