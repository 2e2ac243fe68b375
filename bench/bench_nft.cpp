// The kernel flow host's costs, measured inside two network namespaces of its own joined by a
// veth pair (needs root; nothing touches the machine's own ruleset or network):
//   - one transaction applying a gate with 4,096 social addresses (and a small one);
//   - a bulk TCP transfer allowed through the table against the same transfer with no table;
//   - TCP connect latency with and without the table.
// Runs alternate between with and without the table so drift on a shared machine hits both.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/nft_flow_host.hpp"
#include "platform/testing/network_namespace.hpp"

namespace {

using namespace zavel;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kSinkPort = 9000;
constexpr std::size_t kTransferBytes = std::size_t{256} << 20;
constexpr int kTransferRounds = 7;
constexpr int kConnectRounds = 10;
constexpr int kConnectsPerRound = 200;
constexpr int kTransactions = 40;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the vector by value so sorting leaves the caller's samples alone; for an even count it
// returns the upper middle, e.g. index 20 of 40 transactions.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
// The index is floor(p × size), capped at the last element: 2,000 connects at p = 0.99 give index
// 1980, and 40 runs at p = 0.9 give index 36.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// Accepts connections in the far namespace; reads each to its end, answers one byte, closes.
class Sink {
 public:
  // The listener is made through the far namespace's socket call, so it binds the far address
  // inside that namespace.
  explicit Sink(const testing::NetworkNamespace& ns) {
    const testing::SocketAddress address(testing::kFarV4, kSinkPort);
    listener_ = ns.socket(AF_INET, SOCK_STREAM);
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_.get(), address.get(), address.length) != 0 ||
        ::listen(listener_.get(), 512) != 0) {
      throw std::runtime_error("sink listen");
    }
    thread_ = std::thread([this] {
      std::vector<char> buffer(1 << 20);
      for (;;) {
        platform::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // stop_ is checked before the empty-descriptor case, so the failed accept that the
        // destructor's shutdown causes ends the thread instead of looping on continue.
        if (stop_) return;
        if (!c) continue;
        // Reading to end of stream and only then answering one byte is what lets transfer and
        // connects know that the sink has taken everything.
        while (::recv(c.get(), buffer.data(), buffer.size(), 0) > 0) {
        }
        ::send(c.get(), "k", 1, MSG_NOSIGNAL);
      }
    });
  }
  ~Sink() {
    // stop_ is set before the shutdown so that the accept it wakes sees it.
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  platform::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Seconds to send `bytes` to the sink and hear it has read them all.
double transfer(const testing::NetworkNamespace& ns, std::size_t bytes) {
  platform::UniqueFd fd;
  // Anything other than an echoed exchange counts as a failed connection.
  if (testing::connectFrom(ns, SOCK_STREAM, testing::kFarV4, kSinkPort, 0, fd) !=
      testing::Exchange::echoed) {
    throw std::runtime_error("transfer: could not connect");
  }
  std::vector<char> chunk(1 << 20, 'x');
  // The clock starts after the connection is set up, so only the data transfer is timed.
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes;) {
    // send may take fewer bytes than offered; the loop counts what it actually took, and min trims
    // the final chunk to what remains.
    const ssize_t n = ::send(fd.get(), chunk.data(), std::min(chunk.size(), bytes - sent), 0);
    if (n <= 0) throw std::runtime_error("transfer: send failed");
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  char k;
  if (::recv(fd.get(), &k, 1, 0) != 1) throw std::runtime_error("transfer: no end");
  return seconds(Clock::now() - start);
}

// Microseconds per connect, `count` times.
std::vector<double> connects(const testing::NetworkNamespace& ns, int count) {
  const testing::SocketAddress address(testing::kFarV4, kSinkPort);
  // All sockets are created before any timing, so each sample covers only the connect; they close
  // together when the vector goes out of scope.
  std::vector<platform::UniqueFd> sockets;
  for (int i = 0; i < count; ++i) sockets.push_back(ns.socket(AF_INET, SOCK_STREAM));
  std::vector<double> micros;
  for (auto& s : sockets) {
    const auto start = Clock::now();
    if (::connect(s.get(), address.get(), address.length) != 0) {
      throw std::runtime_error("connect failed");
    }
    micros.push_back(seconds(Clock::now() - start) * 1e6);
    ::shutdown(s.get(), SHUT_WR);
    char k;
    (void)::recv(s.get(), &k, 1, 0);
  }
  return micros;
}

NetworkGate heavyGate() {
  NetworkGate gate{true, false, true, true, true, {}};
  for (int i = 0; i < 4096; ++i) {
    gate.socialAddresses.insert(i % 2 ? "10.201." + std::to_string(i / 256) + "." +
                                            std::to_string(i % 256)
                                      : "fd00:201::" + std::to_string(i));
  }
  return gate;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_nft: needs root (network namespaces, nftables)\n");
    // Returns 77 without creating any namespace.
    return 77;
  }
  testing::NetworkNamespace near, far;
  testing::linkNamespaces(near, far);
  Sink sink(far);
  std::unique_ptr<platform::linux::NftFlowHost> host;
  // The host is created, and at the end destroyed, inside the near namespace, so its table lives
  // in that namespace's ruleset.
  near.run([&] { host = std::make_unique<platform::linux::NftFlowHost>(); });
  auto enforce = [&](const NetworkGate& gate) {
    std::optional<std::string> failure;
    // enforce returns a message on failure and nothing on success.
    near.run([&] { failure = host->enforce(gate); });
    if (failure) throw std::runtime_error(*failure);
  };

  const NetworkGate heavy = heavyGate();
  const NetworkGate small{true, false, true, true, false, {}};
  const NetworkGate release{};
  for (const auto& [name, gate] :
       {std::pair{"4,096 social addresses", &heavy}, std::pair{"no addresses", &small}}) {
    std::vector<double> ms;
    // The 40 timed transactions run inside a single near.run, so entering the namespace is not
    // part of any sample.
    near.run([&] {
      for (int i = 0; i < kTransactions; ++i) {
        const auto start = Clock::now();
        if (auto failure = host->enforce(*gate)) throw std::runtime_error(*failure);
        ms.push_back(seconds(Clock::now() - start) * 1e3);
      }
    });
    std::printf("transaction, gate with %s: median %.2f ms, p90 %.2f ms (%d runs)\n", name,
                median(ms), percentile(ms, 0.9), kTransactions);
  }

  std::vector<double> with, without;
  for (int round = 0; round < kTransferRounds; ++round) {
    // Each round alternates the released gate and the heavy gate, so both series run under the
    // same machine conditions.
    enforce(release);
    without.push_back(kTransferBytes / transfer(near, kTransferBytes) / 1e6);
    enforce(heavy);
    with.push_back(kTransferBytes / transfer(near, kTransferBytes) / 1e6);
  }
  std::printf(
      "bulk TCP (%zu MiB x %d): no table %.0f MB/s, through the table %.0f MB/s, ratio %.3f\n",
      kTransferBytes >> 20, kTransferRounds, median(without), median(with),
      median(with) / median(without));

  std::vector<double> connectWith, connectWithout;
  for (int round = 0; round < kConnectRounds; ++round) {
    enforce(release);
    for (double v : connects(near, kConnectsPerRound)) connectWithout.push_back(v);
    enforce(heavy);
    for (double v : connects(near, kConnectsPerRound)) connectWith.push_back(v);
  }
  std::printf(
      "connect (%d each): no table median %.1f us p99 %.1f us; through the table median %.1f us "
      "p99 %.1f us; ratio of medians %.3f\n",
      kConnectRounds * kConnectsPerRound, median(connectWithout), percentile(connectWithout, 0.99),
      median(connectWith), percentile(connectWith, 0.99),
      median(connectWith) / median(connectWithout));
  // The released gate is applied before the host is torn down.
  enforce(release);
  near.run([&] { host.reset(); });
  return 0;
}
