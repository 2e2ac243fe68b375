#pragma once
// The app's window face: builds the Qt application, the model, the home view's presenter and
// the shell, and runs the event loop until the shell lets the app quit.

#include <filesystem>
#include <optional>

namespace zavel::app {

struct WindowOptions {
  bool preview = false;
  std::optional<std::filesystem::path> snapshot;      // used only with `preview`
  std::optional<std::filesystem::path> liveSnapshot;  // development
};

// The exit status of the event loop.
int runWindow(int argc, char** argv, const WindowOptions& options);

}  // namespace zavel::app
