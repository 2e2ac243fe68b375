/*
 * Reports a user's logind session and the displays behind the kernel's DRM connectors.
 * sessionDictionary asks logind whether the user has any session and whether seat0's active
 * session is theirs. Only when it is does it also read that session's LockedHint over the system
 * bus. activeDisplays and displayIsAsleep each rescan the DRM directory through
 * connectedConnectors, so a display id is a position in the sorted list of connected connectors at
 * the time of that call.
 */
#include "platform/linux/logind_session_probe.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace zavel::platform::linux {

namespace {

// Frees, with std::free, the C strings that the sd-bus and sd-login calls hand over.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// The session's LockedHint over the system bus; absent when logind does not answer.
std::optional<bool> lockedHint(const char* session) {
  // Opens a new system-bus connection on each call and closes it before returning, whatever the
  // outcome.
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  char* raw = nullptr;
  std::optional<bool> locked;
  // Escapes the session id into an object path under /org/freedesktop/login1/session.
  if (sd_bus_path_encode("/org/freedesktop/login1/session", session, &raw) >= 0) {
    const CString path(raw);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int value = 0;
    if (sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path.get(),
                                    "org.freedesktop.login1.Session", "LockedHint", &error, 'b',
                                    &value) >= 0) {
      locked = value != 0;
    }
    sd_bus_error_free(&error);
  }
  sd_bus_flush_close_unref(bus);
  return locked;
}

std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool LogindSessionProbe::available() {
  std::error_code ignored;
  return sd_booted() > 0 || std::filesystem::exists("/run/systemd/seats", ignored);
}

std::optional<SessionProbe::Dictionary> LogindSessionProbe::sessionDictionary() const {
  char** sessions = nullptr;
  // Only the count is used, and the list is freed at once; zero sessions or an error means the
  // user has no session at all.
  const int count = sd_uid_get_sessions(uid_, 0, &sessions);
  if (sessions) {
    for (char** s = sessions; *s; ++s) std::free(*s);
    std::free(static_cast<void*>(sessions));
  }
  if (count <= 0) return std::nullopt;

  Dictionary dictionary;
  char* raw = nullptr;
  uid_t activeUid = 0;
  const int active = sd_seat_get_active("seat0", &raw, &activeUid);
  const CString session(raw);
  // Any error from sd_seat_get_active, or a missing session, counts as not on the console.
  const bool onConsole = active >= 0 && session && activeUid == uid_;
  dictionary.emplace(std::string(kOnConsoleKey), onConsole);
  if (onConsole) {
    if (const auto locked = lockedHint(session.get())) {
      dictionary.emplace(std::string(kScreenLockedKey), *locked);
    }
  }
  return dictionary;
}

std::optional<std::vector<std::string>> LogindSessionProbe::connectedConnectors(
    bool& anyConnector) const {
  anyConnector = false;
  std::vector<std::string> connected;
  std::error_code error;
  // A missing DRM directory is no failure: it gives an empty list with anyConnector left false.
  if (!std::filesystem::exists(drm_, error)) return connected;
  std::filesystem::directory_iterator entries(drm_, error);
  if (error) return std::nullopt;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Connectors are "card<N>-<type>-<index>"; "card<N>" alone is the device.
    if (!name.starts_with("card") || name.find('-') == std::string::npos) continue;
    anyConnector = true;
    // An unreadable status file gives an empty first line, so that connector counts as
    // disconnected.
    if (firstLine(entry.path() / "status") == "connected") connected.push_back(name);
  }
  // Sorting makes ids independent of directory order; for example, with card0-DP-1 and
  // card0-HDMI-A-1 connected, they get ids 1 and 2.
  std::sort(connected.begin(), connected.end());
  return connected;
}

std::optional<std::vector<std::uint32_t>> LogindSessionProbe::activeDisplays(
    std::size_t capacity) const {
  bool anyConnector = false;
  const auto connected = connectedConnectors(anyConnector);
  if (!connected) return std::nullopt;
  std::vector<std::uint32_t> ids;
  // No connectors at all gives display 0 if the capacity allows one; connectors that exist but are
  // all disconnected give an empty list.
  if (!anyConnector) {
    if (capacity > 0) ids.push_back(0);
    return ids;
  }
  // Ids run from 1 and stop at the capacity: three connected connectors with a capacity of 2 give
  // {1, 2}.
  for (std::size_t i = 0; i < connected->size() && ids.size() < capacity; ++i) {
    ids.push_back(static_cast<std::uint32_t>(i + 1));
  }
  return ids;
}

bool LogindSessionProbe::displayIsAsleep(std::uint32_t id) const {
  // Display 0 stands for the session alone and is never asleep.
  if (id == 0) return false;
  bool anyConnector = false;
  const auto connected = connectedConnectors(anyConnector);
  // An unreadable directory, or an id past the current list, counts as asleep.
  if (!connected || id > connected->size()) return true;
  // Anything but the exact text On, including an unreadable dpms file, counts as asleep.
  return firstLine(drm_ / (*connected)[id - 1] / "dpms") != "On";
}

}  // namespace zavel::platform::linux
