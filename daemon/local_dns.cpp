#include "daemon/local_dns.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <future>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/host_name.hpp"
#include "common/social_domains.hpp"

namespace zavel::daemon {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Completion token for every await: errors come back as values, never as exceptions.
constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::uint8_t kQR = 0x80;
constexpr std::uint16_t kUpstreamPort = 53;

// Errors after which a listener keeps going: they belong to one peer or to a passing
// shortage of memory or descriptors, not to the listening socket.
bool transient(const std::error_code& ec) {
  return ec != asio::error::bad_descriptor && ec != asio::error::not_socket &&
         ec != std::errc::invalid_argument;
}

// The listeners' address: the first of the resolvers the system DNS settings name.
asio::ip::address listeningAddress() {
  return asio::ip::make_address(std::string(NetworkGate::localResolvers().front()));
}

// "TCP 127.0.0.1:53: Address already in use"
std::string describe(std::string_view transport, const asio::ip::address& address,
                     std::uint16_t port, const std::error_code& ec) {
  return std::string(transport) + " " + LocalDNS::endpointText(LocalDNS::Endpoint(address, port)) +
         ": " + ec.message();
}

// Datagrams taken per round before other work gets its turn.
constexpr int kDatagramsPerRound = 64;

// Waits briefly after a transient listener error: a full descriptor table leaves the
// pending connection in the backlog, and accepting again at once would spin.
constexpr std::chrono::milliseconds kListenerBackoff{20};

}  // namespace

struct LocalDNS::UdpListener {
  explicit UdpListener(asio::io_context& io) : socket(io) {}
  udp::socket socket;
  std::array<std::uint8_t, 65536> buffer;
};

struct LocalDNS::TcpListener {
  explicit TcpListener(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
};

struct LocalDNS::Session {
  Session(asio::io_context& io, std::uint64_t id) : id(id), deadline(io), stream(io) {}
  const std::uint64_t id;
  bool finished = false;
  asio::steady_timer deadline;
  tcp::socket stream;                // TCP sessions
  std::shared_ptr<UdpListener> via;  // UDP sessions: the socket to answer from
  udp::endpoint peer;                // UDP sessions: whom to answer
};

struct LocalDNS::UpstreamConnection {
  explicit UpstreamConnection(asio::io_context& io) : socket(io), timeout(io) {}
  tcp::socket socket;
  asio::steady_timer timeout;
  bool timedOut = false;
};

LocalDNS::LocalDNS(std::uint16_t port, std::optional<std::vector<Endpoint>> upstreams,
                   const platform::Clock& clock, platform::SocketMarking marking)
    : port_(port),
      upstreams_(upstreams ? std::move(*upstreams) : defaultUpstreams()),
      clock_(clock),
      marking_(marking),
      work_(asio::make_work_guard(io_)),
      upstreamProblems_(upstreams_.size()),
      thread_([this] { io_.run(); }) {}

LocalDNS::~LocalDNS() {
  try {
    stop();
  } catch (const std::exception&) {
    // Nothing is left to tell: the sockets close with io_ below all the same.
  }
  work_.reset();
  io_.stop();
  thread_.join();
  // Upstream exchanges still in flight are destroyed with io_, unrun.
}

template <typename Function>
auto LocalDNS::submit(Function function) {
  if (std::this_thread::get_id() == thread_.get_id()) return function();
  std::packaged_task<std::invoke_result_t<Function>()> task(std::move(function));
  auto result = task.get_future();
  asio::post(io_, std::move(task));
  return result.get();
}

LocalDNS::Status LocalDNS::configure(bool blockSocialMedia, bool enforceDNS) {
  return submit([this, blockSocialMedia, enforceDNS] {
    socialBlocked_ = blockSocialMedia;
    dnsEnforced_ = enforceDNS;
    if (!udp_ && !tcp_) start();
    const double now = clock_.uptime();
    std::erase_if(addresses_, [now](const auto& entry) { return entry.second <= now; });
    Status status;
    status.ready = ready_.size() == 2;
    for (const auto& entry : addresses_) status.addresses.insert(entry.first);
    return status;
  });
}

void LocalDNS::stop() {
  submit([this] {
    closeListeners();
    auto open = std::move(sessions_);
    sessions_.clear();
    for (auto& entry : open) finish(*entry.second);
    addresses_.clear();
  });
}

std::uint16_t LocalDNS::listeningPort() {
  return submit([this]() -> std::uint16_t {
    if (!udp_) return 0;
    std::error_code ec;
    const auto local = udp_->socket.local_endpoint(ec);
    return ec ? 0 : local.port();
  });
}

std::string LocalDNS::listenProblem() {
  return submit([this] { return listenProblem_; });
}

void LocalDNS::observeUpstreams(UpstreamObserver observer) {
  submit([this, &observer] { upstreamObserver_ = std::move(observer); });
}

std::vector<LocalDNS::Endpoint> LocalDNS::defaultUpstreams() {
  const auto& table = NetworkGate::resolvers();
  std::vector<Endpoint> result;
  for (const std::size_t index : {0u, 2u, 1u, 3u}) {
    result.emplace_back(asio::ip::make_address(std::string(table.at(index))), kUpstreamPort);
  }
  return result;
}

std::string LocalDNS::endpointText(const Endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" +
         std::to_string(endpoint.port());
}

std::optional<LocalDNS::Endpoint> LocalDNS::parseEndpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535) {
    return std::nullopt;
  }
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return Endpoint(address, static_cast<std::uint16_t>(number));
}

