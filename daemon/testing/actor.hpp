#pragma once
// Test helper: the protection service's actor, a single-threaded io_context the test runs
// on its own thread. Operations are spawned on it, the loop is run until a condition
// holds, and ask() runs one operation to completion and returns its result.
//
// Declare the Actor before the object whose operations it runs (or destroy that object
// first): frames still pending when the loop is destroyed are destroyed with it.

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zavel::testing {

class Actor {
 public:
  // What a spawned operation left: empty until it completed. An operation that throws fails
  // the test when it completes.
  template <typename T>
  using Result = std::shared_ptr<std::optional<T>>;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  template <typename T>
  Result<T> spawn(asio::awaitable<T> operation) {
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(operation), [result](std::exception_ptr error, T value) {
      if (error) {
        ADD_FAILURE() << "operation threw";
        return;
      }
      *result = std::move(value);
    });
    return result;
  }

  Result<bool> spawn(asio::awaitable<void> operation) {
    auto done = std::make_shared<std::optional<bool>>();
    asio::co_spawn(io_, std::move(operation), [done](std::exception_ptr error) {
      if (error) ADD_FAILURE() << "operation threw";
      *done = true;
    });
    return done;
  }

  // Runs the loop until `done()` holds. Work may complete on other threads (the cloud
  // client's workers), so the loop waits for it in short slices; the bound only ends a
  // test that would otherwise hang.
  template <typename Predicate>
  bool runUntil(Predicate done) {
    using namespace std::chrono_literals;
    for (int slice = 0; slice < 2000 && !done(); ++slice) {
      io_.restart();
      io_.run_for(5ms);
    }
    EXPECT_TRUE(done()) << "the actor did not get there";
    return done();
  }

  // Runs `operation` to completion and returns its result, or throws what it threw.
  template <typename T>
  T ask(asio::awaitable<T> operation) {
    auto outcome = std::make_shared<std::pair<std::optional<T>, std::exception_ptr>>();
    asio::co_spawn(io_, std::move(operation), [outcome](std::exception_ptr error, T value) {
      if (error) {
        outcome->second = error;
      } else {
        outcome->first = std::move(value);
      }
    });
    runUntil([&] { return outcome->first.has_value() || outcome->second; });
    if (outcome->second) std::rethrow_exception(outcome->second);
    if (!outcome->first) throw std::runtime_error("the operation did not complete");
    return std::move(*outcome->first);
  }

  void ask(asio::awaitable<void> operation) {
    auto outcome = std::make_shared<std::pair<bool, std::exception_ptr>>();
    asio::co_spawn(io_, std::move(operation), [outcome](std::exception_ptr error) {
      outcome->first = true;
      outcome->second = error;
    });
    runUntil([&] { return outcome->first; });
    if (outcome->second) std::rethrow_exception(outcome->second);
  }

  // Runs the loop until no work is outstanding on it: other threads (the cloud client's
  // workers) hold work on the loop until they have finished posting to it, so an actor
  // that outlives the objects it served must finish before it is destroyed. Bounded like
  // runUntil.
  void finish() {
    using namespace std::chrono_literals;
    for (int slice = 0; slice < 2000; ++slice) {
      io_.restart();
      io_.run_for(5ms);
      if (io_.stopped()) return;
    }
    ADD_FAILURE() << "work was still outstanding on the actor";
  }

 private:
  asio::io_context io_{1};
};

}  // namespace zavel::testing
