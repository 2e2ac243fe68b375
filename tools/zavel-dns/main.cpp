// zavel-dns: the daemon's local DNS proxy on its own, for people and benchmarks.
//
//   zavel-dns --port N --upstream HOST:PORT [--upstream HOST:PORT ...] [--block-social]
//
// Drives the proxy as the daemon's tick does: configure every 5 s, printing readiness and
// the learned social addresses whenever they change. SIGINT or SIGTERM stops it cleanly.

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/local_dns.hpp"
#include "platform/linux/monotonic_clock.hpp"

namespace {

using zavel::daemon::LocalDNS;

int usage(std::string_view problem) {
  std::cerr << "zavel-dns: " << problem << "\n"
            << "usage: zavel-dns --port N --upstream HOST:PORT [--upstream HOST:PORT ...] "
               "[--block-social]\n"
               "  HOST is an address: 127.0.0.1 or [::1]; upstreams are tried in order over TCP\n"
               "  --port 0 picks a free port (printed once listening)\n";
  return 64;
}

constexpr int kConfigureSeconds = 5;  // the daemon's tick period

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint16_t> port;
  std::vector<LocalDNS::Endpoint> upstreams;
  bool blockSocial = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--block-social") {
      blockSocial = true;
    } else if (arg == "--port" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      unsigned number = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (error != std::errc() || end != value.data() + value.size() || number > 65535) {
        return usage("bad port");
      }
      port = static_cast<std::uint16_t>(number);
    } else if (arg == "--upstream" && i + 1 < argc) {
      const auto endpoint = LocalDNS::parseEndpoint(argv[++i]);
      if (!endpoint) return usage("bad upstream (want HOST:PORT)");
      upstreams.push_back(*endpoint);
    } else {
      return usage("unknown argument " + std::string(arg));
    }
  }
  // No silent fallback to the compiled-in public resolvers or to port 53.
  if (!port) return usage("--port is required");
  if (upstreams.empty()) return usage("at least one --upstream is required");

  // Blocked before the proxy's thread starts, so only sigtimedwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const zavel::platform::linux::MonotonicClock clock;
  LocalDNS dns(*port, upstreams, clock);
  std::optional<bool> wasReady;
  std::optional<std::vector<std::string>> lastAddresses;
  for (;;) {
    const auto status = dns.configure(blockSocial);
    if (status.ready != wasReady) {
      if (status.ready) {
        std::cout << "listening on 127.0.0.1:" << dns.listeningPort() << std::endl;
      } else {
        std::cout << "not ready: cannot listen on 127.0.0.1:" << *port << std::endl;
      }
      wasReady = status.ready;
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
