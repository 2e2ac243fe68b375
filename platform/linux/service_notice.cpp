#include "platform/linux/service_notice.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace zavel::platform::linux {

namespace {

void notice(const char* state) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  // Best effort: a notice systemd did not take shows up as its watchdog acting, not here.
  (void)sd_notify(0, state);
}

}  // namespace

void noticeReady() { notice("READY=1"); }
void noticeAlive() { notice("WATCHDOG=1"); }

}  // namespace zavel::platform::linux
