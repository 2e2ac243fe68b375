#pragma once
// Test helper: network namespaces of the test's own, and the traffic it sends through them.
//
// A NetworkNamespace is held by a child process made for it (forked, unshare(CLONE_NEWNET),
// waiting on a pipe), so it lives exactly as long as the helper and can be named by pid to
// `ip` and `nsenter`. The holder dies with the thread that made it (PR_SET_PDEATHSIG): make
// it on a thread that outlives it. Code enters it on a thread of its own (`run`); sockets made
// there stay in it, so the test can use them from any thread afterwards. Nothing here ever acts on
// the namespace the test started in: `run` checks that it left it before calling the body.
//
// `linkNamespaces` joins two with a veth pair on 10.200.0.0/24 and fd00:200::/64 (.1/::1 on
// the first, .2/::2 on the second).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

extern char** environ;

namespace zavel::testing {

inline ino_t namespaceInode(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) throw std::runtime_error(std::string("stat ") + path);
  return info.st_ino;
}

// Runs `argv` (searched in PATH) and returns its exit status (-1 when it did not exit).
inline int runCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class NetworkNamespace {
 public:
  NetworkNamespace() : home_(namespaceInode("/proc/thread-self/ns/net")) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls from here: the test may have other threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      // Holders of other namespaces must not keep this one's pipe open, nor this one theirs.
      const int keepLow = std::min(ready[1], hold[0]), keepHigh = std::max(ready[1], hold[0]);
      ::close_range(3, keepLow - 1, 0);
      ::close_range(keepLow + 1, keepHigh - 1, 0);
      ::close_range(keepHigh + 1, ~0U, 0);
      const char status = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
      if (::write(ready[1], &status, 1) != 1) ::_exit(1);
      char byte;
      while (::read(hold[0], &byte, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = platform::UniqueFd(hold[1]);
    char status = 'n';
    const bool told = ::read(ready[0], &status, 1) == 1;
    ::close(ready[0]);
    if (!told || status != 'y') {
      end();
      throw std::runtime_error("the namespace's holder could not unshare its network");
    }
    fd_ = platform::UniqueFd(
        ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_ || command({"ip", "link", "set", "lo", "up"}) != 0) {
      end();
      throw std::runtime_error("could not enter the namespace or bring its loopback up");
    }
  }
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;
  ~NetworkNamespace() { end(); }

  pid_t pid() const { return pid_; }

  // Runs `body` on a thread inside the namespace; what it throws is thrown here.
  void run(const std::function<void()>& body) const {
    std::exception_ptr failure;
    std::thread([&] {
      try {
        if (::setns(fd_.get(), CLONE_NEWNET) != 0) {
          throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
        }
        if (namespaceInode("/proc/thread-self/ns/net") == home_) {
          throw std::runtime_error("still in the test's own namespace");
        }
        body();
      } catch (...) {
        failure = std::current_exception();
      }
    }).join();
    if (failure) std::rethrow_exception(failure);
  }

  // Runs `argv` inside the namespace; its exit status.
  int command(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "--net=/proc/" + std::to_string(pid_) + "/ns/net", "--"});
    return runCommand(argv);
  }

  // A socket of the namespace.
  platform::UniqueFd socket(int domain, int type) const {
    platform::UniqueFd made;
    run([&] { made = platform::UniqueFd(::socket(domain, type | SOCK_CLOEXEC, 0)); });
    if (!made) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    return made;
  }

 private:
  void end() {
    hold_.reset();
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  ino_t home_;
  pid_t pid_ = 0;
  platform::UniqueFd hold_;
  platform::UniqueFd fd_;
};

// The veth pair's addresses.
inline constexpr const char* kNearV4 = "10.200.0.1";
inline constexpr const char* kFarV4 = "10.200.0.2";
inline constexpr const char* kNearV6 = "fd00:200::1";
inline constexpr const char* kFarV6 = "fd00:200::2";

// Joins `near` and `far` with a veth pair; throws when `ip` fails.
inline void linkNamespaces(const NetworkNamespace& near, const NetworkNamespace& far) {
  const std::vector<std::vector<std::string>> nearSteps = {
      {"ip", "link", "add", "zvnear", "type", "veth", "peer", "name", "zvfar", "netns",
       std::to_string(far.pid())},
      {"ip", "addr", "add", std::string(kNearV4) + "/24", "dev", "zvnear"},
      {"ip", "-6", "addr", "add", std::string(kNearV6) + "/64", "dev", "zvnear", "nodad"},
      {"ip", "link", "set", "zvnear", "up"},
  };
  const std::vector<std::vector<std::string>> farSteps = {
      {"ip", "addr", "add", std::string(kFarV4) + "/24", "dev", "zvfar"},
      {"ip", "-6", "addr", "add", std::string(kFarV6) + "/64", "dev", "zvfar", "nodad"},
      {"ip", "link", "set", "zvfar", "up"},
  };
  for (const auto& step : nearSteps) {
    if (near.command(step) != 0) throw std::runtime_error("ip failed in the near namespace");
  }
  for (const auto& step : farSteps) {
    if (far.command(step) != 0) throw std::runtime_error("ip failed in the far namespace");
  }
}

