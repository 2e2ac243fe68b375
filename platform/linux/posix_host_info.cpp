/*
 * Implements PosixHostInfo by reading KEY=value lines from system files and falling back to kernel
 * calls. assignment() returns the first line that starts with the key and an equals sign, with one
 * matching pair of quotes stripped. localizedHostName prefers a non-empty PRETTY_HOSTNAME, else
 * gethostname. osVersion joins PRETTY_NAME from either os-release file with uname's sysname and
 * release.
 */
#include "platform/linux/posix_host_info.hpp"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

namespace zavel::platform::linux {

namespace {

// One KEY=value line of a shell-like assignment file (machine-info, os-release), with
// one level of surrounding quotes removed. Absent when the file or the key is missing.
std::optional<std::string> assignment(const char* path, std::string_view key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // The size test makes index key.size() valid; key NAME does not match NAME_X=1 because its
    // fifth character is '_', not '='.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != '=') {
      continue;
    }
    std::string value = line.substr(key.size() + 1);
    // Quotes are stripped only when both ends match: 'a stays as it is, and a lone quote is too
    // short to strip.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PosixHostInfo::localizedHostName() const {
  if (auto pretty = assignment("/etc/machine-info", "PRETTY_HOSTNAME");
      pretty && !pretty->empty()) {
    return pretty;
  }
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps the last byte zero even if a long name is
  // truncated without a terminator.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::string PosixHostInfo::osVersion() const {
  std::string kernel = "Linux";
  utsname system{};
  if (::uname(&system) == 0) kernel = std::string(system.sysname) + " " + system.release;
  auto pretty = assignment("/etc/os-release", "PRETTY_NAME");
  // Read only when /etc/os-release has no PRETTY_NAME line at all; an empty value there stops the
  // search and gives the kernel text alone.
  if (!pretty) pretty = assignment("/usr/lib/os-release", "PRETTY_NAME");
  if (!pretty || pretty->empty()) return kernel;
  // For example, PRETTY_NAME="Demo OS" with sysname Linux and release 6.1 gives Demo OS (Linux
  // 6.1).
  return *pretty + " (" + kernel + ")";
}

}  // namespace zavel::platform::linux
