/*
 * Exercises the plist store end to end under a temporary root. It covers listing services in both
 * encodings, commits that keep unknown keys and the format read, and a missing store. It also
 * checks lock exclusion within one process and against a forked one, stores that must never be
 * replaced, and the accepted spellings of the disabled flag and connection status. Stores are
 * written either through writeStore or as raw bytes.
 */
#include "platform/sim/plist_network_configuration.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/testing/expect_platform_error.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::platform::sim {
namespace {

using testing::readFile;
using testing::writeFile;

using Store = PlistNetworkConfiguration;
using Servers = std::vector<std::string>;

// Fields in order: identifier, name, interface type, enabled, has DNS, server addresses,
// connection. A1 is enabled with one server, B2 is disabled with DNS but no ServerAddresses, C3
// has no DNS, and D4 is a connected VPN with an empty server list.
std::vector<Store::StoredService> typicalServices() {
  return {
      {"A1", "Ethernet", "Ethernet", true, true, Servers{"192.0.2.1"}, std::nullopt},
      {"B2", "Wi-Fi", "IEEE80211", false, true, std::nullopt, std::nullopt},
      {"C3", "Bluetooth PAN", "Ethernet", true, false, std::nullopt, std::nullopt},
      {"D4", "Work VPN", "VPN", true, true, Servers{}, ConnectionStatus::connected},
  };
}

// Runs each test once per Format, each with its own temporary root and a store over it.
class PlistNetworkConfigurationTest : public ::testing::TestWithParam<Store::Format> {
 protected:
  testing::TempRoot root;
  Store store{root.paths()};
};

TEST_P(PlistNetworkConfigurationTest, ListsServicesInFileOrderWithTheirFlags) {
  Store::writeStore(root.paths(), typicalServices(), GetParam());
  // The binary encoding is recognised by its magic prefix, and XML by its absence.
  EXPECT_EQ(readFile(store.storePath()).starts_with("bplist00"),
            GetParam() == Store::Format::binary);

  const auto session = store.lockedSession("test");
  ASSERT_TRUE(session);
  const auto services = session->services();
  ASSERT_TRUE(services);
  ASSERT_EQ(services->size(), 4u);
  EXPECT_EQ((*services)[0].identifier, "A1");
  EXPECT_TRUE((*services)[0].enabled);
  EXPECT_EQ((*services)[1].identifier, "B2");
  EXPECT_FALSE((*services)[1].enabled);
  // C3 was written with hasDNS false, so it has no DNS entity at all, while B2 has one without
  // ServerAddresses.
  EXPECT_FALSE((*services)[2].dns) << "a service without the DNS protocol";
  EXPECT_EQ((*services)[0].dns->get("ServerAddresses")->asStringArray(), Servers{"192.0.2.1"});
  EXPECT_FALSE((*services)[1].dns->get("ServerAddresses"));
  EXPECT_EQ(session->service("D4")->identifier, "D4");
  EXPECT_FALSE(session->service("nope"));

  EXPECT_EQ(store.serviceIdentifiers("test"), (Servers{"A1", "B2", "C3", "D4"}));
  EXPECT_EQ(store.connectionStatus("D4"), ConnectionStatus::connected);
  // A1's interface type is Ethernet, which has no connection, unlike D4's VPN.
  EXPECT_EQ(store.connectionStatus("A1"), std::nullopt) << "Ethernet has no connection";
  EXPECT_EQ(store.connectionStatus("nope"), std::nullopt);
}

TEST_P(PlistNetworkConfigurationTest, CommitWritesInTheFormatReadAndKeepsEverythingElse) {
  Store::writeStore(root.paths(), typicalServices(), GetParam());
  // Keys the store has beyond what this code reads: they must survive a commit.
  PropertyList file = PropertyList::parse(readFile(store.storePath()));
  file.set("Sets", PropertyList::stringArray({"kept"}));
  PropertyList services = *file.get("NetworkServices");
  PropertyList ethernet = *services.get("A1");
  PropertyList dns = *ethernet.get("DNS");
  dns.set("SearchDomains", PropertyList::stringArray({"example.test"}));
  ethernet.set("DNS", dns);
  ethernet.set("IPv4", PropertyList::dictionary());
  services.set("A1", ethernet);
  file.set("NetworkServices", services);
  const Bytes binary = file.toBinary();
  // Rewritten in the format under test, so the commit below must keep that format.
  writeFile(store.storePath(), GetParam() == Store::Format::binary
                                   ? std::string(binary.begin(), binary.end())
                                   : file.toXML());

  {
    const auto session = store.lockedSession("test");
    ASSERT_TRUE(session);
    PropertyList changed = *session->service("A1")->dns;
    changed.set("ServerAddresses", PropertyList::stringArray({"127.0.0.1"}));
    ASSERT_TRUE(session->setDNSConfiguration("A1", changed));
    // C3 has no DNS entity and nope is no service; both are refused and change nothing.
    EXPECT_FALSE(session->setDNSConfiguration("C3", changed)) << "no DNS protocol";
    EXPECT_FALSE(session->setDNSConfiguration("nope", changed));
    // dnsServers reads the disk, while the change lives only in the session until commit.
    EXPECT_EQ(Store::dnsServers(root.paths(), "A1"), Servers{"192.0.2.1"}) << "before commit";
    ASSERT_TRUE(session->commit());
    // The session still holds the lock here, and the disk matches what it just committed.
    EXPECT_TRUE(session->apply());
  }
  const std::string written = readFile(store.storePath());
  EXPECT_EQ(written.starts_with("bplist00"), GetParam() == Store::Format::binary);
  // The expected store is the edited file with only A1's ServerAddresses changed, so
  // SearchDomains, IPv4 and Sets must all survive.
  PropertyList expected = file;
  dns.set("ServerAddresses", PropertyList::stringArray({"127.0.0.1"}));
  ethernet.set("DNS", dns);
  services.set("A1", ethernet);
  expected.set("NetworkServices", services);
  EXPECT_EQ(PropertyList::parse(written), expected);
  // The replaced file must carry the 0644 mode the store is written with.
  EXPECT_EQ(std::filesystem::status(store.storePath()).permissions(), std::filesystem::perms(0644));
}

INSTANTIATE_TEST_SUITE_P(Formats, PlistNetworkConfigurationTest,
                         ::testing::Values(Store::Format::xml, Store::Format::binary));

TEST(PlistNetworkConfiguration, MissingStoreHasNoServicesAndIsCreatedAsXML) {
  testing::TempRoot root;
  Store store(root.paths());
  {
    const auto session = store.lockedSession("test");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->services()->size(), 0u);
    // Nothing changed, so commit succeeds without writing. apply reads the still-missing file as
    // the same empty dictionary it found, so it succeeds too.
    EXPECT_TRUE(session->commit());
    EXPECT_TRUE(session->apply());
  }
  EXPECT_EQ(store.serviceIdentifiers("test"), Servers{});
  EXPECT_FALSE(std::filesystem::exists(store.storePath())) << "nothing to write";

