// The kernel flow host against real connections, between two network namespaces the test
// makes and joins with a veth pair. Every nftables transaction happens inside them.

#include "platform/linux/nft_flow_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_mark.hpp"
#include "platform/testing/network_namespace.hpp"

namespace zavel::platform::linux {
namespace {

using testing::Exchange;
using testing::kFarV4;
using testing::kFarV6;

// An ordinary port, alongside 53 (DNS), 853 (DNS over TLS) and 443 (HTTPS), which the far servers
// also listen on.
constexpr std::uint16_t kWebPort = 8080;

// Default-constructed and therefore not active, so enforcing it removes the table.
const NetworkGate kInactive{};
const NetworkGate kAllowing{true, false, false, false, false, {}};
const NetworkGate kBlocking{true, true, true, true, false, {}};
const NetworkGate kDNSOnly{true, false, true, false, false, {}};

// An active gate with its last flag set and the given addresses; the final case below shows that
// the same addresses with that flag clear cut nothing.
NetworkGate social(StringSet addresses) {
  return NetworkGate{true, false, false, false, true, std::move(addresses)};
}

class NftFlowHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and nftables";
    near_ = std::make_unique<testing::NetworkNamespace>();
    far_ = std::make_unique<testing::NetworkNamespace>();
    testing::linkNamespaces(*near_, *far_);
    // Far-side echo servers on both addresses and all four ports give each probe a listener, so a
    // cut comes from the rules and not from a missing server.
    for (const char* address : {kFarV4, kFarV6}) {
      for (std::uint16_t port :
           {kWebPort, std::uint16_t{53}, std::uint16_t{853}, std::uint16_t{443}}) {
        servers_.push_back(std::make_unique<testing::EchoServer>(*far_, address, port));
      }
    }
    // Resolvers on the near side's loopback, which a blocking gate still lets through.
    servers_.push_back(std::make_unique<testing::EchoServer>(*near_, "127.0.0.1", 53));
    servers_.push_back(std::make_unique<testing::EchoServer>(*near_, "::1", 53));
    // The host is made inside the near namespace, so its netlink socket, and every transaction it
    // runs, act there.
    near_->run([this] { host_ = std::make_unique<NftFlowHost>(); });
  }

  void TearDown() override {
    // Destroyed in the same namespace; destroying it does not remove the table it put in force.
    if (host_) near_->run([this] { host_.reset(); });
  }

  // These helpers run each call in the near namespace, where the host and the probing sockets
  // live.
  std::optional<std::string> enforce(const NetworkGate& gate) {
    std::optional<std::string> failure;
    near_->run([&] { failure = host_->enforce(gate); });
    return failure;
  }
  std::optional<std::string> table() {
    std::optional<std::string> text;
    near_->run([&] { text = host_->listTable(); });
    return text;
  }
  // A mark of 0 opens an ordinary connection; kDaemonSocketMark opens one the way the daemon's own
  // sockets are marked.
  Exchange exchange(int type, const std::string& host, std::uint16_t port, std::uint32_t mark = 0) {
    return testing::exchange(*near_, type, host, port, mark);
  }

  std::unique_ptr<testing::NetworkNamespace> near_;
  std::unique_ptr<testing::NetworkNamespace> far_;
  std::vector<std::unique_ptr<testing::EchoServer>> servers_;
  std::unique_ptr<NftFlowHost> host_;
};

