#include "tools/devcloud/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail(errno, "cannot read " + file.string());
    if (count == 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

void replaceStateFile(const std::filesystem::path& file, std::string_view contents) {
  const std::filesystem::path directory =
      file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  std::string temporary = (directory / ("." + file.filename().string() + ".XXXXXX")).string();
  // mkostemp makes the file 0600 and never follows a link (O_EXCL).
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) fail(errno, "cannot write " + file.string());
  const auto failWrite = [&](int error) {
    fd.reset();
    ::unlink(temporary.c_str());
    fail(error, "cannot write " + file.string());
  };
  for (std::size_t done = 0; done < contents.size();) {
    const ssize_t count = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) failWrite(errno);
    done += static_cast<std::size_t>(count);
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) failWrite(errno);
  if (::rename(temporary.c_str(), file.c_str()) != 0) failWrite(errno);
  const UniqueFd parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent || ::fsync(parent.get()) != 0)
    fail(errno, "cannot flush the directory of " + file.string());
}

}  // namespace zavel::devcloud