  // Without a format argument, writeStore writes XML.
  Store::writeStore(root.paths(), typicalServices());
  EXPECT_TRUE(readFile(store.storePath()).starts_with("<?xml"));
  // B2 has DNS but no ServerAddresses, so this adds the key; absent servers then remove it, and
  // dnsServers reports absent.
  Store::setDNSServers(root.paths(), "B2", Servers{"192.0.2.53"});
  EXPECT_EQ(Store::dnsServers(root.paths(), "B2"), Servers{"192.0.2.53"});
  Store::setDNSServers(root.paths(), "B2", std::nullopt);
  EXPECT_EQ(Store::dnsServers(root.paths(), "B2"), std::nullopt);
  // C3 has no DNS entity, which setDNSServers refuses even for an empty list.
  EXPECT_THROW(Store::setDNSServers(root.paths(), "C3", Servers{}), std::invalid_argument);
}

TEST(PlistNetworkConfiguration, LockHeldElsewhereRefusesASession) {
  testing::TempRoot root;
  Store store(root.paths());
  Store::writeStore(root.paths(), typicalServices());

  {
    const auto first = store.lockedSession("first");
    ASSERT_TRUE(first);
    // Each lockedSession opens its own description of the lock file, so flock excludes a second
    // session of the same process.
    EXPECT_FALSE(store.lockedSession("second")) << "another session of this process";
  }
  EXPECT_TRUE(store.lockedSession("again")) << "released with the session";

  // Another process holds the lock.
  int ready[2];
  // ready tells the parent that the child holds the lock; release tells the child to exit, which
  // drops it.
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own description and waits in flock; the parent's sessions are all gone
    // by now, so it gets the lock.
    const int fd = ::open(store.lockPath().c_str(), O_RDWR);
    // 'y' only when both the open and the lock succeeded.
    char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child reports, so the check below runs while the child holds the lock.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  // lockedSession does not wait, so it fails at once.
  EXPECT_FALSE(store.lockedSession("while another process holds it"));
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  // The child has exited and been reaped, so its lock is gone and a session is granted again.
  EXPECT_TRUE(store.lockedSession("after the other process"));
}