TEST_F(NftFlowHostTest, EachGateAgainstRealConnections) {
  struct Probe {
    int type;
    const char* host;
    std::uint16_t port;
    bool marked;
    Exchange expected;
  };
  constexpr int tcp = SOCK_STREAM;
  constexpr int udp = SOCK_DGRAM;
  constexpr auto echoed = Exchange::echoed;
  constexpr auto cut = Exchange::cut;

  StringSet many;  // a realistic set, with the far side's address among them
  for (int i = 0; i < 4095; ++i) {
    many.insert("10.201." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  many.insert(kFarV4);

  struct Case {
    const char* what;
    NetworkGate gate;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"an allowing gate",
       kAllowing,
       {{tcp, kFarV4, kWebPort, false, echoed},
        {tcp, kFarV6, kWebPort, false, echoed},
        {udp, kFarV4, 53, false, echoed},
        {tcp, kFarV6, 853, false, echoed}}},
      {"a blocking gate",
       kBlocking,
       {{tcp, kFarV4, kWebPort, false, cut},
        {tcp, kFarV6, 443, false, cut},
        {udp, kFarV4, kWebPort, false, cut},
        {udp, kFarV6, 53, false, cut},
        {tcp, kFarV4, 443, true, echoed},  // the daemon's own sockets
        {udp, kFarV6, 53, true, echoed},
        {udp, "127.0.0.1", 53, false, echoed},  // the local resolver
        {tcp, "::1", 53, false, echoed}}},
      {"an inactive gate, whatever its flags",
       NetworkGate{false, true, true, true, true, {kFarV4}},
       {{tcp, kFarV4, kWebPort, false, echoed}, {udp, kFarV6, 53, false, echoed}}},
      {"DNS enforced",
       kDNSOnly,
       {{udp, kFarV4, 53, false, cut},
        {tcp, kFarV4, 53, false, cut},
        {udp, kFarV6, 853, false, cut},
        {tcp, kFarV6, 853, false, cut},
        {tcp, kFarV4, kWebPort, false, echoed},
        {tcp, kFarV6, 443, false, echoed},  // not an encrypted resolver's address
        {udp, kFarV4, 53, true, echoed},
        {udp, "127.0.0.1", 53, false, echoed}}},
      {"a social IPv4 address",
       social({kFarV4}),
       {{tcp, kFarV4, kWebPort, false, cut},
        {udp, kFarV4, 53, false, cut},
        {tcp, kFarV6, kWebPort, false, echoed},
        {tcp, kFarV4, 443, true, echoed}}},
      {"a social IPv6 address written loosely",
       social({"FD00:200:0:0::2", "not an address", "10.200.0.2 } ; flush ruleset"}),
       {{tcp, kFarV6, kWebPort, false, cut},
        {udp, kFarV6, 53, false, cut},
        {tcp, kFarV4, kWebPort, false, echoed}}},
      {"a social address as IPv4-mapped IPv6",
       social({"::ffff:10.200.0.2"}),
       {{tcp, kFarV4, kWebPort, false, cut}, {tcp, kFarV6, kWebPort, false, echoed}}},
      {"4,096 social addresses", social(many), {{tcp, kFarV4, kWebPort, false, cut}}},
      {"social addresses while social media is allowed",
       NetworkGate{true, false, false, false, false, {kFarV4, kFarV6}},
       {{tcp, kFarV4, kWebPort, false, echoed}, {tcp, kFarV6, kWebPort, false, echoed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case enforces its gate on the same host in turn, so a case also shows that nothing of
    // the earlier gate is left, as when the inactive gate follows the blocking one.
    ASSERT_EQ(enforce(c.gate), std::nullopt);
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(std::string(p.type == tcp ? "tcp " : "udp ") + p.host + " port " +
                   std::to_string(p.port) + (p.marked ? " marked" : ""));
      EXPECT_EQ(toString(exchange(p.type, p.host, p.port, p.marked ? kDaemonSocketMark : 0)),
                toString(p.expected));
    }
  }
}

TEST_F(NftFlowHostTest, ABlockingGateCutsEstablishedConnectionsButTheDaemons) {
  ASSERT_EQ(enforce(kAllowing), std::nullopt);
  struct Open {
    const char* what;
    int type;
    const char* host;
    bool marked;
    platform::UniqueFd fd;
  };
  std::vector<Open> open;
  open.push_back({"tcp over IPv4", SOCK_STREAM, kFarV4, false, {}});
  open.push_back({"tcp over IPv6", SOCK_STREAM, kFarV6, false, {}});
  open.push_back({"udp over IPv4", SOCK_DGRAM, kFarV4, false, {}});
  open.push_back({"the daemon's tcp", SOCK_STREAM, kFarV4, true, {}});
  open.push_back({"the daemon's udp over IPv6", SOCK_DGRAM, kFarV6, true, {}});
  for (auto& o : open) {
    SCOPED_TRACE(o.what);
    // Each connection must echo while the allowing gate is in force, so that a later cut can only
    // come from the switch to blocking.
    ASSERT_EQ(toString(testing::connectFrom(*near_, o.type, o.host, kWebPort,
                                            o.marked ? kDaemonSocketMark : 0, o.fd)),
              toString(Exchange::echoed));
    ASSERT_EQ(toString(testing::echo(o.fd.get())), toString(Exchange::echoed));
  }

  // Switching to blocking must cut connections that are already established, not only new ones,
  // except the marked ones.
  ASSERT_EQ(enforce(kBlocking), std::nullopt);
  for (auto& o : open) {
    SCOPED_TRACE(o.what);
    EXPECT_EQ(toString(testing::echo(o.fd.get())),
              toString(o.marked ? Exchange::echoed : Exchange::cut));
  }
}

TEST_F(NftFlowHostTest, AnInactiveGateRemovesTheTable) {
  // A fresh namespace holds no table, so listTable finds none.
  EXPECT_EQ(table(), std::nullopt);
  EXPECT_EQ(enforce(kInactive), std::nullopt) << "releasing without a table is no failure";
  ASSERT_EQ(enforce(kBlocking), std::nullopt);
  ASSERT_NE(table(), std::nullopt);
  EXPECT_EQ(toString(exchange(SOCK_STREAM, kFarV4, kWebPort)), toString(Exchange::cut));

  ASSERT_EQ(enforce(kInactive), std::nullopt);
  EXPECT_EQ(table(), std::nullopt);
  EXPECT_EQ(toString(exchange(SOCK_STREAM, kFarV4, kWebPort)), toString(Exchange::echoed));
}

TEST_F(NftFlowHostTest, TheTableOutlivesTheHost) {
  ASSERT_EQ(enforce(kBlocking), std::nullopt);
  // Destroying the host inside the namespace leaves the blocking table in force.
  near_->run([this] { host_.reset(); });
  EXPECT_EQ(toString(exchange(SOCK_STREAM, kFarV4, kWebPort)), toString(Exchange::cut));
  near_->run([this] { host_ = std::make_unique<NftFlowHost>(); });
  // A new host, made in the same namespace, finds the table that the old one left.
  EXPECT_NE(table(), std::nullopt);
}

}  // namespace
}  // namespace zavel::platform::linux
