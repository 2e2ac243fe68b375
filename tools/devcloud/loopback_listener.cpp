#include "tools/devcloud/loopback_listener.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zavel::devcloud {

int bindLoopback(httplib::Server& server, int port) {
  constexpr const char* kLoopback = "127.0.0.1";
  // Headers and body go out in separate writes; without this each answer waits for the
  // client's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  // SO_REUSEADDR alone: a restart may take over connections left in TIME_WAIT, but never a
  // port a live server listens on.
  server.set_socket_options([](socket_t socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  errno = 0;
  const int bound = port == 0 ? server.bind_to_any_port(kLoopback)
                              : (server.bind_to_port(kLoopback, port) ? port : -1);
  if (bound > 0) return bound;
  const int error = errno;
  throw std::runtime_error(
      "cannot listen on " + std::string(kLoopback) + ":" + std::to_string(port) + ": " +
      (error != 0 ? std::generic_category().message(error) : "the system refused"));
}

}  // namespace zavel::devcloud
