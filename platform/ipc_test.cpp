#include "platform/ipc.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/family_ids.hpp"
#include "common/ipc_frame.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::platform::ipc {
namespace {

namespace fs = std::filesystem;

using linux::PinStrategy;

// Both ends in this process (root, not installed in any bundle). Rules that need a signed
// peer are tested with real programs in the integration tests; here the rules refuse.
// Every case runs with both ways of pinning peers, so that the way older kernels need is
// covered on newer ones too.
class IpcTest : public ::testing::TestWithParam<PinStrategy> {
 protected:
  void SetUp() override {
    if (GetParam() == PinStrategy::kernelPidfd && !linux::kernelPinsPeers()) {
      GTEST_SKIP() << "this kernel has no SO_PEERPIDFD";
    }
  }
  ~IpcTest() override {
    servers_.clear();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  Server& serve(PeerRule rule, Server::Options options = {}) {
    auto handler = [this](std::string request, Peer peer) -> asio::awaitable<std::string> {
      handled_.fetch_add(1);
      lastPeer_ = peer;
      co_return "echo:" + request;
    };
    return serveWith(std::move(rule), options, std::move(handler));
  }

  Server& serveWith(PeerRule rule, Server::Options options, Server::Handler handler) {
    servers_.push_back(std::make_unique<Server>(io_.get_executor(), root_.paths(), peers_,
                                                "test.service", std::move(rule), std::move(handler),
                                                options));
    servers_.back()->listen();
    return *servers_.back();
  }

  // The reply, or the error the exchange ended with.
  std::future<std::variant<std::string, std::error_code>> startExchange(std::string request,
                                                                        PeerRule rule = {}) {
    auto client = std::make_shared<const Client>(io_.get_executor(), root_.paths(), peers_,
                                                 "test.service", std::move(rule));
    auto result = std::make_shared<std::promise<std::variant<std::string, std::error_code>>>();
    asio::co_spawn(io_, client->exchange(std::move(request)),
                   [client, result](std::exception_ptr failure, std::string reply) {
                     if (!failure) return result->set_value(std::move(reply));
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::system_error& error) {
                       result->set_value(error.code());
                     }
                   });
    return result->get_future();
  }
  std::variant<std::string, std::error_code> exchange(std::string request, PeerRule rule = {}) {
    return startExchange(std::move(request), std::move(rule)).get();
  }

