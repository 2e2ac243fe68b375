/*
 * Spawns a program with one pipe on its standard input and one on its standard output. The test
 * writes to the input, reads buffered lines with a deadline, and then calls `finish`. `finish`
 * drains the remaining output, including whatever `readLine` had buffered, and reaps the child.
 * `run` is that sequence with the input closed first. `asUser` builds an argv prefix to pass to
 * `Child` or `run`.
 */
#pragma once
// Test helper: real child processes with their standard input and output on pipes, and
// commands that run as another user through setpriv.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zavel::testing {

// `command` run with the given real and effective uid and gid, no supplementary groups.
inline std::vector<std::string> asUser(std::uint32_t uid, std::vector<std::string> command) {
  // The gid is set equal to the uid: asUser(1000, {"id"}) gives setpriv --reuid=1000 --regid=1000
  // --clear-groups -- id.
  std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(uid), "--clear-groups", "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

class Child {
 public:
  // Starts `argv` (searched in PATH) with `extraEnvironment` ("NAME=value") added.
  explicit Child(const std::vector<std::string>& argv,
                 const std::vector<std::string>& extraEnvironment = {}) {
    int in[2], out[2];
    // All ends are close-on-exec: the dup2 copies on 0 and 1 survive exec, but the originals do
    // not. Otherwise the child would hold its own input's write end and never see end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    // Pointers are taken only after every insert, so no reallocation can invalidate them before
    // the spawn.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int error = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends were closed above, so end of file on `output_` comes once the child side
    // closes its output.
    input_ = in[1];
    output_ = out[0];
    if (error != 0) {
      // Zeroed so the destructor does not kill; the descriptors were already stored, so it still
      // closes them.
      pid_ = 0;
      throw std::runtime_error("spawn " + argv[0]);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // After closeInput() the input is -1 and must not be closed again.
    if (input_ >= 0) ::close(input_);
    ::close(output_);
  }

  pid_t pid() const { return pid_; }

  void write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(input_, text.data(), text.size());
      if (n <= 0) throw std::runtime_error("write to child");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void closeInput() {
    ::close(input_);
    input_ = -1;
  }

  // The next line of output, or absent at its end or after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered lines are returned before any new read; the newline is dropped and a partial last
      // line stays in `buffer_`.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      // A time-out or an interrupted poll loops back, and the deadline check then returns absent.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      // End of file or an error returns absent; an unfinished line is left for `finish`.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Everything it still writes, then its exit status (-1 when it did not exit normally).
  // A child still writing after `timeout` is killed.
  std::pair<std::string, int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // Starts from what `readLine` read but did not return.
    std::string rest = buffer_;
    buffer_.clear();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{output_, POLLIN, 0};
      // A time-out or a poll error kills the child. End of file wakes poll and then ends the loop
      // through the read returning 0.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ::kill(pid_, SIGKILL);
        break;
      }
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) break;
      rest.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    // A child ended by a signal, including the kill above, reports -1.
    return {rest, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

// Runs `argv` to its end and returns its output.
inline std::string run(const std::vector<std::string>& argv,
                       const std::vector<std::string>& extraEnvironment = {}) {
  Child child(argv, extraEnvironment);
  // Closing input first lets a child that reads to end of file finish, rather than being killed
  // after 60 s.
  child.closeInput();
  return child.finish().first;
}

}  // namespace zavel::testing
