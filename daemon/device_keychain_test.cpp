/*
 * Exercises the keychain functions against FileSecretStore, a simulated store kept as a JSON file
 * under a fresh TempRoot for each test. The tests read that file directly to check the item's
 * keys, its access list and the file and directory permissions. They cover a store that was never
 * written, save replacing the item in place, a second store that reports another calling
 * executable, damaged item data, a store that cannot be opened or parsed, and a write that fails
 * partway.
 */
#include "daemon/device_keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/platform_error.hpp"
#include "platform/sim/file_secret_store.hpp"
#include "platform/testing/expect_platform_error.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::daemon {
namespace {

using testing::expectPlatformError;

namespace fs = std::filesystem;
using platform::PlatformError;
using platform::sim::FileSecretStore;

class DeviceKeychainTest : public ::testing::Test {
 protected:
  testing::TempRoot root;
  // The system keychain path of the temporary root, shared by the store and storedItems.
  fs::path file = root.paths().systemKeychain();
  // Built without an application argument; the creation test expects the trusted application to be
  // this test executable (/proc/self/exe).
  FileSecretStore store{file};

  // Returns the "items" array of the store file, so tests can see exactly what was written.
  json::Json storedItems() {
    std::ifstream in(file);
    return json::Json::parse(in).at("items");
  }
};

TEST_F(DeviceKeychainTest, NeverWrittenLoadsAbsentAndRemoveSucceeds) {
  EXPECT_EQ(DeviceKeychain::load(store), std::nullopt);
  EXPECT_NO_THROW(DeviceKeychain::remove(store));
}

TEST_F(DeviceKeychainTest, SaveCreatesThenUpdatesKeepingTheAccess) {
  DeviceKeychain::save(store, Identity{"d1", "Ana", "k1"});
  // After the first save, the store file must be 0600 and its directory 0700.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const json::Json created = storedItems();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["access"]["descriptor"], "Zavel Family device credential");
  EXPECT_EQ(created[0]["access"]["trustedApplications"],
            json::Json::array({fs::read_symlink("/proc/self/exe").string()}));
  EXPECT_EQ(created[0]["service"], "com.zavelapp.family.mac.service");
  EXPECT_EQ(created[0]["account"], "device");

  // A second save must update the existing item: there is still one item, its access list is
  // unchanged, and it holds the new identity.
  DeviceKeychain::save(store, Identity{"d2", "Bia", "k2"});
  EXPECT_EQ(DeviceKeychain::load(store), (Identity{"d2", "Bia", "k2"}));
  EXPECT_EQ(storedItems().size(), 1u);
  EXPECT_EQ(storedItems()[0]["access"], created[0]["access"]);

  DeviceKeychain::remove(store);
  EXPECT_EQ(DeviceKeychain::load(store), std::nullopt);
}

TEST_F(DeviceKeychainTest, AnotherExecutableCannotReadOrOverwrite) {
  DeviceKeychain::save(store, Identity{"d1", "Ana", "k1"});
  // A second store over the same file that reports another executable: it can neither read the
  // item nor overwrite it, and the original credential survives.
  FileSecretStore intruder(file, "/usr/bin/intruder");
  expectPlatformError([&] { DeviceKeychain::load(intruder); }, PlatformError::fileReadNoPermission);
  expectPlatformError(
      [&] {
        DeviceKeychain::save(intruder, Identity{"x", "y", "z"});
      },
      PlatformError::fileWriteNoPermission);
  EXPECT_EQ(DeviceKeychain::load(store), (Identity{"d1", "Ana", "k1"}));
}

TEST_F(DeviceKeychainTest, DamagedItemsFailWithTheDecodersError) {
  // Three damaged payloads: text that is not JSON, a JSON array, and an object without deviceKey.
  // Each must end in json::DecodeError.
  for (const char* data : {"not json", "[]", R"({"deviceId":"d","childName":"c"})"}) {
    SCOPED_TRACE(data);
    // Clears the previous payload's item so the direct add below does not collide with it.
    DeviceKeychain::remove(store);
    const std::string text(data);
    // Writes the raw bytes straight into the store, bypassing save, and trusts this executable so
    // that load can read them.
    ASSERT_EQ(store.add({"genp", DeviceKeychain::kService, DeviceKeychain::kAccount},
                        Bytes(text.begin(), text.end()),
                        {"x", {fs::read_symlink("/proc/self/exe").string()}}),
              0);
    EXPECT_THROW(DeviceKeychain::load(store), json::DecodeError);
  }
}

// Every case makes the store unopenable, so load, save and remove must all fail with
// fileReadNoPermission and name the file.
TEST_F(DeviceKeychainTest, AnUnusableStoreFailsEveryOperation) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"directory open to others",
       [&] {
         fs::create_directories(file.parent_path());
         // Case one: the directory is readable by other users (0755 instead of 0700).
         fs::permissions(file.parent_path(), fs::perms(0755));
       }},
      {"store file is a link",
       [&] {
         fs::create_directories(file.parent_path());
         fs::permissions(file.parent_path(), fs::perms(0700));
         // Case two: the directory permissions are correct, but the store file is a symbolic link.
         fs::create_symlink("/etc/hostname", file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a missing directory, so the earlier case's layout cannot leak into it.
    fs::remove_all(file.parent_path());
    c.arrange();
    expectPlatformError([&] { DeviceKeychain::load(store); }, PlatformError::fileReadNoPermission,
                        file.string());
    expectPlatformError(
        [&] {
          DeviceKeychain::save(store, Identity{"d", "c", "k"});
        },
        PlatformError::fileReadNoPermission, file.string());
    expectPlatformError([&] { DeviceKeychain::remove(store); }, PlatformError::fileReadNoPermission,
                        file.string());
  }
  // A damaged store file is a read failure, not an absent credential.
  fs::remove_all(file.parent_path());
  fs::create_directories(file.parent_path());
  fs::permissions(file.parent_path(), fs::perms(0700));
  // A store file that is not valid JSON must fail as a read error rather than load as no
  // credential.
  std::ofstream(file) << "{garbage";
  expectPlatformError([&] { DeviceKeychain::load(store); }, PlatformError::fileReadNoPermission,
                      file.string());
}

TEST_F(DeviceKeychainTest, AFailedWriteKeepsTheStoredCredential) {
  DeviceKeychain::save(store, Identity{"d1", "Ana", "k1"});
  const fs::path tmp = fs::path(file).concat(".tmp");
  // With a directory sitting at the staging path, both a save and a remove must fail with
  // fileWriteNoPermission. The old credential must still load, and nothing may be left in that
  // directory.
  fs::create_directory(tmp);  // the replace cannot stage its new bytes
  expectPlatformError(
      [&] {
        DeviceKeychain::save(store, Identity{"d2", "Bia", "k2"});
      },
      PlatformError::fileWriteNoPermission, file.string());
  expectPlatformError([&] { DeviceKeychain::remove(store); }, PlatformError::fileWriteNoPermission,
                      file.string());
  EXPECT_EQ(DeviceKeychain::load(store), (Identity{"d1", "Ana", "k1"}));
  EXPECT_TRUE(fs::is_empty(tmp));

  // What an interrupted replace leaves behind does not block the next one.
  fs::remove(tmp);
  // A truncated staging file left by an interrupted write must not block the next save, and the
  // save must delete it.
  std::ofstream(tmp) << "{\"items\":[";
  DeviceKeychain::save(store, Identity{"d3", "Caio", "k3"});
  EXPECT_EQ(DeviceKeychain::load(store), (Identity{"d3", "Caio", "k3"}));
  EXPECT_FALSE(fs::exists(tmp));
}

}  // namespace
}  // namespace zavel::daemon
