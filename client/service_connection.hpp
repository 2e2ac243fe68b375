#pragma once
// The app's and the agent's connection to the daemon's service.
//
// It lives apart from common/ because it needs the platform's transport; the records and
// the single-reply guard it relies on are common (desktop_status, service_request,
// reply_once), so the daemon decodes exactly what this sends.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "common/reply_once.hpp"
#include "platform/ipc.hpp"
#include "platform/system_paths.hpp"

namespace zavel {

class ServiceConnection {
 public:
  using Completion = ReplyOnce::Completion;

  // The answer time limit of every request.
  static constexpr std::chrono::seconds kTimeout{15};

  struct Options {
    std::chrono::steady_clock::duration timeout = kTimeout;
    // What the daemon must be: root, signed as the daemon.
    platform::ipc::PeerRule serverRule = daemonRule();
  };

  static platform::ipc::PeerRule daemonRule();

  // Requests run on `executor` (a strand per request, so a multi-threaded executor is fine).
  ServiceConnection(asio::any_io_executor executor, platform::SystemPaths paths,
                    Options options);
  ServiceConnection(asio::any_io_executor executor, platform::SystemPaths paths);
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

}  // namespace zavel