LocalDNS::Bytes LocalDNS::frame(DNSMessage::View message) {
  Bytes framed;
  framed.reserve(message.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(message.size() >> 8 & 0xFF));
  framed.push_back(static_cast<std::uint8_t>(message.size() & 0xFF));
  framed.insert(framed.end(), message.begin(), message.end());
  return framed;
}

// Listeners ------------------------------------------------------------------------------

void LocalDNS::start() {
  bool tcpPortTaken = false;
  std::shared_ptr<UdpListener> udpListener;
  std::shared_ptr<TcpListener> tcpListener;
  // The UDP ports of failed tries stay held until the loop ends, so the kernel never picks
  // one of them again.
  std::vector<udp::socket> held;
  const int tries = port_ == 0 ? kPortPairTries : 1;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (bindPair(udpListener, tcpListener, tcpPortTaken)) break;
    if (!tcpPortTaken) break;
    held.push_back(std::move(udpListener->socket));
  }
  if (!tcpListener) {
    if (port_ == 0 && !held.empty()) {
      listenProblem_ = "no port free for both UDP and TCP after " + std::to_string(held.size()) +
                       " tries; the last: " + listenProblem_;
    }
    return;  // configure reports not ready; the next one tries again
  }

  listenProblem_.clear();
  udp_ = udpListener;
  tcp_ = tcpListener;
  ready_ = {0, 1};
  asio::co_spawn(io_, receiveDatagrams(std::move(udpListener)), asio::detached);
  asio::co_spawn(io_, acceptConnections(std::move(tcpListener)), asio::detached);
}

bool LocalDNS::bindPair(std::shared_ptr<UdpListener>& udpListener,
                        std::shared_ptr<TcpListener>& tcpListener, bool& tcpPortTaken) {
  const auto host = listeningAddress();
  tcpPortTaken = false;
  std::error_code ec;

  udpListener = std::make_shared<UdpListener>(io_);
  udpListener->socket.open(host.is_v6() ? udp::v6() : udp::v4(), ec);
  if (!ec) udpListener->socket.bind(udp::endpoint(host, port_), ec);
  // Non-blocking: datagrams are taken, and replies first tried, at once, without a round
  // through the event loop each.
  if (!ec) udpListener->socket.non_blocking(true, ec);
  std::uint16_t bound = port_;
  if (!ec) bound = udpListener->socket.local_endpoint(ec).port();
  if (ec) {
    listenProblem_ = describe("UDP", host, port_, ec);
    return false;
  }

  tcpListener = std::make_shared<TcpListener>(io_);
  tcpListener->acceptor.open(host.is_v6() ? tcp::v6() : tcp::v4(), ec);
  // A restart must not wait for the previous listener's connections in TIME-WAIT.
  if (!ec) tcpListener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) tcpListener->acceptor.bind(tcp::endpoint(host, bound), ec);
  if (!ec) tcpListener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    tcpListener.reset();
    tcpPortTaken = ec == asio::error::address_in_use;
    listenProblem_ = describe("TCP", host, bound, ec);
    return false;
  }
  return true;
}

