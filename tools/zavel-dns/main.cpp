// zavel-dns: the daemon's local DNS proxy on its own, for people and benchmarks.
//
//   zavel-dns --port N --upstream HOST:PORT [--upstream HOST:PORT ...] [--block-social]
//             [--enforce-dns]
//
// Drives the proxy as the daemon's tick does: configure every 5 s, printing readiness (or
// why it cannot listen) and the learned social addresses whenever they change. An upstream
// that starts failing, and its recovery, go to standard error once each. SIGINT or SIGTERM
// stops it cleanly.

#include <signal.h>
#include <cstdio>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/command_line.hpp"
#include "daemon/local_dns.hpp"
#include "platform/linux/monotonic_clock.hpp"
#include "platform/log.hpp"

namespace {

using zavel::daemon::LocalDNS;

constexpr int kConfigureSeconds = 5;  // the daemon's tick period

int run(int argc, char** argv) {
  CLI::App app{
      "The local DNS proxy on its own: listens on 127.0.0.1 over UDP and TCP and "
      "forwards every query over TCP to the given upstreams, tried in order.",
      "zavel-dns"};
  zavel::CommandLine::prepare(app);
  int port = 0;
  std::vector<std::string> upstreamTexts;
  bool blockSocial = false;
  bool enforceDNS = false;
  // Both required: no silent fallback to the compiled-in public resolvers or to port 53.
  app.add_option("--port", port, "Port on 127.0.0.1; 0 picks one free for UDP and TCP")
      ->required()
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535).description(""));
  app.add_option("--upstream", upstreamTexts,
                 "Upstream resolver as ADDRESS:PORT (127.0.0.1:5353 or [::1]:5353); repeat "
                 "for more")
      ->required()
      ->type_name("ADDRESS:PORT")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (LocalDNS::parseEndpoint(text)) return {};
            return "want ADDRESS:PORT with an IP address, got " + text;
          },
          ""));
  app.add_flag("--block-social", blockSocial, "Refuse social-media names");
  app.add_flag("--enforce-dns", enforceDNS,
               "Turn browsers away from encrypted DNS: refuse its services' names and answer "
               "use-application-dns.net with NXDOMAIN");
  if (const auto exit = zavel::CommandLine::parse(app, argc, argv)) return *exit;

  std::vector<LocalDNS::Endpoint> upstreams;
  for (const std::string& text : upstreamTexts) upstreams.push_back(*LocalDNS::parseEndpoint(text));

  zavel::platform::log::open("zavel-dns", true);
  // Blocked before the proxy's thread starts, so only sigtimedwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const zavel::platform::linux::MonotonicClock clock;
  LocalDNS dns(static_cast<std::uint16_t>(port), upstreams, clock);
  dns.observeUpstreams([](const LocalDNS::UpstreamReport& report) {
    const std::string upstream = LocalDNS::endpointText(report.upstream);
    zavel::platform::log::fault("zavel-dns", "upstream",
                                report.problem.empty()
                                    ? "upstream " + upstream + " answers again"
                                    : "upstream " + upstream + " failing: " + report.problem);
  });
  std::optional<std::string> lastState;
  std::optional<std::vector<std::string>> lastAddresses;
  for (;;) {
    const auto status = dns.configure(blockSocial, enforceDNS);
    const std::string state = status.ready
                                  ? "listening on 127.0.0.1:" + std::to_string(dns.listeningPort())
                                  : "not ready: " + dns.listenProblem();
    if (state != lastState) {
      std::cout << state << std::endl;
      lastState = state;
    }
    std::vector<std::string> addresses(status.addresses.begin(), status.addresses.end());
    std::sort(addresses.begin(), addresses.end());
    if (addresses != lastAddresses) {
      std::cout << "social addresses (" << addresses.size() << "):";
      for (const auto& a : addresses) std::cout << ' ' << a;
      std::cout << std::endl;
      lastAddresses = std::move(addresses);
    }
    const timespec period{kConfigureSeconds, 0};
    if (sigtimedwait(&stopSignals, nullptr, &period) > 0) break;
  }
  dns.stop();
  std::cout << "stopped" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return zavel::CommandLine::runMain("zavel-dns", argc, argv, run);
}
