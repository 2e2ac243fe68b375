#pragma once
// The app's and the agent's connection to the daemon's service.
//
// It lives apart from common/ because it needs the platform's transport; the records it
// carries are common (desktop_status, service_request), so the daemon decodes exactly what
// this sends.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "common/desktop_status.hpp"
#include "platform/http_client.hpp"
#include "platform/ipc.hpp"
#include "platform/peer_identity.hpp"
#include "platform/peer_rules.hpp"
#include "platform/system_paths.hpp"

namespace zavel::client {

class ServiceConnection {
 public:
  using Completion = std::function<void(std::optional<DesktopStatus>)>;

  // The answer time limit of every request.
  static constexpr std::chrono::seconds kTimeout{15};

  // The largest status reply taken. The status carries the policy in force, which the
  // daemon accepted from the cloud in an answer of up to HttpClient::kMaxResponseBytes; the
  // rest of the status (names, texts, a link) fits many times over in the room added. A
  // smaller limit would let a policy reach the daemon that the app then never sees.
  static constexpr std::size_t kMaxReplyBytes = platform::HttpClient::kMaxResponseBytes + 64 * 1024;

  struct Options {
    std::chrono::steady_clock::duration timeout = kTimeout;
    // What the daemon must be (peer_rules.hpp).
    platform::ipc::PeerRule serverRule = platform::ipc::daemonRule();
  };

  // Requests run on `executor` (a strand per request, so a multi-threaded executor is fine).
  // `peers` identifies the daemon.
  ServiceConnection(asio::any_io_executor executor, platform::SystemPaths paths,
                    std::shared_ptr<const platform::PeerIdentity> peers, Options options);
  ServiceConnection(asio::any_io_executor executor, platform::SystemPaths paths,
                    std::shared_ptr<const platform::PeerIdentity> peers);
  // Invalidates the connection: requests still in flight complete with absent.
  ~ServiceConnection();
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  // Sends one request and calls `completion` exactly once: with the decoded status, or with
  // absent on any failure (no daemon, a daemon that fails the rule, an empty or undecodable
  // reply, no answer within the time limit). Thread-safe; returns at once. The completion
  // runs on an executor thread; callers that update a user interface move to their own
  // thread themselves.
  void request(std::string_view action, Completion completion);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zavel::client
