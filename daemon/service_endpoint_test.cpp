#include "daemon/service_endpoint.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/ipc_frame.hpp"
#include "daemon/testing/service_fixture.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"

namespace zavel::daemon {
namespace {

using testing::kTimeRequest;
using testing::word;
namespace ipc = platform::ipc;

// A request blob of exactly `size` bytes asking for `action` (the padding is JSON space).
std::string padded(std::string_view action, std::size_t size) {
  std::string blob = R"({"action":")" + std::string(action) + "\"}";
  blob.insert(blob.size() - 1, size - blob.size(), ' ');
  return blob;
}

// The endpoint over the real transport in the fixture's root. This process is root and
// unsigned, so the endpoint admits it by a rule of its own; the real rule has a case below.
class ServiceEndpointTest : public testing::ServiceFixture {
 protected:
  std::shared_ptr<const platform::PeerIdentity> peers =
      std::make_shared<platform::linux::PidfdPeerIdentity>(paths);

  std::unique_ptr<ServiceEndpoint> serve(ProtectionService& service, ipc::PeerRule rule = {}) {
    auto endpoint =
        std::make_unique<ServiceEndpoint>(actor.executor(), paths, peers, service, std::move(rule));
    endpoint->listen();
    return endpoint;
  }

  // Everything the service sends on one connection that carries `blob` and then says it has
  // no more to ask: its frames, in order. Absent when it fails on our side.
  std::optional<std::vector<std::string>> call(const ServiceEndpoint& endpoint, std::string blob) {
    auto frames = actor.spawn(callOn(endpoint.socketPath(), std::move(blob)));
    actor.runUntil([&] { return frames->has_value(); });
    return frames->has_value() ? **frames : std::optional<std::vector<std::string>>();
  }

  static asio::awaitable<std::vector<std::string>> callOn(std::filesystem::path path,
                                                          std::string blob) {
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(path.native(), asio::use_awaitable);
    const std::string frame = encodeFrame(blob);
    // A service that refuses the request may close before it has all of it: what it sent is
    // what counts.
    asio::error_code ignored;
    co_await asio::async_write(socket, asio::buffer(frame),
                               asio::redirect_error(asio::use_awaitable, ignored));
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    co_return co_await readAll(socket);
  }

