#pragma once
// Test helper: the daemon's service in this process over the real local transport, on a
// thread of its own. It records each request's action and answers with the status the test
// sets, or with a document that is no status. It serves any peer: what the clients under
// test decide does not depend on who the daemon is.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/desktop_status.hpp"
#include "common/family_ids.hpp"
#include "common/service_request.hpp"
#include "platform/ipc.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"
#include "platform/system_paths.hpp"

namespace zavel::testing {

class FakeDaemon {
 public:
  explicit FakeDaemon(platform::SystemPaths paths)
      : paths_(std::move(paths)),
        peers_(std::make_shared<platform::linux::PidfdPeerIdentity>(paths_)) {}
  ~FakeDaemon() {
    server_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Offers the service (again, after close()).
  void serve() {
    auto handler = [this](std::string request,
                          platform::ipc::Peer) -> asio::awaitable<std::string> {
      std::lock_guard guard(lock_);
      const auto decoded = decodeServiceRequest(request);
      actions_.push_back(decoded ? decoded->action : "?");
      if (undecodable_) co_return std::string("{}");
      co_return *encode(reply_);
    };
    server_ = std::make_unique<platform::ipc::Server>(
        io_.get_executor(), paths_, peers_, std::string(FamilyIDs::kService),
        platform::ipc::PeerRule{}, std::move(handler));
    server_->listen();
  }
  // Withdraws the service: clients find no daemon.
  void close() {
    if (server_) server_->close();
  }

  void setReply(DesktopStatus status) {
    std::lock_guard guard(lock_);
    reply_ = std::move(status);
  }
  // Answers with a document that does not decode as a status.
  void answerUndecodable(bool undecodable) {
    std::lock_guard guard(lock_);
    undecodable_ = undecodable;
  }
  std::vector<std::string> actions() const {
    std::lock_guard guard(lock_);
    return actions_;
  }

  // The daemon's thread, where clients may run their connections too.
  asio::any_io_executor executor() { return io_.get_executor(); }
  // How clients tell who the daemon is.
  const std::shared_ptr<const platform::PeerIdentity>& peers() const { return peers_; }

 private:
  platform::SystemPaths paths_;
  std::shared_ptr<const platform::PeerIdentity> peers_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
  std::unique_ptr<platform::ipc::Server> server_;
  mutable std::mutex lock_;
  DesktopStatus reply_;
  bool undecodable_ = false;
  std::vector<std::string> actions_;
};

}  // namespace zavel::testing
