#include "daemon/dns_controller.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/network_gate.hpp"
#include "platform/sim/plist_network_configuration.hpp"
#include "platform/testing/expect_platform_error.hpp"
#include "platform/testing/fake_network_configuration.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::daemon {
namespace {

using testing::readFile;

using platform::PlatformError;
using platform::PropertyList;
using Store = platform::sim::PlistNetworkConfiguration;
using Servers = std::vector<std::string>;

const Servers kLocal{"127.0.0.1"};
const Servers kPublic{"192.0.2.1"};

// A backup is the binary property list of a service's whole DNS dictionary.
Bytes backupOf(const PropertyList& dns) { return dns.toBinary(); }

// With nullopt the dictionary has no ServerAddresses key at all, which differs from an empty list.
Bytes backupWithServers(const std::optional<Servers>& servers) {
  PropertyList dns = PropertyList::dictionary();
  if (servers) dns.set("ServerAddresses", PropertyList::stringArray(*servers));
  return backupOf(dns);
}

// Only the id, the servers and the enabled flag vary between tests; the other fields are fixed.
Store::StoredService service(std::string id, std::optional<Servers> servers, bool enabled = true) {
  return {std::move(id), "Service", "Ethernet", enabled, true, std::move(servers), std::nullopt};
}

// The real store in a temporary root; saves are recorded with the store's servers at the
// moment of saving, to show that a backup is saved before anything changes.
class DNSControllerTest : public ::testing::Test {
 protected:
  testing::TempRoot root;
  Store store{root.paths()};
  ServiceState state = ServiceState::fresh("UTC");
  std::vector<ServiceState> saves;
  std::vector<std::optional<Servers>> serversAtSave;
  // Makes the save callback throw before it records anything.
  bool saveFails = false;

  DNSController::SaveState save = [this](const ServiceState& saved) {
    if (saveFails) throw std::runtime_error("disk full");
    saves.push_back(saved);
    // A1's servers at the moment of saving, which show whether the store had already changed.
    serversAtSave.push_back(servers("A1"));
  };

