#pragma once
// Whether the desktop app is running for this user: the session agent reopens it when not.

#include <cstddef>

namespace zavel::platform {

class AppPresence {
 public:
  virtual ~AppPresence() = default;
  // How many instances of the app run for the calling user; only zero or more counts.
  virtual std::size_t runningInstances() const = 0;
};

}  // namespace zavel::platform
