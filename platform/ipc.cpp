#include "platform/ipc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <span>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/ipc_frame.hpp"
#include "platform/code_requirement.hpp"
#include "platform/log.hpp"

namespace zavel::platform::ipc {

namespace {

using Socket = asio::local::stream_protocol::socket;
namespace fs = std::filesystem;

enum class Side { server, client };

const char* describe(IdentityError error) {
  switch (error) {
    case IdentityError::unsigned_: return "not signed as required";
    case IdentityError::hidden: return "its executable is hidden from us";
    case IdentityError::gone: return "it has gone or could not be pinned";
  }
  return "";
}

// Whether the peer on `socket` satisfies `rule`; a refusal is logged. Never throws.
std::optional<Peer> admit(int socket, const PeerIdentity* peers, const PeerRule& rule,
                          const std::optional<CodeRequirement>& requirement,
                          const std::string& serviceName, Side side) {
  const char* who = side == Side::server ? "client" : "server";
  auto refuse = [&](const std::string& why) -> std::optional<Peer> {
    log::debug(serviceName, "ipc", std::string("refused ") + who + ": " + why);
    return std::nullopt;
  };
  try {
    if (!peers) return refuse("no way to identify peers");
    const PeerProcess process = peers->peerOf(socket, rule.requirement.has_value());
    const std::string named =
        "pid " + std::to_string(process.pid) + " euid " + std::to_string(process.euid);
    if (rule.acceptsUid && !rule.acceptsUid(process.euid)) return refuse(named + ": uid");
    if (rule.requirement) {
      if (!requirement) return refuse(named + ": the requirement does not compile");
      if (const auto& identity = process.code.identity) {
        if (!requirement->isSatisfiedBy(*identity)) return refuse(named + ": requirement");
      } else {
        // A client without privilege cannot see a root server's executable. The server's
        // uid, checked above, is what it can rely on: only root can listen in the run
        // directory, and root is trusted anyway.
        const bool unseeable = process.code.error == IdentityError::hidden &&
                               side == Side::client && process.euid == 0 && ::geteuid() != 0;
        if (!unseeable) return refuse(named + ": " + describe(process.code.error));
      }
    }
    return Peer{process.euid, process.pid};
  } catch (const std::exception& error) {
    return refuse(error.what());
  }
}

std::optional<CodeRequirement> compiled(const PeerRule& rule) {
  if (!rule.requirement) return std::nullopt;
  return CodeRequirement::compile(*rule.requirement);
}

// Reads one frame. Absent at a clean end of stream before any byte of a frame; throws
// std::system_error for anything else (a broken frame, an oversized one, a read error).
asio::awaitable<std::optional<std::string>> readFrame(Socket& socket, std::size_t maxPayload) {
  FrameReader reader(maxPayload);
  std::array<std::uint8_t, 16 * 1024> buffer;
  bool started = false;
  while (!reader.complete()) {
    asio::error_code error;
    auto token = asio::redirect_error(asio::use_awaitable, error);
    const std::size_t want = std::min(reader.wanted(), buffer.size());
    auto view = asio::buffer(buffer.data(), want);
    const std::size_t n = co_await socket.async_read_some(view, token);
    if (error == asio::error::eof && !started) co_return std::nullopt;
    if (error) throw std::system_error(error);
    started = true;
    try {
      reader.append(std::span<const std::uint8_t>(buffer.data(), n));
    } catch (const FrameError&) {
      throw std::system_error(std::make_error_code(std::errc::message_size));
    }
  }
  co_return reader.take();
}

asio::awaitable<void> writeFrame(Socket& socket, std::string_view payload) {
  const std::string frame = encodeFrame(payload);
  auto view = asio::buffer(frame);
  co_await asio::async_write(socket, view, asio::use_awaitable);
}

}  // namespace

struct Server::State {
  asio::any_io_executor executor;
  SystemPaths paths;
  std::shared_ptr<const PeerIdentity> peers;
  std::string serviceName;
  PeerRule rule;
  std::optional<CodeRequirement> requirement;
  Handler handler;
  Options options;
  asio::local::stream_protocol::acceptor acceptor;
  // The socket file this server bound, so that closing never removes a successor's.
  dev_t socketDevice = 0;
  ino_t socketInode = 0;
  std::atomic<bool> closing{false};
  // Admitted connections still open.
  std::atomic<std::size_t> connections{0};

