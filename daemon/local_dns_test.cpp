#include "daemon/local_dns.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/dns_message.hpp"
#include "common/dns_test_packets.hpp"
#include "daemon/testing/fake_dns_upstream.hpp"
#include "platform/sim/manual_clock.hpp"

namespace zavel::daemon {
namespace {

using testing::Bytes;
using testing::FakeDNSUpstream;
using namespace std::chrono_literals;

// How long a reply that is due may take. It only bounds a failing run: on a loaded machine a
// correct proxy answers well inside it, so no test depends on how fast it is.
constexpr auto kPatience = 30s;

// Client side ----------------------------------------------------------------------------

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A blocking client socket with timed reads, connected to the proxy.
class Client {
 public:
  Client(int type, std::uint16_t port) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    const auto address = loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const Bytes& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // One datagram (UDP) or whatever arrives first (TCP); nullopt on timeout; empty on EOF.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Bytes buffer(70000);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return Bytes{};  // reset counts as closed
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  // TCP: everything until the peer closes; nullopt if it has not closed by the timeout.
  std::optional<Bytes> receiveUntilClosed(std::chrono::milliseconds timeout) {
    Bytes all;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto chunk = receive(left);
      if (!chunk) return std::nullopt;
      if (chunk->empty()) return all;
      all.insert(all.end(), chunk->begin(), chunk->end());
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::optional<Bytes> udpExchange(std::uint16_t port, const Bytes& query) {
  Client client(SOCK_DGRAM, port);
  if (!client.send(query)) return std::nullopt;
  return client.receive(kPatience);
}

// Frames split out of a TCP byte stream.
std::vector<Bytes> frames(const Bytes& stream) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (at + 2 <= stream.size()) {
    const std::size_t length = stream[at] << 8 | stream[at + 1];
    if (at + 2 + length > stream.size()) break;
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 2),
                     stream.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    at += 2 + length;
  }
  return out;
}

struct DigResult {
  std::string status;
  std::vector<std::string> answers;  // "TYPE RDATA" per answer record
};

// dig as a real client: one try, no retry over TCP after truncation, no search list.
DigResult dig(std::uint16_t port, const std::string& name, const std::string& type, bool tcp) {
  const std::string command = "dig @127.0.0.1 -p " + std::to_string(port) +
                              " +tries=1 +time=8 +noall +comments +answer +nosearch " +
                              (tcp ? "+tcp " : "+notcp +ignore ") + name + " " + type + " 2>&1";
  DigResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char line[1024];
  const std::regex status(R"(status: ([A-Z]+))");
  const std::regex record(R"(^\S+\s+\d+\s+IN\s+(\S+)\s+(.*)$)");
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::smatch m;
    if (std::regex_search(text, m, status)) result.status = m[1];
    if (std::regex_match(text, m, record)) result.answers.push_back(m[1].str() + " " + m[2].str());
  }
  ::pclose(pipe);
  return result;
}

// Upstream side --------------------------------------------------------------------------

std::string questionName(const Bytes& query) {
  const auto q = DNSMessage::question(query);
  return q ? q->name : std::string();
}

// An upstream that answers every A query with one address per name from `table` (or
// 192.0.2.99), and every other query with no records.
FakeDNSUpstream::Handler answering(std::map<std::string, std::string> table = {},
                                   std::uint32_t ttl = 300) {
  return [table, ttl](const Bytes& query) {
    const auto q = DNSMessage::question(query);
    if (!q) return FakeDNSUpstream::close();
    std::vector<testing::Record> records;
    if (q->type == 1) {
      const auto it = table.find(q->name);
      records.push_back(
          testing::aRecord(q->name, it == table.end() ? "192.0.2.99" : it->second, ttl));
    }
    return FakeDNSUpstream::answer(testing::response(query, records));
  };
}

// Runs `body` on a thread of its own inside a network namespace of its own, with loopback up
// and the ephemeral port range set to `portRange`, so a test can fill the port space without
// touching the machine's. Threads the body starts (the proxy's) inherit the namespace.
// Returns why it could not (no privilege for namespaces), or nullopt once `body` has run.
std::optional<std::string> inNetworkNamespace(const char* portRange,
                                              const std::function<void()>& body) {
  std::optional<std::string> problem;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      problem = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopbackUp{};
    std::strncpy(loopbackUp.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up =
        control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &loopbackUp) == 0 &&
        (loopbackUp.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &loopbackUp) == 0);
    if (control >= 0) ::close(control);
    ASSERT_TRUE(up) << std::strerror(errno);
    const int range = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(range, 0) << std::strerror(errno);
    const ssize_t written = ::write(range, portRange, std::strlen(portRange));
    ::close(range);
    ASSERT_EQ(written, static_cast<ssize_t>(std::strlen(portRange))) << std::strerror(errno);
    body();
  }).join();
  return problem;
}