// An IPv4 or IPv6 socket address from text and port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;

  SocketAddress(const std::string& host, std::uint16_t port) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = family = AF_INET;
      v4->sin_port = htons(port);
      length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = family = AF_INET6;
      v6->sin6_port = htons(port);
      length = sizeof *v6;
    } else {
      throw std::invalid_argument("not an address: " + host);
    }
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Echoes TCP and UDP on one address and port of a namespace until it ends. Connections are
// served on a poll loop of its own; each may be cut any time by the test's rules.
class EchoServer {
 public:
  EchoServer(const NetworkNamespace& ns, const std::string& host, std::uint16_t port) {
    const SocketAddress address(host, port);
    tcp_ = ns.socket(address.family, SOCK_STREAM);
    udp_ = ns.socket(address.family, SOCK_DGRAM);
    const int on = 1;
    ::setsockopt(tcp_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(tcp_.get(), address.get(), address.length) != 0 || ::listen(tcp_.get(), 64) != 0) {
      throw std::runtime_error(std::string("tcp listen: ") + std::strerror(errno));
    }
    if (::bind(udp_.get(), address.get(), address.length) != 0) {
      throw std::runtime_error(std::string("udp bind: ") + std::strerror(errno));
    }
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stopRead_ = platform::UniqueFd(stop[0]);
    stopWrite_ = platform::UniqueFd(stop[1]);
    thread_ = std::thread([this] { serve(); });
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  ~EchoServer() {
    stopWrite_.reset();
    thread_.join();
  }

  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void serve() {
    std::vector<platform::UniqueFd> connections;
    for (;;) {
      std::vector<pollfd> fds = {
          {stopRead_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}, {udp_.get(), POLLIN, 0}};
      for (const auto& c : connections) fds.push_back({c.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        platform::UniqueFd c(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c) {
          ++accepted_;
          connections.push_back(std::move(c));
        }
      }
      if (fds[2].revents & POLLIN) {
        char buffer[2048];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(udp_.get(), buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n > 0) {
          ::sendto(udp_.get(), buffer, n, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
      }
      std::vector<platform::UniqueFd> open;
      for (std::size_t i = 0; i < connections.size(); ++i) {
        auto& c = connections[i];
        bool keep = true;
        // Connections accepted on this round were not polled yet.
        if (i + 3 < fds.size() && fds[i + 3].revents) {
          char buffer[65536];
          const ssize_t n = ::recv(c.get(), buffer, sizeof buffer, 0);
          keep = n > 0 && ::send(c.get(), buffer, n, MSG_NOSIGNAL) == n;
        }
        if (keep) open.push_back(std::move(c));
      }
      connections = std::move(open);
    }
  }

  platform::UniqueFd tcp_;
  platform::UniqueFd udp_;
  platform::UniqueFd stopRead_;
  platform::UniqueFd stopWrite_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// What became of an exchange: the echo came back, the socket was told off (refused, reset,
// unreachable, prohibited), or nothing happened within the wait.
enum class Exchange { echoed, cut, silent };

inline std::string toString(Exchange e) {
  switch (e) {
    case Exchange::echoed: return "echoed";
    case Exchange::cut: return "cut";
    case Exchange::silent: return "silent";
  }
  return "?";
}

// Waits up to `milliseconds` for `events` on `fd`; false on time-out.
inline bool waitFor(int fd, short events, int milliseconds) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, milliseconds);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

// Sends "ping" on a connected socket and waits for it back.
inline Exchange echo(int fd, int milliseconds = 5000) {
  const char ping[] = "ping";
  if (::send(fd, ping, 4, MSG_NOSIGNAL) != 4) return Exchange::cut;
  std::string got;
  while (got.size() < 4) {
    if (!waitFor(fd, POLLIN, milliseconds)) return Exchange::silent;
    char buffer[16];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return Exchange::cut;
    got.append(buffer, n);
  }
  return got == "ping" ? Exchange::echoed : Exchange::cut;
}

// Connects a socket made in `ns` (with SO_MARK `mark` when not 0) to host:port, into `fd`:
// echoed when connected, cut when refused, silent when nothing came within the wait.
inline Exchange connectFrom(const NetworkNamespace& ns, int type, const std::string& host,
                            std::uint16_t port, std::uint32_t mark, platform::UniqueFd& fd,
                            int milliseconds = 5000) {
  const SocketAddress address(host, port);
  fd = ns.socket(address.family, type);
  if (mark != 0 && ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    throw std::runtime_error(std::string("SO_MARK: ") + std::strerror(errno));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd.get(), address.get(), address.length) != 0) {
    if (errno != EINPROGRESS) return Exchange::cut;
    if (!waitFor(fd.get(), POLLOUT, milliseconds)) return Exchange::silent;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return Exchange::cut;
  }
  ::fcntl(fd.get(), F_SETFL, flags);
  return Exchange::echoed;
}

// One TCP or UDP exchange from `ns` to host:port: connect, send, wait for the echo.
inline Exchange exchange(const NetworkNamespace& ns, int type, const std::string& host,
                         std::uint16_t port, std::uint32_t mark = 0) {
  platform::UniqueFd fd;
  const Exchange connected = connectFrom(ns, type, host, port, mark, fd);
  if (connected != Exchange::echoed) return connected;
  return echo(fd.get());
}

}  // namespace zavel::testing
