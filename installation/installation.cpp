/*
 * Decides whether an app bundle is a protected installation, and maps paths inside it.
 * `isProtected` resolves the bundle's links, checks where it lies and its extension, then asks
 * `itemIsProtected` about each listed item in order and stops at the first failure.
 * `bundleOfExecutable` climbs up from a resolved executable path. `identifierOfExecutable` matches
 * a path inside the bundle against the layout constants by exact text.
 */
#include "installation/installation.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <system_error>

#include "common/family_ids.hpp"

namespace zavel::Installation {

namespace {

namespace fs = std::filesystem;

// Links resolved; a path that does not exist (yet) keeps its unresolved remainder, so the
// item checks below fail on it rather than the resolution throwing.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(fs::absolute(path, error), error);
  return error ? path.lexically_normal() : result;
}

bool itemIsProtected(const fs::path& item) {
  struct stat info {};
  // lstat rather than stat, so a link is judged as itself and not by its target; a missing item or
  // any other lstat error makes the item fail.
  if (::lstat(item.c_str(), &info) != 0) return false;
  if (info.st_uid != 0) return false;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return !S_ISLNK(info.st_mode);
}

}  // namespace

bool isProtected(const fs::path& bundle, const fs::path& applicationsFolder) {
  const fs::path path = resolved(bundle);
  // Exact text after resolution: a bundle in a subfolder of the folder fails here.
  if (path.parent_path().native() != applicationsFolder.native()) return false;
  if (path.extension().native() != ".app") return false;
  for (std::string_view relative : kProtectedPaths) {
    const fs::path item = relative.empty() ? path : path / relative;
    if (!itemIsProtected(item)) return false;
  }
  return true;
}

fs::path bundleOfExecutable(std::string_view argument0) {
  if (argument0.empty()) throw std::invalid_argument("no executable path");
  fs::path path = resolved(fs::path(argument0));
  // For example, /Applications/X.app/Contents/Library/LaunchServices/Guardel becomes
  // /Applications/X.app.
  for (int i = 0; i < 4; ++i) path = path.parent_path();
  return path;
}

std::optional<std::string_view> identifierOfExecutable(const fs::path& relative) {
  const std::string& text = relative.native();
  if (text == kAppExecutable) return FamilyIDs::kApp;
  if (text == kDaemonExecutable) return FamilyIDs::kService;
  if (text == kAgentExecutable) return FamilyIDs::kAgent;
  if (text == kFilterExecutable) return FamilyIDs::kFilter;
  return std::nullopt;
}

}  // namespace zavel::Installation
