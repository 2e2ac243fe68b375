/*
 * Tests ReplyOnce with an optional DesktopStatus as the value: a second fire is ignored, a
 * completion may fire the same guard again without deadlock, and three threads firing together
 * complete it exactly once.
 */
#include "common/reply_once.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include "common/desktop_status.hpp"

namespace zavel {
namespace {

using StatusOnce = ReplyOnce<std::optional<DesktopStatus>>;

TEST(ReplyOnceTest, FirstFireWins) {
  int calls = 0;
  std::optional<DesktopStatus> seen;
  StatusOnce once([&](std::optional<DesktopStatus> s) {
    ++calls;
    seen = std::move(s);
  });
  DesktopStatus status;
  status.paired = true;
  once.fire(status);
  // Ignored, so `seen` still holds the status from the first fire.
  once.fire(std::nullopt);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, status);
}

TEST(ReplyOnceTest, CompletionMayFireAgainFromInside) {
  int calls = 0;
  // Declared before it is assigned so the completion can capture it by reference and reach the
  // guard from inside.
  std::shared_ptr<StatusOnce> once;
  once = std::make_shared<StatusOnce>([&](std::optional<DesktopStatus>) {
    ++calls;
    once->fire(std::nullopt);  // would deadlock if the completion ran under the lock
  });
  once->fire(std::nullopt);
  EXPECT_EQ(calls, 1);
}

// Reply, error and time-out released at the same instant from three threads, many times.
TEST(ReplyOnceTest, RacingReplyErrorAndTimeoutCompleteOnce) {
  // The race is repeated many times to raise the chance that the fires really overlap.
  constexpr int kRounds = 500;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> calls{0};
    std::atomic<int> winner{-1};
    auto once = std::make_shared<StatusOnce>([&](std::optional<DesktopStatus> s) {
      calls.fetch_add(1);
      // 0 marks the reply and 1 marks a null value. Either thread may win; the test only requires
      // that someone did.
      winner.store(s ? 0 : 1);
    });
    // The barrier of three releases all threads at once, so the fires contend for the lock.
    std::barrier start(3);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      start.arrive_and_wait();
      once->fire(DesktopStatus());  // the reply
    });
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        once->fire(std::nullopt);  // the error handler and the timer
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(calls.load(), 1) << "round " << round;
    ASSERT_NE(winner.load(), -1);
  }
}

}  // namespace
}  // namespace zavel
