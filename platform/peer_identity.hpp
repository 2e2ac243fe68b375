#pragma once
// Who is on the other end of a local connection: the effective uid the kernel recorded for
// it, and the code identity of the process behind it (what a code requirement is checked
// against). The IPC server and client take one; the flow host asks it about the processes
// behind flows.
//
// The uid is the security boundary; the code identity is defence in depth on top of it.

#include <cstdint>
#include <optional>

#include "platform/code_requirement.hpp"

namespace zavel::platform {

enum class IdentityError {
  unsigned_,  // the executable is not one the system vouches for
  hidden,     // the system will not show us the process (a more privileged peer)
  gone,       // the process has exited, or could not be pinned against pid reuse
};

struct ProcessIdentity {
  std::optional<CodeIdentity> identity;
  IdentityError error = IdentityError::unsigned_;  // meaningful when identity is absent
};

struct PeerProcess {
  std::uint32_t euid = 0;
  std::int32_t pid = 0;
  ProcessIdentity code;  // judged only when asked for
};

class PeerIdentity {
 public:
  virtual ~PeerIdentity() = default;

  // The peer of a connected Unix stream socket, and with `withCode` its code identity.
  // Call it at once after accept() or connect(): the process is pinned from what the kernel
  // recorded for the connection, and every moment later widens the window in which its pid
  // may come to name another process. Throws std::system_error when the socket has no peer.
  virtual PeerProcess peerOf(int socket, bool withCode) const = 0;

  // The code identity of the running process `pid`, named by pid alone: a pid that is
  // reused while this runs is judged as the new process.
  virtual ProcessIdentity processIdentity(std::int32_t pid) const = 0;
};

}  // namespace zavel::platform