// A TCP listener holding 127.0.0.1:port.
asio::ip::tcp::acceptor holdTcp(asio::io_context& io, std::uint16_t port) {
  return asio::ip::tcp::acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
}

// A port where nothing listens: bound, never listening, so connections are refused.
class RefusingPort {
 public:
  RefusingPort() : socket_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  LocalDNS::Endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

class LocalDNSTest : public ::testing::Test {
 protected:
  void start(std::vector<LocalDNS::Endpoint> upstreams, bool blockSocial = false) {
    dns = std::make_unique<LocalDNS>(0, std::move(upstreams), clock);
    const auto status = dns->configure(blockSocial, dnsEnforced);
    ASSERT_TRUE(status.ready);
    port = dns->listeningPort();
    ASSERT_NE(port, 0);
  }
  StringSet learned() { return dns->configure(socialBlocked, dnsEnforced).addresses; }

  platform::sim::ManualClock clock{1000};
  bool socialBlocked = false;
  bool dnsEnforced = false;
  std::unique_ptr<LocalDNS> dns;
  std::uint16_t port = 0;
};

// Tests ----------------------------------------------------------------------------------

TEST(LocalDNSUpstreams, DefaultOrderAlternatesFamilies) {
  std::vector<std::string> texts;
  for (const auto& e : LocalDNS::defaultUpstreams()) {
    EXPECT_EQ(e.port(), 53);
    texts.push_back(e.address().to_string());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"185.228.168.10", "2a0d:2a00:1::1", "185.228.169.11",
                                             "2a0d:2a00:2::1"}));
  platform::sim::ManualClock clock;
  const LocalDNS dns(53, std::nullopt, clock);  // constructing contacts nothing
  EXPECT_EQ(dns.upstreams(), LocalDNS::defaultUpstreams());
}