void LocalDNS::closeListeners() {
  std::error_code ignored;
  if (udp_) udp_->socket.close(ignored);
  if (tcp_) tcp_->acceptor.close(ignored);
  udp_.reset();
  tcp_.reset();
  ready_.clear();
}

void LocalDNS::listenerFailed(std::string_view transport, std::uint16_t port,
                              const std::error_code& ec) {
  // Both go: the next configure starts afresh and meanwhile reports not ready.
  closeListeners();
  listenProblem_ = describe(transport, listeningAddress(), port, ec);
}

asio::awaitable<void> LocalDNS::receiveDatagrams(std::shared_ptr<UdpListener> listener) {
  std::error_code ignored;
  const std::uint16_t port = listener->socket.local_endpoint(ignored).port();
  asio::steady_timer backoff(io_);
  bool more = false;  // the last round stopped at its cap with datagrams waiting
  for (;;) {
    std::error_code ec;
    if (more) {
      // Let upstream answers and timers run between rounds, so a flood cannot starve them.
      co_await asio::post(io_, asio::use_awaitable);
    } else {
      auto [waitError] = co_await listener->socket.async_wait(udp::socket::wait_read, kUse);
      ec = waitError;
    }
    if (udp_ != listener) co_return;  // stopped or replaced meanwhile
    // The socket is non-blocking: take what has arrived without a round through the loop
    // per datagram.
    more = false;
    for (int taken = 0; !ec; ++taken) {
      if (taken == kDatagramsPerRound) {
        more = true;
        break;
      }
      udp::endpoint peer;
      const auto buffer = asio::buffer(listener->buffer);
      const std::size_t size = listener->socket.receive_from(buffer, peer, 0, ec);
      if (ec == asio::error::would_block) {
        ec = {};
        break;
      }
      if (!ec) takeDatagram(listener, peer, size);
    }
    if (ec) {
      if (!transient(ec)) {
        listenerFailed("UDP", port, ec);
        co_return;
      }
      backoff.expires_after(kListenerBackoff);
      co_await backoff.async_wait(kUse);
    }
  }
}

void LocalDNS::takeDatagram(const std::shared_ptr<UdpListener>& listener, const udp::endpoint& peer,
                            std::size_t size) {
  if (sessions_.size() >= kMaxSessions) return;  // full: the datagram goes unanswered
  const DNSMessage::View query(listener->buffer.data(), size);
  // Queries answered without an upstream are answered at once: their session would open
  // and finish within this call.
  auto verdict = triage(query);
  if (verdict.kind == Triage::drop) return;
  if (verdict.kind == Triage::answer) {
    std::error_code ec;
    const auto reply = asio::buffer(verdict.reply);
    listener->socket.send_to(reply, peer, 0, ec);
    if (ec != asio::error::would_block) return;
  }
  auto session = openSession();
  session->via = listener;
  session->peer = peer;
  Bytes copy(query.begin(), query.end());
  asio::co_spawn(io_, serveDatagram(std::move(session), std::move(copy)), asio::detached);
}

asio::awaitable<void> LocalDNS::acceptConnections(std::shared_ptr<TcpListener> listener) {
  std::error_code ignored;
  const std::uint16_t port = listener->acceptor.local_endpoint(ignored).port();
  asio::steady_timer backoff(io_);
  for (;;) {
    tcp::socket connection(io_);
    auto [ec] = co_await listener->acceptor.async_accept(connection, kUse);
    if (tcp_ != listener) co_return;
    if (ec) {
      if (!transient(ec)) {
        listenerFailed("TCP", port, ec);
        co_return;
      }
      backoff.expires_after(kListenerBackoff);
      co_await backoff.async_wait(kUse);
      continue;
    }
    auto session = openSession();
    if (!session) continue;  // full: `connection` closes unanswered as it goes out of scope
    session->stream = std::move(connection);
    asio::co_spawn(io_, serveStream(std::move(session)), asio::detached);
  }
}

