/*
 * Unit tests of ProcessMonitor over fakes: FakeProcessTable supplies pids, uids, paths and pinned
 * handles and records kills, FakeBundleInfo supplies bundle descriptions and counts reads, and
 * FakeNetworkConfiguration supplies services and their connection statuses. Table-driven cases
 * check how snapshot ties each process to its outermost bundle and decides whether it is a
 * browser. They also check the name and identifier rules of hasTor and hasVPN, and how
 * closeBrowsers rechecks a pid before and after pinning it, so that a reused pid is spared.
 */
#include "daemon/process_monitor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/testing/fake_network_configuration.hpp"
#include "platform/testing/fake_process_table.hpp"

namespace zavel::daemon {
namespace {

using platform::ConnectionStatus;
using platform::PropertyList;
using ProcessMonitor::ObservedProcess;
using testing::FakeBundleInfo;
using testing::FakeNetworkConfiguration;
using testing::FakeProcessTable;

// Two users' uids. Only the uid passed to closeBrowsers decides whose browsers may be killed.
constexpr std::uint32_t kChild = 501;
constexpr std::uint32_t kSibling = 502;

const std::string kChrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
// The path holds ".app/" twice; snapshot cuts at the first, so this helper is described by "Google
// Chrome.app" and takes Chrome's identifier and browser flag.
const std::string kChromeHelper =
    "/Applications/Google Chrome.app/Contents/Frameworks/Google Chrome Framework.framework/"
    "Helpers/Google Chrome Helper (Renderer).app/Contents/MacOS/Google Chrome Helper (Renderer)";

// Every helper process has pid 100, uid kChild and browser false; hasTor and hasVPN read only the
// path and bundleID, so the other fields do not matter there.
ObservedProcess process(std::string path, std::optional<std::string> bundleID = std::nullopt) {
  return ObservedProcess{100, kChild, std::move(path), std::move(bundleID), false};
}

// Information whose URL types are `types`, one element per list of schemes.
platform::BundleDescription withURLTypes(const std::vector<std::vector<std::string>>& types) {
  platform::BundleDescription description;
  PropertyList list = PropertyList::array();
  for (const auto& schemes : types) {
    PropertyList type = PropertyList::dictionary();
    type.set("CFBundleURLSchemes", PropertyList::stringArray(schemes));
    list.append(type);
  }
  description.information.set("CFBundleURLTypes", list);
  return description;
}

TEST(ProcessMonitorTest, SnapshotDescribesEachProcessByItsOutermostBundle) {
  FakeProcessTable table;
  FakeBundleInfo bundles;
  bundles.add("/Applications/Outer.app", "com.example.outer", {"http", "https"});
  bundles.add("/Applications/Outer.app/Contents/Frameworks/Inner.app", "com.example.inner");
  bundles.add("/Applications/Plain.app", "com.example.plain");
  bundles.add("/Applications/Reader.app", "com.example.reader", {"http", "feed"});
  bundles.add("/Applications/Safari.app", "com.apple.Safari");
  // No identifier, and extra schemes in any order: the one URL type that lists both http and https
  // is enough to make it a browser.
  bundles.add("/Applications/Nameless.app", std::nullopt, {"ftp", "https", "http"});
  // http and https sit in different URL types; handlesWebAddresses needs both in the same element,
  // so this is no browser.
  bundles.bundles["/Applications/Split.app"] = withURLTypes({{"http"}, {"https"}});
  // The first URL type has no web scheme; the loop must go on to the second to find both.
  bundles.bundles["/Applications/Links.app"] = withURLTypes({{"mailto"}, {"https", "http"}});

  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> bundleID;
    bool browser;
  };
  const Case cases[] = {
      {"helper nested in a bundle belongs to the outer bundle",
       "/Applications/Outer.app/Contents/Frameworks/Inner.app/Contents/MacOS/Inner",
       "com.example.outer", true},
      {"bundle without URL types is no browser", "/Applications/Plain.app/Contents/MacOS/Plain",
       "com.example.plain", false},
      {"http alone is no browser", "/Applications/Reader.app/Contents/MacOS/Reader",
       "com.example.reader", false},
      {"listed browser needs no URL types", "/Applications/Safari.app/Contents/MacOS/Safari",
       "com.apple.Safari", true},
      {"http and https make a browser without an identifier",
       "/Applications/Nameless.app/Contents/MacOS/Nameless", std::nullopt, true},
      {"http and https in different URL types is no browser",
       "/Applications/Split.app/Contents/MacOS/Split", std::nullopt, false},
      {"the second URL type may be the web one", "/Applications/Links.app/Contents/MacOS/Links",
       std::nullopt, true},
      {"unreadable bundle: no identifier, no browser",
       "/Applications/Firefox.app/Contents/MacOS/firefox", std::nullopt, false},
      {"no bundle", "/usr/bin/curl", std::nullopt, false},
      {".app without a slash after it is no bundle", "/opt/x.application/Outer.app", std::nullopt,
       false},
  };
  std::vector<ObservedProcess> expected;
  // Running processes take even pids 10, 12, 14 and so on; each odd pid between them is listed but
  // not inspectable, so snapshot skips it. The result then has one entry per case, in the cases'
  // order.
  std::int32_t pid = 10;
  for (const Case& c : cases) {
    table.run(pid, kChild, c.path);
    expected.push_back({pid, kChild, c.path, c.bundleID, c.browser});
    // A process listed but not inspectable between each two is left out.
    table.listOnly(pid + 1);
    pid += 2;
  }

