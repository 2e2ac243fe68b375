/*
 * Tests the state file's life cycle: prepare() builds or repairs the private directory, save() and
 * load() round-trip a ServiceState, and load() refuses damaged, linked or misshapen files with
 * errors that name the file. sampleState(n) writes n into the ledger's seconds, so a loaded record
 * shows which save produced it. The last test kills a child process in the middle of saving and
 * checks that a complete earlier state always loads.
 */
#include "daemon/service_storage.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "common/service_words.hpp"
#include "platform/platform_error.hpp"
#include "platform/testing/expect_platform_error.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::daemon {
namespace {

using testing::expectPlatformError;

namespace fs = std::filesystem;
using platform::PlatformError;

// Uses lstat, so a symbolic link reports its own mode rather than its target's; only the
// permission bits are compared.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

const std::string kReason(text(BypassReason::dnsChanged));

// Every optional field is set, so the round trip covers them all. `n` goes into the ledger's
// seconds, the boot time and the last-event date, so states built from different n differ.
ServiceState sampleState(int n) {
  ServiceState s = ServiceState::fresh("America/Sao_Paulo");
  s.ledger = UsageLedger{Date{7.5e8}, static_cast<double>(n)};
  s.bootTime = 1700000000 + n;
  s.ownerUID = 501;
  s.outbox = {BypassEvent{"8C0E3D8A-1111-4A51-9A40-000000000001", kReason, 1.7e12}};
  s.lastEvents = {{kReason, Date{7.5e8 + n}}};
  s.lastTrustedTime = Date{7.5e8 + 0.25};
  // The bytes include 0 and 0xff, and one entry is empty, so the Bytes encoding must keep zero
  // bytes, high bytes and an empty value.
  s.dnsBackup = {{"Wi-Fi", Bytes{0, 1, 2, 0xfe, 0xff}}, {"Ethernet", Bytes{}}};
  s.enrollment = Enrollment{"e", 1.7e12, "https://x/y", std::string(44, 'A')};
  s.policy = Policy{};
  s.releaseRequested = false;
  return s;
}

class ServiceStorageTest : public ::testing::Test {
 protected:
  testing::TempRoot root;
  platform::SystemPaths paths = root.paths();
  fs::path dir = ServiceStorage::root(paths);
};

TEST_F(ServiceStorageTest, PrepareCreatesOrRepairsARootOwnedPrivateDirectory) {
  ServiceStorage::prepare(paths);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir.parent_path()), 0700u);  // created intermediates are private too

  fs::permissions(dir, fs::perms(0755));
  ServiceStorage::prepare(paths);
  EXPECT_EQ(modeOf(dir), 0700u);
}

// Each case must fail with fileWriteNoPermission naming the directory: lstat sees a link as a
// link, a directory owned by another uid fails the root-owner check, and a plain file fails
// S_ISDIR.
TEST_F(ServiceStorageTest, PrepareRefusesWhatRootDoesNotOwnOrIsNotADirectory) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const fs::path elsewhere = root.path() / "elsewhere";
  const Case cases[] = {
      {"a link to a root-owned directory",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, dir);
       }},
      {"owned by another user",
       [&] {
         fs::create_directory(dir);
         ASSERT_EQ(::chown(dir.c_str(), 501, 20), 0);
       }},
      {"a plain file", [&] { writeFile(dir, "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the last case's leftovers and recreates only the parent, so each case arranges the
    // directory itself.
    fs::remove_all(dir);
    fs::create_directories(dir.parent_path());
    c.arrange();
    expectPlatformError([&] { ServiceStorage::prepare(paths); },
                        PlatformError::fileWriteNoPermission, dir.string());
  }
}

TEST_F(ServiceStorageTest, SaveThenLoadRoundTripsWithPrivateMode) {
  ServiceStorage::prepare(paths);
  EXPECT_EQ(ServiceStorage::load(paths), std::nullopt);

  const ServiceState state = sampleState(7);
  ::umask(0);  // the mode must not depend on the caller's umask
  ServiceStorage::save(paths, state);
  ::umask(022);
  EXPECT_EQ(modeOf(ServiceStorage::stateURL(paths)), 0600u);
  EXPECT_EQ(ServiceStorage::load(paths), state);
  // Assumes the temporary path is the state path with ".tmp" appended, and that a finished save
  // leaves no such file.
  EXPECT_FALSE(fs::exists(fs::path(ServiceStorage::stateURL(paths)).concat(".tmp")));

  // An existing file with a wider mode is narrowed on the next save.
  fs::permissions(ServiceStorage::stateURL(paths), fs::perms(0644));
  ServiceStorage::save(paths, ServiceState::fresh("UTC"));
  EXPECT_EQ(modeOf(ServiceStorage::stateURL(paths)), 0600u);
  EXPECT_EQ(ServiceStorage::load(paths), ServiceState::fresh("UTC"));
}

TEST_F(ServiceStorageTest, RequiredAndOptionalKeys) {
  ServiceStorage::prepare(paths);
  const json::Json full = toJson(sampleState(1));
  // Each required key is removed on its own, and each removal alone must stop the load.
  for (const char* key : {"ledger", "timeZone", "bootTime", "outbox", "lastEvents", "dnsBackup"}) {
    SCOPED_TRACE(key);
    json::Json doc = full;
    doc.erase(key);
    writeFile(ServiceStorage::stateURL(paths), doc.dump());
    EXPECT_THROW(ServiceStorage::load(paths), json::DecodeError);
  }
  // Optional keys must load as empty both when they are absent and when they are stored as null.
  for (bool asNull : {false, true}) {
    SCOPED_TRACE(asNull ? "null" : "missing");
    json::Json doc = full;
    for (const char* key :
         {"policy", "enrollment", "ownerUID", "lastTrustedTime", "releaseRequested"}) {
      if (asNull) {
        doc[key] = nullptr;
      } else {
        doc.erase(key);
      }
    }
    writeFile(ServiceStorage::stateURL(paths), doc.dump());
    const auto loaded = ServiceStorage::load(paths);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->policy || loaded->enrollment || loaded->ownerUID ||
                 loaded->lastTrustedTime || loaded->releaseRequested);
  }
}

