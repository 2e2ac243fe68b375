#pragma once
// Binding the cloud's servers to 127.0.0.1.

#include <httplib.h>

namespace zavel::devcloud {

// Binds `server` to 127.0.0.1:`port` (0: a port the kernel picks) and returns the port.
// A port another program listens on is refused: cpp-httplib would set SO_REUSEPORT, and two
// clouds sharing a port would split the requests and the state between them. Throws
// std::runtime_error naming the port and the system's reason.
int bindLoopback(httplib::Server& server, int port);

}  // namespace zavel::devcloud