  const auto observed = ProcessMonitor::snapshot(table, bundles);
  ASSERT_EQ(observed.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(observed[i], expected[i]);
  }
}

// 39 Chrome processes and two processes of one unreadable bundle. An unreadable bundle's empty
// description is cached too, so it counts as a single read.
TEST(ProcessMonitorTest, SnapshotReadsEachBundleOncePerSnapshot) {
  FakeProcessTable table;
  FakeBundleInfo bundles;
  bundles.add("/Applications/Google Chrome.app", "com.google.Chrome", {"http", "https"});
  table.run(1, kChild, kChrome);
  for (std::int32_t pid = 2; pid < 40; ++pid) table.run(pid, kChild, kChromeHelper);
  table.run(40, kChild, "/Applications/Missing.app/Contents/MacOS/Missing");
  table.run(41, kChild, "/Applications/Missing.app/Contents/MacOS/Other");

  const auto first = ProcessMonitor::snapshot(table, bundles);
  EXPECT_EQ(bundles.reads, 2) << "one read for Chrome, one for the bundle that cannot be read";
  for (const auto& observed : first) {
    if (observed.path.starts_with("/Applications/Google Chrome.app/")) {
      EXPECT_TRUE(observed.browser) << observed.pid;
      EXPECT_EQ(observed.bundleID, "com.google.Chrome") << observed.pid;
    }
  }
  // Nothing is kept between snapshots: an updated bundle is seen at the next one.
  bundles.add("/Applications/Google Chrome.app", "com.google.Chrome");
  bundles.add("/Applications/Missing.app", "org.torproject.torbrowser");
  const auto second = ProcessMonitor::snapshot(table, bundles);
  // Two more reads, one per bundle: the map lives only inside one snapshot call.
  EXPECT_EQ(bundles.reads, 4);
  ASSERT_EQ(second.size(), 41u);
  // Chrome is now described without URL types, yet it stays a browser because com.google.Chrome is
  // on the built-in list.
  EXPECT_TRUE(second.front().browser) << "a listed identifier";
  EXPECT_EQ(second.back().bundleID, "org.torproject.torbrowser");
}

// The name matches in any letter case. A name that only starts with "tor" counts only inside a
// case-sensitive "/Tor/" folder or the extension folder, and a name that merely ends in "tor"
// never counts.
TEST(ProcessMonitorTest, TorTable) {
  struct Case {
    const char* what;
    ObservedProcess process;
    bool tor;
  };
  const Case cases[] = {
      {"Tor Browser by identifier",
       process("/Applications/Browser.app/Contents/MacOS/firefox", "org.torproject.torbrowser"),
       true},
      {"tor anywhere", process("/usr/local/bin/tor"), true},
      {"TOR in capitals", process("/tmp/TOR"), true},
      {"Tor mixed case", process("/Users/kid/Downloads/Tor"), true},
      {"torrent client outside Tor's folders",
       process("/Applications/Transmission.app/Contents/MacOS/torrent"), false},
      {"tor-resolve outside Tor's folders", process("/usr/local/bin/tor-resolve"), false},
      {"torrent inside /Tor/", process("/Users/kid/Library/Tor/torrent"), true},
      {"TorHelper inside /Tor/", process("/Applications/X.app/Contents/Tor/TorHelper"), true},
      {"the folder marker is case-sensitive", process("/Users/kid/tor/torrent"), false},
      {"a Tor folder alone is not enough", process("/Users/kid/Library/Tor/helper"), false},
      {"a folder named Tor.x is no Tor folder", process("/Users/kid/Tor.x/torrent"), false},
      {"tor-named inside the extension folder",
       process("/Users/kid/Library/Application Support/Google/Chrome/Default/Extensions/"
               "cldoidikboihgcjfkhdeidbpclkineef/1.2_0/tor-bin"),
       true},
      {"other executable inside the extension folder",
       process("/Users/kid/Extensions/cldoidikboihgcjfkhdeidbpclkineef/1.2_0/helper"), false},
      {"name ending in tor", process("/usr/bin/editor"), false},
      {"other identifier", process("/usr/bin/x", "org.torproject.other"), false},
  };
  // The negative cases are gathered and checked together, so no mix of them counts as Tor; adding
  // one tor process turns the result true.
  std::vector<ObservedProcess> none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ProcessMonitor::hasTor({c.process}), c.tor);
    if (!c.tor) none.push_back(c.process);
  }
  EXPECT_FALSE(ProcessMonitor::hasTor(none));
  none.push_back(process("/opt/tor"));
  EXPECT_TRUE(ProcessMonitor::hasTor(none)) << "any process of the list";
  EXPECT_FALSE(ProcessMonitor::hasTor({}));
}