TEST_F(ServiceStorageTest, DamagedFilesRefuseToLoad) {
  ServiceStorage::prepare(paths);
  const json::Json full = toJson(sampleState(1));
  auto with = [&](const char* key, json::Json value) {
    json::Json doc = full;
    doc[key] = std::move(value);
    return doc.dump();
  };
  // Covers an empty file, truncated JSON, a non-object top level, uids outside the uint32 range
  // (-1 and 2^32) or given as a string, a fractional boot time, invalid base64, wrongly typed map
  // values, an event missing keys, and a null required string.
  const std::string cases[] = {
      "",
      "{",
      "[]",
      with("ownerUID", -1),
      with("ownerUID", 4294967296),
      with("ownerUID", "501"),
      with("bootTime", 1.5),
      with("dnsBackup", json::Json{{"Wi-Fi", "not base64!"}}),
      with("dnsBackup", json::Json{{"Wi-Fi", 7}}),
      with("lastEvents", json::Json{{kReason, "yesterday"}}),
      with("outbox", json::Json::array({json::Json{{"eventId", "x"}}})),
      with("timeZone", nullptr),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    writeFile(ServiceStorage::stateURL(paths), text);
    EXPECT_THROW(ServiceStorage::load(paths), json::DecodeError);
  }

  // A state file that is a link is not followed.
  fs::remove(ServiceStorage::stateURL(paths));
  writeFile(root.path() / "planted.json", toJson(sampleState(2)).dump());
  fs::create_symlink(root.path() / "planted.json", ServiceStorage::stateURL(paths));
  // open() with O_NOFOLLOW refuses the link, and the test expects that to surface as
  // fileReadNoPermission naming the state path.
  expectPlatformError([&] { ServiceStorage::load(paths); }, PlatformError::fileReadNoPermission,
                      ServiceStorage::stateURL(paths).string());
}

TEST_F(ServiceStorageTest, ErrorsNameTheStateFile) {
  const std::string file = ServiceStorage::stateURL(paths).string();
  ServiceStorage::prepare(paths);
  ServiceStorage::save(paths, sampleState(1));
  writeFile(file, "{");
  try {
    ServiceStorage::load(paths);
    ADD_FAILURE() << "no error";
  } catch (const json::DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }

  fs::remove(file);
  fs::create_directory(file);  // nothing can replace a directory
  expectPlatformError([&] { ServiceStorage::save(paths, sampleState(2)); },
                      PlatformError::fileWriteUnknown, file);
}

TEST_F(ServiceStorageTest, StaleTemporaryFileIsRemovedAtLoad) {
  ServiceStorage::prepare(paths);
  ServiceStorage::save(paths, sampleState(3));
  const fs::path tmp = fs::path(ServiceStorage::stateURL(paths)).concat(".tmp");
  // Stands for a save cut off before its rename. load() must delete it and still return the last
  // complete state.
  writeFile(tmp, "{\"half");
  EXPECT_EQ(ServiceStorage::load(paths), sampleState(3));
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(ServiceStorageTest, KilledWhileSavingAlwaysLeavesASavedState) {
  ServiceStorage::prepare(paths);
  ServiceStorage::save(paths, sampleState(0));
  // The fixed seed makes the kill delays repeat from run to run.
  std::mt19937 random(12345);
  for (int round = 0; round < 300; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves forever, each time with a new n, until it is killed mid-save.
      for (int n = 1;; ++n) ServiceStorage::save(paths, sampleState(n));
    }
    ::usleep(200 + random() % 3000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    const auto loaded = ServiceStorage::load(paths);
    ASSERT_TRUE(loaded) << "round " << round;
    // The loaded record must equal the whole state for the n it carries, which shows it came from
    // one finished save and not from a mix of two.
    EXPECT_EQ(*loaded, sampleState(static_cast<int>(loaded->ledger.seconds))) << "round " << round;
  }
}

TEST(ServiceStorageBootTimeTest, ReadsTheKernelsBootTime) {
  const std::int64_t boot = ServiceStorage::bootTime();
  // The value must be above 1,000,000,000 seconds and before now.
  EXPECT_GT(boot, 1'000'000'000);
  EXPECT_LT(boot, ::time(nullptr));
}

}  // namespace
}  // namespace zavel::daemon
