#pragma once
// One exchange with a local service, raced against a time limit: the reply, a failure and
// the limit race, and the first decides, once. Both clients of the system's services use
// it: the daemon's link to the filter (3 s) and the app's and agent's connection to the
// daemon (15 s).
//
// The outcome is known as soon as it is decided: the connection is closed then, and a
// reply that comes later is never read. Failures and expired limits are logged at debug
// level.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "common/reply_once.hpp"
#include "platform/ipc.hpp"

namespace zavel::platform::ipc {

class TimedExchange : public std::enable_shared_from_this<TimedExchange> {
 public:
  // The reply, or absent for every failure: no service, a peer that fails the rule, a
  // connection error, an oversized reply, no answer within the limit, cancellation.
  using Completion = std::function<void(std::optional<std::string> reply)>;

  // Starts one exchange of `request` on a fresh connection of `client` (copied) and returns
  // at once. `completion` runs exactly once, on a strand of the client's executor.
  static std::shared_ptr<TimedExchange> start(Client client, std::string request,
                                              std::chrono::steady_clock::duration limit,
                                              Completion completion);

  // Ends the exchange with absent unless it has ended. Thread-safe.
  void cancel();

  TimedExchange(Client client, Completion completion);  // use start()

 private:
  void begin(std::string request, std::chrono::steady_clock::duration limit);

  Client client_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;              // on the strand
  asio::cancellation_signal connection_;  // on the strand: closes the connection
  ReplyOnce<std::optional<std::string>> once_;
};

}  // namespace zavel::platform::ipc
