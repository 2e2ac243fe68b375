// The DNS takeover against the Linux store: real resolv.conf files in a temporary root.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/dns_controller.hpp"
#include "platform/linux/resolv_conf_configuration.hpp"
#include "platform/testing/expect_platform_error.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::daemon {
namespace {

using testing::readFile;
using testing::writeFile;

using platform::PlatformError;
using Store = platform::linux::ResolvConfConfiguration;

// The file as the network left it: a comment line, a search line, two nameserver lines and an
// options line, so the tests can show which lines a takeover keeps.
constexpr std::string_view kOriginal =
    "# written by the network\nsearch home.example\nnameserver 192.0.2.1\n"
    "nameserver 2001:db8::1\noptions edns0 trust-ad\n";
constexpr std::string_view kTakenOver =
    "# written by the network\nsearch home.example\nnameserver 127.0.0.1\n"
    "options edns0 trust-ad\n";

class DNSControllerResolvConfTest : public ::testing::Test {
 protected:
  testing::TempRoot root;
  Store store{root.paths()};
  ServiceState state = ServiceState::fresh("UTC");
  std::vector<std::string> fileAtSave;

  // Records the file's bytes at the moment of each save, so a test can prove the backup was saved
  // while the file still held the old servers.
  DNSController::SaveState save = [this](const ServiceState&) {
    fileAtSave.push_back(readFile(store.filePath()));
  };

  bool enforce() { return DNSController::enforce(state, store, save); }
  void restore() { DNSController::restore(state, store, save); }
};

TEST_F(DNSControllerResolvConfTest, TakesOverNoticesARevertAndRestoresTheOtherLinesKept) {
  writeFile(store.filePath(), kOriginal);

  EXPECT_FALSE(enforce()) << "a first takeover is no revert";
  EXPECT_EQ(readFile(store.filePath()), kTakenOver);
  ASSERT_EQ(fileAtSave.size(), 1u);
  EXPECT_EQ(fileAtSave[0], kOriginal) << "backed up before the change";
  // The resolv.conf store keeps its single backup under Store::kServiceIdentifier.
  ASSERT_TRUE(state.dnsBackup.contains(std::string(Store::kServiceIdentifier)));

  EXPECT_FALSE(enforce()) << "already taken over";

  // The network's client writes the file anew.
  writeFile(store.filePath(), "search home.example\nnameserver 198.51.100.7\n");
  EXPECT_TRUE(enforce());
  EXPECT_EQ(readFile(store.filePath()), "search home.example\nnameserver 127.0.0.1\n");
  EXPECT_EQ(fileAtSave.size(), 1u) << "the first backup is kept";

  restore();
  // Restore writes the nameservers from the first backup into the current file; the search line
  // comes from the rewritten file, and the comment and options lines of kOriginal do not return.
  EXPECT_EQ(readFile(store.filePath()),
            "search home.example\nnameserver 192.0.2.1\nnameserver 2001:db8::1\n")
      << "the servers from before the first takeover, the current other lines";
  EXPECT_TRUE(state.dnsBackup.empty());
}

TEST_F(DNSControllerResolvConfTest, RestoreGivesBackTheExactFile) {
  writeFile(store.filePath(), kOriginal);
  enforce();
  restore();
  EXPECT_EQ(readFile(store.filePath()), kOriginal);
}

TEST_F(DNSControllerResolvConfTest, AFileWithoutServersGetsNoneBack) {
  // With no file there are no servers to back up, so restore writes back none and leaves an empty
  // file.
  EXPECT_FALSE(enforce()) << "no file: taken over all the same";
  EXPECT_EQ(readFile(store.filePath()), "nameserver 127.0.0.1\n");
  restore();
  EXPECT_EQ(readFile(store.filePath()), "");
}

TEST_F(DNSControllerResolvConfTest, ServersSomeoneElseChoseAreKeptOnRestore) {
  writeFile(store.filePath(), kOriginal);
  enforce();
  writeFile(store.filePath(), "nameserver 198.51.100.7\n");
  restore();
  EXPECT_EQ(readFile(store.filePath()), "nameserver 198.51.100.7\n");
  EXPECT_TRUE(state.dnsBackup.empty());
}

TEST_F(DNSControllerResolvConfTest, AManagedLinkOrAHeldLockFailsWithNoPermission) {
  writeFile(store.filePath(), kOriginal);
  {
    // While another session holds the lock, enforce fails with fileWriteNoPermission.
    const auto holder = store.lockedSession("someone else");
    ASSERT_TRUE(holder);
    testing::expectPlatformError([&] { enforce(); }, PlatformError::fileWriteNoPermission);
  }
  // A resolv.conf that is a symlink to the stub file counts as managed: enforce fails, saves no
  // backup, keeps the link and leaves the target unchanged.
  const std::filesystem::path stub = root.path() / "run/systemd/resolve/stub-resolv.conf";
  writeFile(stub, "nameserver 127.0.0.53\n");
  std::filesystem::remove(store.filePath());
  std::filesystem::create_symlink(stub, store.filePath());
  testing::expectPlatformError([&] { enforce(); }, PlatformError::fileWriteNoPermission);
  EXPECT_TRUE(state.dnsBackup.empty());
  EXPECT_TRUE(std::filesystem::is_symlink(store.filePath()));
  EXPECT_EQ(readFile(stub), "nameserver 127.0.0.53\n");
}

}  // namespace
}  // namespace zavel::daemon
