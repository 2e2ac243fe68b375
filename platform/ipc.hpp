#pragma once
// Local request/reply services between the deliverables, standing in for XPC Mach services.
//
// A service is a Unix stream socket in the system root's run directory, named by the
// service name. An exchange is one length-prefixed frame each way carrying a JSON document
// (an empty frame is the empty reply). Both sides check the other before anything of it is
// used: the server learns the client's effective uid from the kernel and checks it, then
// the client's code identity against a requirement; a client that fails is closed
// unanswered and never reaches the handler. Clients check the server the same way.
//
// Threading: a Server and a Client run on the executor they are given; the handler runs
// there too. Neither blocks it except for the short identity check at connection time.
//
// A server bounds what clients can hold: a connection that has not sent a complete request
// within the idle limit is closed, and connections beyond the limit are closed at once, so
// that nobody can keep the service's descriptors or memory by connecting and waiting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/peer_identity.hpp"
#include "platform/system_paths.hpp"

namespace zavel::platform::ipc {

// The other side of an admitted connection.
struct Peer {
  std::uint32_t euid = 0;
  std::int32_t pid = 0;
};

// What one side requires of the other. The uid is the security boundary; the code
// requirement is defence in depth on top of it.
struct PeerRule {
  std::function<bool(std::uint32_t euid)> acceptsUid;  // empty: any uid
  std::optional<std::string> requirement;              // absent: no code check
};

// The default bound on one frame's payload. A client that expects larger replies says so
// (the daemon's status carries the policy: see ServiceConnection::kMaxReplyBytes).
inline constexpr std::size_t kMaxFrame = 1 << 20;

class Server {
 public:
  // Turns one request payload into one reply payload. Runs on the server's executor; an
  // exception closes that connection without a reply.
  using Handler = std::function<asio::awaitable<std::string>(std::string request, Peer peer)>;

  struct Options {
    // Larger frames close the connection unanswered. Keep it above whatever size the handler
    // itself answers with an empty reply, so that such requests reach it.
    std::size_t maxRequest = kMaxFrame;
    // Socket file mode: services for users must be reachable by them.
    std::filesystem::perms socketMode = std::filesystem::perms(0666);
    // How long a connection may take to deliver each complete request, counted from its
    // admission and again from each reply. Clients send at once; only a client that holds a
    // connection open on purpose waits this long. The handler's own time is not counted.
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(5);
    // Admitted connections open at once; one more is closed as soon as it is accepted,
    // unread. Far above what the deliverables open (one per request in flight).
    std::size_t maxConnections = 64;
  };

  // `peers` tells who is on the other end of each connection; without one (null) every
  // client is refused.
  Server(asio::any_io_executor executor, SystemPaths paths,
         std::shared_ptr<const PeerIdentity> peers, std::string serviceName, PeerRule clientRule,
         Handler handler, Options options);
  Server(asio::any_io_executor executor, SystemPaths paths,
         std::shared_ptr<const PeerIdentity> peers, std::string serviceName, PeerRule clientRule,
         Handler handler)
      : Server(std::move(executor), std::move(paths), std::move(peers), std::move(serviceName),
               std::move(clientRule), std::move(handler), Options{}) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the run directory if needed, replaces a stale socket file, binds, listens and
  // starts accepting. Throws std::system_error.
  void listen();
  // Removes the socket file and stops accepting (the listening socket is closed on the
  // executor); connections in progress finish their exchange. Thread-safe.
  void close();

  std::filesystem::path socketPath() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Client {
 public:
  // `peers` as for the server: without one every server is refused.
  Client(asio::any_io_executor executor, SystemPaths paths,
         std::shared_ptr<const PeerIdentity> peers, std::string serviceName, PeerRule serverRule,
         std::size_t maxReply = kMaxFrame);

  // One exchange on a fresh connection: connect, check the server, send `request`, read
  // the reply. Throws std::system_error: connection failures as the system reports them,
  // a server that fails the rule as permission_denied, an oversized reply as message_size,
  // a server that closes without answering as asio's eof. Cancellable through the
  // coroutine's cancellation slot (terminal), which closes the connection.
  asio::awaitable<std::string> exchange(std::string request) const;

  const asio::any_io_executor& executor() const { return executor_; }
  const std::string& serviceName() const { return serviceName_; }

 private:
  asio::any_io_executor executor_;
  SystemPaths paths_;
  std::shared_ptr<const PeerIdentity> peers_;
  std::string serviceName_;
  PeerRule serverRule_;
  std::size_t maxReply_;
};

}  // namespace zavel::platform::ipc
