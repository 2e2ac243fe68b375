/*
 * Tests the resolv.conf store inside a temporary root: reading nameserver lines, rewriting only
 * those lines, refusing values that are not addresses, the non-waiting lock, the read-back check
 * in apply, and refusing links and files that cannot serve as a store. Each test builds a fresh
 * root and store. The setServers helper runs one whole session (lock, set, commit, apply) and
 * drops it before returning, so the next lockedSession call can take the lock.
 */
#include "platform/linux/resolv_conf_configuration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/testing/temp_root.hpp"

namespace zavel::platform::linux {
namespace {

using testing::readFile;
using testing::writeFile;

using Store = ResolvConfConfiguration;
using Servers = std::vector<std::string>;

// With no servers the dictionary has no key at all, which the store reads as an empty list, so
// writing it removes every nameserver line.
PropertyList dnsWith(const std::optional<Servers>& servers) {
  PropertyList dns = PropertyList::dictionary();
  if (servers) dns.set(Store::kServerAddressesKey, PropertyList::stringArray(*servers));
  return dns;
}

// The servers the session shows; absent when the key is.
std::optional<Servers> serversIn(const NetworkConfigurationSession& session) {
  const auto service = session.service(Store::kServiceIdentifier);
  EXPECT_TRUE(service);
  // The store leaves the key out when the file has no nameserver lines, so absent here means "no
  // servers", never an empty array.
  if (!service || !service->dns) return std::nullopt;
  const auto value = service->dns->get(Store::kServerAddressesKey);
  return value ? value->asStringArray() : std::nullopt;
}

class ResolvConfConfigurationTest : public ::testing::Test {
 protected:
  testing::TempRoot root;
  Store store{root.paths()};

