#include "platform/linux/peer_credentials.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace zavel::platform::linux {

namespace {

// The kernel has had SO_PEERPIDFD since 6.5; Debian 12's headers predate it.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

// Boot-relative time in the clock ticks /proc/<pid>/stat counts process start in. The
// kernel derives the start time from the same clock (CLOCK_BOOTTIME) and truncates it to
// whole ticks; truncating ours the same way keeps "started no later" exact to the tick.
std::optional<std::uint64_t> bootTicksNow() {
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  const auto ticks = static_cast<std::uint64_t>(now.tv_sec) * static_cast<std::uint64_t>(hz) +
                     static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000ULL / hz);
  return ticks;
}

std::string procFile(std::int32_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Field 22 of /proc/<pid>/stat. The command name (field 2) may hold spaces and
// parentheses, so fields are counted from the last ')'.
std::optional<std::uint64_t> startTicks(std::int32_t pid) {
  const std::string stat = procFile(pid, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index != 22) continue;
    std::uint64_t ticks = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return ticks;
  }
  return std::nullopt;
}

// The effective uid on the "Uid:" line of /proc/<pid>/status (real, effective, saved, fs).
std::optional<std::uint32_t> effectiveUid(std::int32_t pid) {
  std::istringstream status(procFile(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    std::uint32_t real = 0, effective = 0;
    if (ids >> real >> effective) return effective;
    return std::nullopt;
  }
  return std::nullopt;
}

// The inode of the socket at the other end of `socket`, as the kernel's socket diagnostics
// report it; 0 when that end has no socket file yet (a client's connection the server has
// not accepted). Absent when the kernel does not answer.
std::optional<std::uint64_t> peerSocketInode(int socket) {
  struct stat own {};
  if (::fstat(socket, &own) != 0) return std::nullopt;
  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0U;
  message.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
  message.request.udiag_show = UDIAG_SHOW_PEER;
  message.request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t length = ::recv(diag.get(), buffer, sizeof buffer, 0);
  if (length <= 0) return std::nullopt;
  auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
  auto remaining = static_cast<unsigned int>(length);
  if (!NLMSG_OK(reply, remaining) || reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      reply->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = static_cast<const unix_diag_msg*>(NLMSG_DATA(reply));
  if (found->udiag_ino != own.st_ino) return std::nullopt;
  auto* attribute = reinterpret_cast<rtattr*>(static_cast<char*>(NLMSG_DATA(reply)) +
                                              NLMSG_ALIGN(sizeof(unix_diag_msg)));
  auto attributes = static_cast<unsigned int>(reply->nlmsg_len -
                                              NLMSG_LENGTH(NLMSG_ALIGN(sizeof(unix_diag_msg))));
  for (; RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes)) {
    if (attribute->rta_type != UNIX_DIAG_PEER || RTA_PAYLOAD(attribute) < sizeof(std::uint32_t)) {
      continue;
    }
    std::uint32_t inode = 0;
    std::memcpy(&inode, RTA_DATA(attribute), sizeof inode);
    return inode;
  }
  return 0;
}

enum class Holding { yes, no, hidden };

// Whether process `pid` has a descriptor for the socket with inode `inode`.
Holding holdsSocket(std::int32_t pid, std::uint64_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return errno == EACCES || errno == EPERM ? Holding::hidden : Holding::no;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  Holding result = Holding::no;
  // readdir is safe across threads for distinct streams, and this stream is ours alone.
  while (const dirent* entry = ::readdir(listing)) {  // NOLINT(concurrency-mt-unsafe)
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      result = Holding::yes;
      break;
    }
  }
  ::closedir(listing);
  return result;
}

UniqueFd kernelPin(int socket, bool& unsupported) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);  // the kernel already sets it; make sure
    return UniqueFd(pidfd);
  }
  unsupported = errno == ENOPROTOOPT;
  return UniqueFd();
}

UniqueFd pinByPid(int socket, const PeerCredentials& peer, std::uint64_t acceptTicks) {
  if (peer.pid <= 0) return UniqueFd();
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0)));
  if (!pidfd) return UniqueFd();
  const auto started = startTicks(peer.pid);
  const auto euid = effectiveUid(peer.pid);
  const auto inode = peerSocketInode(socket);
  const Holding holding = inode && *inode != 0 ? holdsSocket(peer.pid, *inode) : Holding::hidden;
  // Everything above was read by pid; only a pinned process still running proves it was
  // read from the pinned one.
  if (!isAlive(pidfd.get())) return UniqueFd();
  if (!started || *started > acceptTicks) return UniqueFd();
  if (!euid || *euid != peer.euid) return UniqueFd();
  if (!inode || holding == Holding::no) return UniqueFd();
  return pidfd;
}

}  // namespace

PeerCredentials peerCredentials(int socket, PinStrategy strategy) {
  const auto acceptTicks = bootTicksNow();
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    throw std::system_error(errno, std::generic_category(), "SO_PEERCRED");
  }
  PeerCredentials peer;
  peer.euid = credentials.uid;
  peer.pid = credentials.pid;
  bool unsupported = strategy == PinStrategy::openByPid;
  if (strategy != PinStrategy::openByPid) peer.pidfd = kernelPin(socket, unsupported);
  if (!peer.pidfd && unsupported && strategy != PinStrategy::kernelPidfd && acceptTicks) {
    peer.pidfd = pinByPid(socket, peer, *acceptTicks);
  }
  return peer;
}

bool kernelPinsPeers() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const UniqueFd one(pair[0]), other(pair[1]);
  bool unsupported = false;
  return static_cast<bool>(kernelPin(one.get(), unsupported));
}

std::int32_t pidOfPidfd(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    if (!line.starts_with("Pid:")) continue;
    std::string_view value(line);
    value.remove_prefix(4);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
    if (error != std::errc() || pid <= 0) return 0;  // -1: exited; 0: not in our namespace
    return pid;
  }
  return 0;
}

bool isAlive(int pidfd) {
  // Signal 0 only checks; EPERM still proves a process we may not signal exists.
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

}  // namespace zavel::platform::linux