TEST(LocalDNSUpstreams, ParseEndpoint) {
  struct Case {
    const char* text;
    std::optional<std::string> address;
    std::uint16_t port = 0;
  };
  const std::vector<Case> cases{
      {"127.0.0.1:5353", "127.0.0.1", 5353},
      {"[::1]:53", "::1", 53},
      {"127.0.0.1", std::nullopt},
      {"::1:53", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:53x", std::nullopt},
      {"localhost:53", std::nullopt},
      {"[::1]53", std::nullopt},
      {"127.0.0.1:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto e = LocalDNS::parseEndpoint(c.text);
    ASSERT_EQ(e.has_value(), c.address.has_value());
    if (!e) continue;
    EXPECT_EQ(e->address().to_string(), *c.address);
    EXPECT_EQ(e->port(), c.port);
  }
}

TEST(LocalDNSFrame, LengthPrefixIsBigEndianModulo65536) {
  EXPECT_EQ(LocalDNS::frame(Bytes{1, 2, 3}), (Bytes{0, 3, 1, 2, 3}));
  const Bytes big(0x1234, 7);
  const Bytes framed = LocalDNS::frame(big);
  EXPECT_EQ(framed[0], 0x12);
  EXPECT_EQ(framed[1], 0x34);
  EXPECT_EQ(framed.size(), big.size() + 2);
  EXPECT_EQ(LocalDNS::frame(Bytes(65536, 0))[1], 0);
}

// Port 0: the kernel picks the UDP port and TCP must get the same number. In a namespace
// whose eight ephemeral ports are all taken on the TCP side but one, every start must still
// find that one, however the kernel's picks fall.
TEST(LocalDNSPorts, PortZeroFindsANumberFreeForBothTransports) {
  const auto problem = inNetworkNamespace("40000 40007", [] {
    asio::io_context io;
    std::vector<asio::ip::tcp::acceptor> taken;
    for (std::uint16_t p = 40000; p < 40007; ++p) taken.push_back(holdTcp(io, p));
    platform::sim::ManualClock clock;
    for (int start = 0; start < 8; ++start) {
      SCOPED_TRACE(start);
      LocalDNS dns(0, std::vector<LocalDNS::Endpoint>{}, clock);
      EXPECT_TRUE(dns.configure(false, false).ready) << dns.listenProblem();
      EXPECT_EQ(dns.listeningPort(), 40007);
      EXPECT_EQ(dns.listenProblem(), "");
      // After a stop the pair is found again.
      dns.stop();
      EXPECT_TRUE(dns.configure(false, false).ready) << dns.listenProblem();
    }
    // No number free on both sides: not ready, and it says why.
    taken.push_back(holdTcp(io, 40007));
    LocalDNS dns(0, std::vector<LocalDNS::Endpoint>{}, clock);
    EXPECT_FALSE(dns.configure(false, false).ready);
    EXPECT_EQ(dns.listeningPort(), 0);
    const std::string why = dns.listenProblem();
    EXPECT_TRUE(why.starts_with("no port free for both UDP and TCP after 8 tries; the last: "))
        << why;
    EXPECT_NE(why.find(std::error_code(EADDRINUSE, std::generic_category()).message()),
              std::string::npos)
        << why;
    taken.pop_back();
    EXPECT_TRUE(dns.configure(false, false).ready) << "the next configure tries again";
  });
  if (problem) GTEST_SKIP() << *problem;
}

// A fixed port that another program holds: not ready, naming the transport, the address and
// the system's reason.
TEST(LocalDNSPorts, FixedPortTakenSaysWhereAndWhy) {
  const auto problem = inNetworkNamespace("40000 40007", [] {
    asio::io_context io;
    const auto tcpTaken = holdTcp(io, 5300);
    asio::ip::udp::socket udpTaken(io, {asio::ip::make_address("127.0.0.1"), 5301});
    const std::string inUse = std::error_code(EADDRINUSE, std::generic_category()).message();
    struct Case {
      std::uint16_t port;
      std::string problem;
    };
    const Case cases[] = {{5300, "TCP 127.0.0.1:5300: " + inUse},
                          {5301, "UDP 127.0.0.1:5301: " + inUse}};
    platform::sim::ManualClock clock;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.port);
      LocalDNS dns(c.port, std::vector<LocalDNS::Endpoint>{}, clock);
      EXPECT_FALSE(dns.configure(false, false).ready);
      EXPECT_EQ(dns.listenProblem(), c.problem);
    }
    LocalDNS free(5302, std::vector<LocalDNS::Endpoint>{}, clock);
    EXPECT_TRUE(free.configure(false, false).ready);
    EXPECT_EQ(free.listenProblem(), "");
  });
  if (problem) GTEST_SKIP() << *problem;
}

TEST_F(LocalDNSTest, ForwardsOverUdpAndTcpToTcpUpstream) {
  FakeDNSUpstream upstream(answering({{"www.example.com", "192.0.2.10"}}));
  start({upstream.endpoint()});
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    const auto result = dig(port, "www.example.com", "A", tcp);
    EXPECT_EQ(result.status, "NOERROR");
    EXPECT_EQ(result.answers, std::vector<std::string>{"A 192.0.2.10"});
  }
  EXPECT_EQ(upstream.connections(), 2u);
  EXPECT_TRUE(learned().empty());
}

TEST_F(LocalDNSTest, RefusesSocialNamesWithoutAskingUpstream) {
  FakeDNSUpstream upstream(answering());
  socialBlocked = true;
  start({upstream.endpoint()}, true);
  for (const bool tcp : {false, true}) {
    for (const char* name : {"www.instagram.com", "TikTok.com"}) {
      SCOPED_TRACE(std::string(name) + (tcp ? " tcp" : " udp"));
      const auto result = dig(port, name, "A", tcp);
      EXPECT_EQ(result.status, "REFUSED");
      EXPECT_TRUE(result.answers.empty());
    }
  }
  EXPECT_EQ(upstream.connections(), 0u);
  // A look-alike name is not social and goes upstream.
  EXPECT_EQ(dig(port, "notinstagram.com", "A", false).status, "NOERROR");
  EXPECT_EQ(upstream.connections(), 1u);

  // With blocking off the same name is forwarded and its address learned.
  socialBlocked = false;
  dns->configure(false, dnsEnforced);
  const auto result = dig(port, "www.instagram.com", "A", false);
  EXPECT_EQ(result.status, "NOERROR");
  EXPECT_EQ(learned(), (StringSet{"192.0.2.99"}));
}

