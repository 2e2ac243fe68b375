// The process monitor over the real process table and real bundles, with processes of
// other users that this test starts. Every list handed to closeBrowsers is cut down to the
// test's own processes first: nothing else on the machine may be signalled.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "daemon/process_monitor.hpp"
#include "platform/linux/plist_bundle_info.hpp"
#include "platform/linux/proc_process_table.hpp"
#include "platform/testing/temp_root.hpp"
#include "platform/testing/user_process.hpp"

namespace zavel::daemon {
namespace {

namespace fs = std::filesystem;
using platform::PropertyList;
using ProcessMonitor::ObservedProcess;
using zavel::testing::UserProcess;

// Installs copies of /bin/sleep in a temporary root: a browser bundle with a helper bundle nested
// inside it, a Notes bundle whose only scheme is "notes", and an executable outside any bundle.
// Its processes are seen through the real process table and real Info.plist reading.
class ProcessMonitorRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // UserProcess starts processes under uids 501 and 502, which only root may do.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    const fs::path applications = root_.path() / "Applications";
    const fs::path browser = applications / "Fake Browser.app";
    browser_ = install(browser, "Contents/MacOS/fake");
    // The helper lies inside the browser bundle, so snapshot describes it by the outer bundle. The
    // helper's own Info.plist (no schemes, its own identifier) is never read, and the test expects
    // the browser's identifier and flag.
    helper_ = install(browser, "Contents/Frameworks/Helper.app/Contents/MacOS/helper");
    describe(browser, "com.example.fakebrowser", {"http", "https"});
    describe(browser / "Contents/Frameworks/Helper.app", "com.example.helper", {});
    const fs::path notes = applications / "Notes.app";
    notes_ = install(notes, "Contents/MacOS/notes");
    describe(notes, "com.example.notes", {"notes"});
    // Its path has no ".app/", so it gets no bundle lookup, no identifier and no browser flag.
    plain_ = install(root_.path(), "bin/plain");
  }

  // /bin/sleep copied to `inside` under `folder`, by its canonical path.
  static fs::path install(const fs::path& folder, const fs::path& inside) {
    const fs::path program = folder / inside;
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/sleep", program);
    // Canonical, because the kernel reports the resolved executable path and the expected entries
    // compare these paths as strings.
    return fs::canonical(program);
  }
  // Writes one URL type holding all of `schemes`; only a type with both http and https marks a
  // browser.
  static void describe(const fs::path& bundle, const std::string& identifier,
                       const std::vector<std::string>& schemes) {
    PropertyList information = PropertyList::dictionary();
    information.set("CFBundleIdentifier", PropertyList::string(identifier));
    PropertyList type = PropertyList::dictionary();
    type.set("CFBundleURLSchemes", PropertyList::stringArray(schemes));
    PropertyList types = PropertyList::array();
    types.append(type);
    information.set("CFBundleURLTypes", types);
    std::ofstream(bundle / "Contents/Info.plist") << information.toXML();
  }

  std::unique_ptr<UserProcess> start(const fs::path& program, std::uint32_t uid,
                                     std::optional<pid_t> pid = std::nullopt) {
    return std::make_unique<UserProcess>(program, uid, pid);
  }

  // A snapshot of the machine, of which only the processes in `ours` are kept.
  std::vector<ObservedProcess> snapshotOf(const std::set<pid_t>& ours) const {
    // The snapshot covers the whole machine; the filter keeps only this test's pids, so nothing
    // else is compared or handed to closeBrowsers.
    auto observed = ProcessMonitor::snapshot(table_, bundles_);
    std::erase_if(observed, [&](const ObservedProcess& p) { return !ours.contains(p.pid); });
    return observed;
  }

  zavel::testing::TempRoot root_;
  fs::path browser_, helper_, notes_, plain_;
  platform::linux::ProcProcessTable table_;
  platform::linux::PlistBundleInfo bundles_;
};

TEST_F(ProcessMonitorRootTest, FindsAndClosesOnlyThatUsersBrowsers) {
  const auto browser = start(browser_, 501);
  const auto helper = start(helper_, 501);
  const auto siblings = start(browser_, 502);
  const auto notes = start(notes_, 501);
  const auto plain = start(plain_, 501);

  const auto observed =
      snapshotOf({browser->pid(), helper->pid(), siblings->pid(), notes->pid(), plain->pid()});
  const std::string id = "com.example.fakebrowser";
  const std::vector<ObservedProcess> expected = {
      {browser->pid(), 501, browser_.string(), id, true},
      {helper->pid(), 501, helper_.string(), id, true},
      {siblings->pid(), 502, browser_.string(), id, true},
      {notes->pid(), 501, notes_.string(), "com.example.notes", false},
      {plain->pid(), 501, plain_.string(), std::nullopt, false},
  };
  // The kernel lists pids in ascending order; the processes were started in that order
  // unless the pids wrapped around.
  auto byPid = [](const ObservedProcess& a, const ObservedProcess& b) { return a.pid < b.pid; };
  auto sortedExpected = expected;
  std::sort(sortedExpected.begin(), sortedExpected.end(), byPid);
  EXPECT_EQ(observed, sortedExpected);

  // For uid 501 the browser and its helper are killed. The sibling's copy of the same browser (uid
  // 502), Notes (no web schemes) and the plain program are spared.
  ProcessMonitor::closeBrowsers(observed, 501, table_);
  for (UserProcess* killed : {browser.get(), helper.get()}) {
    const int status = killed->reap();
    // The test expects each killed process to have died of SIGKILL.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  for (UserProcess* spared : {siblings.get(), notes.get(), plain.get()}) {
    EXPECT_FALSE(spared->exited()) << spared->pid();
  }
}

// A browser is snapshotted, ended, and its pid handed to another process; closeBrowsers with the
// stale snapshot must spare the successor, whose executable or uid differs from what was seen.
TEST_F(ProcessMonitorRootTest, PidReusedSinceTheSnapshotIsNotKilled) {
  struct Case {
    const char* what;
    fs::path program;
    std::uint32_t uid;
  };
  const Case cases[] = {
      {"another program of the same user", plain_, 501},
      {"the same browser of another user", browser_, 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ObservedProcess> observed;
    std::unique_ptr<UserProcess> successor;
    // Up to three tries. Starting at a chosen pid fails with file_exists when another process took
    // the freed pid first; any other failure means pids cannot be chosen here, and the test is
    // skipped.
    for (int attempt = 0; attempt < 3 && !successor; ++attempt) {
      auto browser = start(browser_, 501);
      const pid_t pid = browser->pid();
      observed = snapshotOf({pid});
      ASSERT_EQ(observed.size(), 1u);
      ASSERT_TRUE(observed.front().browser);
      browser->end();
      try {
        successor = start(c.program, c.uid, pid);
      } catch (const std::system_error& error) {
        // Another process took the freed pid first: set the scene up again.
        if (error.code() != std::errc::file_exists) {
          GTEST_SKIP() << "cannot choose a pid here: " << error.what();
        }
      }
    }
    ASSERT_NE(successor, nullptr) << "the freed pid went elsewhere three times";
    ProcessMonitor::closeBrowsers(observed, 501, table_);
    EXPECT_FALSE(successor->exited());
  }
}

}  // namespace
}  // namespace zavel::daemon
