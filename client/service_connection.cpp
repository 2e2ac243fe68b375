#include "client/service_connection.hpp"

#include <mutex>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "common/family_ids.hpp"
#include "common/service_request.hpp"

namespace zavel {

namespace {

// One request in flight: the reply, a connection error and the timer race to fire `once`.
struct Call {
  Call(asio::any_io_executor executor, ReplyOnce::Completion completion)
      : strand(asio::make_strand(executor)),
        timer(strand),
        once(std::make_shared<ReplyOnce>(std::move(completion))) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::cancellation_signal cancel;  // used on the strand only
  std::shared_ptr<ReplyOnce> once;
};

}  // namespace

struct ServiceConnection::Shared {
  Shared(asio::any_io_executor e, std::chrono::steady_clock::duration t, platform::ipc::Client c)
      : executor(std::move(e)), timeout(t), client(std::move(c)) {}

  asio::any_io_executor executor;
  std::chrono::steady_clock::duration timeout;
  platform::ipc::Client client;

  std::mutex lock;
  std::vector<std::weak_ptr<Call>> calls;  // guarded by lock

  void forget(const Call* finished) {
    std::lock_guard guard(lock);
    std::erase_if(calls, [finished](const std::weak_ptr<Call>& weak) {
      const auto call = weak.lock();
      return !call || call.get() == finished;
    });
  }
};

platform::ipc::PeerRule ServiceConnection::daemonRule() {
  return platform::ipc::PeerRule{
      [](std::uint32_t euid) { return euid == 0; },
      FamilyIDs::requirement({FamilyIDs::kService}),
  };
}

ServiceConnection::ServiceConnection(asio::any_io_executor executor, platform::SystemPaths paths,
                                     Options options)
    : shared_(std::make_shared<Shared>(
          executor, options.timeout,
          platform::ipc::Client(executor, std::move(paths), std::string(FamilyIDs::kService),
                                std::move(options.serverRule)))) {}

ServiceConnection::ServiceConnection(asio::any_io_executor executor, platform::SystemPaths paths)
    : ServiceConnection(std::move(executor), std::move(paths), Options{}) {}

ServiceConnection::~ServiceConnection() {
  std::lock_guard guard(shared_->lock);
  for (const auto& weak : shared_->calls) {
    if (auto call = weak.lock()) {
      asio::post(call->strand, [call] { call->cancel.emit(asio::cancellation_type::terminal); });
    }
  }
}

void ServiceConnection::request(std::string_view action, Completion completion) {
  auto call = std::make_shared<Call>(shared_->executor, std::move(completion));
  {
    std::lock_guard guard(shared_->lock);
    shared_->calls.push_back(call);
  }
  std::string request = encode(ServiceRequest{std::string(action)});
  asio::post(call->strand, [shared = shared_, call, request = std::move(request)]() mutable {
    call->timer.expires_after(shared->timeout);
    call->timer.async_wait([call](const asio::error_code& error) {
      if (error) return;  // the request finished first
      call->once->fire(std::nullopt);
      call->cancel.emit(asio::cancellation_type::terminal);
    });
    auto exchange = shared->client.exchange(std::move(request));
    auto done = [shared, call](std::exception_ptr failure, std::string reply) {
      if (failure) {
        call->once->fire(std::nullopt);
      } else {
        call->once->fire(decodeDesktopStatus(reply));
      }
      // The timer would find nothing to do; cancelling it just lets an idle executor stop.
      call->timer.cancel();
      shared->forget(call.get());
    };
    asio::co_spawn(call->strand, std::move(exchange),
                   asio::bind_cancellation_slot(call->cancel.slot(), std::move(done)));
  });
}

}  // namespace zavel
