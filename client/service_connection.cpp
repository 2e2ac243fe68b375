/*
 * Carries status requests from a client process to the daemon's service over the platform IPC
 * client. All state lives in one Shared object: the request timeout, the IPC client built once
 * with the service identifier and reply limit, and a mutex-guarded list of weak references to
 * exchanges that have been started. Each request encodes a ServiceRequest, starts a TimedExchange
 * on that client and decodes the reply into a DesktopStatus. The destructor walks the list and
 * cancels each exchange that is still alive.
 */
#include "client/service_connection.hpp"

#include <mutex>
#include <vector>

#include "common/family_ids.hpp"
#include "common/service_request.hpp"
#include "platform/timed_exchange.hpp"

namespace zavel::client {

// Keeps the timeout, the client and the list of started exchanges together behind one shared_ptr
// owned by the connection.
struct ServiceConnection::Shared {
  Shared(std::chrono::steady_clock::duration t, platform::ipc::Client c)
      : timeout(t), client(std::move(c)) {}

  std::chrono::steady_clock::duration timeout;
  platform::ipc::Client client;

  std::mutex lock;
  // Holds weak references only, so an exchange's lifetime is not extended by this list; expired
  // entries are dropped lazily in request().
  std::vector<std::weak_ptr<platform::ipc::TimedExchange>> calls;  // guarded by lock
};

// The peer rule from options and kMaxReplyBytes go into the one Client that every request of this
// connection reuses.
ServiceConnection::ServiceConnection(asio::any_io_executor executor, platform::SystemPaths paths,
                                     std::shared_ptr<const platform::PeerIdentity> peers,
                                     Options options)
    : shared_(std::make_shared<Shared>(
          options.timeout, platform::ipc::Client(std::move(executor), std::move(paths),
                                                 std::move(peers), std::string(FamilyIDs::kService),
                                                 std::move(options.serverRule), kMaxReplyBytes))) {}

ServiceConnection::ServiceConnection(asio::any_io_executor executor, platform::SystemPaths paths,
                                     std::shared_ptr<const platform::PeerIdentity> peers)
    : ServiceConnection(std::move(executor), std::move(paths), std::move(peers), Options{}) {}

// Runs under the same lock as request(), so no exchange can be added while the list is being
// cancelled.
ServiceConnection::~ServiceConnection() {
  std::lock_guard guard(shared_->lock);
  for (const auto& weak : shared_->calls) {
    if (auto call = weak.lock()) call->cancel();
  }
}

void ServiceConnection::request(std::string_view action, Completion completion) {
  std::string request = encode(ServiceRequest{std::string(action)});
  // An absent reply stays absent; a present one passes through decodeDesktopStatus, so the caller
  // sees one optional whichever way the exchange ended.
  auto decoded = [completion = std::move(completion)](std::optional<std::string> reply) {
    completion(reply ? decodeDesktopStatus(*reply) : std::nullopt);
  };
  // Encoding and building the completion happen before the lock, so the lock covers only the list
  // update and the exchange start.
  std::lock_guard guard(shared_->lock);
  // Pruning on each request keeps the list about as long as the number of exchanges still alive,
  // instead of growing with every call ever made.
  std::erase_if(shared_->calls, [](const auto& weak) { return weak.expired(); });
  shared_->calls.push_back(platform::ipc::TimedExchange::start(
      shared_->client, std::move(request), shared_->timeout, std::move(decoded)));
}

}  // namespace zavel::client
