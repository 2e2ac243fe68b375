/*
 * Tests replaceFileDurably in a fixture that creates a store directory holding "service.json" with
 * "old" before each test. One table checks that successful replaces leave the right bytes, the
 * exact mode and no temporary entry. The other table plants obstacles and checks the error code,
 * that the protected file is unchanged, and that whatever stood at the temporary name is still
 * there.
 */
#include "platform/durable_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/platform_error.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::platform {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Masking with 07777 keeps the file-type bits out of comparisons with modes such as 0600.
mode_t modeOf(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The platform code of the error replaceFileDurably threw, or nothing when it did not throw
// or threw something else; the message must name `file`.
std::optional<std::error_code> replaceFails(const fs::path& file, const std::string& bytes) {
  try {
    replaceFileDurably(file, bytes);
  } catch (const std::system_error& e) {
    // A message that lacks the file's path counts as no error, so every failure case also checks
    // that the message names the file.
    if (std::string(e.what()).find(file.string()) == std::string::npos) return std::nullopt;
    return e.code();
  } catch (...) {
  }
  return std::nullopt;
}

// Root writes anywhere, so an unwritable directory needs an unprivileged process.
std::optional<std::error_code> replaceFailsUnprivileged(const fs::path& file,
                                                        const std::string& bytes) {
  if (::geteuid() != 0) return replaceFails(file, bytes);
  const pid_t child = ::fork();
  if (child == 0) {
    // The gid is dropped before the uid, because after setuid the process can no longer change its
    // group. Exit 2 fails the case.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const auto error = replaceFails(file, bytes);
    ::_exit(error == make_error_code(PlatformError::fileWriteNoPermission) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return make_error_code(PlatformError::fileWriteNoPermission);
}

class DurableFileTest : public ::testing::Test {
 protected:
  testing::TempRoot root;
  fs::path dir = root.path() / "store";
  fs::path file = dir / "service.json";
  fs::path tmp = durableTemporaryPath(file);

  void SetUp() override {
    fs::create_directory(dir);
    writeFile(file, "old");
  }
};

TEST_F(DurableFileTest, ReplacesWithTheExactModeAndLeavesNoTemporaryFile) {
  const std::string large(5 << 20, 'x');  // more than one write() is likely to take
  struct Case {
    const char* what;
    std::string bytes;
    mode_t mode;
    std::function<void()> arrange;
  };
  // The cases run in order on the same file, each starting from what the previous one left.
  const Case cases[] = {
      {"over an existing file", "new", 0600, [] {}},
      {"a new file", "first", 0600, [&] { fs::remove(file); }},
      {"a wider mode asked for", "shared", 0644, [] {}},
      {"a large file", large, 0600, [] {}},
      {"the leftover of an interrupted replace", "after crash", 0600,
       [&] { writeFile(tmp, "{\"half"); }},
  };
  // Under umask 077, creating with 0644 yields 0600, so the "wider mode" case passes only if the
  // mode is set exactly after creation.
  const mode_t umask = ::umask(077);  // the mode must not depend on the caller's umask
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    replaceFileDurably(file, c.bytes, c.mode);
    EXPECT_EQ(contents(file), c.bytes);
    EXPECT_EQ(modeOf(file), c.mode);
    // symlink_status is used so that a dangling link at the temporary name would also count.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }
  ::umask(umask);
}

TEST_F(DurableFileTest, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  const fs::path elsewhere = root.path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<std::optional<std::error_code>()> replace;
    PlatformError expected;
    fs::path target;  // the file that must stay as it was
    std::string unchanged;
  };
  auto plain = [&] { return replaceFails(file, "new"); };
  const Case cases[] = {
      {"an unwritable directory", [&] { fs::permissions(dir, fs::perms(0555)); },
       [&] { return replaceFailsUnprivileged(file, "new"); }, PlatformError::fileWriteNoPermission,
       file, "old"},
      {"a link planted at the temporary name",
       [&] {
         writeFile(elsewhere, "victim");
         fs::create_symlink(elsewhere, tmp);
       },
       plain, PlatformError::fileWriteNoPermission, elsewhere, "victim"},
      {"a directory at the temporary name", [&] { fs::create_directory(tmp); }, plain,
       PlatformError::fileWriteNoPermission, file, "old"},
      {"a directory at the target",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       plain, PlatformError::fileWriteUnknown, fs::path(), ""},
      {"a missing directory", [&] { fs::remove_all(dir); }, plain, PlatformError::fileWriteUnknown,
       fs::path(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case rebuilds the directory because earlier cases delete it, chmod it or plant entries
    // in it.
    fs::remove_all(dir);
    fs::remove(elsewhere);
    fs::create_directory(dir);
    writeFile(file, "old");
    c.arrange();
    // When the directory has been removed, nothing stands at the temporary name, so this records
    // not_found.
    const auto before = fs::exists(dir) ? fs::symlink_status(tmp).type() : fs::file_type::not_found;

    EXPECT_EQ(c.replace(), make_error_code(c.expected));

    if (!c.target.empty()) {
      EXPECT_EQ(contents(c.target), c.unchanged);
    }
    // Whatever stood at the temporary name before is still there; nothing of ours is.
    EXPECT_EQ(fs::symlink_status(tmp).type(), before);
    // A directory at the target must receive nothing from the failed rename.
    if (fs::is_directory(file)) {
      EXPECT_TRUE(fs::is_empty(file));
    }
    std::error_code ignored;
    // This restores write permission so the next remove_all can delete the directory. The error is
    // ignored because the directory may no longer exist.
    fs::permissions(dir, fs::perms(0755), ignored);
  }
}

}  // namespace
}  // namespace zavel::platform
