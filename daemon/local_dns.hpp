#pragma once
// The daemon's own DNS server on the loopback interface. Every lookup of the machine goes
// through it: it forwards each query over TCP to a fixed list of filtering resolvers, refuses
// social-media names while social blocking is on (also when only an answer's CNAME reaches
// one), and remembers for a while the addresses that answers for social-media names carried,
// so the network filter can block connections to them too. While DNS is enforced it also
// turns browsers away from encrypted DNS: the names of the public encrypted-DNS services
// (and their subdomains) are refused, and the browsers' canary name is answered NXDOMAIN,
// which tells them to keep to the system's resolver.
//
// It answers each client session once and then closes it, keeps no answer cache and reuses
// no upstream connection; resources are bounded instead: at most 128 client sessions of at
// most 10 s each, one upstream connection per query at a time, 2 s per upstream, at most
// 4096 learned addresses.
//
// Threading: the object owns an io_context on its own thread (the proxy's serial queue); all
// its state lives there. configure() and stop() may be called from any other thread: each
// is submitted to that thread and waits for its result.

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/dns_message.hpp"
#include "common/network_gate.hpp"
#include "daemon/dns_proxy.hpp"
#include "platform/clock.hpp"
#include "platform/socket_mark.hpp"

namespace zavel::daemon {

class LocalDNS final : public DnsProxy {
 public:
  using Endpoint = asio::ip::tcp::endpoint;
  using Bytes = DNSMessage::Bytes;

