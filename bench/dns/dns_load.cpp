// dns_load: a small closed-loop DNS load generator for the proxy benchmark.
//
//   dns_load --server 127.0.0.1:PORT --mode udp|tcp --inflight N --seconds S
//            [--name NAME] [--type A] [--sources K] [--unique]
//
// udp: N sockets, each with one query outstanding; the next query goes as soon as the answer
//      arrives (a query unanswered for 1 s counts as lost and is sent anew).
// tcp: N connections at a time, one query per connection (as a client of a server that
//      answers once per connection must); latency includes the connect. With --sources K
//      the connections rotate over K source addresses 127.0.0.2... so a long run does not
//      run out of ephemeral ports.
// --unique asks a different name each time (a fresh label before NAME), so a forwarder can
// neither answer from its cache nor merge identical queries in flight.
// Prints one line of key=value pairs: sent, answered, lost, errors, qps, p50_us, p90_us,
// p99_us, max_us, and rcode counts. Loopback only; bounded by --seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#ifndef IP_BIND_ADDRESS_NO_PORT
// Fallback definition for system headers that do not provide this socket option.
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Exits with status 2, distinct from the 64 returned by usage(), and prints errno's text, so it is
// only meaningful right after a failed system call.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "dns_load: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

std::vector<std::uint8_t> makeQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  std::vector<std::uint8_t> q{static_cast<std::uint8_t>(id >> 8),
                              static_cast<std::uint8_t>(id),
                              0x01,
                              0x00,
                              0,
                              1,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0};
  // A trailing dot empties the view after its last label, so the loop ends without emitting an
  // empty label before the terminating zero.
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  q.insert(q.end(),
           {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return q;
}

// Latencies in microseconds, 1 µs buckets up to 200 ms, one overflow bucket.
class Histogram {
 public:
  // Negative durations land in bucket 0 and anything from 200 ms up in the last bucket, while max_
  // keeps the unclamped value.
  void add(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    ++buckets_[static_cast<std::size_t>(std::clamp<long long>(us, 0, kBuckets - 1))];
    ++count_;
    max_ = std::max<long long>(max_, us);
  }
  // Returns the first bucket whose running total exceeds floor(p * count): with 10 samples and p =
  // 0.9 the target is 9, so the bucket holding the tenth-smallest sample. With p = 1 the target
  // equals count and is never exceeded, so kBuckets comes back.
  long long percentile(double p) const {
    if (count_ == 0) return 0;
    const auto target = static_cast<long long>(p * static_cast<double>(count_));
    long long seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen > target) return static_cast<long long>(i);
    }
    return kBuckets;
  }
  long long max() const { return max_; }

 private:
  static constexpr long long kBuckets = 200'000;
  // 200,000 counters of eight bytes, about 1.6 MB, allocated once per Stats.
  std::vector<long long> buckets_ = std::vector<long long>(kBuckets, 0);
  long long count_ = 0;
  long long max_ = 0;
};

struct Options {
  sockaddr_in server{};
  bool tcp = false;
  int inflight = 1;
  double seconds = 5;
  std::string name = "www.bench.example";
  std::uint16_t type = 1;
  int sources = 0;
  bool unique = false;
};

// One slot is one outstanding query; id matches the reply to it and sentAt serves both the latency
// sample and the one-second loss check in sweep().
struct Slot {
  int fd = -1;
  std::uint16_t id = 0;
  Clock::time_point sentAt;
  std::vector<std::uint8_t> in;   // TCP: bytes received so far
  std::vector<std::uint8_t> out;  // TCP: the framed query
  std::size_t written = 0;        // TCP: bytes of it written
};

struct Stats {
  long long sent = 0, answered = 0, lost = 0, errors = 0;
  std::map<int, long long> rcodes;
  Histogram latency;
};

const char* rcodeName(int r) {
  static const char* names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
  return r >= 0 && r < 6 ? names[r] : "OTHER";
}