  State(asio::any_io_executor e, SystemPaths p, std::shared_ptr<const PeerIdentity> i,
        std::string name, PeerRule r, Handler h, Options o)
      : executor(e),
        paths(std::move(p)),
        peers(std::move(i)),
        serviceName(std::move(name)),
        rule(std::move(r)),
        requirement(compiled(rule)),
        handler(std::move(h)),
        options(o),
        acceptor(e) {}
};

namespace {

// One admitted connection. Its coroutine and its idle timer share a strand, so the timer
// closes the socket only while the connection waits for a request: the generation names the
// wait an expiry belongs to, and a stale expiry (the request came, the timer was re-armed)
// does nothing.
struct Session {
  Socket socket;
  asio::steady_timer idle;
  std::uint64_t generation = 0;
  bool awaitingRequest = false;

  Session(Socket s, const asio::strand<asio::any_io_executor>& strand)
      : socket(std::move(s)), idle(strand) {}

  void awaitRequest(std::chrono::steady_clock::duration limit,
                    const std::shared_ptr<Session>& self) {
    awaitingRequest = true;
    const std::uint64_t wait = ++generation;
    idle.expires_after(limit);
    idle.async_wait([self, wait](const asio::error_code& error) {
      if (error || !self->awaitingRequest || self->generation != wait) return;
      asio::error_code ignored;
      self->socket.close(ignored);  // the pending read ends, and with it the session
    });
  }

  void requestArrived() {
    awaitingRequest = false;
    idle.cancel();
  }
};

// Counts a connection against the limit for as long as it lives.
class Occupancy {
 public:
  explicit Occupancy(std::shared_ptr<Server::State> state) : state_(std::move(state)) {
    ++state_->connections;
  }
  ~Occupancy() { --state_->connections; }
  Occupancy(const Occupancy&) = delete;
  Occupancy& operator=(const Occupancy&) = delete;

 private:
  std::shared_ptr<Server::State> state_;
};

asio::awaitable<void> serve(std::shared_ptr<Server::State> state, std::shared_ptr<Session> session,
                            Peer peer, [[maybe_unused]] std::unique_ptr<Occupancy> occupancy) {
  try {
    for (;;) {
      session->awaitRequest(state->options.idleTimeout, session);
      auto request = co_await readFrame(session->socket, state->options.maxRequest);
      session->requestArrived();
      if (!request) break;
      auto answer = state->handler(std::move(*request), peer);
      const std::string reply = co_await std::move(answer);
      co_await writeFrame(session->socket, reply);
    }
  } catch (const std::exception&) {
    // The connection closes with the coroutine; the peer sees no reply.
  }
  session->requestArrived();
  asio::error_code ignored;
  session->socket.close(ignored);
}

// How long the accept loop rests when the process has run out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

asio::awaitable<void> acceptLoop(std::shared_ptr<Server::State> state) {
  for (;;) {
    asio::error_code error;
    auto token = asio::redirect_error(asio::use_awaitable, error);
    Socket socket = co_await state->acceptor.async_accept(token);
    if (error) {
      if (state->closing || !state->acceptor.is_open()) co_return;
      if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
          error == asio::error::no_memory || error.value() == ENFILE) {
        // Out of descriptors or memory: the pending connection stays queued, so accepting
        // again at once would spin. Give the connections being served time to end.
        asio::steady_timer pause(state->acceptor.get_executor(), kAcceptBackoff);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      }
      continue;  // otherwise a connection that failed before we took it
    }
    if (state->closing) co_return;
    if (state->connections.load() >= state->options.maxConnections) {
      log::debug(state->serviceName, "ipc", "refused client: too many connections");
      continue;  // closed unread
    }
    // Judged here, before anything else runs, so that the peer is pinned as close to the
    // accept as possible.
    const auto peer = admit(socket.native_handle(), state->peers.get(), state->rule,
                            state->requirement, state->serviceName, Side::server);
    if (!peer) continue;  // closed unanswered
    // Counted from here, so that the next accept already sees it.
    auto occupancy = std::make_unique<Occupancy>(state);
    const auto strand = asio::make_strand(state->executor);
    auto session = std::make_shared<Session>(std::move(socket), strand);
    auto served = serve(state, std::move(session), *peer, std::move(occupancy));
    asio::co_spawn(strand, std::move(served), asio::detached);
  }
}

}  // namespace

