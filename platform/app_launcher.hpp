#pragma once
// Opens the desktop app in the background, as the session agent does when the app is gone.

#include <filesystem>
#include <functional>

namespace zavel::platform {

class AppLauncher {
 public:
  // Called once with whether the app was started.
  using Completion = std::function<void(bool opened)>;

  virtual ~AppLauncher() = default;
  // Starts the app of `bundle` without bringing it to the front. Returns at once;
  // `completion` runs later on the launcher's executor, never inside this call.
  virtual void open(const std::filesystem::path& bundle, Completion completion) = 0;
};

}  // namespace zavel::platform