TEST_F(LocalDNSTest, WhileDNSIsEnforcedBrowsersAreTurnedAwayFromEncryptedDNS) {
  struct Case {
    const char* name;
    const char* enforced;  // the status while DNS is enforced; forwarded (NOERROR) otherwise
  };
  const Case cases[] = {
      {"use-application-dns.net", "NXDOMAIN"},
      {"Use-Application-DNS.net.", "NXDOMAIN"},
      {"probe.use-application-dns.net", "NXDOMAIN"},  // nothing exists under a name error
      {"application-dns.net", "NOERROR"},
      {"mozilla.cloudflare-dns.com", "REFUSED"},
      {"dns.google", "REFUSED"},
      {"eu.dns.nextdns.io", "REFUSED"},  // served under the listed name too
      {"mydns.google", "NOERROR"},       // only whole labels match
      {"cloudflare.com", "NOERROR"},
      {"www.example.com", "NOERROR"},
  };
  FakeDNSUpstream upstream(answering());
  dnsEnforced = true;
  start({upstream.endpoint()});
  std::size_t forwarded = 0;
  for (const bool enforced : {true, false}) {
    dns->configure(false, enforced);
    for (const bool tcp : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (enforced ? " enforced" : " not enforced") +
                     (tcp ? " tcp" : " udp"));
        const std::string expected = enforced ? c.enforced : "NOERROR";
        const auto result = dig(port, c.name, "A", tcp);
        EXPECT_EQ(result.status, expected);
        if (expected == "NOERROR") {
          EXPECT_EQ(result.answers, std::vector<std::string>{"A 192.0.2.99"});
          ++forwarded;
        } else {
          EXPECT_TRUE(result.answers.empty());
        }
        EXPECT_EQ(upstream.connections(), forwarded) << "turned away without asking upstream";
      }
    }
  }
}

TEST_F(LocalDNSTest, CnameToSocialIsLearnedAndRefusedOrPassed) {
  const auto handler = [](const Bytes& query) {
    const std::string name = questionName(query);
    std::vector<testing::Record> records{
        testing::cnameRecord(name, "scontent.cdninstagram.com"),
        DNSMessage::question(query)->type == 28
            ? testing::aaaaRecord("scontent.cdninstagram.com", "2a03:2880:F244:0:0:0:0:4420", 30)
            : testing::aRecord("scontent.cdninstagram.com", "157.240.1.1", 30)};
    return FakeDNSUpstream::answer(testing::response(query, records));
  };
  FakeDNSUpstream upstream(handler);
  socialBlocked = true;
  start({upstream.endpoint()}, true);

  EXPECT_EQ(dig(port, "photos.example.com", "A", false).status, "REFUSED");
  EXPECT_EQ(dig(port, "photos.example.com", "AAAA", true).status, "REFUSED");
  EXPECT_EQ(upstream.connections(), 2u);
  // The text the filter will compare: what the platform prints for the address.
  const std::string v6 = asio::ip::make_address("2a03:2880:f244::4420").to_string();
  EXPECT_EQ(learned(), (StringSet{"157.240.1.1", v6}));

  socialBlocked = false;
  dns->configure(false, dnsEnforced);
  const auto passed = dig(port, "photos.example.com", "A", false);
  EXPECT_EQ(passed.status, "NOERROR");
  EXPECT_EQ(passed.answers,
            (std::vector<std::string>{"CNAME scontent.cdninstagram.com.", "A 157.240.1.1"}));
}

