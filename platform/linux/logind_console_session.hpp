#pragma once
// The console user as logind knows it: the user of the active session on seat0.

#include "platform/console_session.hpp"

namespace zavel::platform::linux {

class LogindConsoleSession final : public ConsoleSession {
 public:
  std::optional<std::uint32_t> consoleUser() const override;
};

}  // namespace zavel::platform::linux
