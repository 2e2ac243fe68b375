#pragma once
// The content-filter manager's stand-in: the saved filter configuration kept in
// "filter.json" under the stand-ins' directory (manager_state.hpp). Like the platform's
// manager it holds a working copy that loading replaces with what was saved and saving
// writes back. Loads and saves can be made to fail, for tests and the demo.
//
// Completions come later, one per `post` of the function the owner injects (the app posts
// to its Qt thread), never from inside the call. Use from that one thread.
//
// The document: {"configuration": {"providerConfiguration": {"filterSockets": true,
// "filterPackets": false, "filterDataProviderBundleIdentifier": "..."},
// "localizedDescription": "...", "enabled": true}, "failures": {"load": "...", "save": "..."}}.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/filter_manager.hpp"
#include "platform/system_paths.hpp"

namespace zavel::platform::sim {

class FileFilterManager final : public FilterManager {
 public:
  using Post = std::function<void(std::function<void()>)>;

  struct Configuration {
    std::optional<FilterProviderConfiguration> provider;
    std::string localizedDescription;
    bool enabled = false;
    friend bool operator==(const Configuration&, const Configuration&) = default;
  };

  FileFilterManager(const SystemPaths& paths, Post post);

  void loadFromPreferences(Completion completion) override;
  void setProviderConfiguration(FilterProviderConfiguration configuration) override;
  void setLocalizedDescription(std::string description) override;
  void setEnabled(bool enabled) override;
  void saveToPreferences(Completion completion) override;

  // Makes loads or saves fail with `error` (absent: succeed again).
  void setLoadFailure(std::optional<std::string> error);
  void setSaveFailure(std::optional<std::string> error);
  // What is saved; absent when nothing is (or the document cannot be read).
  std::optional<Configuration> saved() const;
  // The working copy.
  const Configuration& current() const { return current_; }
  const std::filesystem::path& stateFile() const { return file_; }

 private:
  std::optional<std::string> failure(const char* which) const;
  void setFailure(const char* which, std::optional<std::string> error);

  std::filesystem::path file_;
  Post post_;
  Configuration current_;
};

}  // namespace zavel::platform::sim
