/*
 * Tags a socket with the daemon's mark through SO_MARK. The logging variant reports only the first
 * refusal, shared across threads through an atomic flag, and leaves the setsockopt error in errno
 * for the caller.
 */
#include "platform/socket_mark.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log.hpp"

namespace zavel::platform {

bool markDaemonSocket(int fd) {
  const std::uint32_t mark = kDaemonSocketMark;
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

bool markDaemonSocketOrLog(int fd) {
  if (markDaemonSocket(fd)) return true;
  const int error = errno;
  // Refused once, refused for every socket: one record says it all.
  static std::atomic<bool> reported = false;
  if (!reported.exchange(true)) {
    log::fault("com.zavelapp.family.mac.service", "network",
               std::string("cannot mark the daemon's sockets (") + std::strerror(error) +
                   "): its traffic is not told apart from other programs'");
  }
  // Restored because building and writing the log record may change errno.
  errno = error;
  return false;
}

}  // namespace zavel::platform
