/*
 * Turns each framed call on the daemon's local service into one protection-service request and one
 * encoded status reply, answering with an empty string whenever the request does not decode, the
 * service throws or the status cannot be encoded. The constructor installs answer as the transport
 * server's handler, passing it the peer's effective uid, and defaultOptions caps each read at
 * kMaxFrame.
 */
#include "daemon/service_endpoint.hpp"

#include <exception>
#include <utility>

#include "common/family_ids.hpp"
#include "common/service_request.hpp"
#include "platform/peer_rules.hpp"

namespace zavel::daemon {

asio::awaitable<std::string> ServiceEndpoint::answer(ProtectionService& service, std::string blob,
                                                     std::uint32_t uid) {
  auto request = decodeServiceRequest(blob);
  // A blob that does not decode never reaches the service, yet the caller still gets its single
  // reply.
  if (!request) co_return std::string();
  try {
    // Named first: GCC 12 destroys temporaries inside co_await twice.
    auto asked = service.request(std::move(*request), uid);
    const DesktopStatus status = co_await std::move(asked);
    co_return encode(status).value_or(std::string());
  } catch (const std::exception&) {
    // The service never fails; should it, the caller still gets its one reply.
    co_return std::string();
  }
}

platform::ipc::Server::Options ServiceEndpoint::defaultOptions() {
  platform::ipc::Server::Options options;
  options.maxRequest = kMaxFrame;
  return options;
}

ServiceEndpoint::ServiceEndpoint(asio::any_io_executor actor, const platform::SystemPaths& paths,
                                 std::shared_ptr<const platform::PeerIdentity> peers,
                                 ProtectionService& service, platform::ipc::PeerRule clients,
                                 platform::ipc::Server::Options options)
    : server_(
          std::move(actor), paths, std::move(peers), std::string(FamilyIDs::kService),
          std::move(clients),
          [&service](std::string blob, platform::ipc::Peer peer) {
            return answer(service, std::move(blob), peer.euid);
          },
          options) {}

}  // namespace zavel::daemon