TEST_F(LocalDNSTest, LearnedAddressesLiveForTheirClampedTTL) {
  const std::map<std::string, std::uint32_t> ttls{
      {"short.instagram.com", 30}, {"long.instagram.com", 200000}, {"mid.instagram.com", 600}};
  const std::map<std::string, std::string> addresses{{"short.instagram.com", "198.51.100.1"},
                                                     {"long.instagram.com", "198.51.100.2"},
                                                     {"mid.instagram.com", "198.51.100.3"}};
  FakeDNSUpstream upstream([&](const Bytes& query) {
    const std::string name = questionName(query);
    return FakeDNSUpstream::answer(
        testing::response(query, {testing::aRecord(name, addresses.at(name), ttls.at(name))}));
  });
  start({upstream.endpoint()});
  for (const auto& entry : ttls) {
    Client client(SOCK_STREAM, port);
    ASSERT_TRUE(client.send(LocalDNS::frame(testing::query(1, entry.first))));
    ASSERT_TRUE(client.receiveUntilClosed(kPatience));
  }
  ASSERT_EQ(learned().size(), 3u);

  // Expiry at 1000 + clamped TTL; an expiry equal to the current uptime is gone.
  struct Step {
    double uptime;
    StringSet live;
  };
  const std::vector<Step> steps{
      {1059.5, {"198.51.100.1", "198.51.100.2", "198.51.100.3"}},
      {1060, {"198.51.100.2", "198.51.100.3"}},
      {1599.5, {"198.51.100.2", "198.51.100.3"}},
      {1600, {"198.51.100.2"}},
      {87399.5, {"198.51.100.2"}},
      {87400, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.uptime);
    clock.setUptime(step.uptime);
    EXPECT_EQ(learned(), step.live);
  }
}

TEST_F(LocalDNSTest, AddressTableHoldsAt4096AndStillRefreshes) {
  // "fill-k" answers with 512 addresses 10.k.x.y (TTL 100); "more" with one new address
  // and one already known (TTL 1000).
  FakeDNSUpstream upstream([](const Bytes& query) {
    const std::string name = questionName(query);
    std::vector<testing::Record> records;
    if (name.starts_with("fill-")) {
      const int k = name[5] - '0';
      for (int i = 0; i < 512; ++i) {
        records.push_back(testing::aRecord(name,
                                           "10." + std::to_string(k) + "." +
                                               std::to_string(i / 256) + "." +
                                               std::to_string(i % 256),
                                           100));
      }
    } else {
      records = {testing::aRecord(name, "192.0.2.1", 1000),
                 testing::aRecord(name, "10.0.0.1", 1000)};
    }
    return FakeDNSUpstream::answer(testing::response(query, records));
  });
  start({upstream.endpoint()});
  for (int k = 0; k < 8; ++k) {
    Client client(SOCK_STREAM, port);
    ASSERT_TRUE(client.send(
        LocalDNS::frame(testing::query(7, "fill-" + std::to_string(k) + ".instagram.com"))));
    ASSERT_TRUE(client.receiveUntilClosed(kPatience));
  }
  EXPECT_EQ(learned().size(), 4096u);
  Client client(SOCK_STREAM, port);
  ASSERT_TRUE(client.send(LocalDNS::frame(testing::query(8, "more.instagram.com"))));
  ASSERT_TRUE(client.receiveUntilClosed(kPatience));
  const auto full = learned();
  EXPECT_EQ(full.size(), 4096u);
  EXPECT_FALSE(full.contains("192.0.2.1"));
  clock.setUptime(1000 + 150);
  EXPECT_EQ(learned(), (StringSet{"10.0.0.1"}));
}

TEST_F(LocalDNSTest, StopForgetsAndConfigureStartsAfresh) {
  FakeDNSUpstream upstream(answering());
  start({upstream.endpoint()});
  ASSERT_EQ(dig(port, "x.com", "A", false).status, "NOERROR");
  ASSERT_EQ(learned(), (StringSet{"192.0.2.99"}));
  const int before = openDescriptors();
  dns->stop();
  EXPECT_EQ(dns->listeningPort(), 0);
  EXPECT_LT(openDescriptors(), before);  // both listeners closed
  const auto status = dns->configure(true, dnsEnforced);
  EXPECT_TRUE(status.ready);
  EXPECT_TRUE(status.addresses.empty());
  port = dns->listeningPort();
  EXPECT_EQ(dig(port, "x.com", "A", true).status, "REFUSED");
  EXPECT_EQ(dig(port, "example.org", "A", true).status, "NOERROR");
}

