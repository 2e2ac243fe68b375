#pragma once
// Who is on the other end of a connected Unix socket, as the kernel recorded it when the
// connection was made (for a client, the server that called listen()).

#include <cstdint>

#include "platform/unique_fd.hpp"

namespace zavel::platform::linux {

struct PeerCredentials {
  std::uint32_t euid = 0;
  std::int32_t pid = 0;
  // The peer process pinned by the kernel: unlike `pid`, it can never come to name another
  // process. Invalid when the kernel could not give one (the peer has gone).
  UniqueFd pidfd;
};

// Throws std::system_error when the socket has no peer credentials.
PeerCredentials peerCredentials(int socket);

// The pid a pidfd pins, in this process's pid namespace; absent once that process has
// exited or when it is not visible from here.
std::int32_t pidOfPidfd(int pidfd);
// Whether the pinned process is still running (a zombie counts as running).
bool isAlive(int pidfd);

}  // namespace zavel::platform::linux