  // Every frame until the service closes the connection (a broken last frame fails).
  static asio::awaitable<std::vector<std::string>> readAll(
      asio::local::stream_protocol::socket& socket) {
    std::vector<std::string> frames;
    FrameReader reader(ServiceEndpoint::kMaxFrame);
    std::uint8_t buffer[4096];
    for (;;) {
      asio::error_code error;
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      std::span<const std::uint8_t> bytes(buffer, n);
      while (!bytes.empty()) {
        bytes = bytes.subspan(reader.append(bytes));
        if (reader.complete()) frames.push_back(reader.take());
      }
      if (error) break;
    }
    EXPECT_EQ(reader.wanted(), kFrameHeaderBytes) << "the connection ended inside a frame";
    co_return frames;
  }
};

TEST_F(ServiceEndpointTest, EachCallGetsOneStatusOrOneEmptyReply) {
  struct Case {
    const char* what;
    std::string blob;
    bool answered;  // a status that reached the service, else the empty reply
  };
  const Case cases[] = {
      {"a status request", R"({"action":"status"})", true},
      {"exactly the size limit", padded("status", ServiceRequest::kMaxBytes), true},
      {"one byte over the limit", padded("status", ServiceRequest::kMaxBytes + 1), false},
      {"far over the limit", padded("status", 20'000), false},
      {"the largest frame read", padded("status", ServiceEndpoint::kMaxFrame), false},
      {"unknown keys beside the action", R"({"action":"status","since":3})", true},
      {"not JSON", "status", false},
      {"nothing", "", false},
      {"no action", "{}", false},
      {"an action that is no text", R"({"action":5})", false},
      {"an array", R"(["status"])", false},
      {"cut short", R"({"action":"sta)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto service = start();
    const auto endpoint = serve(*service);
    const auto frames = call(*endpoint, c.blob);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u) << "one reply per call";
    if (c.answered) {
      EXPECT_TRUE(decodeDesktopStatus(frames->front()));
      EXPECT_TRUE(service->appPulse()) << "the request reached the service";
    } else {
      EXPECT_EQ(frames->front(), "");
      EXPECT_FALSE(service->appPulse()) << "the service never saw it";
    }
  }
}

TEST_F(ServiceEndpointTest, AFrameOverTheTransportLimitIsClosedUnanswered) {
  auto service = start();
  const auto endpoint = serve(*service);
  const auto frames = call(*endpoint, padded("status", ServiceEndpoint::kMaxFrame + 1));
  ASSERT_TRUE(frames);
  EXPECT_TRUE(frames->empty());
  EXPECT_FALSE(service->appPulse());
}

TEST_F(ServiceEndpointTest, TheCallersUidIsTheOneTheServiceJudges) {
  // The device belongs to one account: any other learns only that it is not the owner.
  ServiceState state = ServiceState::fresh("America/Sao_Paulo");
  state.ownerUID = 501;
  storeState(state);
  auto service = start();
  struct Case {
    std::uint32_t uid;
    std::optional<std::string> error;
  };
  for (const Case& c : {Case{501, std::nullopt}, Case{502, word(StatusError::differentUser)},
                        Case{0, word(StatusError::differentUser)}}) {
    SCOPED_TRACE(c.uid);
    const std::string reply =
        actor.ask(ServiceEndpoint::answer(*service, R"({"action":"status"})", c.uid));
    const auto status = decodeDesktopStatus(reply);
    ASSERT_TRUE(status) << reply;
    EXPECT_EQ(status->error, c.error);
  }

  // Over the transport, the uid is the peer's as the kernel gives it: this process's.
  for (const std::uint32_t owner : {::geteuid(), ::geteuid() + 1}) {
    SCOPED_TRACE(owner);
    state.ownerUID = owner;
    storeState(state);
    auto owned = start();
    const auto endpoint = serve(*owned);
    const auto frames = call(*endpoint, R"({"action":"status"})");
    ASSERT_TRUE(frames && frames->size() == 1);
    const auto status = decodeDesktopStatus(frames->front());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->error == word(StatusError::differentUser), owner != ::geteuid());
  }
}

TEST_F(ServiceEndpointTest, ConcurrentCallsEachGetTheirOwnReply) {
  pair();
  storeState(ServiceState::fresh("America/Sao_Paulo"));
  auto service = start();
  const auto endpoint = serve(*service);
  cloud.server().hold();
  // The first waits for the cloud inside the service; the second is answered meanwhile.
  auto slow = actor.spawn(callOn(endpoint->socketPath(), R"({"action":"timeRequest"})"));
  actor.runUntil([&] { return cloud.calls(kTimeRequest) == 1; });
  auto quick = actor.spawn(callOn(endpoint->socketPath(), R"({"action":"status"})"));
  actor.runUntil([&] { return quick->has_value(); });
  EXPECT_FALSE(slow->has_value());
  cloud.server().release();
  actor.runUntil([&] { return slow->has_value(); });

  ASSERT_EQ((*quick)->size(), 1u);
  ASSERT_EQ((*slow)->size(), 1u);
  const auto quickStatus = decodeDesktopStatus((*quick)->front());
  const auto slowStatus = decodeDesktopStatus((*slow)->front());
  ASSERT_TRUE(quickStatus && slowStatus);
  EXPECT_FALSE(quickStatus->error);
  EXPECT_EQ(slowStatus->error, word(StatusError::requestSent));
}

TEST_F(ServiceEndpointTest, TheDaemonsRuleRefusesAnyoneButUsersSignedAsTheAppOrAgent) {
  // This process is root and no deliverable; the users' side runs in the integration tests.
  auto service = start();
  const auto endpoint = serve(*service, ipc::daemonClientRule());
  const auto frames = call(*endpoint, R"({"action":"status"})");
  ASSERT_TRUE(frames);
  EXPECT_TRUE(frames->empty()) << "closed unanswered";
  EXPECT_FALSE(service->appPulse());
}

}  // namespace
}  // namespace zavel::daemon
