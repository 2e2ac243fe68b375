// ipc_peer: the other processes of the integration tests. Installed into a test bundle at
// the deliverables' places, it plays the daemon's endpoint, a client, the daemon's filter
// link or an attacker, so that identities come from real executables and real uids.
//
//   ipc_peer serve-daemon <root> <log> [delay-ms]  the daemon's service with its admission
//                                                  rules; each request that reaches the
//                                                  service is appended to <log>
//   ipc_peer request <root> <action> [linger-ms]    one ServiceConnection request
//   ipc_peer raw <root> <size>                     a request blob of <size> bytes
//   ipc_peer apply <root> <gate-json>              FilterConnection::apply
//   ipc_peer serve-filter <root>                   answers "true" to everyone, unchecked
//   ipc_peer idle                                  sleeps until killed
//   ipc_peer hold <root> <count>                   opens <count> connections to the daemon's
//                                                  service, sends nothing and says how many
//                                                  the daemon closed within a minute
//   ipc_peer reuse <root> <bundle> <log>           the pid-reuse attack, as init of a pid
//                                                  namespace
//
// Peers are pinned the way IPC_PEER_PIN says: "kernelPidfd", "openByPid" or (unset) the
// default, so that both ways run on any kernel that has both.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <exception>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "client/service_connection.hpp"
#include "common/command_line.hpp"
#include "common/family_ids.hpp"
#include "common/ipc_frame.hpp"
#include "common/service_request.hpp"
#include "daemon/filter_connection.hpp"
#include "installation/installation.hpp"
#include "platform/ipc.hpp"
#include "platform/linux/pidfd_peer_identity.hpp"
#include "platform/peer_rules.hpp"