  void write(const std::vector<Store::StoredService>& services) {
    Store::writeStore(root.paths(), services);
  }
  std::optional<Servers> servers(std::string_view id) {
    return Store::dnsServers(root.paths(), id);
  }
  void set(std::string_view id, std::optional<Servers> servers) {
    Store::setDNSServers(root.paths(), id, servers);
  }
  bool enforce() { return DNSController::enforce(state, store, save); }
  void restore() { DNSController::restore(state, store, save); }
};

TEST_F(DNSControllerTest, NoServicesChangesNothing) {
  EXPECT_FALSE(enforce()) << "no store file at all";
  write({});
  const std::string before = readFile(store.storePath());
  EXPECT_FALSE(enforce());
  EXPECT_TRUE(state.dnsBackup.empty());
  EXPECT_TRUE(saves.empty());
  EXPECT_EQ(readFile(store.storePath()), before);
}

TEST_F(DNSControllerTest, FirstTakeoverBacksUpBeforeChangingAndARevertIsReported) {
  write({service("A1", kPublic), service("NoDNS", kPublic)});
  Store::setDNSServers(root.paths(), "A1", kPublic);
  {
    // Another DNS property that both operations carry through.
    auto session = store.lockedSession("test");
    PropertyList dns = *session->service("A1")->dns;
    dns.set("SearchDomains", PropertyList::stringArray({"example.test"}));
    ASSERT_TRUE(session->setDNSConfiguration("A1", dns));
    ASSERT_TRUE(session->commit());
  }
  PropertyList original = PropertyList::dictionary();
  original.set("ServerAddresses", PropertyList::stringArray(kPublic));
  original.set("SearchDomains", PropertyList::stringArray({"example.test"}));

  EXPECT_FALSE(enforce()) << "a first takeover is no revert";
  EXPECT_EQ(servers("A1"), kLocal);
  // A1 and NoDNS are both enabled, so there are two backups, and each one is saved on its own.
  ASSERT_EQ(saves.size(), 2u) << "one backup per enabled service, each saved at once";
  EXPECT_EQ(serversAtSave[0], kPublic) << "saved before the change";
  ASSERT_TRUE(state.dnsBackup.contains("A1"));
  EXPECT_EQ(
      PropertyList::parse(std::string(state.dnsBackup["A1"].begin(), state.dnsBackup["A1"].end())),
      original);
  // The last save carries every backup, so the saved state matches the state in memory.
  EXPECT_EQ(saves.back().dnsBackup, state.dnsBackup);

  EXPECT_FALSE(enforce()) << "already taken over";
  EXPECT_EQ(saves.size(), 2u);

  set("A1", Servers{"192.0.2.99"});
  EXPECT_TRUE(enforce());
  EXPECT_EQ(servers("A1"), kLocal);
  EXPECT_EQ(saves.size(), 2u) << "the first backup is kept";

  restore();
  EXPECT_EQ(servers("A1"), kPublic) << "the servers from before the first takeover";
  auto session = store.lockedSession("test");
  EXPECT_EQ(session->service("A1")->dns->get("SearchDomains")->asStringArray(),
            Servers{"example.test"});
  EXPECT_TRUE(state.dnsBackup.empty());
  EXPECT_TRUE(saves.back().dnsBackup.empty());
}

TEST_F(DNSControllerTest, ServiceAlreadyLocalIsBackedUpAndNotWritten) {
  write({service("A1", Servers{"127.0.0.1", "127.0.0.1"})});
  const std::string before = readFile(store.storePath());
  EXPECT_FALSE(enforce());
  EXPECT_TRUE(state.dnsBackup.contains("A1"));
  EXPECT_EQ(saves.size(), 1u);
  EXPECT_EQ(readFile(store.storePath()), before);
}

TEST_F(DNSControllerTest, RestoreGivesBackOnlyServicesStillPointingAtUs) {
  // The gate's filtering resolvers, reversed and with the first repeated, still count as pointing
  // at us, so neither order nor duplicates matter.
  std::vector<std::string> filtering(NetworkGate::resolvers().rbegin(),
                                     NetworkGate::resolvers().rend());
  filtering.push_back(filtering.front());  // duplicates do not matter either
  struct Case {
    const char* name;
    std::optional<Servers> before;
    std::optional<Servers> current;  // set after the takeover; absent: left as taken over
    std::optional<Servers> restored;
  };
  const std::vector<Case> cases = {
      {"public resolver", kPublic, std::nullopt, kPublic},
      {"no server addresses comes back without the key", std::nullopt, std::nullopt, std::nullopt},
      {"empty list", Servers{}, std::nullopt, Servers{}},
      {"filtering resolvers in any order", kPublic, filtering, kPublic},
      {"local plus another is someone else's", kPublic, Servers{"127.0.0.1", "192.0.2.9"},
       Servers{"127.0.0.1", "192.0.2.9"}},
      {"someone else's", kPublic, Servers{"192.0.2.9"}, Servers{"192.0.2.9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, so backups left by an earlier case cannot reach this one.
    state = ServiceState::fresh("UTC");
    write({service("A1", c.before)});
    enforce();
    if (c.current) set("A1", c.current);
    restore();
    EXPECT_EQ(servers("A1"), c.restored);
    EXPECT_TRUE(state.dnsBackup.empty());
    EXPECT_TRUE(saves.back().dnsBackup.empty());
  }
}

TEST_F(DNSControllerTest, DisabledServiceIsSkippedByEnforceButRestored) {
  write({service("A1", kPublic), service("B2", kLocal, false)});
  // B2 is disabled and already has a backup: enforce leaves its servers alone but keeps that
  // backup, giving two entries with A1's new one.
  state.dnsBackup["B2"] = backupWithServers(Servers{"192.0.2.7"});
  EXPECT_FALSE(enforce());
  EXPECT_EQ(servers("B2"), kLocal);
  EXPECT_EQ(state.dnsBackup.size(), 2u);

  // C3 is a disabled service without a backup; restore still gives B2 its backup even though B2 is
  // disabled.
  write({service("A1", kLocal), service("B2", kLocal, false), service("C3", kLocal, false)});
  restore();
  EXPECT_EQ(servers("B2"), Servers{"192.0.2.7"});
  EXPECT_EQ(servers("C3"), kLocal) << "no backup, not touched";
}

TEST_F(DNSControllerTest, RestoreSkipsVanishedServicesAndDropsTheirBackups) {
  write({service("A1", kLocal)});
  // A backup for a service that is no longer in the store is dropped without an error.
  state.dnsBackup["gone"] = backupWithServers(kPublic);
  state.dnsBackup["A1"] = backupWithServers(kPublic);
  restore();
  EXPECT_EQ(servers("A1"), kPublic);
  EXPECT_TRUE(state.dnsBackup.empty());
}

// Without backups restore opens no session, so a lock held elsewhere does not matter, nothing is
// saved and the fake sees no sessions.
TEST_F(DNSControllerTest, RestoreWithoutBackupsTouchesNothingNotEvenTheLock) {
  write({service("A1", kLocal)});
  const auto holder = store.lockedSession("someone else");
  ASSERT_TRUE(holder);
  EXPECT_NO_THROW(restore());
  EXPECT_TRUE(saves.empty());

  testing::FakeNetworkConfiguration fake;
  DNSController::restore(state, fake, save);
  EXPECT_EQ(fake.sessions, 0);
}

TEST_F(DNSControllerTest, LockHeldByAnotherSessionFailsWithNoPermission) {
  write({service("A1", kPublic)});
  state.dnsBackup["A1"] = backupWithServers(kPublic);
  const auto holder = store.lockedSession("someone else");
  ASSERT_TRUE(holder);
  // Both operations fail on the held lock, and the seeded backup stays.
  testing::expectPlatformError([&] { enforce(); }, PlatformError::fileWriteNoPermission);
  testing::expectPlatformError([&] { restore(); }, PlatformError::fileWriteNoPermission);
  EXPECT_EQ(state.dnsBackup.size(), 1u);
}

TEST_F(DNSControllerTest, DamagedStoreFailsAndNeverLosesBackups) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each damaged store makes enforce fail with fileReadUnknown and restore fail with
  // fileWriteUnknown; the file bytes, the backups and the saves stay unchanged, and the lock is
  // released.
  const std::vector<Case> cases = {
      {"not a property list", "nameserver 192.0.2.1\n"},
      {"root of another type", PropertyList::stringArray({"x"}).toXML()},
      {"services of another type",
       "<plist><dict><key>NetworkServices</key><array/></dict></plist>"},
      {"huge", "<plist><string>" + std::string(PropertyList::kMaxBytes, 'a') + "</string></plist>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(store.storePath().parent_path());
    // Raw bytes written directly, so the store can hold content that writeStore would never
    // produce.
    std::ofstream(store.storePath(), std::ios::binary | std::ios::trunc) << c.bytes;
    state.dnsBackup = {{"A1", backupWithServers(kPublic)}};
    const auto backups = state.dnsBackup;
    // Cleared for each case, so the check that nothing was saved covers only this case.
    saves.clear();

    testing::expectPlatformError([&] { enforce(); }, PlatformError::fileReadUnknown);
    testing::expectPlatformError([&] { restore(); }, PlatformError::fileWriteUnknown);
    EXPECT_EQ(state.dnsBackup, backups);
    EXPECT_TRUE(saves.empty());
    EXPECT_EQ(readFile(store.storePath()), c.bytes);
    EXPECT_TRUE(store.lockedSession("after")) << "unlocked on every path";
  }
}

TEST_F(DNSControllerTest, BackupThatIsNoPropertyListFailsRestoreAndIsKept) {
  write({service("A1", kLocal)});
  // Bytes that do not parse make restore throw PropertyListError, not a PlatformError, and the
  // backup and the store stay as they were.
  state.dnsBackup["A1"] = Bytes{'n', 'o', 'p', 'e'};
  const auto backups = state.dnsBackup;
  EXPECT_THROW(restore(), platform::PropertyListError);
  EXPECT_EQ(state.dnsBackup, backups);
  EXPECT_EQ(servers("A1"), kLocal);
  EXPECT_TRUE(store.lockedSession("after"));
}

TEST_F(DNSControllerTest, BackupOfAnotherTypeCountsAsEmpty) {
  write({service("A1", kLocal)});
  // This backup parses to an array instead of a dictionary, so restore treats it as empty and
  // removes A1's ServerAddresses.
  state.dnsBackup["A1"] = PropertyList::stringArray(kPublic).toBinary();
  restore();
  EXPECT_EQ(servers("A1"), std::nullopt);
}

TEST_F(DNSControllerTest, SaveFailureIsThrownBeforeAnyChangeAndUnlocks) {
  write({service("A1", kPublic)});
  saveFails = true;
  // The save comes before the change in enforce, so when it throws the store still holds kPublic
  // and is unlocked.
  EXPECT_THROW(enforce(), std::runtime_error);
  EXPECT_EQ(servers("A1"), kPublic) << "nothing changed without a saved backup";
  EXPECT_TRUE(store.lockedSession("after"));

  saveFails = false;
  enforce();
  saveFails = true;
  // In restore the save comes after the store is written: A1 already holds kPublic again when the
  // save throws.
  EXPECT_THROW(restore(), std::runtime_error);
  EXPECT_EQ(servers("A1"), kPublic);
  EXPECT_TRUE(store.lockedSession("after"));
}

TEST_F(DNSControllerTest, StoreFailuresMapToFileErrorsAndKeepBackups) {
  using Failures = testing::FakeNetworkConfiguration::Failures;
  struct Case {
    const char* name;
    Failures fail;
    PlatformError enforceError;
    std::optional<PlatformError> restoreError;
  };
  // With restoreError left as nullopt, restore is not run for that case.
  const std::vector<Case> cases = {
      {"locked",
       {.locked = true},
       PlatformError::fileWriteNoPermission,
       PlatformError::fileWriteNoPermission},
      {"services unreadable",
       {.servicesUnreadable = true},
       PlatformError::fileReadUnknown,
       std::nullopt},
      {"write fails",
       {.writeFails = true},
       PlatformError::fileWriteUnknown,
       PlatformError::fileWriteUnknown},
      {"commit fails",
       {.commitFails = true},
       PlatformError::fileWriteUnknown,
       PlatformError::fileWriteUnknown},
      {"apply fails",
       {.applyFails = true},
       PlatformError::fileWriteUnknown,
       PlatformError::fileWriteUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeNetworkConfiguration fake;
    fake.addService("A1", kPublic);
    fake.addService("B2", kLocal);
    ServiceState local = ServiceState::fresh("UTC");
    // B2 is seeded with a backup so that restore has something to write.
    local.dnsBackup["B2"] = backupWithServers(Servers{"192.0.2.7"});
    fake.fail = c.fail;

    testing::expectPlatformError([&] { DNSController::enforce(local, fake, save); },
                                 c.enforceError);
    EXPECT_FALSE(fake.sessionOpen);
    // When only apply fails, the commit has already happened, so the servers and the commit count
    // are not checked.
    if (!c.fail.applyFails) {
      EXPECT_EQ(fake.servers("A1"), kPublic) << "nothing committed";
      EXPECT_EQ(fake.commits, 0);
    }

    const auto backups = local.dnsBackup;
    if (c.restoreError) {
      testing::expectPlatformError([&] { DNSController::restore(local, fake, save); },
                                   *c.restoreError);
      EXPECT_EQ(local.dnsBackup, backups) << "kept for the next attempt";
      if (!c.fail.applyFails) {
        EXPECT_EQ(fake.servers("B2"), kLocal);
      }
    }
    EXPECT_FALSE(fake.sessionOpen);
  }
}

// A1 belongs to someone else, so nothing is written, yet restore still commits and applies once
// and drops the backup.
TEST_F(DNSControllerTest, RestoreCommitsAndAppliesEvenWithNothingWritten) {
  testing::FakeNetworkConfiguration fake;
  fake.addService("A1", Servers{"192.0.2.9"});
  state.dnsBackup["A1"] = backupWithServers(kPublic);
  DNSController::restore(state, fake, save);
  EXPECT_EQ(fake.commits, 1);
  EXPECT_EQ(fake.applies, 1);
  EXPECT_EQ(fake.servers("A1"), Servers{"192.0.2.9"});
  EXPECT_TRUE(state.dnsBackup.empty());
}

}  // namespace
}  // namespace zavel::daemon