class Load {
 public:
  // One slot per in-flight query; sockets are opened lazily by begin().
  explicit Load(const Options& o) : o_(o), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) fail("epoll_create1");
    slots_.resize(static_cast<std::size_t>(o.inflight));
  }

  // epoll_wait waits at most 50 ms so the end time and the 100 ms sweep are checked even when no
  // answers arrive. Each event carries its slot index in data.u64, set when the socket was
  // registered.
  void run() {
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o_.seconds));
    for (std::size_t i = 0; i < slots_.size(); ++i) begin(i);
    std::array<epoll_event, 256> events;
    auto nextSweep = Clock::now() + std::chrono::milliseconds(100);
    while (Clock::now() < end) {
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      // On EINTR n is negative, so the event loop below does nothing and the wait is simply
      // repeated.
      if (n < 0 && errno != EINTR) fail("epoll_wait");
      for (int k = 0; k < n; ++k) {
        const auto i = static_cast<std::size_t>(events[static_cast<std::size_t>(k)].data.u64);
        if (o_.tcp) {
          onTcp(i, events[static_cast<std::size_t>(k)].events);
        } else {
          onUdp(i);
        }
      }
      if (Clock::now() >= nextSweep) {
        sweep();
        nextSweep = Clock::now() + std::chrono::milliseconds(100);
      }
    }
    // The measured span, not the requested seconds, is what qps divides by.
    elapsed_ = std::chrono::duration<double>(Clock::now() - start).count();
  }

  void print() const {
    std::printf(
        "sent=%lld answered=%lld lost=%lld errors=%lld qps=%.0f p50_us=%lld p90_us=%lld "
        "p99_us=%lld max_us=%lld",
        s_.sent, s_.answered, s_.lost, s_.errors, static_cast<double>(s_.answered) / elapsed_,
        s_.latency.percentile(0.50), s_.latency.percentile(0.90), s_.latency.percentile(0.99),
        s_.latency.max());
    for (const auto& [code, count] : s_.rcodes) std::printf(" %s=%lld", rcodeName(code), count);
    std::printf("\n");
  }

 private:
  // Ids come from a 32-bit counter cast to 16 bits, so they wrap after 65535. With --unique the
  // label is "u" plus a hex counter that starts at the process id shifted left 32 bits, so a
  // process id of 0x1234 gives "u123400000000." first.
  std::vector<std::uint8_t> nextQuery(Slot& slot) {
    slot.id = static_cast<std::uint16_t>(nextId_++);
    if (!o_.unique) return makeQuery(slot.id, o_.name, o_.type);
    char label[32];
    const int length = std::snprintf(label, sizeof label, "u%llx.", nextName_++);
    std::string name(label, static_cast<std::size_t>(length));
    name.append(o_.name);
    return makeQuery(slot.id, name, o_.type);
  }

  void begin(std::size_t i) {
    Slot& slot = slots_[i];
    if (o_.tcp) {
      openTcp(i);
      return;
    }
    // A UDP slot creates and connects its socket once and reuses it; connecting lets send() omit
    // the address and has the kernel deliver only datagrams from the server.
    if (slot.fd < 0) {
      slot.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (slot.fd < 0) fail("socket");
      if (connect(slot.fd, reinterpret_cast<const sockaddr*>(&o_.server), sizeof o_.server) != 0) {
        fail("connect");
      }
      epoll_event ev{EPOLLIN, {.u64 = i}};
      epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.fd, &ev);
    }
    const auto q = nextQuery(slot);
    slot.sentAt = Clock::now();
    // A failed send still counts as sent; the slot then waits for sweep() to count it lost and
    // send anew after a second.
    if (send(slot.fd, q.data(), q.size(), 0) < 0) ++s_.errors;
    ++s_.sent;
  }

  void finishAnswer(Slot& slot, const std::uint8_t* message, std::size_t size) {
    // Rejects replies shorter than a header or carrying another id; the rcode is the low four bits
    // of the fourth header byte.
    if (size < 12 || (message[0] << 8 | message[1]) != slot.id) {
      ++s_.errors;
      return;
    }
    ++s_.answered;
    ++s_.rcodes[message[3] & 0x0F];
    s_.latency.add(Clock::now() - slot.sentAt);
  }

  void onUdp(std::size_t i) {
    Slot& slot = slots_[i];
    std::uint8_t buffer[65536];
    // Drains the nonblocking socket until recv fails, normally with EAGAIN.
    for (;;) {
      const ssize_t n = recv(slot.fd, buffer, sizeof buffer, 0);
      if (n < 0) break;
      const std::size_t size = static_cast<std::size_t>(n);
      // A reply to an earlier query of this slot (resent after a timeout, so with a new id) is
      // skipped; replies of zero or one byte fall through to finishAnswer, which counts them as
      // errors.
      if (size >= 2 && (buffer[0] << 8 | buffer[1]) != slot.id) continue;  // a late answer
      finishAnswer(slot, buffer, size);
      // Closed loop: each handled datagram immediately sends this slot's next query.
      begin(i);
    }
  }

  void openTcp(std::size_t i) {
    Slot& slot = slots_[i];
    slot.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) fail("socket");
    if (o_.sources > 0) {
      const int one = 1;
      setsockopt(slot.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr =
          htonl(0x7F000002u + static_cast<std::uint32_t>(nextSource_++ % o_.sources));
      if (bind(slot.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
        fail("bind");
    }
    slot.in.clear();
    slot.written = 0;
    // Stamped before connect, so TCP latency includes the handshake.
    slot.sentAt = Clock::now();
    const int r = connect(slot.fd, reinterpret_cast<const sockaddr*>(&o_.server), sizeof o_.server);
    // A nonblocking connect normally returns EINPROGRESS; any other failure leaves fd at -1 for
    // sweep() to reopen.
    if (r != 0 && errno != EINPROGRESS) {
      ++s_.errors;
      ::close(slot.fd);
      slot.fd = -1;
      return;  // retried by the sweep
    }
    const auto q = nextQuery(slot);
    // TCP DNS frames each message with a two-byte big-endian length, written ahead of the query.
    slot.out.assign(
        {static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())});
    slot.out.insert(slot.out.end(), q.begin(), q.end());
    epoll_event ev{EPOLLOUT | EPOLLIN, {.u64 = i}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.fd, &ev);
    // Counted as sent now, though the bytes go out only when the socket becomes writable.
    ++s_.sent;
  }

  void closeTcp(std::size_t i) {
    Slot& slot = slots_[i];
    if (slot.fd >= 0) {
      // Removing the socket from epoll before closing keeps a reused descriptor number from
      // inheriting the old registration.
      epoll_ctl(epoll_, EPOLL_CTL_DEL, slot.fd, nullptr);
      ::close(slot.fd);
    }
    slot.fd = -1;
  }

  void onTcp(std::size_t i, std::uint32_t events) {
    Slot& slot = slots_[i];
    // Guards slots whose reconnect failed and that wait for sweep().
    if (slot.fd < 0) return;
    const auto& out = slot.out;
    if ((events & EPOLLOUT) && slot.written < out.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE; a
      // short write is resumed on the next EPOLLOUT.
      const ssize_t n =
          send(slot.fd, out.data() + slot.written, out.size() - slot.written, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) {
        ++s_.errors;
        closeTcp(i);
        openTcp(i);
        return;
      }
      if (n > 0) slot.written += static_cast<std::size_t>(n);
      if (slot.written == out.size()) {
        // Once the frame is fully written, EPOLLOUT is dropped so the level-triggered writable
        // event stops waking the loop.
        epoll_event ev{EPOLLIN, {.u64 = i}};
        epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.fd, &ev);
      }
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      std::uint8_t buffer[65536];
      for (;;) {
        const ssize_t n = recv(slot.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          slot.in.insert(slot.in.end(), buffer, buffer + n);
          if (slot.in.size() >= 2) {
            const std::size_t length = slot.in[0] << 8 | slot.in[1];
            // Completes only when the two length bytes and the whole message announced by them
            // have arrived; anything short keeps accumulating across events.
            if (slot.in.size() >= 2 + length) {
              finishAnswer(slot, slot.in.data() + 2, length);
              closeTcp(i);
              // One query per connection: each answer closes the connection and opens the next,
              // returning at once because slot.out was just replaced.
              openTcp(i);
              return;
            }
          }
          continue;
        }
        // EOF or a real error before a full answer counts as an error and reconnects; EAGAIN just
        // waits for more bytes.
        if (n == 0 || errno != EAGAIN) {  // closed before a whole answer
          ++s_.errors;
          closeTcp(i);
          openTcp(i);
        }
        return;
      }
    }
  }

  // Unanswered for a second: count it lost and go on.
  void sweep() {
    // One timestamp for the whole pass; a TCP slot without a socket is reopened before any loss
    // check.
    const auto now = Clock::now();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (o_.tcp && slot.fd < 0) {
        openTcp(i);
        continue;
      }
      if (now - slot.sentAt < std::chrono::seconds(1)) continue;
      // A query unanswered for a second counts as lost; UDP resends on the same socket with a new
      // id, TCP reconnects.
      ++s_.lost;
      if (o_.tcp) {
        closeTcp(i);
        openTcp(i);
      } else {
        begin(i);
      }
    }
  }

  Options o_;
  int epoll_;
  std::vector<Slot> slots_;
  Stats s_;
  unsigned nextId_ = 1;
  unsigned nextSource_ = 0;
  // See nextQuery for how the process id seeds the unique names.
  unsigned long long nextName_ = static_cast<unsigned long long>(getpid()) << 32;
  // Starts at 1 so print() cannot divide by zero even if run() never set it.
  double elapsed_ = 1;
};