namespace {

using namespace zavel;
namespace fs = std::filesystem;
namespace ipc = platform::ipc;
using client::ServiceConnection;
using daemon::FilterConnection;

std::shared_ptr<const platform::PeerIdentity> peerIdentity(const platform::SystemPaths& paths) {
  using platform::linux::PinStrategy;
  const char* chosen = std::getenv("IPC_PEER_PIN");  // NOLINT(concurrency-mt-unsafe): one thread
  const std::string_view name = chosen ? chosen : "";
  const PinStrategy strategy = name == "kernelPidfd" ? PinStrategy::kernelPidfd
                               : name == "openByPid" ? PinStrategy::openByPid
                                                     : PinStrategy::automatic;
  return std::make_shared<platform::linux::PidfdPeerIdentity>(paths, strategy);
}

asio::awaitable<std::string> endpoint(std::string blob, ipc::Peer peer, fs::path log,
                                      std::chrono::milliseconds delay) {
  // The endpoint's checks come before the service: an oversized or undecodable request is
  // answered empty and never logged.
  const auto request = decodeServiceRequest(blob);
  if (!request) co_return std::string();
  std::ofstream(log, std::ios::app) << peer.euid << ' ' << request->action << std::endl;
  if (delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  DesktopStatus status;
  status.childName = "uid:" + std::to_string(peer.euid);
  status.error = request->action;
  co_return encode(status).value_or("");
}

int serveDaemon(const platform::SystemPaths& paths, const fs::path& log,
                std::chrono::milliseconds delay) {
  asio::io_context io;
  auto handler = [log, delay](std::string blob, ipc::Peer peer) {
    return endpoint(std::move(blob), peer, log, delay);
  };
  ipc::Server server(io.get_executor(), paths, peerIdentity(paths),
                     std::string(FamilyIDs::kService), ipc::daemonClientRule(), std::move(handler));
  server.listen();
  std::cout << "ready" << std::endl;
  io.run();
  return 0;
}

int serveFilter(const platform::SystemPaths& paths) {
  asio::io_context io;
  auto handler = [](std::string, ipc::Peer) -> asio::awaitable<std::string> { co_return "true"; };
  ipc::Server server(io.get_executor(), paths, peerIdentity(paths),
                     std::string(FamilyIDs::kFilterMachService), {}, std::move(handler));
  server.listen();
  std::cout << "ready" << std::endl;
  io.run();
  return 0;
}

int request(const platform::SystemPaths& paths, const std::string& action,
            std::chrono::milliseconds linger) {
  asio::io_context io;
  int completions = 0;
  {
    ServiceConnection connection(io.get_executor(), paths, peerIdentity(paths));
    connection.request(action, [&](std::optional<DesktopStatus> status) {
      ++completions;
      std::cout << (status ? *encode(*status) : std::string("absent")) << std::endl;
    });
    io.run();  // until the request completes
    // Stay to see that nothing else arrives (a late reply must not complete it again).
    io.restart();
    asio::steady_timer wait(io, linger);
    wait.async_wait([](const asio::error_code&) {});
    io.run();
  }
  std::cout << "completions " << completions << std::endl;
  return 0;
}

int raw(const platform::SystemPaths& paths, std::size_t size) {
  std::string blob = R"({"action":"status"})";
  blob.insert(blob.size() - 1, size - blob.size(), ' ');
  asio::io_context io;
  const ipc::Client client(io.get_executor(), paths, peerIdentity(paths),
                           std::string(FamilyIDs::kService), ipc::daemonRule());
  asio::co_spawn(io, client.exchange(blob), [](std::exception_ptr failure, std::string reply) {
    if (failure) {
      std::cout << "error" << std::endl;
    } else {
      std::cout << "reply " << reply.size() << std::endl;
    }
  });
  io.run();
  return 0;
}

int apply(const platform::SystemPaths& paths, const std::string& gateText) {
  asio::io_context io;
  const NetworkGate gate = networkGateFromJson(json::parse(gateText));
  const daemon::FilterConnection filter(io.get_executor(), paths, peerIdentity(paths));
  asio::co_spawn(io, filter.apply(gate), [](std::exception_ptr, bool accepted) {
    std::cout << (accepted ? "true" : "false") << std::endl;
  });
  io.run();
  return 0;
}

int hold(const platform::SystemPaths& paths, std::size_t count) {
  const std::string socketPath = paths.serviceSocket(FamilyIDs::kService).string();
  std::vector<pollfd> open;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::cout << "connect failed after " << i << std::endl;
      return 2;
    }
    open.push_back({fd, POLLIN, 0});
  }
  std::size_t closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (closed < count && std::chrono::steady_clock::now() < deadline) {
    if (::poll(open.data(), open.size(), 1000) <= 0) continue;
    for (pollfd& p : open) {
      if (p.fd < 0 || p.revents == 0) continue;
      char byte;
      if (::read(p.fd, &byte, 1) > 0) {
        std::cout << "the daemon sent something unasked" << std::endl;
        return 2;
      }
      ::close(p.fd);
      p.fd = -1;  // poll skips it from now on
      ++closed;
    }
  }
  std::cout << "closed " << closed << " of " << count << std::endl;
  return 0;
}

// ---- the pid-reuse attack ----

void becomeUser(uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(111);
}