// VPN executables and identifiers match exactly and by case. Each case follows a harmless process,
// so the match must be found past the list's first element. The empty store adds no connected
// service.
TEST(ProcessMonitorTest, VPNProcessTable) {
  struct Case {
    const char* what;
    ObservedProcess process;
    bool vpn;
  };
  const Case cases[] = {
      {"openvpn", process("/usr/local/sbin/openvpn"), true},
      {"OpenVPN: names are case-sensitive", process("/usr/local/sbin/OpenVPN"), false},
      {"openvpn-helper", process("/usr/local/sbin/openvpn-helper"), false},
      {"wireguard-go", process("/usr/local/bin/wireguard-go"), true},
      {"mullvad-daemon inside a bundle",
       process("/Applications/Mullvad VPN.app/Contents/Resources/mullvad-daemon"), true},
      {"openvpn as a folder", process("/opt/openvpn/bin/client"), false},
      {"listed identifier",
       process("/Applications/WireGuard.app/Contents/MacOS/WireGuard", "com.wireguard.macos"),
       true},
      {"listed identifier, last of the list",
       process("/Applications/PIA.app/Contents/MacOS/PIA", "com.privateinternetaccess.vpn"), true},
      {"identifiers are case-sensitive",
       process("/Applications/NordVPN.app/Contents/MacOS/NordVPN", "COM.NORDVPN.MACOS"), false},
      {"longer identifier",
       process("/Applications/W.app/Contents/MacOS/W", "com.wireguard.macos.x"), false},
  };
  const FakeNetworkConfiguration store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ProcessMonitor::hasVPN({process("/usr/bin/true"), c.process}, store), c.vpn);
  }
}

// Only a connected status counts. When the store cannot list its services, hasVPN returns false
// even though a connected service exists.
TEST(ProcessMonitorTest, VPNConnectionTable) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::optional<ConnectionStatus>>> services;
    bool unreadable;
    bool vpn;
  };
  const Case cases[] = {
      {"connected", {{"vpn", ConnectionStatus::connected}}, false, true},
      {"disconnected", {{"vpn", ConnectionStatus::disconnected}}, false, false},
      {"connecting", {{"vpn", ConnectionStatus::connecting}}, false, false},
      {"disconnecting", {{"vpn", ConnectionStatus::disconnecting}}, false, false},
      {"invalid", {{"vpn", ConnectionStatus::invalid}}, false, false},
      {"a service without a connection", {{"ethernet", std::nullopt}}, false, false},
      {"the second service connected",
       {{"ethernet", std::nullopt},
        {"wifi", ConnectionStatus::disconnected},
        {"vpn", ConnectionStatus::connected}},
       false,
       true},
      {"store unreadable", {{"vpn", ConnectionStatus::connected}}, true, false},
      {"no services", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNetworkConfiguration store;
    for (const auto& [identifier, status] : c.services) {
      store.addService(identifier, std::nullopt);
      if (status) store.connections[identifier] = *status;
    }
    store.fail.servicesUnreadable = c.unreadable;
    EXPECT_EQ(ProcessMonitor::hasVPN({process("/usr/bin/true")}, store), c.vpn);
  }
}

