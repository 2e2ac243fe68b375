#pragma once
// Test helper: an app bundle with every item of the layout, installed as root installs it
// (directories 0755, executables 0755, definitions 0644, all owned by the caller, which is
// root in CI).

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "installation/installation.hpp"

namespace zavel::testing {

// Where each deliverable's executable goes; `program` (when given) is copied to each, so
// that a test can start it from there. Returns the bundle's path.
inline std::filesystem::path makeBundle(const std::filesystem::path& folder,
                                        const std::string& name = "Zavel Family.app",
                                        const std::filesystem::path& program = {}) {
  namespace fs = std::filesystem;
  const fs::path bundle = folder / name;
  const auto directory = [](const fs::path& path) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms(0755));
  };
  const auto file = [&](std::string_view relative, bool executable) {
    const fs::path path = bundle / relative;
    directory(path.parent_path());
    if (executable && !program.empty()) {
      fs::copy_file(program, path, fs::copy_options::overwrite_existing);
    } else {
      std::ofstream(path) << (executable ? "#!/bin/sh\nexit 0\n" : "<plist/>\n");
    }
    fs::permissions(path, fs::perms(executable ? 0755 : 0644));
  };
  directory(folder);
  directory(bundle);
  file(Installation::kAppExecutable, true);
  file(Installation::kDaemonExecutable, true);
  file(Installation::kAgentExecutable, true);
  file(Installation::kFilterExecutable, true);
  file(Installation::kDaemonLaunchDefinition, false);
  file(Installation::kAgentLaunchDefinition, false);
  // Directories that makeBundle walked into keep 0755; make sure the ones above do too.
  for (fs::path p = bundle / Installation::kFilterExecutable; p != bundle; p = p.parent_path()) {
    if (fs::is_directory(p)) fs::permissions(p, fs::perms(0755));
  }
  return bundle;
}

}  // namespace zavel::testing
