#pragma once
// The mark the daemon puts on its own sockets (the cloud client's and the DNS proxy's
// upstream ones), so that the kernel's blocking rules let the daemon's traffic through.

#include <cstdint>

namespace zavel::platform {

inline constexpr std::uint32_t kDaemonSocketMark = 0x5a46'0001;

// Marks the socket `fd` with kDaemonSocketMark. Needs CAP_NET_ADMIN; false (errno set) when
// the kernel refused.
bool markDaemonSocket(int fd);

// Whether a component marks the sockets it opens: only the daemon's own do.
enum class SocketMarking { none, daemon };

// markDaemonSocket for a socket that is used whatever the answer: a refusal (a process that is
// not root) is logged once per process, as a fault, and the socket goes out unmarked, its
// traffic then treated as anyone's.
bool markDaemonSocketOrLog(int fd);

}  // namespace zavel::platform
