#pragma once
// The mark the daemon puts on its own sockets (the cloud client's and the DNS proxy's
// upstream ones), so that the kernel's blocking rules let the daemon's traffic through.

#include <cstdint>

namespace zavel::platform {

inline constexpr std::uint32_t kDaemonSocketMark = 0x5a46'0001;

// Marks the socket `fd` with kDaemonSocketMark. Needs CAP_NET_ADMIN; false (errno set) when
// the kernel refused.
bool markDaemonSocket(int fd);

}  // namespace zavel::platform
