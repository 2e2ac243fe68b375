#include "daemon/filter_connection.hpp"

#include <memory>
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/family_ids.hpp"

namespace zavel::daemon {

namespace {

using Channel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Shared by the reply, the error path and the timer of one call. Their handlers run on
// `strand`; the caller waits on `outcome` from its own executor.
struct FilterReply {
  FilterReply(asio::any_io_executor caller, asio::strand<asio::any_io_executor> s)
      : strand(s), timer(s), outcome(caller, 1) {}

  // The first call passes `value` to the caller and closes the connection; later ones do
  // nothing. Runs on the strand.
  void finish(bool value) {
    {
      std::lock_guard guard(lock);
      if (!waiting) return;
      waiting = false;
    }
    connection.emit(asio::cancellation_type::terminal);
    outcome.try_send(asio::error_code(), value);
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::cancellation_signal connection;
  Channel outcome;
  std::mutex lock;
  bool waiting = true;  // guarded by lock: the caller has not been given a value yet
};

// One exchange, reduced to the filter's answer. Every failure is false; the coroutine owns
// what it uses.
asio::awaitable<bool> askFilter(platform::ipc::Client client, std::string message) {
  try {
    auto exchange = client.exchange(std::move(message));
    const std::string answer = co_await std::move(exchange);
    co_return answer == "true";
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

platform::ipc::PeerRule FilterConnection::filterRule() {
  return platform::ipc::PeerRule{
      [](std::uint32_t euid) { return euid == 0; },
      FamilyIDs::requirement({FamilyIDs::kFilter}),
  };
}

FilterConnection::FilterConnection(asio::any_io_executor executor, platform::SystemPaths paths,
                                   Options options)
    : client_(std::move(executor), std::move(paths), std::string(FamilyIDs::kFilterMachService),
              std::move(options.filterRule)),
      timeLimit_(options.timeLimit) {}

FilterConnection::FilterConnection(asio::any_io_executor executor, platform::SystemPaths paths)
    : FilterConnection(std::move(executor), std::move(paths), Options{}) {}

asio::awaitable<bool> FilterConnection::apply(const NetworkGate& gate) const {
  std::string message;
  try {
    message = toJson(gate).dump();
  } catch (const std::exception&) {
    co_return false;
  }

  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  auto reply = std::make_shared<FilterReply>(caller, asio::make_strand(caller));

  reply->timer.expires_after(timeLimit_);
  reply->timer.async_wait([reply](const asio::error_code& error) {
    if (!error) reply->finish(false);
  });
  auto exchange = askFilter(client_, std::move(message));
  auto done = [reply](std::exception_ptr failure, bool accepted) {
    reply->finish(!failure && accepted);
  };
  asio::co_spawn(reply->strand, std::move(exchange),
                 asio::bind_cancellation_slot(reply->connection.slot(), std::move(done)));

  asio::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  const bool value = co_await reply->outcome.async_receive(token);
  // Release the timer now rather than at its expiry, so an idle executor can stop.
  asio::post(reply->strand, [reply] { reply->timer.cancel(); });
  co_return !error && value;
}

}  // namespace zavel::daemon