TEST_F(LocalDNSTest, ResponsesAndBadFramesGetNoAnswer) {
  FakeDNSUpstream upstream(answering());
  start({upstream.endpoint()});
  Client udp(SOCK_DGRAM, port);
  Bytes response = testing::query(0x0101, "a.example.com");
  response[2] |= 0x80;  // QR set
  ASSERT_TRUE(udp.send(response));
  ASSERT_TRUE(udp.send(Bytes{1, 2, 3}));                           // no header
  ASSERT_TRUE(udp.send(testing::query(0x0202, "b.example.com")));  // a real query
  ASSERT_TRUE(udp.send(response));                                 // once more, last
  ASSERT_TRUE(udp.send(testing::query(0x0303, "c.example.com")));  // and a closing query
  // Datagrams are taken in order and each is answered or dropped before the next: exactly
  // the two real queries get replies, so nothing came for the others.
  std::vector<int> ids;
  for (int i = 0; i < 2; ++i) {
    const auto reply = udp.receive(kPatience);
    ASSERT_TRUE(reply);
    ASSERT_GE(reply->size(), 2u);
    ids.push_back((*reply)[0] << 8 | (*reply)[1]);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{0x0202, 0x0303}));
  EXPECT_EQ(upstream.connections(), 2u);

  // TCP: a length prefix below a DNS header gets the connection closed without a byte.
  Client shortPrefix(SOCK_STREAM, port);
  Bytes eleven{0, 11};
  eleven.resize(13, 0);
  ASSERT_TRUE(shortPrefix.send(eleven));
  EXPECT_EQ(shortPrefix.receiveUntilClosed(kPatience), Bytes{});
  // A response over TCP is closed unanswered too.
  Client tcpResponse(SOCK_STREAM, port);
  ASSERT_TRUE(tcpResponse.send(LocalDNS::frame(response)));
  EXPECT_EQ(tcpResponse.receiveUntilClosed(kPatience), Bytes{});
  EXPECT_EQ(upstream.connections(), 2u);
}

TEST_F(LocalDNSTest, OneQueryPerTcpConnection) {
  FakeDNSUpstream upstream(answering());
  start({upstream.endpoint()});
  Client client(SOCK_STREAM, port);
  Bytes both = LocalDNS::frame(testing::query(0x1111, "first.example.com"));
  const Bytes second = LocalDNS::frame(testing::query(0x2222, "second.example.com"));
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(client.send(both));
  // The proxy closes with the second query unread, which may reset the connection once the
  // answer is in; whatever arrived before is what counts.
  Bytes stream;
  while (auto chunk = client.receive(kPatience)) {
    if (chunk->empty()) break;
    stream.insert(stream.end(), chunk->begin(), chunk->end());
  }
  const auto answers = frames(stream);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(questionName(answers[0]), "first.example.com");
  EXPECT_EQ(upstream.connections(), 1u);
}

TEST_F(LocalDNSTest, SilentFirstUpstreamThenSecondAnswers) {
  FakeDNSUpstream silent([](const Bytes&) { return FakeDNSUpstream::silent(); });
  FakeDNSUpstream second(answering({{"slow.example.com", "192.0.2.22"}}));
  start({silent.endpoint(), second.endpoint()});
  const auto result = dig(port, "slow.example.com", "A", false);
  EXPECT_EQ(result.status, "NOERROR");
  EXPECT_EQ(result.answers, std::vector<std::string>{"A 192.0.2.22"});
  EXPECT_EQ(silent.queries().size(), 1u);  // asked first, given up on after its timeout
  EXPECT_EQ(second.connections(), 1u);
}

