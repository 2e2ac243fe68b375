#include "daemon/filter_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/family_ids.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::daemon {
namespace {

using namespace std::chrono_literals;
namespace ipc = platform::ipc;

NetworkGate socialGate() {
  return NetworkGate{true, false, true, true, true, {"203.0.113.9", "2a03:2880::1"}};
}

// A filter stand-in in this process over the real transport. The filter's identity rule is
// exercised with the real filter program in the integration tests; here it admits anyone
// unless a test says otherwise.
class FilterConnectionTest : public ::testing::Test {
 protected:
  void serve(std::function<std::string(const std::string&)> answer,
             std::chrono::milliseconds delay = 0ms) {
    auto handler = [this, answer, delay](std::string gate,
                                         ipc::Peer) -> asio::awaitable<std::string> {
      received_.push_back(gate);
      if (delay > 0ms) {
        asio::steady_timer timer(io_, delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return answer(gate);
    };
    server_ = std::make_unique<ipc::Server>(io_.get_executor(), root_.paths(), peers_,
                                            std::string(FamilyIDs::kFilterMachService),
                                            ipc::PeerRule{}, std::move(handler));
    server_->listen();
  }

  // Runs apply on this thread's io_context until it completes, then a little longer so
  // that a late reply or a second completion would show.
  bool apply(const FilterConnection& connection, const NetworkGate& gate) {
    std::optional<bool> result;
    int completions = 0;
    asio::co_spawn(io_, connection.apply(gate), [&](std::exception_ptr failure, bool value) {
      ++completions;
      EXPECT_FALSE(failure);
      result = value;
    });
    while (completions == 0) io_.run_one();
    io_.run_for(20ms);
    EXPECT_EQ(completions, 1);
    return result.value_or(false);
  }

  FilterConnection connect(std::chrono::milliseconds limit = 2000ms, ipc::PeerRule rule = {}) {
    return FilterConnection(io_.get_executor(), root_.paths(), peers_,
                            FilterConnection::Options{limit, std::move(rule)});
  }

  testing::TempRoot root_;
  std::shared_ptr<const platform::PeerIdentity> peers_ =
      std::make_shared<platform::linux::PidfdPeerIdentity>(root_.paths());
  asio::io_context io_;
  std::unique_ptr<ipc::Server> server_;
  std::vector<std::string> received_;
};

TEST_F(FilterConnectionTest, TrueOnlyWhenTheFilterSaysTrue) {
  struct Case {
    const char* answer;
    bool result;
  };
  for (const Case& c : {Case{"true", true}, Case{"false", false}, Case{"", false}, Case{"1", false},
                        Case{"\"true\"", false}, Case{"true ", false}}) {
    SCOPED_TRACE(c.answer);
    serve([&](const std::string&) { return std::string(c.answer); });
    received_.clear();
    EXPECT_EQ(apply(connect(), socialGate()), c.result);
    server_.reset();
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(networkGateFromJson(json::parse(received_[0])), socialGate());
  }
}

TEST_F(FilterConnectionTest, NoFilterIsFalseAtOnce) {
  // Through the error path: waiting for this limit would stall the test for a minute.
  EXPECT_FALSE(apply(connect(60'000ms), socialGate()));
}

TEST_F(FilterConnectionTest, AFilterThatFailsTheRuleIsNeverSentTheGate) {
  serve([](const std::string&) { return std::string("true"); });
  EXPECT_FALSE(apply(connect(2000ms, ipc::filterRule()), socialGate()));
  EXPECT_TRUE(received_.empty());
}

TEST_F(FilterConnectionTest, LateAnswerLosesToTheTimer) {
  serve([](const std::string&) { return std::string("true"); }, 400ms);
  EXPECT_FALSE(apply(connect(100ms), socialGate()));
  EXPECT_EQ(received_.size(), 1u);
  // The next call with time enough succeeds: nothing of the last one lingers.
  EXPECT_TRUE(apply(connect(5000ms), socialGate()));
}

// The fixed limit itself, in real time: a filter answering after 4 s is too late.
TEST_F(FilterConnectionTest, RealTimeLimitIsThreeSeconds) {
  EXPECT_EQ(FilterConnection::kTimeLimit, 3000ms);
  serve([](const std::string&) { return std::string("true"); }, 4000ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(apply(FilterConnection(io_.get_executor(), root_.paths(), peers_,
                                      FilterConnection::Options{FilterConnection::kTimeLimit, {}}),
                     socialGate()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3000ms);
}

TEST_F(FilterConnectionTest, TimerAndReplyAtTheSameMomentDecideOnce) {
  // With the limit equal to the answer delay both are ready together; whichever wins, the
  // caller resumes exactly once (apply() checks that) and the result is one of the two.
  serve([](const std::string&) { return std::string("true"); }, 50ms);
  for (int i = 0; i < 10; ++i) {
    const bool result = apply(connect(50ms), socialGate());
    (void)result;
  }
}

}  // namespace
}  // namespace zavel::daemon
