#pragma once
// The user's graphical session as logind and the kernel's display connectors know it.
//
// Session: the user is on the console when the active session of seat0 is theirs; its
// LockedHint (set by the desktop's screen locker) is the lock value, left out when logind
// does not say. A user without any logind session has no session at all.
//
// Displays: the connected connectors under /sys/class/drm, each asleep unless its DPMS state
// is "On". Where there are no connectors at all (a virtual machine, a remote desktop) the
// active session is the only sign left: it counts as one awake display.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/session_probe.hpp"

namespace zavel::platform::linux {

class LogindSessionProbe final : public SessionProbe {
 public:
  explicit LogindSessionProbe(std::uint32_t uid,
                              std::filesystem::path drmDirectory = "/sys/class/drm")
      : uid_(uid), drm_(std::move(drmDirectory)) {}

  // Whether logind runs on this machine (systemd booted it, or its seat directory exists).
  static bool available();

  std::optional<Dictionary> sessionDictionary() const override;
  // Ids count from 1 in connector-name order; 0 is the stand-in display of a machine
  // without connectors.
  std::optional<std::vector<std::uint32_t>> activeDisplays(std::size_t capacity) const override;
  bool displayIsAsleep(std::uint32_t id) const override;

 private:
  // The connected connectors, sorted by name; absent when the directory cannot be read.
  std::optional<std::vector<std::string>> connectedConnectors(bool& anyConnector) const;

  std::uint32_t uid_;
  std::filesystem::path drm_;
};

}  // namespace zavel::platform::linux
