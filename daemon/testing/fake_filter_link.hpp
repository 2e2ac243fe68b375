#pragma once
// Test helper: an in-memory filter link. It records every gate it is handed and answers
// each at once with its current answer (accept or refuse), or holds the answers until
// the test resolves them, so a test can interleave other operations with an awaited
// filter call.

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/filter_link.hpp"

namespace zavel::testing {

class FakeFilterLink final : public daemon::FilterLink {
 public:
  // Later gates are answered with `accept` at once.
  void answer(bool accept) { state_->accept = accept; }
  // Later gates wait until resolveHeld().
  void hold() { state_->holding = true; }
  // Answers the oldest held gate with `accept`; false when none is waiting.
  bool resolveHeld(bool accept) {
    if (state_->held.empty()) return false;
    const std::shared_ptr<Held> held = state_->held.front();
    state_->held.pop_front();
    held->accept = accept;
    held->timer.cancel();
    return true;
  }
  // Stops holding; the gates already held still wait for resolveHeld().
  void stopHolding() { state_->holding = false; }

  std::size_t waiting() const { return state_->held.size(); }
  const std::vector<NetworkGate>& gates() const { return state_->gates; }

  asio::awaitable<bool> apply(const NetworkGate& gate) const override {
    const std::shared_ptr<State> state = state_;
    state->gates.push_back(gate);
    if (!state->holding) co_return state->accept;
    auto executor = co_await asio::this_coro::executor;
    auto held = std::make_shared<Held>(executor);
    state->held.push_back(held);
    // The timer never expires by itself: only resolveHeld() ends the wait, so no test
    // depends on time passing.
    std::error_code ignored;
    co_await held->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return held->accept;
  }

 private:
  struct Held {
    explicit Held(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool accept = false;
  };
  // Shared with calls in flight; touched only on the actor's thread.
  struct State {
    bool accept = true;
    bool holding = false;
    std::vector<NetworkGate> gates;
    std::deque<std::shared_ptr<Held>> held;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zavel::testing
