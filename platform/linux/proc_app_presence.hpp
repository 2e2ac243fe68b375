#pragma once
// The desktop app's instances as /proc lists them: processes whose executable is the very
// file of the app (same device and inode, so a copy elsewhere or a different program of the
// same name does not count) and whose effective uid is the user's.

#include <cstdint>
#include <filesystem>

#include "platform/app_presence.hpp"

namespace zavel::platform::linux {

class ProcAppPresence final : public AppPresence {
 public:
  ProcAppPresence(std::filesystem::path appExecutable, std::uint32_t uid,
                  std::filesystem::path proc = "/proc")
      : executable_(std::move(appExecutable)), uid_(uid), proc_(std::move(proc)) {}

  // Zero when the app's executable itself cannot be examined.
  std::size_t runningInstances() const override;

 private:
  std::filesystem::path executable_;
  std::uint32_t uid_;
  std::filesystem::path proc_;
};

}  // namespace zavel::platform::linux
