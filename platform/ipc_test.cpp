#include "platform/ipc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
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
    servers_.push_back(std::make_unique<Server>(io_.get_executor(), root_.paths(), peers_,
                                                "test.service", std::move(rule), std::move(handler),
                                                options));
    servers_.back()->listen();
    return *servers_.back();
  }

  // The reply, or the error the exchange ended with.
  std::variant<std::string, std::error_code> exchange(std::string request, PeerRule rule = {}) {
    const Client client(io_.get_executor(), root_.paths(), peers_, "test.service", std::move(rule));
    std::promise<std::variant<std::string, std::error_code>> result;
    asio::co_spawn(io_, client.exchange(std::move(request)),
                   [&](std::exception_ptr failure, std::string reply) {
                     if (!failure) return result.set_value(std::move(reply));
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::system_error& error) {
                       result.set_value(error.code());
                     }
                   });
    return result.get_future().get();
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