TEST(PlistNetworkConfiguration, UnreadableStoreIsNeverReplaced) {
  // 2000 nested opening brackets, which must be refused like any other malformed text.
  const std::string deep = std::string("<plist>") + std::string(2000, '<') + "</plist>";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // huge exceeds PropertyList::kMaxBytes through its tags alone; truncated stops inside
  // NetworkServices.
  const std::vector<Case> cases = {
      {"not a property list", "nameserver 192.0.2.1\n"},
      {"root is an array", PropertyList::stringArray({"a"}).toXML()},
      {"services are a string",
       "<plist><dict><key>NetworkServices</key><string>x</string></dict></plist>"},
      {"huge", "<plist><string>" + std::string(PropertyList::kMaxBytes, 'a') + "</string></plist>"},
      {"truncated", "<plist><dict><key>NetworkServices</key><dict>"},
      {"garbage", deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh root, so no earlier store is left in place.
    testing::TempRoot root;
    Store store(root.paths());
    writeFile(store.storePath(), c.bytes);
    {
      const auto session = store.lockedSession("test");
      ASSERT_TRUE(session);
      EXPECT_FALSE(session->services());
      EXPECT_FALSE(session->service("A1"));
      EXPECT_FALSE(session->setDNSConfiguration("A1", PropertyList::dictionary()));
      // With the store unreadable, commit and apply both fail, so the file is never replaced.
      EXPECT_FALSE(session->commit());
      EXPECT_FALSE(session->apply());
    }
    EXPECT_FALSE(store.serviceIdentifiers("test"));
    EXPECT_FALSE(store.connectionStatus("A1"));
    // setDNSServers gets the lock but reports the unreadable store as a read error.
    testing::expectPlatformError(
        [&] { Store::setDNSServers(root.paths(), "A1", Servers{"192.0.2.53"}); },
        PlatformError::fileReadUnknown);
    // After every call above, the bytes on disk are still exactly those written.
    EXPECT_EQ(readFile(store.storePath()), c.bytes);
  }
}

TEST(PlistNetworkConfiguration, StoreThatIsNoRegularFileIsUnreadable) {
  testing::TempRoot root;
  Store store(root.paths());
  std::filesystem::create_directories(store.storePath().parent_path());
  // A FIFO at the store path; the lock file beside it is separate, so the session still opens.
  ASSERT_EQ(::mkfifo(store.storePath().c_str(), 0644), 0);
  const auto session = store.lockedSession("test");
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->services()) << "a FIFO is refused, not waited on";
}

TEST(PlistNetworkConfiguration, DisabledFlagAndConnectionStatusSpellings) {
  testing::TempRoot root;
  Store store(root.paths());
  // One service per spelling. Integer 1 and true disable, while integer 0 and false do not. odd is
  // a string and so no service, ppp has no status, ipsec has 1 and weird has an out-of-range 9.
  writeFile(store.storePath(), R"(<plist><dict><key>NetworkServices</key><dict>
      <key>one</key><dict><key>__INACTIVE__</key><integer>1</integer><key>DNS</key><dict/></dict>
      <key>yes</key><dict><key>__INACTIVE__</key><true/><key>DNS</key><dict/></dict>
      <key>zero</key><dict><key>__INACTIVE__</key><integer>0</integer><key>DNS</key><dict/></dict>
      <key>no</key><dict><key>__INACTIVE__</key><false/><key>DNS</key><dict/></dict>
      <key>odd</key><string>not a service</string>
      <key>ppp</key><dict><key>Interface</key><dict><key>Type</key><string>PPP</string></dict></dict>
      <key>ipsec</key><dict><key>Interface</key><dict><key>Type</key><string>IPSec</string></dict>
        <key>__CONNECTION_STATUS__</key><integer>1</integer></dict>
      <key>weird</key><dict><key>Interface</key><dict><key>Type</key><string>VPN</string></dict>
        <key>__CONNECTION_STATUS__</key><integer>9</integer></dict>
      </dict></dict></plist>)");
  const auto session = store.lockedSession("test");
  ASSERT_TRUE(session);
  const auto services = session->services();
  ASSERT_TRUE(services);
  std::map<std::string, bool> enabled;
  for (const auto& service : *services) enabled[service.identifier] = service.enabled;
  // odd is missing from the map, and services without the flag stay enabled.
  EXPECT_EQ(enabled, (std::map<std::string, bool>{{"one", false},
                                                  {"yes", false},
                                                  {"zero", true},
                                                  {"no", true},
                                                  {"ppp", true},
                                                  {"ipsec", true},
                                                  {"weird", true}}));
  // ppp stores no status, which reads as disconnected.
  EXPECT_EQ(store.connectionStatus("ppp"), ConnectionStatus::disconnected);
  EXPECT_EQ(store.connectionStatus("ipsec"), ConnectionStatus::connecting);
  // 9 is above disconnecting, so invalid; odd is not a service, so it has no connection at all.
  EXPECT_EQ(store.connectionStatus("weird"), ConnectionStatus::invalid);
  EXPECT_EQ(store.connectionStatus("odd"), std::nullopt);
}

}  // namespace
}  // namespace zavel::platform::sim
