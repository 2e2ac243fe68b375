#include "platform/linux/plist_bundle_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/unique_fd.hpp"

namespace zavel::platform::linux {

namespace {

// The file's bytes, or absent when it is not a regular file or holds more than `limit`
// bytes. Opening a device can act on it (a watchdog starts counting), and a FIFO blocks
// the opener: the file is first looked at through an O_PATH descriptor, which opens
// nothing, and reopened for reading only once it is known to be a regular file.
std::optional<std::string> readRegularFile(const std::filesystem::path& file, std::size_t limit) {
  const UniqueFd place(::open(file.c_str(), O_PATH | O_CLOEXEC));
  if (!place) return std::nullopt;
  struct stat seen {};
  if (::fstat(place.get(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
      static_cast<std::uint64_t>(seen.st_size) > limit) {
    return std::nullopt;
  }
  const std::string reopen = "/proc/self/fd/" + std::to_string(place.get());
  const UniqueFd readable(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!readable) return std::nullopt;
  struct stat opened {};
  if (::fstat(readable.get(), &opened) != 0 || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino) {
    return std::nullopt;
  }
  // The file may grow after the size check: read one byte past the limit to see it.
  std::string bytes(static_cast<std::size_t>(seen.st_size) + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == bytes.size()) {
      if (size > limit) return std::nullopt;
      bytes.resize(std::min(limit + 1, size * 2));
    }
    const ssize_t n = ::read(readable.get(), bytes.data() + size, bytes.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace

std::optional<BundleDescription> PlistBundleInfo::describe(
    const std::filesystem::path& bundle) const {
  const auto bytes = readRegularFile(bundle / "Contents" / "Info.plist", PropertyList::kMaxBytes);
  if (!bytes) return std::nullopt;
  try {
    BundleDescription description;
    description.information = PropertyList::parse(*bytes);
    if (!description.information.isDictionary()) return std::nullopt;
    if (const auto identifier = description.information.get("CFBundleIdentifier")) {
      description.identifier = identifier->asString();
    }
    return description;
  } catch (const PropertyListError&) {
    return std::nullopt;
  }
}

}  // namespace zavel::platform::linux
