#pragma once
// What the machine says about itself for the enrollment: the name people know it by and
// the operating system's version text.

#include <optional>
#include <string>

namespace zavel::platform {

class HostInfo {
 public:
  virtual ~HostInfo() = default;
  // The machine's name as shown to people, in whatever bytes the system holds; absent
  // when it has none.
  virtual std::optional<std::string> localizedHostName() const = 0;
  // The operating system's version as the system reports it for display.
  virtual std::string osVersion() const = 0;
};

}  // namespace zavel::platform