  void write(std::string_view text) { writeFile(store.filePath(), text); }
  // Sets the servers in a session of its own, committed and applied.
  void setServers(const std::optional<Servers>& servers) {
    // The session lives only until this function returns, and its lock goes with it.
    const auto session = store.lockedSession("test");
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->setDNSConfiguration(Store::kServiceIdentifier, dnsWith(servers)));
    ASSERT_TRUE(session->commit());
    ASSERT_TRUE(session->apply());
  }
};

TEST_F(ResolvConfConfigurationTest, LivesUnderTheRoot) {
  EXPECT_EQ(store.filePath(), root.path() / "etc/resolv.conf");
  EXPECT_EQ(store.lockPath().parent_path(), root.path() / "etc");
}

// Each file is read into its servers, then given other servers and back; every line that is
// not a nameserver stays where it was.
struct Case {
  const char* name;
  const char* text;
  std::optional<Servers> servers;
  const char* rewritten;  // with servers {"127.0.0.1"}
};

TEST_F(ResolvConfConfigurationTest, ReadsNameserversAndRewritesOnlyThem) {
  // Traces: in "typical" both nameserver lines go and the one new line takes the first one's
  // place, before "options". In "no trailing newline" the line is added at the end and gains a
  // final newline. In "not nameserver lines" only the last line counts, its "\r" ends the address,
  // and the rewritten line loses the "\r". In "IPv6 and tabs" the "# link" comment goes with its
  // line.
  const Case cases[] = {
      {"typical",
       "# by dhcp\nsearch home.example\nnameserver 192.0.2.1\nnameserver 192.0.2.2\n"
       "options edns0\n",
       Servers{"192.0.2.1", "192.0.2.2"},
       "# by dhcp\nsearch home.example\nnameserver 127.0.0.1\noptions edns0\n"},
      {"nameservers apart", "nameserver 192.0.2.1\n; note\n\nnameserver 192.0.2.2\nsearch a b\n",
       Servers{"192.0.2.1", "192.0.2.2"}, "nameserver 127.0.0.1\n; note\n\nsearch a b\n"},
      {"no nameserver", "search home.example\noptions ndots:2\n", std::nullopt,
       "search home.example\noptions ndots:2\nnameserver 127.0.0.1\n"},
      {"no trailing newline", "search x", std::nullopt, "search x\nnameserver 127.0.0.1\n"},
      {"empty", "", std::nullopt, "nameserver 127.0.0.1\n"},
      {"IPv6 and tabs", "nameserver\t2001:db8::1\nnameserver  fe80::1%eth0  # link\n",
       Servers{"2001:db8::1", "fe80::1%eth0"}, "nameserver 127.0.0.1\n"},
      {"duplicates", "nameserver 192.0.2.1\nnameserver 192.0.2.1\n",
       Servers{"192.0.2.1", "192.0.2.1"}, "nameserver 127.0.0.1\n"},
      {"not nameserver lines",
       "#nameserver 192.0.2.9\n nameserver 192.0.2.8\nnameservers 192.0.2.7\nnameserver\n"
       "nameserver 192.0.2.1\r\n",
       Servers{"192.0.2.1"},
       "#nameserver 192.0.2.9\n nameserver 192.0.2.8\nnameservers 192.0.2.7\nnameserver\n"
       "nameserver 127.0.0.1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten for each case, so no case sees the one before it.
    write(c.text);
    {
      const auto session = store.lockedSession("test");
      ASSERT_TRUE(session);
      const auto services = session->services();
      ASSERT_TRUE(services);
      ASSERT_EQ(services->size(), 1u);
      EXPECT_EQ((*services)[0].identifier, Store::kServiceIdentifier);
      EXPECT_TRUE((*services)[0].enabled);
      ASSERT_TRUE((*services)[0].dns);
      EXPECT_TRUE((*services)[0].dns->isDictionary());
      EXPECT_EQ(serversIn(*session), c.servers);
      // Unchanged servers write nothing, so even unusual lines stay as they are.
      ASSERT_TRUE(session->setDNSConfiguration(Store::kServiceIdentifier, dnsWith(c.servers)));
      ASSERT_TRUE(session->commit());
      EXPECT_EQ(readFile(store.filePath()), c.text);
    }
    setServers(Servers{"127.0.0.1"});
    EXPECT_EQ(readFile(store.filePath()), c.rewritten);
    // The rewritten file gets the store's 0644 mode whatever mode the test helper created it with.
    EXPECT_EQ(std::filesystem::status(store.filePath()).permissions(),
              std::filesystem::perms(0644));
  }
}

TEST_F(ResolvConfConfigurationTest, NewServersGoWhereTheFirstWasAndRemovingTakesAllAway) {
  write("search a\nnameserver 192.0.2.1\noptions x\nnameserver 192.0.2.2\n");
  // Both old lines go; the two new ones take the first one's place, before "options x", and
  // nothing is added where the second one was.
  setServers(Servers{"198.51.100.1", "2001:db8::53"});
  EXPECT_EQ(readFile(store.filePath()),
            "search a\nnameserver 198.51.100.1\nnameserver 2001:db8::53\noptions x\n");
  // No key means an empty list: every nameserver line goes and the other lines stay.
  setServers(std::nullopt);
  EXPECT_EQ(readFile(store.filePath()), "search a\noptions x\n");
  const auto session = store.lockedSession("test");
  ASSERT_TRUE(session);
  EXPECT_EQ(serversIn(*session), std::nullopt);
}

TEST_F(ResolvConfConfigurationTest, AMissingFileHasNoServersAndTheFirstWriteCreatesIt) {
  EXPECT_EQ(store.serviceIdentifiers("test"), Servers{std::string(Store::kServiceIdentifier)});
  {
    const auto session = store.lockedSession("test");
    ASSERT_TRUE(session);
    EXPECT_EQ(serversIn(*session), std::nullopt);
    // An unchanged session commits without writing, so the missing file is not created.
    EXPECT_TRUE(session->commit()) << "nothing to write";
    EXPECT_TRUE(session->apply());
    EXPECT_FALSE(std::filesystem::exists(store.filePath()));
  }
  // Removing etc as well shows that commit creates the parent directory before it writes the file.
  std::filesystem::remove_all(root.path() / "etc");
  setServers(Servers{"127.0.0.1"});
  EXPECT_EQ(readFile(store.filePath()), "nameserver 127.0.0.1\n");
}

TEST_F(ResolvConfConfigurationTest, RefusesWhatWouldNotBeAnAddressLine) {
  write("nameserver 192.0.2.1\n");
  const auto session = store.lockedSession("test");
  ASSERT_TRUE(session);
  // Each value fails the address check: a newline would add a line of its own, a blank would add a
  // second field, and an empty string, a host name, an empty scope and a scope with a blank are
  // not addresses.
  for (const Servers& servers :
       {Servers{"127.0.0.1\nsearch evil"}, Servers{"127.0.0.1 x"}, Servers{""},
        Servers{"example.com"}, Servers{"fe80::1%"}, Servers{"fe80::1%a b"}}) {
    SCOPED_TRACE(servers[0]);
    EXPECT_FALSE(session->setDNSConfiguration(Store::kServiceIdentifier, dnsWith(servers)));
  }
  PropertyList notAList = PropertyList::dictionary();
  notAList.set(Store::kServerAddressesKey, PropertyList::string("127.0.0.1"));
  // A single string is not a string array, so it is refused even though its text is an address.
  EXPECT_FALSE(session->setDNSConfiguration(Store::kServiceIdentifier, notAList));
  EXPECT_FALSE(session->setDNSConfiguration(Store::kServiceIdentifier, PropertyList::string("x")));
  EXPECT_FALSE(session->setDNSConfiguration("other", dnsWith(Servers{"127.0.0.1"})));
  EXPECT_FALSE(session->service("other"));
  // None of the refused calls marked the session changed, so commit succeeds and writes nothing.
  EXPECT_TRUE(session->commit());
  EXPECT_EQ(readFile(store.filePath()), "nameserver 192.0.2.1\n");
}

TEST_F(ResolvConfConfigurationTest, OneSessionAtATime) {
  write("nameserver 192.0.2.1\n");
  auto first = store.lockedSession("first");
  ASSERT_TRUE(first);
  // The lock is taken with LOCK_NB, so a second session fails at once instead of blocking the
  // test.
  EXPECT_FALSE(store.lockedSession("second")) << "the lock is not waited for";
  // A second store opens the lock file again; flock locks belong to each open file description, so
  // it conflicts even inside one process.
  EXPECT_FALSE(Store(root.paths()).lockedSession("other instance"));
  EXPECT_TRUE(store.serviceIdentifiers("reader")) << "reading takes no lock";
  first.reset();
  EXPECT_TRUE(store.lockedSession("second"));
}

TEST_F(ResolvConfConfigurationTest, NothingIsSeenBeforeCommitAndApplyChecksTheFile) {
  write("nameserver 192.0.2.1\n");
  const auto session = store.lockedSession("test");
  ASSERT_TRUE(session);
  ASSERT_TRUE(
      session->setDNSConfiguration(Store::kServiceIdentifier, dnsWith(Servers{"127.0.0.1"})));
  EXPECT_EQ(serversIn(*session), Servers{"127.0.0.1"});
  EXPECT_EQ(readFile(store.filePath()), "nameserver 192.0.2.1\n");
  ASSERT_TRUE(session->commit());
  EXPECT_TRUE(session->apply());
  // apply compares the file with the text last committed, so a change made from outside is
  // reported.
  write("nameserver 192.0.2.9\n");  // changed behind the session's back
  EXPECT_FALSE(session->apply());
}

TEST_F(ResolvConfConfigurationTest, AManagedLinkIsRefusedAndLeftAlone) {
  writeFile(root.path() / "run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n");
  std::filesystem::create_directories(root.path() / "etc");
  const std::filesystem::path target = "../run/systemd/resolve/stub-resolv.conf";
  std::filesystem::create_symlink(target, store.filePath());

  // Both attempts are refused, not just the first one that logs.
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(store.lockedSession("test"));
  EXPECT_FALSE(store.serviceIdentifiers("test"));
  EXPECT_FALSE(store.connectionStatus(Store::kServiceIdentifier));
  // Neither the link nor its target is touched.
  EXPECT_EQ(std::filesystem::read_symlink(store.filePath()), target);
  EXPECT_EQ(readFile(root.path() / "run/systemd/resolve/stub-resolv.conf"),
            "nameserver 127.0.0.53\n");
}

TEST_F(ResolvConfConfigurationTest, ALinkMadeDuringASessionIsNotWritten) {
  write("nameserver 192.0.2.1\n");
  const auto session = store.lockedSession("test");
  ASSERT_TRUE(session);
  ASSERT_TRUE(
      session->setDNSConfiguration(Store::kServiceIdentifier, dnsWith(Servers{"127.0.0.1"})));
  writeFile(root.path() / "managed", "nameserver 192.0.2.5\n");
  std::filesystem::remove(store.filePath());
  // The link appears after the session was given; commit checks for a link again before it writes
  // anything.
  std::filesystem::create_symlink(root.path() / "managed", store.filePath());
  EXPECT_FALSE(session->commit());
  EXPECT_TRUE(std::filesystem::is_symlink(store.filePath()));
  EXPECT_EQ(readFile(root.path() / "managed"), "nameserver 192.0.2.5\n");
}

TEST_F(ResolvConfConfigurationTest, AFileThatCannotBeTakenAsAStoreIsNeverReplaced) {
  // 9 + 65536 + 1 bytes, which is over kMaxBytes, so the read is refused.
  const std::string huge = "search x\n" + std::string(Store::kMaxBytes, '#') + "\n";
  struct Bad {
    const char* name;
    std::function<void()> make;
  };
  const Bad bads[] = {
      {"huge", [&] { write(huge); }},
      {"directory", [&] { std::filesystem::create_directories(store.filePath()); }},
      {"fifo",
       [&] {
         std::filesystem::create_directories(store.filePath().parent_path());
         ASSERT_EQ(::mkfifo(store.filePath().c_str(), 0644), 0);
       }},
  };
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.name);
    // remove_all, because the previous case may have left a directory at this path.
    std::filesystem::remove_all(store.filePath());
    bad.make();
    EXPECT_FALSE(store.serviceIdentifiers("test"));
    const auto session = store.lockedSession("test");
    // The lock lives in a separate file, so a session is still given, but with no readable file
    // every call on it fails.
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->services());
    EXPECT_FALSE(session->service(Store::kServiceIdentifier));
    EXPECT_FALSE(session->setDNSConfiguration(Store::kServiceIdentifier, dnsWith(std::nullopt)));
    EXPECT_FALSE(session->commit());
    EXPECT_FALSE(session->apply());
  }
  // The last commit attempt left the fifo in place instead of replacing it with a regular file.
  EXPECT_TRUE(std::filesystem::is_fifo(store.filePath()));
}

}  // namespace
}  // namespace zavel::platform::linux
