#include "daemon/service_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/durable_file.hpp"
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
  if (!ok) {
    platform::fail(PlatformError::fileWriteNoPermission,
                   "prepare " + dir.string() + ": not a private root-owned directory");
  }
}

void save(const platform::SystemPaths& paths, const ServiceState& state) {
  // 0600 from the first byte: the file holds the enrollment's claim secret.
  platform::replaceFileDurably(stateURL(paths), toJson(state).dump(), 0600);
}

std::optional<ServiceState> load(const platform::SystemPaths& paths) {
  // A crash between creating the temporary file and the rename leaves it behind; the
  // state file itself is then still the previous complete one.
  const fs::path file = stateURL(paths);
  ::unlink(platform::durableTemporaryPath(file).c_str());

  const std::string context = "read " + file.string();
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    platform::failRead(errno, context);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) platform::failRead(errno, context);
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxStateBytes) {
    platform::fail(PlatformError::fileReadUnknown, context + ": not a state file");
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) platform::failRead(errno, context);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  try {
    return serviceStateFromJson(json::parse(text));
  } catch (const json::DecodeError& e) {
    throw json::DecodeError(file.string() + ": " + e.what());
  }
}

std::int64_t bootTime() { return platform::linux::bootTime(); }

}  // namespace zavel::daemon::ServiceStorage
