#pragma once
// Who is on the other end of a connected Unix socket, as the kernel recorded it when the
// connection was made (for a client, the server that called listen()), and the peer
// process pinned with a pidfd so that its pid can never come to name another process.
//
// Two ways to pin:
// - kernelPidfd: SO_PEERPIDFD (Linux 6.5 and later). The kernel pinned the process that
//   made the connection when it was made; nothing can slip in between.
// - openByPid: pidfd_open() of the pid SO_PEERCRED reports (any kernel with pidfds, among
//   them Debian 12's 6.1). Weaker: the pid was recorded at connect() and is only pinned
//   now, so the connecting process may have exited and its pid been reused in between.
//   The pinned process is therefore refused unless it still holds the other end of this
//   connection (closing the window between connect and accept, while the connection waits
//   in the listen queue), started no later than the connection was accepted (closing the
//   window between accept and pidfd_open, except for a reuse within the same clock tick)
//   and still runs with the recorded uid. What remains is what the kernel's pin has too:
//   a process that hands its connection to a child and execs another program, or whose
//   child inherits the connection and reuses the pid, is judged by what runs under that
//   pid. The uid check, which rests on the kernel's record alone, is unaffected.

#include <cstdint>

#include "platform/unique_fd.hpp"

namespace zavel::platform::linux {

enum class PinStrategy {
  automatic,    // the kernel's pidfd where the kernel has it, else by pid
  kernelPidfd,  // SO_PEERPIDFD only: unpinned on older kernels
  openByPid,    // pidfd_open() of the recorded pid, with the checks above
};

struct PeerCredentials {
  std::uint32_t euid = 0;
  std::int32_t pid = 0;
  // Invalid when the peer could not be pinned (it has gone, the kernel cannot pin by this
  // strategy, or the pid now names a process that fails the checks).
  UniqueFd pidfd;
};

// Throws std::system_error when the socket has no peer credentials. Call it at once after
// accept() or connect(): the time of the call stands for the time of the accept.
PeerCredentials peerCredentials(int socket, PinStrategy strategy = PinStrategy::automatic);

// Whether this kernel pins peers itself (SO_PEERPIDFD).
bool kernelPinsPeers();

// The pid a pidfd pins, in this process's pid namespace; 0 once that process has exited or
// when it is not visible from here.
std::int32_t pidOfPidfd(int pidfd);
// Whether the pinned process is still running (a zombie counts as running).
bool isAlive(int pidfd);

}  // namespace zavel::platform::linux
