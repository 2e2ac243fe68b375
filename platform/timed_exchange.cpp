/*
 * Runs one exchange on a strand of the client's executor so that the timer, the cancellation
 * signal and the completion are only touched there. `start` posts `begin` to that strand, so the
 * completion never runs inside `start`. `begin` arms the timer and spawns the client's exchange
 * with its handler bound to `connection_`. Whichever of the timer or that handler comes first
 * fires `once_`, and emitting on `connection_` cancels the exchange. Every handler holds a shared
 * pointer, which keeps the object alive until it finishes.
 */
#include "platform/timed_exchange.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "platform/log.hpp"

namespace zavel::platform::ipc {

namespace {

// Rethrows the failure to recover its message; an exception not derived from std::exception gets a
// fixed text.
std::string whatOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

TimedExchange::TimedExchange(Client client, Completion completion)
    : client_(std::move(client)),
      strand_(asio::make_strand(client_.executor())),
      timer_(strand_),
      once_(std::move(completion)) {}

std::shared_ptr<TimedExchange> TimedExchange::start(Client client, std::string request,
                                                    std::chrono::steady_clock::duration limit,
                                                    Completion completion) {
  auto exchange = std::make_shared<TimedExchange>(std::move(client), std::move(completion));
  asio::post(exchange->strand_, [exchange, request = std::move(request), limit]() mutable {
    exchange->begin(std::move(request), limit);
  });
  return exchange;
}

void TimedExchange::begin(std::string request, std::chrono::steady_clock::duration limit) {
  const auto self = shared_from_this();
  timer_.expires_after(limit);
  // An error here, normally from the cancel in `done`, means the exchange already decided.
  timer_.async_wait([self, limit](const asio::error_code& error) {
    if (error) return;  // the exchange finished first
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    log::debug(self->client_.serviceName(), "ipc",
               "no answer within " + std::to_string(ms) + " ms");
    self->once_.fire(std::nullopt);
    // Terminal cancellation reaches the coroutine through the slot bound below and closes its
    // connection.
    self->connection_.emit(asio::cancellation_type::terminal);
  });
  auto exchange = client_.exchange(std::move(request));
  auto done = [self](std::exception_ptr failure, std::string reply) {
    if (failure) {
      log::debug(self->client_.serviceName(), "ipc", "exchange failed: " + whatOf(failure));
      self->once_.fire(std::nullopt);
    } else {
      self->once_.fire(std::move(reply));
    }
    // After a win the timer has nothing left to do; cancelling it lets an idle executor stop.
    self->timer_.cancel();
  };
  // Binding `done` to `connection_`'s slot is what lets the timer and `cancel()` abort the running
  // exchange.
  asio::co_spawn(strand_, std::move(exchange),
                 asio::bind_cancellation_slot(connection_.slot(), std::move(done)));
}

void TimedExchange::cancel() {
  // Posted, so the signal is only emitted on the strand; the captured pointer keeps the object
  // alive until then.
  asio::post(strand_, [self = shared_from_this()] {
    self->connection_.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace zavel::platform::ipc