pid_t spawnAs(uid_t uid, const std::vector<std::string>& argv, int stdoutFd = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
    becomeUser(uid);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int reuse(const platform::SystemPaths& paths, const fs::path& bundle, const fs::path& log) {
  if (::getpid() != 1) {
    std::cout << "not init of a pid namespace" << std::endl;
    return 2;
  }
  ::alarm(60);  // the whole namespace ends with us
  const fs::path daemonExe = bundle / Installation::kDaemonExecutable;
  const fs::path appExe = bundle / Installation::kAppExecutable;
  const std::string socketPath = paths.serviceSocket(FamilyIDs::kService).string();

  // The daemon, stopped once it listens: connections queue until it accepts them.
  int serverOut[2];
  if (::pipe(serverOut) != 0) return 2;
  const pid_t server = spawnAs(0, {daemonExe, "serve-daemon", paths.root, log}, serverOut[1]);
  ::close(serverOut[1]);
  if (readLine(serverOut[0]) != "ready") return 2;
  ::kill(server, SIGSTOP);

  // The attacker connects as a user, leaves the connection to a child and exits.
  int go[2], verdict[2];
  if (::pipe(go) != 0 || ::pipe(verdict) != 0) return 2;
  const pid_t attacker = ::fork();
  if (attacker == 0) {
    becomeUser(501);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    if (::fork() == 0) {
      char byte;
      if (::read(go[0], &byte, 1) != 1) _exit(4);
      const std::string frame = zavel::encodeFrame(R"({"action":"status"})");
      // The daemon may already have hung up: that is a failed send, not a signal.
      const bool sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(frame.size());
      pollfd p{fd, POLLIN, 0};
      char reply[64];
      const bool answered = sent && ::poll(&p, 1, 5000) == 1 && ::read(fd, reply, sizeof reply) > 0;
      const char* text = answered ? "answered\n" : "unanswered\n";
      if (::write(verdict[1], text, std::strlen(text)) < 0) _exit(6);
      _exit(0);
    }
    _exit(0);
  }
  ::waitpid(attacker, nullptr, 0);
  ::close(verdict[1]);  // so that a lost holder shows as an end of input, not a hang
  ::close(go[0]);

  // The app, started as the same user, takes the attacker's pid.
  pid_t app = 0;
  for (int attempt = 0; attempt < 50 && app != attacker; ++attempt) {
    if (app > 0) {
      ::kill(app, SIGKILL);
      ::waitpid(app, nullptr, 0);
    }
    std::ofstream("/proc/sys/kernel/ns_last_pid") << attacker - 1 << std::flush;
    app = spawnAs(501, {appExe, "idle"});
  }
  if (app != attacker) {
    std::cerr << "ipc_peer: pid " << attacker << " went elsewhere; the app got " << app << '\n';
    std::cout << "pid not reused" << std::endl;
    return 2;
  }
  const fs::path exe = "/proc/" + std::to_string(app) + "/exe";
  std::error_code error;
  for (int i = 0; i < 10'000 && fs::read_symlink(exe, error) != appExe; ++i) ::usleep(1000);
  std::cout << (fs::read_symlink(exe, error) == appExe ? "reused" : "not exec'd") << std::endl;

  ::kill(server, SIGCONT);
  if (::write(go[1], "x", 1) != 1) return 2;
  std::cout << "attack " << readLine(verdict[0]) << std::endl;

  // The real app, asking for itself, is answered by the same daemon.
  int clientOut[2];
  if (::pipe(clientOut) != 0) return 2;
  const pid_t client = spawnAs(501, {appExe, "request", paths.root, "status", "0"}, clientOut[1]);
  ::close(clientOut[1]);
  const std::string answer = readLine(clientOut[0]);
  std::cout << (answer.find("uid:501") != std::string::npos ? "legit answered" : answer)
            << std::endl;
  ::waitpid(client, nullptr, 0);

  ::kill(app, SIGKILL);
  ::kill(server, SIGKILL);
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  return 0;
}

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 64;
  const std::string& mode = args[0];
  if (mode == "idle") {
    for (;;) ::pause();
  }
  if (args.size() < 2) return 64;
  const platform::SystemPaths paths{args[1]};
  if (mode == "serve-daemon" && args.size() >= 3) {
    const auto delay = std::chrono::milliseconds(args.size() > 3 ? std::stol(args[3]) : 0);
    return serveDaemon(paths, args[2], delay);
  }
  if (mode == "serve-filter") return serveFilter(paths);
  if (mode == "request" && args.size() >= 3) {
    const auto linger = std::chrono::milliseconds(args.size() > 3 ? std::stol(args[3]) : 0);
    return request(paths, args[2], linger);
  }
  if (mode == "hold" && args.size() >= 3) return hold(paths, std::stoul(args[2]));
  if (mode == "raw" && args.size() >= 3) return raw(paths, std::stoul(args[2]));
  if (mode == "apply" && args.size() >= 3) return apply(paths, args[2]);
  if (mode == "reuse" && args.size() >= 4) return reuse(paths, args[2], args[3]);
  return 64;
}

}  // namespace

int main(int argc, char** argv) { return zavel::CommandLine::runMain("ipc_peer", argc, argv, run); }