// Client sessions ------------------------------------------------------------------------

std::shared_ptr<LocalDNS::Session> LocalDNS::openSession() {
  if (sessions_.size() >= kMaxSessions) return nullptr;
  auto session = std::make_shared<Session>(io_, nextSession_++);
  sessions_.emplace(session->id, session);
  session->deadline.expires_after(kSessionLifetime);
  std::weak_ptr<Session> weak = session;
  session->deadline.async_wait([this, weak](const std::error_code& ec) {
    if (ec) return;
    if (auto expired = weak.lock()) finish(*expired);
  });
  return session;
}

void LocalDNS::finish(Session& session) {
  if (session.finished) return;
  session.finished = true;
  session.deadline.cancel();
  std::error_code ignored;
  session.stream.close(ignored);
  sessions_.erase(session.id);
}

asio::awaitable<void> LocalDNS::serveDatagram(std::shared_ptr<Session> session, Bytes query) {
  const auto reply = co_await respond(query);
  if (reply && !session->finished && session->via->socket.is_open()) {
    const auto buffer = asio::buffer(*reply);
    std::error_code ec;
    session->via->socket.send_to(buffer, session->peer, 0, ec);
    if (ec == asio::error::would_block) {
      co_await session->via->socket.async_send_to(buffer, session->peer, kUse);
    }
  }
  finish(*session);
}

asio::awaitable<void> LocalDNS::serveStream(std::shared_ptr<Session> session) {
  const auto query = co_await receiveFrame(session->stream);
  if (query && !session->finished) {
    const auto reply = co_await respond(*query);
    if (reply && !session->finished) {
      const Bytes framed = frame(*reply);
      const auto buffer = asio::buffer(framed);
      co_await asio::async_write(session->stream, buffer, kUse);
    }
  }
  finish(*session);
}

LocalDNS::Triage LocalDNS::triage(DNSMessage::View query) const {
  const auto question = DNSMessage::question(query);
  if (!question) return {};
  if (query[2] & kQR) return {};  // a response, not a query
  if (socialBlocked_ && SocialDomains::containsNormalized(question->name)) {
    return {Triage::answer, *DNSMessage::refusal(query, DNSMessage::kRcodeRefused)};
  }
  if (dnsEnforced_) {
    // A browser that cannot find its encrypted resolver falls back to the system's.
    if (inDomainSet(question->name, NetworkGate::encryptedResolvers())) {
      return {Triage::answer, *DNSMessage::refusal(query, DNSMessage::kRcodeRefused)};
    }
    static const std::unordered_set<std::string_view> canary{kEncryptedDNSCanary};
    if (inDomainSet(question->name, canary)) {
      return {Triage::answer, *DNSMessage::refusal(query, DNSMessage::kRcodeNameError)};
    }
  }
  return {Triage::forward, {}};
}

asio::awaitable<std::optional<LocalDNS::Bytes>> LocalDNS::respond(const Bytes& query) {
  auto verdict = triage(query);
  if (verdict.kind == Triage::drop) co_return std::nullopt;
  if (verdict.kind == Triage::answer) co_return std::move(verdict.reply);
  auto forwarded = co_await forward(query);
  if (!forwarded) co_return DNSMessage::refusal(query, DNSMessage::kRcodeServerFailure);
  if (!forwarded->answer.social) co_return std::move(forwarded->response);
  // Learned also while blocking is off: the filter may need them the moment it turns on.
  learn(forwarded->answer);
  if (socialBlocked_) co_return DNSMessage::refusal(query, DNSMessage::kRcodeRefused);
  co_return std::move(forwarded->response);
}

void LocalDNS::learn(const DNSMessage::Answer& answer) {
  const double now = clock_.uptime();
  for (const auto& [address, ttl] : answer.addresses) {
    const auto known = addresses_.find(address);
    // A full table still refreshes what it knows.
    if (known == addresses_.end() && addresses_.size() >= kMaxAddresses) continue;
    const double expiry =
        now + std::clamp(static_cast<double>(ttl), kMinAddressLifetime, kMaxAddressLifetime);
    if (known != addresses_.end()) {
      known->second = expiry;
    } else {
      addresses_.emplace(address, expiry);
    }
  }
}

