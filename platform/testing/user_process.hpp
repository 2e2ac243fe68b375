#pragma once
// Test helper: a real child process running a program as another user, killed and reaped
// when the helper ends. It can be started under a chosen pid (clone3 with set_tid, root
// only), which is how a test takes over the pid of a process it has just reaped to play a
// reused pid. Only ever signals the process it started.

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace zavel::testing {

class UserProcess {
 public:
  // Runs `program` with the argument "600" (seconds, for sleep) under effective and saved
  // uid `uid` and real uid `realUid` (the same when absent), in the pid `pid` when given.
  // Returns once the program runs in the child. Throws std::system_error when the child could
  // not be made (EEXIST: another process has the pid asked for) or the program not run.
  UserProcess(const std::filesystem::path& program, std::uint32_t uid,
              std::optional<pid_t> pid = std::nullopt,
              std::optional<std::uint32_t> realUid = std::nullopt) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    const std::string path = program.string();
    char seconds[] = "600";
    char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
    const std::uint32_t realId = realUid.value_or(uid);

    clone_args args{};
    args.exit_signal = SIGCHLD;
    pid_t wanted = pid.value_or(0);
    if (pid) {
      args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
      args.set_tid_size = 1;
    }
    // A raw clone3 skips the C library's fork bookkeeping, so the child makes only raw
    // system calls before exec.
    const long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
      int error = 0;
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
          ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
          ::syscall(SYS_setresuid, realId, uid, uid) != 0) {
        error = errno;
      } else {
        ::execve(argv[0], argv, environ);
        error = errno;
      }
      [[maybe_unused]] const auto written = ::write(ready[1], &error, sizeof error);
      ::_exit(127);
    }
    const int cloneError = errno;
    ::close(ready[1]);
    if (child < 0) {
      ::close(ready[0]);
      throw std::system_error(cloneError, std::generic_category(), "clone3");
    }
    pid_ = static_cast<pid_t>(child);
    // The pipe closes on exec: nothing to read means the program runs.
    int error = 0;
    ssize_t n = 0;
    do {
      n = ::read(ready[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
      throw std::system_error(error, std::generic_category(), "exec " + path);
    }
  }
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;
  ~UserProcess() {
    if (pid_ > 0) end();
  }

  pid_t pid() const { return pid_; }

  // Kills and reaps it; its wait status.
  int end() {
    ::kill(pid_, SIGKILL);
    return reap();
  }
  // Waits for it to end (by a signal someone else sent) and reaps it; its wait status.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return status;
  }
  // Kills it and waits until it has exited, leaving it a zombie (not reaped).
  void killToZombie() {
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  }
  // Whether it has exited; does not reap it.
  bool exited() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return true;
    }
    return info.si_pid != 0;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace zavel::testing