Server::Server(asio::any_io_executor executor, SystemPaths paths,
               std::shared_ptr<const PeerIdentity> peers, std::string serviceName,
               PeerRule clientRule, Handler handler, Options options)
    : state_(std::make_shared<State>(std::move(executor), std::move(paths), std::move(peers),
                                     std::move(serviceName), std::move(clientRule),
                                     std::move(handler), options)) {}

Server::~Server() { close(); }

fs::path Server::socketPath() const { return state_->paths.serviceSocket(state_->serviceName); }

void Server::listen() {
  const fs::path path = socketPath();
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) throw std::system_error(error, "creating the run directory");
  if (fs::is_socket(fs::symlink_status(path, error))) fs::remove(path, error);

  asio::local::stream_protocol::endpoint endpoint(path.native());
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  fs::permissions(path, state_->options.socketMode);
  struct stat bound {};
  if (::lstat(path.c_str(), &bound) == 0) {
    state_->socketDevice = bound.st_dev;
    state_->socketInode = bound.st_ino;
  }
  state_->acceptor.listen();
  auto loop = acceptLoop(state_);
  asio::co_spawn(state_->executor, std::move(loop), asio::detached);
}

void Server::close() {
  // The file goes at once, so no new client finds the service; the acceptor belongs to the
  // executor's thread and is closed there.
  if (state_->closing.exchange(true)) return;
  const fs::path path = socketPath();
  struct stat current {};
  if (state_->socketInode != 0 && ::lstat(path.c_str(), &current) == 0 &&
      current.st_dev == state_->socketDevice && current.st_ino == state_->socketInode) {
    ::unlink(path.c_str());
  }
  asio::post(state_->executor, [state = state_] {
    asio::error_code ignored;
    state->acceptor.close(ignored);
  });
}

Client::Client(asio::any_io_executor executor, SystemPaths paths,
               std::shared_ptr<const PeerIdentity> peers, std::string serviceName,
               PeerRule serverRule, std::size_t maxReply)
    : executor_(std::move(executor)),
      paths_(std::move(paths)),
      peers_(std::move(peers)),
      serviceName_(std::move(serviceName)),
      serverRule_(std::move(serverRule)),
      maxReply_(maxReply) {}

asio::awaitable<std::string> Client::exchange(std::string request) const {
  const auto requirement = compiled(serverRule_);
  Socket socket(executor_);
  const asio::local::stream_protocol::endpoint endpoint(
      paths_.serviceSocket(serviceName_).native());
  co_await socket.async_connect(endpoint, asio::use_awaitable);
  if (!admit(socket.native_handle(), peers_.get(), serverRule_, requirement, serviceName_,
             Side::client)) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied));
  }
  co_await writeFrame(socket, request);
  auto reply = co_await readFrame(socket, maxReply_);
  if (!reply) throw std::system_error(asio::error::eof);
  co_return std::move(*reply);
}

}  // namespace zavel::platform::ipc
