#pragma once
// Test helper: the SO_MARK the kernel holds for one of this process's own TCP sockets, found
// by its two ends. A server in the test sees a client's address; when the client runs in the
// same process (a proxy, an HTTP client), this finds the client's socket among the process's
// descriptors and asks the kernel for its mark while the exchange is still open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace zavel::testing {

// The mark of the IPv4 TCP socket of this process bound to `localAddress`:`localPort` and
// connected to `peerAddress`:`peerPort`; nullopt when the process holds no such socket.
inline std::optional<std::uint32_t> ownSocketMark(const std::string& localAddress,
                                                  std::uint16_t localPort,
                                                  const std::string& peerAddress,
                                                  std::uint16_t peerPort) {
  const auto same = [](const sockaddr_in& seen, const std::string& address, std::uint16_t port) {
    in_addr wanted{};
    return ::inet_pton(AF_INET, address.c_str(), &wanted) == 1 && seen.sin_family == AF_INET &&
           seen.sin_addr.s_addr == wanted.s_addr && ntohs(seen.sin_port) == port;
  };
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
      continue;
    }
    if (!same(local, localAddress, localPort) || !same(peer, peerAddress, peerPort)) continue;
    std::uint32_t mark = 0;
    socklen_t markSize = sizeof mark;
    if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &markSize) != 0) return std::nullopt;
    return mark;
  }
  return std::nullopt;
}

}  // namespace zavel::testing
