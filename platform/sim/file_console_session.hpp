#pragma once
// The console user as a file under the system root holding the uid in decimal: written by
// tests and the demo, where no graphical login exists. No file, or anything but a uid,
// means nobody is at the console.

#include <filesystem>

#include "platform/console_session.hpp"
#include "platform/system_paths.hpp"

namespace zavel::platform::sim {

class FileConsoleSession final : public ConsoleSession {
 public:
  explicit FileConsoleSession(const SystemPaths& paths)
      : file_(paths.under("/var/run/zavel-family-console-user")) {}

  std::optional<std::uint32_t> consoleUser() const override;
  // Sets (or with absent, clears) the console user.
  void setConsoleUser(std::optional<std::uint32_t> uid) const;

 private:
  std::filesystem::path file_;
};

}  // namespace zavel::platform::sim
