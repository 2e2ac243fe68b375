#include "platform/socket_mark.hpp"

#include <sys/socket.h>

namespace zavel::platform {

bool markDaemonSocket(int fd) {
  const std::uint32_t mark = kDaemonSocketMark;
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

}  // namespace zavel::platform
