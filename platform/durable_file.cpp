/*
 * Carries out the durable replace and the guarded read with POSIX calls. replaceFileDurably stages
 * the bytes in "<path>.tmp", sets the exact mode, writes and flushes the file, then closes it. It
 * then renames the file over the target and flushes the parent directory. Any throw before the
 * rename unlinks the temporary, and each error message, built by step, names the step and the
 * file.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/platform_error.hpp"
#include "platform/unique_fd.hpp"

namespace zavel::platform {

namespace fs = std::filesystem;

namespace {

// With O_CREAT and O_EXCL, open refuses any existing entry, a symlink included, so open either
// creates a new file or fails.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string step(std::string_view what, const fs::path& file) {
  std::string text(what);
  text += ' ';
  text += file.string();
  return text;
}

UniqueFd createExclusively(const fs::path& tmp, mode_t mode) {
  UniqueFd fd(::open(tmp.c_str(), kCreateFlags, mode));
  if (!fd && errno == EEXIST) {
    // A regular file here is what a crash between create and rename leaves; anything else
    // was put here by someone else and is left alone.
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(tmp.c_str()) == 0) {
      fd.reset(::open(tmp.c_str(), kCreateFlags, mode));
    } else {
      // lstat or unlink may have changed errno, so it is set back to EEXIST, which is then
      // reported as EPERM.
      errno = EEXIST;
    }
  }
  // EEXIST after that means a link or directory in the way: a permission problem, not chance.
  if (!fd) failWrite(errno == EEXIST ? EPERM : errno, step("create", tmp));
  return fd;
}

// write may accept fewer bytes than asked, so the loop moves past what was written and retries
// after EINTR.
void writeAll(int fd, std::string_view bytes, const fs::path& tmp) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failWrite(errno, step("write", tmp));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Flushing the directory makes the rename itself durable, not only the file's bytes.
void syncDirectory(const fs::path& directory) {
  const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) failWrite(errno, step("flush directory", directory));
}

}  // namespace

fs::path durableTemporaryPath(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

void replaceFileDurably(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path tmp = durableTemporaryPath(path);
  UniqueFd fd = createExclusively(tmp, mode);
  try {
    // The umask narrowed the mode given to open; the mode asked for is exact.
    if (::fchmod(fd.get(), mode) != 0) failWrite(errno, step("chmod", tmp));
    writeAll(fd.get(), bytes, tmp);
    if (::fsync(fd.get()) != 0) failWrite(errno, step("flush", tmp));
    // close can report a deferred write error, so it is checked before rename publishes the file.
    if (fd.close() != 0) failWrite(errno, step("close", tmp));
    if (::rename(tmp.c_str(), path.c_str()) != 0) failWrite(errno, step("replace", path));
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // This runs outside the try because after the rename the temporary name is gone. A bare name
  // such as "state.json" has an empty parent, which becomes ".".
  fs::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  syncDirectory(directory);
}

std::optional<std::string> readStoreFile(const fs::path& path, std::size_t maxBytes,
                                         bool& missing) {
  missing = false;
  // O_NONBLOCK stops open from waiting for a writer on a FIFO. O_NOFOLLOW makes a link fail with
  // an errno other than ENOENT, so missing stays false.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    missing = errno == ENOENT;
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(status.st_size) > maxBytes) return std::nullopt;
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    // This catches a file that grows past maxBytes after the fstat size check.
    if (bytes.size() > maxBytes) return std::nullopt;  // grew while read
  }
  return bytes;
}

}  // namespace zavel::platform
