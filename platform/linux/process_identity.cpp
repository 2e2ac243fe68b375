#include "platform/linux/process_identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/family_ids.hpp"
#include "installation/installation.hpp"
#include "platform/linux/peer_credentials.hpp"

namespace zavel::platform::linux {

namespace {

namespace fs = std::filesystem;

bool rootOwnedAndLocked(const fs::path& item, struct stat& info) {
  if (::lstat(item.c_str(), &info) != 0) return false;
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !S_ISLNK(info.st_mode);
}

// Every item from `top` down to `leaf` (both included) is root's, locked and not a link,
// and the leaf is a regular file.
bool chainIsLocked(const fs::path& top, const fs::path& leaf) {
  const fs::path relative = leaf.lexically_relative(top);
  struct stat info {};
  if (!rootOwnedAndLocked(top, info)) return false;
  fs::path item = top;
  for (const fs::path& part : relative) {
    item /= part;
    if (!rootOwnedAndLocked(item, info)) return false;
  }
  return S_ISREG(info.st_mode);
}

// `path` relative to `folder` when it lies strictly below it, as text.
std::optional<fs::path> below(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return relative;
}

}  // namespace

std::optional<CodeIdentity> executableIdentity(const fs::path& executable,
                                               const SystemPaths& paths) {
  const fs::path path = executable.lexically_normal();
  if (!path.is_absolute()) return std::nullopt;

  const fs::path applications = paths.applications().lexically_normal();
  if (auto relative = below(path, applications)) {
    const fs::path bundleName = *relative->begin();
    const fs::path inside = relative->lexically_relative(bundleName);
    const auto identifier = Installation::identifierOfExecutable(inside);
    if (!identifier) return std::nullopt;
    const fs::path bundle = applications / bundleName;
    if (!Installation::isProtected(bundle, applications)) return std::nullopt;
    if (!chainIsLocked(bundle, path)) return std::nullopt;
    return CodeIdentity{CodeIdentity::Anchor::developer, std::string(FamilyIDs::kTeam),
                        std::string(*identifier)};
  }

  const fs::path root = paths.root.lexically_normal();
  if (below(path, paths.under("/usr").lexically_normal())) {
    if (!chainIsLocked(root, path)) return std::nullopt;
    return CodeIdentity{CodeIdentity::Anchor::apple, {}, "com.apple." + path.filename().string()};
  }
  return std::nullopt;
}

ProcessIdentity processIdentity(int pidfd, const SystemPaths& paths) {
  const std::int32_t pid = pidOfPidfd(pidfd);
  if (pid <= 0) return {std::nullopt, IdentityError::gone};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";

  // Both reads may land on another process if the peer died and its pid was reused in
  // between; the liveness check after them rules that out, because a pinned process that
  // is still running still owns its pid.
  struct stat running {};
  if (::stat(link.c_str(), &running) != 0) {
    const int error = errno;
    if (!isAlive(pidfd)) return {std::nullopt, IdentityError::gone};
    return {std::nullopt,
            error == EACCES || error == EPERM ? IdentityError::hidden : IdentityError::unsigned_};
  }
  char buffer[4096];
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (!isAlive(pidfd)) return {std::nullopt, IdentityError::gone};
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};

  const fs::path executable(std::string(buffer, static_cast<std::size_t>(length)));
  auto identity = executableIdentity(executable, paths);
  if (!identity) return {};
  // The text names where the program was started from; the file there now must be the one
  // the process runs.
  struct stat installed {};
  if (::lstat(executable.c_str(), &installed) != 0 || installed.st_dev != running.st_dev ||
      installed.st_ino != running.st_ino) {
    return {};
  }
  return {std::move(identity), IdentityError::unsigned_};
}

}  // namespace zavel::platform::linux