  static constexpr std::size_t kMaxSessions = 128;
  // Longer than four upstreams' timeouts together (8 s), so a forwarded query always gets
  // its SERVFAIL before its session is closed.
  static constexpr std::chrono::milliseconds kSessionLifetime{10'000};
  static constexpr std::chrono::milliseconds kUpstreamTimeout{2'000};
  static constexpr std::size_t kMaxAddresses = 4096;
  // Learned addresses live for their record's TTL, clamped: a short TTL must not let a
  // connection made a moment later slip through, a huge one must not pin an address.
  static constexpr double kMinAddressLifetime = 60;
  static constexpr double kMaxAddressLifetime = 86400;
  // With port 0 the kernel picks the UDP port and TCP must take the same number, which
  // another program may hold. Each try keeps its UDP port until the pair is found, so no
  // number is tried twice: 64 tries cover a small namespace's whole ephemeral range, and on
  // an ordinary machine all 64 distinct picks collide only when TCP ports are nearly gone,
  // when failing (and trying again on the next configure) is the right answer.
  static constexpr int kPortPairTries = 64;
  // Browsers look this name up before turning encrypted DNS on by themselves; a name error
  // (for it or anything under it) keeps them on the system's resolver.
  static constexpr std::string_view kEncryptedDNSCanary = "use-application-dns.net";

  using Status = DnsProxy::Status;

  // An upstream that started failing (`problem` says why: the system's error text, a time
  // out, or an answer that does not answer) or answers again (`problem` empty).
  struct UpstreamReport {
    Endpoint upstream;
    std::string problem;
  };
  using UpstreamObserver = std::function<void(const UpstreamReport&)>;

  // `port`: where the listeners bind on 127.0.0.1 (53 in the daemon; 0 picks a number free
  // for both UDP and TCP, see kPortPairTries). `upstreams`: tried in order; nullopt means
  // the compiled-in filtering resolvers (defaultUpstreams()). `clock` must outlive the
  // object; its uptime dates learned addresses. `marking`: the daemon marks its upstream
  // sockets, so the kernel's rules let them reach the resolvers. Starts nothing but the
  // proxy's thread.
  LocalDNS(std::uint16_t port, std::optional<std::vector<Endpoint>> upstreams,
           const platform::Clock& clock,
           platform::SocketMarking marking = platform::SocketMarking::none);
  // Stops everything and joins the proxy's thread.
  ~LocalDNS() override;
  LocalDNS(const LocalDNS&) = delete;
  LocalDNS& operator=(const LocalDNS&) = delete;

  // Sets whether social-media names are refused and whether DNS is enforced, starts the
  // listeners if none are running, drops expired addresses, and reports readiness and the
  // live addresses.
  Status configure(bool blockSocialMedia, bool enforceDNS) override;
  // Closes the listeners and every client session and forgets all learned addresses. The
  // next configure() starts afresh.
  void stop() override;

  std::uint16_t port() const { return port_; }
  const std::vector<Endpoint>& upstreams() const { return upstreams_; }
  // The port the listeners hold now, 0 when stopped (useful when constructed with port 0).
  std::uint16_t listeningPort();
  // Why the last start failed, naming the transport and address ("TCP 127.0.0.1:53:
  // Address already in use"); empty while the listeners are up or before the first start.
  std::string listenProblem();
  // Tells `observer` (on the proxy's thread) each time an upstream starts failing and when
  // it answers again: once per change, never per query. The daemon sets none, as the proxy
  // logs nothing; tools report them. Replaces any earlier observer; it must not throw.
  void observeUpstreams(UpstreamObserver observer);

  // The filtering resolvers of NetworkGate::resolvers() in the order 0, 2, 1, 3 (IPv4 and
  // IPv6 alternate, primary before secondary), each on port 53.
  static std::vector<Endpoint> defaultUpstreams();
  // Parses "a.b.c.d:port" or "[v6]:port"; nullopt when malformed.
  static std::optional<Endpoint> parseEndpoint(std::string_view text);
  // The text parseEndpoint reads: "a.b.c.d:port" or "[v6]:port".
  static std::string endpointText(const Endpoint& endpoint);
  // RFC 1035 TCP framing: the 2-byte big-endian length (modulo 65536), then the message.
  static Bytes frame(DNSMessage::View message);

 private:
  struct UdpListener;
  struct TcpListener;
  struct Session;
  struct UpstreamConnection;

  template <typename Function>
  auto submit(Function function);

  void start();
  // One try at the listener pair: false with listenProblem_ set when it fails, and
  // `tcpPortTaken` when only the TCP side found the kernel's UDP pick taken.
  bool bindPair(std::shared_ptr<UdpListener>& udp, std::shared_ptr<TcpListener>& tcp,
                bool& tcpPortTaken);
  void closeListeners();
  void listenerFailed(std::string_view transport, std::uint16_t port, const std::error_code& ec);
  std::shared_ptr<Session> openSession();
  void finish(Session& session);

  // What becomes of a client query before any upstream is asked.
  struct Triage {
    enum Kind { drop, answer, forward } kind = drop;
    Bytes reply;  // for `answer`
  };
  // A response that answers the query it was forwarded for, with its summary.
  struct Forwarded {
    Bytes response;
    DNSMessage::Answer answer;
  };
  // One upstream's response to one query, or why there is none.
  struct Exchanged {
    std::optional<Bytes> response;
    std::string problem;
  };

  asio::awaitable<void> receiveDatagrams(std::shared_ptr<UdpListener> listener);
  void takeDatagram(const std::shared_ptr<UdpListener>& listener,
                    const asio::ip::udp::endpoint& peer, std::size_t size);
  asio::awaitable<void> acceptConnections(std::shared_ptr<TcpListener> listener);
  asio::awaitable<void> serveDatagram(std::shared_ptr<Session> session, Bytes query);
  asio::awaitable<void> serveStream(std::shared_ptr<Session> session);
  Triage triage(DNSMessage::View query) const;
  // The reply to one client query, or nullopt when the query gets no reply.
  asio::awaitable<std::optional<Bytes>> respond(const Bytes& query);
  // The first upstream response that answers `query`, trying upstreams in order.
  asio::awaitable<std::optional<Forwarded>> forward(const Bytes& query);
  asio::awaitable<Exchanged> exchange(const Endpoint& upstream, const Bytes& query);
  void noteUpstream(std::size_t index, std::string problem);
  static asio::awaitable<std::optional<Bytes>> receiveFrame(asio::ip::tcp::socket& socket);
  void learn(const DNSMessage::Answer& answer);

  const std::uint16_t port_;
  const std::vector<Endpoint> upstreams_;
  const platform::Clock& clock_;
  const platform::SocketMarking marking_;

  // Declared before everything that holds its sockets and timers, so it is destroyed last.
  // One thread runs it.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;

  // Touched only on the proxy's thread.
  std::shared_ptr<UdpListener> udp_;
  std::shared_ptr<TcpListener> tcp_;
  std::set<int> ready_;  // 0 = UDP, 1 = TCP
  std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions_;
  std::uint64_t nextSession_ = 0;
  bool socialBlocked_ = false;
  bool dnsEnforced_ = false;
  std::unordered_map<std::string, double> addresses_;  // address text -> expiry (uptime)
  std::string listenProblem_;
  UpstreamObserver upstreamObserver_;
  std::vector<std::string> upstreamProblems_;  // per upstream; empty while it answers

  std::thread thread_;  // last: starts after everything above exists
};

}  // namespace zavel::daemon
