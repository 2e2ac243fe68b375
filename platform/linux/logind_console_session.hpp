#pragma once
// The console user as logind knows it: the user of the active session on seat0.

#include "platform/console_session.hpp"

namespace zavel::platform::linux {

class LogindConsoleSession final : public ConsoleSession {
 public:
  // Whether logind runs and knows a seat; without it nobody is ever at the console.
  static bool available();

  std::optional<std::uint32_t> consoleUser() const override;
};

}  // namespace zavel::platform::linux
