// The links the daemon builds carry its socket mark: the kernel's rules let the daemon's own
// traffic (the cloud, the filtering resolvers) through by it. Each test reads the mark the
// kernel holds for the very socket the client opened, found by its ends while the exchange
// is open. Marking needs CAP_NET_ADMIN; a process without it still gets its answers.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/dns_message.hpp"
#include "common/dns_test_packets.hpp"
#include "daemon/local_dns.hpp"
#include "daemon/service_links.hpp"
#include "daemon/testing/fake_dns_upstream.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/log.hpp"
#include "platform/sim/manual_clock.hpp"
#include "platform/socket_mark.hpp"
#include "platform/testing/loopback_http_server.hpp"
#include "platform/testing/own_socket_mark.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::daemon {
namespace {

using platform::kDaemonSocketMark;
using testing::FakeDNSUpstream;
using testing::ownSocketMark;

// Both ends of every exchange sit on this address, so ownSocketMark can find the client's socket
// by its loopback ends and ports.
constexpr const char* kLoopback = "127.0.0.1";
// The uid and gid the child in asNobody switches to, so that it has no CAP_NET_ADMIN.
constexpr uid_t kNobody = 65534;

// What the daemon's main builds, over the test's upstream resolver and a sandbox root.
ServiceLinks daemonLinks(asio::io_context& io, const testing::TempRoot& root,
                         const platform::Clock& clock, const LocalDNS::Endpoint& upstream) {
  platform::SystemEnvironment environment;
  environment.paths = root.paths();
  // Port 0 lets the proxy bind any free port, read back through listeningPort; no peer identity is
  // given since these tests never call the filter.
  environment.dnsPort = 0;
  environment.dnsUpstreams = {LocalDNS::endpointText(upstream)};
  return makeServiceLinks(io.get_executor(), environment, clock, nullptr);
}

std::uint16_t listeningPort(const ServiceLinks& links) {
  // Only LocalDNS exposes its bound port; the reference cast throws std::bad_cast if the links
  // hold another DnsProxy.
  return dynamic_cast<LocalDNS&>(*links.dns).listeningPort();
}

// The RCODE of the proxy's answer to an A query over UDP; nullopt without an answer.
std::optional<int> askOverUdp(std::uint16_t port, const std::string& name) {
  // A fresh UDP socket for each query, closed before returning on every path.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto query = testing::query(0x5a5a, name);
  std::optional<int> rcode;
  if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) == static_cast<ssize_t>(query.size())) {
    pollfd ready{fd, POLLIN, 0};
    std::uint8_t answer[4096];
    // Waits up to ten seconds; a timeout or poll error leaves rcode absent.
    if (::poll(&ready, 1, 10'000) == 1) {
      const ssize_t size = ::recv(fd, answer, sizeof answer, 0);
      // The RCODE is the low four bits of the fourth header byte, so NOERROR reads as 0; a reply
      // shorter than a header counts as no answer.
      if (size >= static_cast<ssize_t>(DNSMessage::kHeaderSize)) rcode = answer[3] & 0x0F;
    }
  }
  ::close(fd);
  return rcode;
}

// An upstream that answers every query and notes the mark of the socket that asked.
class MarkNotingUpstream {
 public:
  MarkNotingUpstream()
      : upstream_(
            [this](const FakeDNSUpstream::Bytes& query, const asio::ip::tcp::endpoint& client) {
              // Runs on the upstream's thread while the proxy's TCP connection is still open, so
              // the kernel still holds that socket; port_ is atomic because the constructor writes
              // it after the upstream has started.
              note(ownSocketMark(kLoopback, client.port(), kLoopback, port_.load()));
              return FakeDNSUpstream::answer(
                  testing::response(query, {testing::aRecord("www.example.com", "192.0.2.10")}));
            }) {
    // Set only once upstream_ exists, since its port is known only then.
    port_ = upstream_.endpoint().port();
  }

  LocalDNS::Endpoint endpoint() const { return upstream_.endpoint(); }
  std::optional<std::uint32_t> lastMark() const {
    const std::lock_guard lock(mutex_);
    return mark_;
  }

 private:
  void note(std::optional<std::uint32_t> mark) {
    const std::lock_guard lock(mutex_);
    mark_ = mark;
  }

  std::atomic<std::uint16_t> port_{0};
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> mark_;
  FakeDNSUpstream upstream_;  // last: its thread calls back into the members above
};

// A cloud stand-in that notes the mark of the socket each request came on.
class MarkNotingServer {
 public:
  MarkNotingServer() {
    // Runs on the server's thread while the request's connection is open; the client's socket is
    // found by its remote address and port and the server's own.
    server_.server().Post("/", [this](const httplib::Request& request, httplib::Response& reply) {
      const auto mark =
          ownSocketMark(request.remote_addr, static_cast<std::uint16_t>(request.remote_port),
                        kLoopback, static_cast<std::uint16_t>(server_.port()));
      {
        const std::lock_guard lock(mutex_);
        mark_ = mark;
      }
      reply.set_content("{}", "application/json");
    });
    server_.start();
  }