int usage() {
  std::fprintf(stderr,
               "usage: dns_load --server 127.0.0.1:PORT --mode udp|tcp --inflight N --seconds S "
               "[--name NAME] [--type A|AAAA] [--sources K] [--unique]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool haveServer = false;
  // Arguments are read in key/value pairs; --unique takes no value, so it backs i up by one to
  // offset the step of two.
  for (int i = 1; i < argc; i += 2) {
    const std::string_view key = argv[i];
    if (key == "--unique") {
      o.unique = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[i + 1];
    if (key == "--server") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) return usage();
      o.server.sin_family = AF_INET;
      o.server.sin_port = htons(static_cast<std::uint16_t>(std::stoi(value.substr(colon + 1))));
      if (inet_pton(AF_INET, value.substr(0, colon).c_str(), &o.server.sin_addr) != 1)
        return usage();
      // Loopback only: this tool must never load a real resolver.
      if ((ntohl(o.server.sin_addr.s_addr) >> 24) != 127) return usage();
      haveServer = true;
    } else if (key == "--mode") {
      if (value != "udp" && value != "tcp") return usage();
      o.tcp = value == "tcp";
    } else if (key == "--inflight") {
      // Values are clamped rather than rejected: --inflight to 1..4096, --seconds to 0.1..120,
      // --sources to 0..250.
      o.inflight = std::clamp(std::stoi(value), 1, 4096);
    } else if (key == "--seconds") {
      o.seconds = std::clamp(std::stod(value), 0.1, 120.0);
    } else if (key == "--name") {
      o.name = value;
    } else if (key == "--type") {
      // Any type other than "AAAA" (28) is sent as 1.
      o.type = value == "AAAA" ? 28 : 1;
    } else if (key == "--sources") {
      o.sources = std::clamp(std::stoi(value), 0, 250);
    } else {
      return usage();
    }
  }
  if (!haveServer) return usage();
  Load load(o);
  load.run();
  load.print();
  return 0;
}
