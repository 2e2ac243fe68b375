/*
 * Tests the client's ServiceConnection against an ipc::Server built in this process on the same
 * io_context, which runs on a background thread. serve() installs a server whose handler counts
 * arrivals in handled_, optionally waits, then returns what the test's reply function makes of the
 * request. connect() builds a connection on the same executor, and ask() sends one request and
 * blocks until its completion first runs. calls_ counts every completion call, so each test can
 * check that a request completes exactly once, whether by reply, failure, timeout or release.
 */
#include "client/service_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/family_ids.hpp"
#include "common/policy.hpp"
#include "common/service_request.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::client {
namespace {

using namespace std::chrono_literals;
namespace ipc = platform::ipc;

// A daemon stand-in in this process, over the real transport, and a client connection to
// it. The identity rules of both sides are tested with real processes elsewhere; here the
// rules admit anyone unless a test says otherwise.
class ServiceConnectionTest : public ::testing::Test {
 protected:
  // The order matters: the server goes first, dropping the work guard lets run() end once idle,
  // stop() ends it even with a 60-second timer pending, and the join must come before the members
  // the handlers use are destroyed.
  ~ServiceConnectionTest() override {
    server_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Serves `reply` for every request, after `delay`.
  void serve(std::function<std::string(const std::string&)> reply,
             std::chrono::milliseconds delay = 0ms, ipc::PeerRule rule = {}) {
    // The count is taken on arrival, before any delay, so a test can see that a request reached
    // the server while its answer is still pending.
    auto handler = [this, reply, delay](std::string request,
                                        ipc::Peer) -> asio::awaitable<std::string> {
      handled_.fetch_add(1);
      if (delay > 0ms) {
        // The timer suspends only this coroutine, so the io thread keeps serving the client side
        // and other requests during the delay.
        asio::steady_timer timer(io_, delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return reply(request);
    };
    // A second serve() replaces the server; the old one is destroyed at the assignment, after the
    // new one is constructed.
    server_ = std::make_unique<ipc::Server>(io_.get_executor(), root_.paths(), peers_,
                                            std::string(FamilyIDs::kService), std::move(rule),
                                            std::move(handler));
    server_->listen();
  }

  std::unique_ptr<ServiceConnection> connect(std::chrono::milliseconds timeout = 5000ms,
                                             ipc::PeerRule rule = {}) {
    return std::make_unique<ServiceConnection>(io_.get_executor(), root_.paths(), peers_,
                                               ServiceConnection::Options{timeout, rule});
  }

  // Runs one request and returns what the completion got, counting its calls.
  std::optional<DesktopStatus> ask(ServiceConnection& connection, std::string_view action) {
    // The promise and the per-request counter are shared so that the completion stays valid if it
    // runs again after ask() has returned; only its first call sets the promise, since a second
    // set_value would throw.
    auto result = std::make_shared<std::promise<std::optional<DesktopStatus>>>();
    auto mine = std::make_shared<std::atomic<int>>(0);
    connection.request(action, [this, result, mine](std::optional<DesktopStatus> status) {
      calls_.fetch_add(1);
      if (mine->fetch_add(1) == 0) result->set_value(std::move(status));
    });
    return result->get_future().get();
  }

  // Members initialize in declaration order: peers_ needs root_'s paths, and the thread starts
  // only once io_ and the work guard exist, so run() does not return at once.
  testing::TempRoot root_;
  std::shared_ptr<const platform::PeerIdentity> peers_ =
      std::make_shared<platform::linux::PidfdPeerIdentity>(root_.paths());
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
  std::unique_ptr<ipc::Server> server_;
  // Atomic because the io thread writes these while the test thread reads them.
  std::atomic<int> handled_{0};
  std::atomic<int> calls_{0};
};

DesktopStatus pairedStatus() {
  DesktopStatus status;
  status.paired = true;
  status.childName = "Bia";
  return status;
}

TEST_F(ServiceConnectionTest, DecodesTheStatusTheDaemonSends) {
  std::string seen;
  serve([&](const std::string& request) {
    seen = request;
    return *encode(pairedStatus());
  });
  auto connection = connect();
  EXPECT_EQ(ask(*connection, ServiceAction::kAppStarted), pairedStatus());
  EXPECT_EQ(decodeServiceRequest(seen), ServiceRequest{"appStarted"});
  // The same connection serves a second request after the first completes.
  EXPECT_EQ(ask(*connection, ServiceAction::kStatus), pairedStatus()) << "a second request";
  EXPECT_EQ(calls_.load(), 2);
}

TEST_F(ServiceConnectionTest, EveryBadReplyIsAbsent) {
  // An empty object, an empty body, text that is not JSON and a partial object: each must give
  // absent, never a partly filled status.
  for (const char* reply : {"{}", "", "not json", R"({"paired":true})"}) {
    SCOPED_TRACE(reply);
    serve([reply](const std::string&) { return std::string(reply); });
    auto connection = connect();
    calls_ = 0;
    EXPECT_EQ(ask(*connection, ServiceAction::kStatus), std::nullopt);
  }
}

// The status carries the policy, which the daemon took from the cloud in an answer of up to
// the cloud client's limit: a status that large still reaches the app.
TEST_F(ServiceConnectionTest, AStatusCarryingTheLargestPolicyArrives) {
  DesktopStatus large = pairedStatus();
  large.policy = Policy{};
  Schedule window;
  window.label = std::string(1024, 'x');
  // For example, with a limit of 10000 bytes, an empty-policy status of 200 and 1100 bytes per
  // window, 9800 / 1100 gives 8 windows and about 9000 bytes, which is above 10000 - 1100.
  const std::size_t empty = encode(large)->size();
  large.policy->schedules.push_back(window);
  const std::size_t each = encode(large)->size() - empty;
  large.policy->schedules.resize((platform::HttpClient::kMaxResponseBytes - empty) / each, window);
  // Stops the test if the status is not within one window of the limit, so the case really
  // exercises a near-maximal reply.
  ASSERT_GT(encode(large)->size(), platform::HttpClient::kMaxResponseBytes - each);
  serve([&](const std::string&) { return *encode(large); });
  auto connection = connect();
  EXPECT_EQ(ask(*connection, ServiceAction::kStatus), large);
}

TEST_F(ServiceConnectionTest, NoDaemonIsAbsentAtOnce) {
  // With a one-minute timeout the absent result has to come from the failed connect, not from the
  // timer.
  auto connection = connect(60'000ms);
  EXPECT_EQ(ask(*connection, ServiceAction::kStatus), std::nullopt);
}

TEST_F(ServiceConnectionTest, ADaemonThatFailsTheRuleIsNeverAsked) {
  serve([](const std::string&) { return *encode(pairedStatus()); });
  const std::uint32_t self = ::geteuid();
  // The rule rejects this process's own user, and the server runs as that user.
  auto connection = connect(5000ms, {[self](std::uint32_t euid) { return euid != self; }, {}});
  EXPECT_EQ(ask(*connection, ServiceAction::kStatus), std::nullopt);
  auto signedOnly = connect(5000ms, ipc::daemonRule());  // this test is unsigned
  EXPECT_EQ(ask(*signedOnly, ServiceAction::kStatus), std::nullopt);
  // No request reached the server: the daemon is judged before anything is sent.
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(ServiceConnectionTest, TimeoutWinsOnceAndTheLateReplyIsIgnored) {
  serve([](const std::string&) { return *encode(pairedStatus()); }, 600ms);
  auto connection = connect(150ms);
  EXPECT_EQ(ask(*connection, ServiceAction::kStatus), std::nullopt);
  // Wait past the server's answer: the completion is not called again.
  asio::steady_timer pause(io_, 900ms);
  std::promise<void> waited;
  pause.async_wait([&](const asio::error_code&) { waited.set_value(); });
  waited.get_future().get();
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(ServiceConnectionTest, ReleasingTheConnectionCompletesRequestsInFlight) {
  // Neither the server's answer nor the client's timeout comes within the test, so only releasing
  // the connection can complete the request.
  serve([](const std::string&) { return *encode(pairedStatus()); }, 60'000ms);
  auto connection = connect(60'000ms);
  std::promise<std::optional<DesktopStatus>> result;
  connection->request(ServiceAction::kStatus, [&](std::optional<DesktopStatus> status) {
    if (calls_.fetch_add(1) == 0) result.set_value(std::move(status));
  });
  while (handled_.load() == 0) std::this_thread::sleep_for(1ms);  // the request has arrived
  connection.reset();
  EXPECT_EQ(result.get_future().get(), std::nullopt);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(ServiceConnectionTest, ConcurrentRequestsEachCompleteOnce) {
  serve([](const std::string& request) {
    DesktopStatus status;
    // The reply echoes the request's action, so each answer can be matched to the request that
    // caused it.
    status.childName = decodeServiceRequest(request)->action;
    return *encode(status);
  });
  auto connection = connect();
  constexpr int kRequests = 40;
  std::vector<std::promise<std::string>> answers(kRequests);
  std::vector<std::thread> callers;
  for (int i = 0; i < kRequests; ++i) {
    // Forty threads call request() on one connection at the same time; each index has its own
    // promise, so a doubled completion would throw.
    callers.emplace_back([&, i] {
      connection->request(std::to_string(i), [&, i](std::optional<DesktopStatus> status) {
        calls_.fetch_add(1);
        answers[i].set_value(status ? status->childName : "absent");
      });
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kRequests; ++i) {
    // Each answer carries its own index: no reply went to another request.
    EXPECT_EQ(answers[i].get_future().get(), std::to_string(i));
  }
  EXPECT_EQ(calls_.load(), kRequests);
}

}  // namespace
}  // namespace zavel::client