// Upstreams ------------------------------------------------------------------------------

asio::awaitable<std::optional<LocalDNS::Forwarded>> LocalDNS::forward(const Bytes& query) {
  // The next upstream is tried only after the previous one failed, timed out or gave a
  // response that does not answer the query.
  for (std::size_t index = 0; index < upstreams_.size(); ++index) {
    auto exchanged = co_await exchange(upstreams_[index], query);
    if (!exchanged.response) {
      noteUpstream(index, std::move(exchanged.problem));
      continue;
    }
    auto answer = DNSMessage::answer(*exchanged.response, query);
    if (!answer) {
      noteUpstream(index, "a response that does not answer the query");
      continue;
    }
    noteUpstream(index, {});
    Forwarded forwarded{std::move(*exchanged.response), std::move(*answer)};
    co_return forwarded;
  }
  co_return std::nullopt;
}

void LocalDNS::noteUpstream(std::size_t index, std::string problem) {
  std::string& known = upstreamProblems_.at(index);
  const bool changed = known.empty() != problem.empty();
  known = std::move(problem);
  if (changed && upstreamObserver_) upstreamObserver_({upstreams_[index], known});
}

asio::awaitable<LocalDNS::Exchanged> LocalDNS::exchange(const Endpoint& upstream,
                                                        const Bytes& query) {
  // Shared with the timeout handler, which may still be queued when this returns.
  auto connection = std::make_shared<UpstreamConnection>(io_);
  connection->timeout.expires_after(kUpstreamTimeout);
  auto onTimeout = [connection](const std::error_code& ec) {
    if (ec) return;
    connection->timedOut = true;
    std::error_code ignored;
    connection->socket.close(ignored);  // fails whatever the exchange awaits
  };
  connection->timeout.async_wait(std::move(onTimeout));

  Exchanged result;
  std::error_code openError;
  connection->socket.open(upstream.protocol(), openError);
  if (!openError && marking_ == platform::SocketMarking::daemon) {
    platform::markDaemonSocketOrLog(connection->socket.native_handle());  // else unmarked
  }
  std::error_code connectError = openError;
  if (!openError) {
    auto [connected] = co_await connection->socket.async_connect(upstream, kUse);
    connectError = connected;
  }
  if (connectError) {
    result.problem = connectError.message();
  } else {
    const Bytes framed = frame(query);
    const auto buffer = asio::buffer(framed);
    auto [writeError, written] = co_await asio::async_write(connection->socket, buffer, kUse);
    if (writeError || written != framed.size()) {
      result.problem = writeError ? writeError.message() : "the query was not sent whole";
    } else {
      result.response = co_await receiveFrame(connection->socket);
      if (!result.response) result.problem = "closed without a well-formed answer";
    }
  }
  if (!result.response && connection->timedOut) {
    result.problem = "no answer within " + std::to_string(kUpstreamTimeout.count()) + " ms";
  }
  connection->timeout.cancel();
  std::error_code ignored;
  connection->socket.close(ignored);
  co_return result;
}

asio::awaitable<std::optional<LocalDNS::Bytes>> LocalDNS::receiveFrame(tcp::socket& socket) {
  std::array<std::uint8_t, 2> prefix{};
  const auto prefixBuffer = asio::buffer(prefix);
  auto [prefixError, prefixSize] = co_await asio::async_read(socket, prefixBuffer, kUse);
  if (prefixError || prefixSize != prefix.size()) co_return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(prefix[0]) << 8 | prefix[1];
  if (length < DNSMessage::kHeaderSize) co_return std::nullopt;
  // Uninitialised until the bytes arrive: a client that announces 65535 bytes and trickles
  // them costs no resident memory up front.
  auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(length);
  const auto messageBuffer = asio::buffer(storage.get(), length);
  auto [messageError, messageSize] = co_await asio::async_read(socket, messageBuffer, kUse);
  if (messageError || messageSize != length) co_return std::nullopt;
  co_return Bytes(storage.get(), storage.get() + length);
}

}  // namespace zavel::daemon