TEST_F(LocalDNSTest, EveryUpstreamFailingGivesServfail) {
  RefusingPort down;
  FakeDNSUpstream closing([](const Bytes&) { return FakeDNSUpstream::close(); });
  FakeDNSUpstream wrongId([](const Bytes& query) {
    Bytes reply = testing::response(query, {testing::aRecord(questionName(query), "192.0.2.66")});
    reply[1] ^= 0xFF;
    return FakeDNSUpstream::answer(reply);
  });
  FakeDNSUpstream wrongQuestion([](const Bytes& query) {
    Bytes other = query;
    other[13] = 'z';  // first letter of the name
    return FakeDNSUpstream::answer(
        testing::response(other, {testing::aRecord(questionName(other), "192.0.2.67")}));
  });
  FakeDNSUpstream shortFrame([](const Bytes&) {
    return FakeDNSUpstream::raw(Bytes{0, 5, 1, 2, 3, 4, 5});
  });
  start({down.endpoint(), closing.endpoint(), wrongId.endpoint(), wrongQuestion.endpoint(),
         shortFrame.endpoint()});
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    const auto result = dig(port, "a.example.com", "A", tcp);
    EXPECT_EQ(result.status, "SERVFAIL");
    EXPECT_TRUE(result.answers.empty());
  }
  for (const auto* fake : {&closing, &wrongId, &wrongQuestion, &shortFrame}) {
    EXPECT_EQ(fake->queries().size(), 2u);
  }
}

TEST_F(LocalDNSTest, LargeAnswerReachesUdpClientWhole) {
  Bytes sent;
  std::mutex mutex;
  FakeDNSUpstream upstream([&](const Bytes& query) {
    std::vector<testing::Record> records;
    for (int i = 1; i <= 60; ++i) {
      records.push_back(testing::aRecord(questionName(query), "198.51.100." + std::to_string(i)));
    }
    std::lock_guard lock(mutex);
    sent = testing::response(query, records);
    return FakeDNSUpstream::answer(sent);
  });
  start({upstream.endpoint()});
  const auto reply = udpExchange(port, testing::query(0x3333, "big.example.com"));
  ASSERT_TRUE(reply);
  std::lock_guard lock(mutex);
  EXPECT_GT(sent.size(), 512u);
  EXPECT_EQ(*reply, sent);
  EXPECT_EQ((*reply)[2] & 0x02, 0);  // TC never set
}

TEST_F(LocalDNSTest, SameIdFromTwoClientsGetsEachItsOwnAnswer) {
  // Replies are held until both queries are upstream, so the two are in flight together.
  FakeDNSUpstream upstream(
      answering({{"one.example.com", "192.0.2.1"}, {"two.example.com", "192.0.2.2"}}), 2);
  start({upstream.endpoint()});
  Client first(SOCK_DGRAM, port);
  Client second(SOCK_DGRAM, port);
  const Bytes q1 = testing::query(0x7777, "one.example.com");
  const Bytes q2 = testing::query(0x7777, "two.example.com");
  ASSERT_TRUE(first.send(q1));
  ASSERT_TRUE(second.send(q2));
  const auto r1 = first.receive(kPatience);
  const auto r2 = second.receive(kPatience);
  ASSERT_TRUE(r1 && r2);
  const auto a1 = DNSMessage::answer(*r1, q1);
  const auto a2 = DNSMessage::answer(*r2, q2);
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a1->addresses,
            (std::vector<std::pair<std::string, std::uint32_t>>{{"192.0.2.1", 300}}));
  EXPECT_EQ(a2->addresses,
            (std::vector<std::pair<std::string, std::uint32_t>>{{"192.0.2.2", 300}}));
}

TEST_F(LocalDNSTest, DestroyedWhileForwardingIsHarmless) {
  FakeDNSUpstream silent([](const Bytes&) { return FakeDNSUpstream::silent(); });
  start({silent.endpoint()});
  Client client(SOCK_DGRAM, port);
  ASSERT_TRUE(client.send(testing::query(1, "a.example.com")));
  ASSERT_TRUE(silent.waitForQueries(1, kPatience));
  dns.reset();
}