  platform::HttpRequest request() const {
    platform::HttpRequest request;
    request.url = server_.origin() + "/";
    request.body = "{}";
    return request;
  }
  std::optional<std::uint32_t> lastMark() const {
    const std::lock_guard lock(mutex_);
    return mark_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> mark_;
  testing::LoopbackHttpServer server_;
};

class ServiceLinksMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Marking needs CAP_NET_ADMIN, and the refused-mark test also needs root to switch to nobody.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mark sockets";
  }

  asio::io_context io;
  testing::TempRoot root;
  platform::sim::ManualClock clock;
};

TEST_F(ServiceLinksMarkTest, TheCloudClientsSocketsCarryTheMark) {
  MarkNotingServer cloud;
  MarkNotingUpstream upstream;
  const ServiceLinks links = daemonLinks(io, root, clock, upstream.endpoint());
  const platform::linux::CurlHttpClient unmarked;  // what other programs use
  struct Case {
    const char* what;
    const platform::HttpClient& client;
    std::uint32_t mark;
  };
  // A default-built client reads back as mark 0, which shows the mark comes from the daemon's
  // links and not from the host.
  const Case cases[] = {{"the daemon's client", *links.http, kDaemonSocketMark},
                        {"a client of another program", unmarked, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mark is noted during the post, so it is read after the reply and before the next case
    // overwrites it.
    ASSERT_EQ(c.client.post(cloud.request()).status, 200);
    EXPECT_EQ(cloud.lastMark(), c.mark);
  }
}

TEST_F(ServiceLinksMarkTest, TheProxysUpstreamSocketsCarryTheMark) {
  MarkNotingUpstream upstream;
  const ServiceLinks links = daemonLinks(io, root, clock, upstream.endpoint());
  LocalDNS unmarked(0, std::vector{upstream.endpoint()}, clock);  // zavel-dns, tests
  struct Case {
    const char* what;
    DnsProxy& proxy;
    std::uint16_t port;
    std::uint32_t mark;
  };
  // Each proxy must report ready from configure before a query is sent to its port.
  ASSERT_TRUE(links.dns->configure(false, true).ready);
  ASSERT_TRUE(unmarked.configure(false, true).ready);
  const Case cases[] = {{"the daemon's proxy", *links.dns, listeningPort(links), kDaemonSocketMark},
                        {"a proxy of its own", unmarked, unmarked.listeningPort(), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(askOverUdp(c.port, "www.example.com"), 0);
    // The upstream notes the mark of the connection the proxy opened for this very query, so each
    // case sees its own proxy's socket.
    EXPECT_EQ(upstream.lastMark(), c.mark);
  }
}

// Runs `body` in a child process as nobody, with standard error going to `errors`; returns
// what the body wrote to its pipe.
std::string asNobody(int errors, const std::function<std::string()>& body) {
  int pipe[2];
  // Failures come back as text in the result, so the test's final expectation shows the reason.
  if (::pipe2(pipe, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    std::string result;
    // Supplementary groups and the gid change first, because once the uid is nobody the process
    // can no longer change its groups; stderr then goes to the file the parent counts refusals in.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || ::dup2(errors, STDERR_FILENO) < 0) {
      result = "could not become nobody";
    } else {
      try {
        // A throw becomes text in the result instead of ending the child with nothing written to
        // the pipe.
        result = body();
      } catch (const std::exception& error) {
        result = std::string("failed: ") + error.what();
      }
    }
    // _exit skips the forked test runner's exit handlers and static destructors; the parent judges
    // only the text read from the pipe.
    const ssize_t written = ::write(pipe[1], result.data(), result.size());
    ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  ::close(pipe[1]);
  std::string result;
  char buffer[512];
  // Reads until end of file, which comes when the child's write end closes at exit, since the
  // parent closed its own copy first.
  for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) result.append(buffer, got);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return result;
}

TEST_F(ServiceLinksMarkTest, ARefusedMarkIsLoggedOnceAndTheSocketsStillServe) {
  const std::filesystem::path errorsPath = root.path() / "stderr";
  const int errors = ::open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errors, 0);
  const std::string result = asNobody(errors, [&] {
    // Logging opens inside the child so its output goes to the redirected stderr.
    platform::log::open("service_links_root_test", true);
    MarkNotingServer cloud;
    MarkNotingUpstream upstream;
    const ServiceLinks links = daemonLinks(io, root, clock, upstream.endpoint());
    std::string seen = "cloud";
    // Two posts here and two queries below, so the refusal count shows the process logs "cannot
    // mark" once however many sockets it opens.
    for (int i = 0; i < 2; ++i)
      seen += " " + std::to_string(links.http->post(cloud.request()).status);
    if (!links.dns->configure(false, true).ready) return seen + ", proxy not ready";
    seen += ", dns";
    for (int i = 0; i < 2; ++i) {
      const auto rcode = askOverUdp(listeningPort(links), "www.example.com");
      seen += rcode ? " " + std::to_string(*rcode) : " none";
    }
    return seen;
  });
  ::close(errors);
  // For example "cloud 200 200, dns 0 0": both posts got HTTP 200 and both queries RCODE 0 though
  // nobody cannot mark its sockets.
  EXPECT_EQ(result, "cloud 200 200, dns 0 0") << "unmarked, the sockets still serve";
  const std::string logged = testing::readFile(errorsPath);
  std::size_t refusals = 0;
  // Advances one past each match so the search moves on and counts each occurrence once.
  for (std::size_t at = 0; (at = logged.find("cannot mark", at)) != std::string::npos; ++at) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 1u) << logged;
}

}  // namespace
}  // namespace zavel::daemon
