#include "platform/linux/proc_process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/host_name.hpp"
#include "platform/unique_fd.hpp"

namespace zavel::platform::linux {

namespace {

// "/proc/<pid>/<leaf>" without a heap allocation: a snapshot names two files per pid.
class ProcFile {
 public:
  ProcFile(std::int32_t pid, std::string_view leaf) {
    constexpr std::string_view prefix = "/proc/";
    char* out = std::copy(prefix.begin(), prefix.end(), text_);
    out = std::to_chars(out, text_ + kPidRoom, pid).ptr;
    *out++ = '/';
    out = std::copy_n(leaf.data(), std::min(leaf.size(), kLeafRoom), out);
    *out = '\0';
  }
  const char* c_str() const { return text_; }

 private:
  static constexpr std::size_t kPidRoom = 6 + 11;  // "/proc/" and a signed 32-bit number
  static constexpr std::size_t kLeafRoom = 15;
  char text_[kPidRoom + 1 + kLeafRoom + 1];
};

std::optional<std::uint32_t> readEffectiveUid(std::int32_t pid) {
  const UniqueFd file(::open(ProcFile(pid, "status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  // The "Uid:" line comes within the first few hundred bytes: after the name (at most 64
  // bytes escaped) and a few short numeric lines.
  char buffer[4096];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t n = ::read(file.get(), buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  const std::string_view status(buffer, size);
  // The kernel escapes control characters in the name, so no line but its own starts "Uid:".
  const auto line = status.find("\nUid:");
  if (line == std::string_view::npos) return std::nullopt;
  std::string_view fields = status.substr(line + 5);
  fields = fields.substr(0, fields.find('\n'));
  // Real, effective, saved, filesystem.
  std::uint32_t uid = 0;
  for (int field = 0; field < 2; ++field) {
    const auto start = fields.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    fields.remove_prefix(start);
    const auto [end, error] = std::from_chars(fields.data(), fields.data() + fields.size(), uid);
    if (error != std::errc()) return std::nullopt;
    fields.remove_prefix(static_cast<std::size_t>(end - fields.data()));
  }
  return uid;
}

std::optional<std::string> readExecutablePath(std::int32_t pid) {
  char buffer[4096];
  const ssize_t n = ::readlink(ProcFile(pid, "exe").c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  const std::string_view path(buffer, static_cast<std::size_t>(n));
  // Nearly every path is ASCII and needs no repair.
  if (std::all_of(path.begin(), path.end(), [](char c) { return (c & 0x80) == 0; })) {
    return std::string(path);
  }
  return displayText(path);
}

class PidfdProcess final : public PinnedProcess {
 public:
  PidfdProcess(std::int32_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  std::optional<std::uint32_t> effectiveUid() const override {
    auto uid = readEffectiveUid(pid_);
    if (!running()) return std::nullopt;
    return uid;
  }
  std::optional<std::string> executablePath() const override {
    auto path = readExecutablePath(pid_);
    if (!running()) return std::nullopt;
    return path;
  }
  bool kill() const override {
    // A process that has already exited would take the signal without effect.
    if (!running()) return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0;
  }

 private:
  // Not yet exited (a zombie has exited). Unlike a signal 0, which a zombie still answers,
  // this tells whether the process can still be running anything we read.
  bool running() const {
    pollfd exited{pidfd_.get(), POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&exited, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
  }

  std::int32_t pid_;
  UniqueFd pidfd_;
};

}  // namespace

std::vector<std::int32_t> ProcProcessTable::pids() const {
  std::vector<std::int32_t> pids;
  DIR* listing = ::opendir("/proc");
  if (!listing) return pids;
  // readdir is safe across threads for distinct streams, and this stream is ours alone.
  while (const dirent* entry = ::readdir(listing)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name(entry->d_name);
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  ::closedir(listing);
  return pids;
}

std::optional<std::uint32_t> ProcProcessTable::effectiveUid(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  return readEffectiveUid(pid);
}

std::optional<std::string> ProcProcessTable::executablePath(std::int32_t pid) const {
  if (pid <= 0) return std::nullopt;
  return readExecutablePath(pid);
}

std::unique_ptr<PinnedProcess> ProcProcessTable::pin(std::int32_t pid) const {
  if (pid <= 0) return nullptr;
  // pidfd_open always sets close-on-exec.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return nullptr;
  return std::make_unique<PidfdProcess>(pid, std::move(pidfd));
}

}  // namespace zavel::platform::linux