// Garbage, half-open and trickling clients beyond the session limit: every session is
// closed by its deadline, every descriptor comes back, and the proxy answers at once after.
TEST_F(LocalDNSTest, SurvivesFloodsAndSlowClients) {
  FakeDNSUpstream upstream(answering());
  start({upstream.endpoint()});
  const int baseline = openDescriptors();

  std::mt19937 random(42);
  {
    Client garbage(SOCK_DGRAM, port);
    for (int i = 0; i < 2000; ++i) {
      Bytes bytes(random() % 600);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      if (i % 3 == 0 && bytes.size() >= 12) bytes[2] |= 0x80;  // responses, too
      garbage.send(bytes);
    }
  }

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 100; ++i) {  // half-open: connect, never send
    clients.push_back(std::make_unique<Client>(SOCK_STREAM, port));
  }
  std::vector<Client*> slow;
  for (int i = 0; i < 40; ++i) {  // announce 65535 bytes, then trickle them
    clients.push_back(std::make_unique<Client>(SOCK_STREAM, port));
    clients.back()->send(Bytes{0xFF, 0xFF, 0});
    slow.push_back(clients.back().get());
  }
  for (const auto& c : clients) ASSERT_TRUE(c->connected());

  // Past the limit a new connection is closed at once, unanswered.
  {
    Client overflow(SOCK_STREAM, port);
    ASSERT_TRUE(overflow.send(LocalDNS::frame(testing::query(9, "a.example.com"))));
    EXPECT_EQ(overflow.receiveUntilClosed(kPatience), Bytes{});
  }

  // Every session ends by its deadline, however busy: the slow clients send a byte each
  // round until theirs closes. The overall bound only stops a failing run.
  std::vector<Client*> open;
  for (const auto& c : clients) open.push_back(c.get());
  const auto giveUp = std::chrono::steady_clock::now() + LocalDNS::kSessionLifetime + kPatience;
  while (!open.empty() && std::chrono::steady_clock::now() < giveUp) {
    std::vector<pollfd> waiting;
    for (Client* c : open) waiting.push_back({c->fd(), POLLIN, 0});
    ::poll(waiting.data(), waiting.size(), 500);
    std::vector<Client*> still;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (waiting[i].revents == 0) {
        still.push_back(open[i]);
        continue;
      }
      const auto chunk = open[i]->receive(0ms);
      EXPECT_TRUE(!chunk || chunk->empty()) << "an unfinished query was answered";
      if (!chunk) still.push_back(open[i]);
    }
    open = std::move(still);
    for (Client* c : slow) {
      if (std::find(open.begin(), open.end(), c) != open.end()) c->send(Bytes{0});
    }
  }
  EXPECT_TRUE(open.empty()) << open.size() << " sessions outlived their deadline";
  clients.clear();

  const auto result = dig(port, "after.example.com", "A", false);
  EXPECT_EQ(result.status, "NOERROR");
  EXPECT_EQ(openDescriptors(), baseline);
  EXPECT_EQ(upstream.connections(), 1u);
}

// Each upstream is reported once when it starts failing and once when it answers again,
// never per query.
TEST_F(LocalDNSTest, ReportsUpstreamFailuresOncePerChange) {
  RefusingPort down;
  std::atomic<int> asked = 0;
  FakeDNSUpstream flaky([&](const Bytes& query) {
    if (++asked <= 2) return FakeDNSUpstream::close();
    return answering()(query);
  });
  start({down.endpoint(), flaky.endpoint()});
  std::mutex mutex;
  std::vector<std::pair<LocalDNS::Endpoint, std::string>> reports;
  dns->observeUpstreams([&](const LocalDNS::UpstreamReport& report) {
    std::lock_guard lock(mutex);
    reports.emplace_back(report.upstream, report.problem);
  });
  // The reports for a query are made before its reply goes out.
  EXPECT_EQ(dig(port, "a.example.com", "A", false).status, "SERVFAIL");
  EXPECT_EQ(dig(port, "b.example.com", "A", true).status, "SERVFAIL");
  EXPECT_EQ(dig(port, "c.example.com", "A", false).status, "NOERROR");
  EXPECT_EQ(dig(port, "d.example.com", "A", false).status, "NOERROR");
  std::lock_guard lock(mutex);
  const std::string refused = std::error_code(ECONNREFUSED, std::generic_category()).message();
  const std::vector<std::pair<LocalDNS::Endpoint, std::string>> expected{
      {down.endpoint(), refused},
      {flaky.endpoint(), "closed without a well-formed answer"},
      {flaky.endpoint(), ""}};
  EXPECT_EQ(reports, expected);
}

}  // namespace
}  // namespace zavel::daemon
