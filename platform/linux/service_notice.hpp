#pragma once
// Notices to systemd for a service started with Type=notify and a watchdog. Each does nothing
// unless systemd gave the process a notification socket (NOTIFY_SOCKET), so a program run by
// hand, by a test or by anything else sends nothing.

namespace zavel::platform::linux {

// The service has finished starting and serves.
void noticeReady();
// The service's heartbeat is alive: the watchdog's time starts again.
void noticeAlive();

}  // namespace zavel::platform::linux