// The snapshot holds 100 and 101 (the child's Chrome and its helper), 102 (the sibling's Chrome),
// 103 (root's Chrome) and 104 (vim, no bundle).
class CloseBrowsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No URL types: Chrome is a browser only through the built-in identifier list.
    bundles_.add("/Applications/Google Chrome.app", "com.google.Chrome");
    table_.run(100, kChild, kChrome);
    table_.run(101, kChild, kChromeHelper);
    table_.run(102, kSibling, kChrome);
    table_.run(103, 0, kChrome);
    table_.run(104, kChild, "/usr/bin/vim");
    snapshot_ = ProcessMonitor::snapshot(table_, bundles_);
    ASSERT_EQ(snapshot_.size(), 5u);
  }

  FakeProcessTable table_;
  FakeBundleInfo bundles_;
  std::vector<ObservedProcess> snapshot_;
};

TEST_F(CloseBrowsersTest, KillsOnlyThatUsersBrowsers) {
  ProcessMonitor::closeBrowsers(snapshot_, kChild, table_);
  EXPECT_EQ(table_.killed(), (std::vector<std::int32_t>{100, 101}));
  for (std::int32_t untouched : {102, 103, 104}) {
    // A pid whose uid can still be read was not killed by the fake.
    EXPECT_TRUE(table_.effectiveUid(untouched)) << untouched;
  }
}

TEST_F(CloseBrowsersTest, OtherUsersBrowsersNeedTheirOwnUid) {
  ProcessMonitor::closeBrowsers(snapshot_, kSibling, table_);
  EXPECT_EQ(table_.killed(), (std::vector<std::int32_t>{102}));
  // A uid with no browsers in the snapshot kills nothing; the kill list stays as it was.
  ProcessMonitor::closeBrowsers(snapshot_, 503, table_);
  EXPECT_EQ(table_.killed(), (std::vector<std::int32_t>{102}));
}

// Each case changes pid 100 either before closeBrowsers pins it, or after the pin and before the
// uid and path checks. After the pin any change means the pinned process is gone, so even an
// identical successor is spared. Before the pin, the same program of the same user passes every
// check and is killed.
TEST_F(CloseBrowsersTest, PidThatChangedHandsIsNotKilled) {
  struct Case {
    const char* what;
    std::function<void(FakeProcessTable&)> between;  // after the snapshot, before closing
    bool beforePin;                                  // else after the pin, before the checks
    bool killed;
  };
  const Case cases[] = {
      {"reused by another program of the same user",
       [](FakeProcessTable& t) { t.run(100, kChild, "/usr/bin/vim"); }, true, false},
      {"reused by the browser of another user",
       [](FakeProcessTable& t) { t.run(100, kSibling, kChrome); }, true, false},
      {"reused by another program from the browser's folder",
       [](FakeProcessTable& t) { t.run(100, kChild, kChrome + " Updater"); }, true, false},
      {"ended", [](FakeProcessTable& t) { t.end(100); }, true, false},
      {"reused after the pin, by the very same browser and user",
       [](FakeProcessTable& t) { t.run(100, kChild, kChrome); }, false, false},
      {"ended after the pin", [](FakeProcessTable& t) { t.end(100); }, false, false},
      // Before the pin nothing tells the two apart: the same program of the same user.
      {"reused before the pin by the same browser and user",
       [](FakeProcessTable& t) { t.run(100, kChild, kChrome); }, true, true},
  };
  // Only pid 100's entry, whose browser flag the fixture's snapshot set. Each case gets a fresh
  // table, which needs no bundles because closeBrowsers reads only the snapshot and the table.
  const std::vector<ObservedProcess> one = {snapshot_.front()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProcessTable table;
    table.run(100, kChild, kChrome);
    bool done = false;
    if (c.beforePin) {
      c.between(table);
    } else {
      table.beforeRecheck = [&](std::int32_t) {
        // The hook may fire on each recheck; the exchange makes the change happen only on the
        // first.
        if (!std::exchange(done, true)) c.between(table);
      };
    }
    ProcessMonitor::closeBrowsers(one, kChild, table);
    EXPECT_EQ(table.killed().size(), c.killed ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zavel::daemon
