#pragma once
// The system-extension manager's stand-in: the activation state of each extension kept in
// "extensions.json" under the stand-ins' directory (manager_state.hpp), with the platform's
// results and delegate callbacks. How the next activations go is settable per extension,
// for tests and the demo; the default completes at once.
//
// Callbacks come later, one per `post` of the function the owner injects (the app posts to
// its Qt thread), never from inside submitActivation: as the platform calls back on the
// queue the request named. Use from that one thread.
//
// The document: {"extensions": {"<identifier>": {"state": "activated", "version": "0.1.0",
// "submissions": 2, "next": {"asksToReplace": false, "needsApproval": false,
// "end": "completed"}}}}. States: "activated", "awaitingApproval", "awaitingReboot".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/extension_manager.hpp"
#include "platform/system_paths.hpp"

namespace zavel::platform::sim {

class FileExtensionManager final : public ExtensionManager {
 public:
  using Post = std::function<void(std::function<void()>)>;

  // The version every activation installs.
  static constexpr std::string_view kVersion = "0.1.0";

  struct Activation {
    enum class End { completed, completedAfterReboot, fails, waitsForApproval };
    // An installed version is to be replaced: the delegate is asked first, and a request
    // whose delegate declines fails.
    bool asksToReplace = false;
    // The person must allow the extension: the delegate is told before the end.
    bool needsApproval = false;
    // waitsForApproval ends nothing: approve() finishes the request later.
    End end = End::completed;
  };

  FileExtensionManager(const SystemPaths& paths, Post post);

  void submitActivation(std::string_view identifier, std::weak_ptr<Delegate> delegate) override;

  // How the next activations of `identifier` go.
  void setActivation(std::string_view identifier, Activation activation);
  // The person allows the extension: it is activated, and every request waiting for the
  // approval finishes as completed.
  void approve(std::string_view identifier);
  // "activated", "awaitingApproval", "awaitingReboot"; absent when never activated.
  std::optional<std::string> state(std::string_view identifier) const;
  // How many activation requests were submitted.
  int submissions(std::string_view identifier) const;
  const std::filesystem::path& stateFile() const { return file_; }

 private:
  // What callbacks still to come need; shared with them, so they may outlive the manager.
  struct Shared;

  std::filesystem::path file_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zavel::platform::sim
