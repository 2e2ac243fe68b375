/*
 * Sends the gate to the filter service as JSON over a timed exchange and turns the single reply
 * into a bool. Apply serialises the gate, starts the exchange with a completion callback, then
 * suspends on a one-slot channel until that callback delivers the outcome.
 */
#include "daemon/filter_connection.hpp"

#include <memory>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/family_ids.hpp"
#include "platform/timed_exchange.hpp"

namespace zavel::daemon {

namespace {

// Carries the exchange's one outcome from its strand back to the waiting caller.
using Outcome = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

}  // namespace

FilterConnection::FilterConnection(asio::any_io_executor executor, platform::SystemPaths paths,
                                   std::shared_ptr<const platform::PeerIdentity> peers,
                                   Options options)
    : client_(std::move(executor), std::move(paths), std::move(peers),
              std::string(FamilyIDs::kFilterMachService), std::move(options.filterRule)),
      timeLimit_(options.timeLimit) {}

FilterConnection::FilterConnection(asio::any_io_executor executor, platform::SystemPaths paths,
                                   std::shared_ptr<const platform::PeerIdentity> peers)
    : FilterConnection(std::move(executor), std::move(paths), std::move(peers), Options{}) {}

asio::awaitable<bool> FilterConnection::apply(const NetworkGate& gate) const {
  std::string message;
  try {
    // A gate that cannot be serialised gives false without contacting the filter.
    message = toJson(gate).dump();
  } catch (const std::exception&) {
    co_return false;
  }

  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  // With capacity 1, try_send from the callback succeeds without waiting for a receiver; shared
  // ownership keeps the channel alive while the callback holds it.
  auto outcome = std::make_shared<Outcome>(caller, 1);
  platform::ipc::TimedExchange::start(
      client_, std::move(message), timeLimit_, [outcome](std::optional<std::string> answer) {
        // No answer and any answer other than exactly "true" send false; "true " or "\"true\""
        // also give false.
        outcome->try_send(asio::error_code(), answer == std::optional<std::string>("true"));
      });

  asio::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  const bool accepted = co_await outcome->async_receive(token);
  // A receive error also gives false.
  co_return !error && accepted;
}

}  // namespace zavel::daemon
