/*
 * Reads the cloud's state file whole through POSIX calls and replaces it through
 * platform::replaceFileDurably with mode 0600. Open and read failures throw std::system_error
 * carrying errno and a message naming the path.
 */
#include "tools/devcloud/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/durable_file.hpp"
#include "platform/unique_fd.hpp"

namespace zavel::devcloud {

using platform::UniqueFd;

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

std::string readStateFile(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail(errno, "cannot open " + file.string());
  std::string text;
  // The file is read in 64 KiB chunks into a growing string, so its size is not limited by the
  // buffer.
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried, any other failure throws, and 0 bytes means end
    // of file.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail(errno, "cannot read " + file.string());
    if (count == 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

void replaceStateFile(const std::filesystem::path& file, std::string_view contents) {
  platform::replaceFileDurably(file, contents, 0600);
}

}  // namespace zavel::devcloud
