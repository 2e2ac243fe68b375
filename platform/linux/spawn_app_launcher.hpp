#pragma once
// Opens the desktop app by starting its executable from the bundle: no arguments (the app
// decides itself whether to come to the front, and nothing here asks it to), in a session
// of its own so that it outlives the agent's, with standard input and output on /dev/null.
//
// Each child is watched through a pidfd on the launcher's executor and reaped when it ends,
// so no zombie stays behind. Single-threaded: use from the executor's thread.

#include <memory>

#include <asio/any_io_executor.hpp>

#include "platform/app_launcher.hpp"

namespace zavel::platform::linux {

class SpawnAppLauncher final : public AppLauncher {
 public:
  explicit SpawnAppLauncher(asio::any_io_executor executor);
  // Children still running are no longer watched; they are left to run.
  ~SpawnAppLauncher() override;
  SpawnAppLauncher(const SpawnAppLauncher&) = delete;
  SpawnAppLauncher& operator=(const SpawnAppLauncher&) = delete;

  // Opened means the executable started; a missing or unrunnable one is not opened.
  void open(const std::filesystem::path& bundle, Completion completion) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zavel::platform::linux
