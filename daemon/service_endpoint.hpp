#pragma once
// The daemon's service: the local service the app and the agent call, its admission rule,
// and the turn of each call into one protection-service request and one status reply.
//
// Runs on the service's actor: the handler decodes on it and awaits the service there, so
// calls from many connections meet only inside the service.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "daemon/protection_service.hpp"
#include "platform/ipc.hpp"
#include "platform/peer_identity.hpp"
#include "platform/peer_rules.hpp"
#include "platform/system_paths.hpp"

namespace zavel::daemon {

class ServiceEndpoint {
 public:
  // The largest frame the transport reads. Requests over ServiceRequest::kMaxBytes up to this
  // size reach the endpoint and are answered empty; larger ones close the connection
  // unanswered, which a client sees as the same failed call, without the daemon buffering
  // them.
  static constexpr std::size_t kMaxFrame = 64 * 1024;

  // The answer to one call from a peer with effective uid `uid`: the encoded status, or the
  // empty reply for a request over ServiceRequest::kMaxBytes, one that does not decode or
  // has no "action" text (the service is not asked then), and a status that cannot be
  // encoded. Never throws.
  static asio::awaitable<std::string> answer(ProtectionService& service, std::string blob,
                                             std::uint32_t uid);

  // The service named FamilyIDs::kService under `paths`, admitting clients by `clients`:
  // users (uid 500 and above) signed as the app or the agent, unless a test says otherwise.
  // `service` must outlive the endpoint; `actor` is the service's executor.
  ServiceEndpoint(asio::any_io_executor actor, const platform::SystemPaths& paths,
                  std::shared_ptr<const platform::PeerIdentity> peers, ProtectionService& service,
                  platform::ipc::PeerRule clients = platform::ipc::daemonClientRule(),
                  platform::ipc::Server::Options options = defaultOptions());

  // Binds and starts accepting. Throws std::system_error.
  void listen() { server_.listen(); }
  // Stops accepting and removes the socket file; calls in progress finish.
  void close() { server_.close(); }
  std::filesystem::path socketPath() const { return server_.socketPath(); }

  static platform::ipc::Server::Options defaultOptions();

 private:
  platform::ipc::Server server_;
};

}  // namespace zavel::daemon