  zavel::testing::TempRoot root_;
  std::shared_ptr<const PeerIdentity> peers_ =
      std::make_shared<linux::PidfdPeerIdentity>(root_.paths(), GetParam());
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
  std::vector<std::unique_ptr<Server>> servers_;
  std::atomic<int> handled_{0};
  Peer lastPeer_;
};

using Outcome = std::variant<std::string, std::error_code>;

// A connection made by hand, to hold it open, send part of a frame or see how it ends.
// Reads give up after 10 s, so that a server that never closes fails the test instead of
// hanging it.
class RawConnection {
 public:
  explicit RawConnection(const fs::path& socket) : socket_(io_) {
    socket_.connect(socket.native());
    const timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void send(std::string_view bytes) {
    asio::error_code ignored;  // a server that has closed shows in what is read next
    asio::write(socket_, asio::buffer(bytes), ignored);
  }

  // One request and its reply on this connection; absent when the server closed instead.
  std::optional<std::string> exchange(std::string_view request) {
    send(zavel::encodeFrame(request));
    std::uint8_t header[4];
    asio::error_code error;
    asio::read(socket_, asio::buffer(header), error);
    if (error) return std::nullopt;
    std::string reply((header[2] << 8) | header[3], '\0');
    asio::read(socket_, asio::buffer(reply), error);
    if (error) return std::nullopt;
    return reply;
  }

  // Whether the server closed the connection without sending anything more.
  bool closedUnanswered() {
    char byte;
    asio::error_code error;
    const std::size_t n = socket_.read_some(asio::buffer(&byte, 1), error);
    return n == 0 && (error == asio::error::eof || error == asio::error::connection_reset);
  }

 private:
  asio::io_context io_;
  asio::local::stream_protocol::socket socket_;
};

// Closed without a reply: an end of stream, or a reset when the server closed with our
// request still unread.
bool unanswered(const Outcome& outcome) {
  const auto* error = std::get_if<std::error_code>(&outcome);
  return error && (*error == asio::error::eof || *error == asio::error::connection_reset);
}

TEST_P(IpcTest, AdmittedPeerIsAnsweredAndKnown) {
  serve({[](std::uint32_t euid) { return euid == ::geteuid(); }, std::nullopt});
  EXPECT_EQ(exchange("{}"), Outcome("echo:{}"));
  EXPECT_EQ(exchange(""), Outcome("echo:")) << "an empty frame is a request too";
  EXPECT_EQ(lastPeer_.euid, ::geteuid());
  EXPECT_EQ(lastPeer_.pid, ::getpid());
}

TEST_P(IpcTest, RefusedPeersAreClosedUnanswered) {
  struct Case {
    const char* what;
    PeerRule rule;
  };
  const Case cases[] = {
      {"uid refused", {[](std::uint32_t) { return false; }, std::nullopt}},
      {"not signed as a client",
       {{}, FamilyIDs::requirement({FamilyIDs::kApp, FamilyIDs::kAgent})}},
      {"a requirement that does not compile", {{}, "anchor nobody"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    servers_.clear();
    serve(c.rule);
    EXPECT_TRUE(unanswered(exchange("{}")));
  }
  EXPECT_EQ(handled_.load(), 0);
}

TEST_P(IpcTest, ClientsCheckTheServer) {
  serve({});
  EXPECT_EQ(exchange("{}", {[](std::uint32_t euid) { return euid == 12345; }, std::nullopt}),
            Outcome(std::make_error_code(std::errc::permission_denied)));
  // This process is root and can see the server's executable: it is not the daemon.
  EXPECT_EQ(exchange("{}", {{}, FamilyIDs::requirement({FamilyIDs::kService})}),
            Outcome(std::make_error_code(std::errc::permission_denied)));
  EXPECT_EQ(handled_.load(), 0);
  EXPECT_EQ(exchange("{}", {}), Outcome("echo:{}")) << "the same server, asked without rules";
}

TEST_P(IpcTest, FrameLimitsBothWays) {
  serve({}, Server::Options{100, fs::perms(0600)});
  EXPECT_EQ(exchange(std::string(100, 'a')), Outcome("echo:" + std::string(100, 'a')));
  EXPECT_TRUE(unanswered(exchange(std::string(101, 'a'))));
  EXPECT_EQ(handled_.load(), 1);
  // A reply over the client's limit is an error, not a truncated answer.
  const Client small(io_.get_executor(), root_.paths(), peers_, "test.service", {}, 10);
  std::promise<bool> failed;
  asio::co_spawn(io_, small.exchange(std::string(20, 'b')),
                 [&](std::exception_ptr failure, std::string) { failed.set_value(!!failure); });
  EXPECT_TRUE(failed.get_future().get());

  struct stat info {};
  ASSERT_EQ(::stat(servers_.back()->socketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_P(IpcTest, OneConnectionCarriesExchangesInTurn) {
  serve({});
  asio::io_context local;
  asio::local::stream_protocol::socket socket(local);
  socket.connect(servers_.back()->socketPath().native());
  for (const std::string request : {"one", "two"}) {
    asio::write(socket, asio::buffer(zavel::encodeFrame(request)));
    std::uint8_t header[4];
    asio::read(socket, asio::buffer(header));
    std::string reply((header[2] << 8) | header[3], '\0');
    asio::read(socket, asio::buffer(reply));
    EXPECT_EQ(reply, "echo:" + request);
  }
}

TEST_P(IpcTest, StaleSocketIsReplacedAndNeverRemovedByAPredecessor) {
  const fs::path path = root_.paths().serviceSocket("test.service");
  Server& first = serve({});
  ASSERT_TRUE(fs::is_socket(path));
  Server& second = serve({});  // a restart while the old one lingers
  first.close();
  EXPECT_TRUE(fs::is_socket(path)) << "closing the old server left the new socket alone";
  EXPECT_EQ(exchange("x"), Outcome("echo:x"));
  second.close();
  EXPECT_FALSE(fs::exists(path));
}

TEST_P(IpcTest, ConnectionsThatSendNoCompleteRequestAreClosedAtTheIdleLimit) {
  Server::Options options;
  options.idleTimeout = std::chrono::milliseconds(50);
  const Server& server = serve({}, options);
  const std::string frame = zavel::encodeFrame(R"({"action":"status"})");
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"half a header", frame.substr(0, 2)},
      {"a header and part of the payload", frame.substr(0, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(server.socketPath());
    connection.send(c.sent);
    EXPECT_TRUE(connection.closedUnanswered());
  }
  // The limit applies to every request of a connection, the second as much as the first.
  RawConnection connection(server.socketPath());
  EXPECT_EQ(connection.exchange("one"), "echo:one");
  EXPECT_TRUE(connection.closedUnanswered());
  EXPECT_EQ(handled_.load(), 1);
}

TEST_P(IpcTest, TheHandlersOwnTimeIsNotIdle) {
  // The handler waits until the test lets it go; an idle connection opened meanwhile shows
  // that the idle limit has passed while the first request was being handled.
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;  // on the io thread
  std::promise<void> started;
  auto handler = [&](std::string request, Peer) -> asio::awaitable<std::string> {
    auto gate = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    waiting.push_back(gate);
    handled_.fetch_add(1);
    started.set_value();
    asio::error_code released;
    co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, released));
    co_return "echo:" + request;
  };
  Server::Options options;
  options.idleTimeout = std::chrono::milliseconds(50);
  const Server& server = serveWith({}, options, std::move(handler));

  auto slow = startExchange("slow");
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(RawConnection(server.socketPath()).closedUnanswered());
  asio::post(io_, [&] {
    for (const auto& gate : waiting) gate->cancel();
  });
  EXPECT_EQ(slow.get(), Outcome("echo:slow"));
}

TEST_P(IpcTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  Server::Options options;
  options.maxConnections = 2;
  options.idleTimeout = std::chrono::minutes(10);
  const Server& server = serve({}, options);
  // Answered once each, so both are admitted and held open.
  auto first = std::make_unique<RawConnection>(server.socketPath());
  RawConnection second(server.socketPath());
  ASSERT_EQ(first->exchange("1"), "echo:1");
  ASSERT_EQ(second.exchange("2"), "echo:2");

  RawConnection third(server.socketPath());
  EXPECT_EQ(third.exchange("3"), std::nullopt);
  EXPECT_EQ(handled_.load(), 2) << "a connection over the limit is not read";

  // A closed connection frees its place once the server has seen it go; until then a new
  // one may still be refused.
  first.reset();
  Outcome again;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    again = exchange("again");
    if (!unanswered(again)) break;
  }
  EXPECT_EQ(again, Outcome("echo:again"));
}

TEST_P(IpcTest, WithoutAPeerIdentityNobodyIsAdmitted) {
  servers_.push_back(std::make_unique<Server>(
      io_.get_executor(), root_.paths(), nullptr, "test.service", PeerRule{},
      [](std::string, Peer) -> asio::awaitable<std::string> { co_return "x"; }));
  servers_.back()->listen();
  EXPECT_TRUE(unanswered(exchange("{}")));
}

INSTANTIATE_TEST_SUITE_P(Pinning, IpcTest,
                         ::testing::Values(PinStrategy::kernelPidfd, PinStrategy::openByPid),
                         [](const ::testing::TestParamInfo<PinStrategy>& info) {
                           return info.param == PinStrategy::kernelPidfd ? "KernelPidfd"
                                                                         : "OpenByPid";
                         });

}  // namespace
}  // namespace zavel::platform::ipc
