#include "daemon/service_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/linux/boot_time.hpp"
#include "platform/platform_error.hpp"
#include "platform/unique_fd.hpp"

namespace zavel::daemon::ServiceStorage {

namespace fs = std::filesystem;
using platform::PlatformError;
using platform::UniqueFd;

namespace {

// No honest state comes near this; refusing larger files bounds what a start-up reads.
constexpr off_t kMaxStateBytes = 64 << 20;

fs::path temporaryURL(const platform::SystemPaths& paths) {
  fs::path tmp = stateURL(paths);
  tmp += ".tmp";
  return tmp;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      platform::failWrite(errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

void syncDirectory(const fs::path& directory) {
  const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) platform::failWrite(errno);
}

}  // namespace

fs::path root(const platform::SystemPaths& paths) { return paths.supportDirectory(); }

fs::path stateURL(const platform::SystemPaths& paths) { return root(paths) / "service.json"; }

void prepare(const platform::SystemPaths& paths) {
  const fs::path dir = root(paths);
  // Intermediate directories are created 0700 too; an existing one is left alone.
  fs::path partial;
  for (const auto& component : dir) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "mkdir " + partial.string());
    }
  }
  struct stat st {};
  const bool ok = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
                  ::chmod(dir.c_str(), 0700) == 0;
  if (!ok) platform::fail(PlatformError::fileWriteNoPermission);
}

void save(const platform::SystemPaths& paths, const ServiceState& state) {
  const std::string bytes = toJson(state).dump();
  const fs::path file = stateURL(paths);
  const fs::path tmp = temporaryURL(paths);

  {
    // 0600 from the first byte: the file holds the enrollment's claim secret.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) platform::failWrite(errno);
    try {
      if (::fchmod(fd.get(), 0600) != 0) platform::failWrite(errno);
      writeAll(fd.get(), bytes);
      if (::fsync(fd.get()) != 0 || fd.close() != 0) platform::failWrite(errno);
      if (::rename(tmp.c_str(), file.c_str()) != 0) platform::failWrite(errno);
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  syncDirectory(root(paths));
  if (::chmod(file.c_str(), 0600) != 0) platform::fail(PlatformError::fileWriteNoPermission);
}

std::optional<ServiceState> load(const platform::SystemPaths& paths) {
  // A crash between creating the temporary file and the rename leaves it behind; the
  // state file itself is then still the previous complete one.
  ::unlink(temporaryURL(paths).c_str());

  const fs::path file = stateURL(paths);
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    platform::failRead(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) platform::failRead(errno);
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxStateBytes) {
    platform::fail(PlatformError::fileReadUnknown);
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) platform::failRead(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return serviceStateFromJson(json::parse(text));
}

std::int64_t bootTime() { return platform::linux::bootTime(); }

}  // namespace zavel::daemon::ServiceStorage
