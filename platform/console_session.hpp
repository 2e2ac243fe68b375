#pragma once
// Who is logged in at the physical console.

#include <cstdint>
#include <optional>

namespace zavel::platform {

class ConsoleSession {
 public:
  virtual ~ConsoleSession() = default;
  // The uid of the user at the console, absent when nobody is logged in there.
  virtual std::optional<std::uint32_t> consoleUser() const = 0;
};

}  // namespace zavel::platform
