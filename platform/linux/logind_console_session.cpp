#include "platform/linux/logind_console_session.hpp"

#include <systemd/sd-login.h>

#include <cstdlib>

namespace zavel::platform::linux {

bool LogindConsoleSession::available() { return sd_get_seats(nullptr) > 0; }

std::optional<std::uint32_t> LogindConsoleSession::consoleUser() const {
  char* session = nullptr;
  uid_t uid = 0;
  // A machine without logind or without a graphical seat has nobody at the console.
  const int result = sd_seat_get_active("seat0", &session, &uid);
  std::free(session);
  if (result < 0) return std::nullopt;
  return static_cast<std::uint32_t>(uid);
}

}  // namespace zavel::platform::linux
