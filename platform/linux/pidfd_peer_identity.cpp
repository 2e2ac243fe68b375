/*
 * Reads a socket peer's uid and pid with the configured pin strategy and, on request, judges the
 * code the pinned process runs. processIdentity pins a bare pid with pidfd_open and applies none
 * of peerCredentials' checks.
 */
#include "platform/linux/pidfd_peer_identity.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/linux/process_identity.hpp"

namespace zavel::platform::linux {

PeerProcess PidfdPeerIdentity::peerOf(int socket, bool withCode) const {
  const PeerCredentials credentials = peerCredentials(socket, strategy_);
  PeerProcess peer{credentials.euid, credentials.pid, {}};
  if (withCode) {
    // A peer that could not be pinned is reported as gone, never judged by its pid.
    peer.code = credentials.pidfd ? linux::processIdentity(credentials.pidfd.get(), paths_)
                                  : ProcessIdentity{std::nullopt, IdentityError::gone};
  }
  return peer;
}

ProcessIdentity PidfdPeerIdentity::processIdentity(std::int32_t pid) const {
  if (pid <= 0) return {std::nullopt, IdentityError::gone};
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return {std::nullopt, IdentityError::gone};
  return linux::processIdentity(pidfd.get(), paths_);
}

}  // namespace zavel::platform::linux
