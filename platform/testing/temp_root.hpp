#pragma once
// Test helper: a temporary system root, removed with everything under it.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/system_paths.hpp"

namespace zavel::testing {

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zavel-root-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category());
    path_ = pattern;
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  ~TempRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  platform::SystemPaths paths() const { return platform::SystemPaths{path_}; }

 private:
  std::filesystem::path path_;
};

}  // namespace zavel::testing
