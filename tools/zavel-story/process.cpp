/*
 * Runs external programs with posix_spawnp and reads their standard output on a thread of their
 * own. Process pipes the child's input and output and appends its errors to a log file. readOutput
 * splits the output into lines under mutex_ and signals arrived_, and waitLine, waitEndOfOutput
 * and takeLines consume those lines. running, stop and wait reap the child and keep its exit code
 * in status_. run combines these into one call with a time limit, and asUser prefixes a command
 * with setpriv.
 */
#include "tools/zavel-story/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace zavel::story {

namespace {

// Lines kept unread; a program that prints more than the story reads loses the oldest.
constexpr std::size_t kMaxUnreadLines = 10'000;

}  // namespace

Process::Process(std::vector<std::string> argv, const std::vector<std::string>& environment,
                 const std::filesystem::path& log) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (err < 0) throw std::system_error(errno, std::generic_category(), "open " + log.string());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies dup2 makes on 0, 1 and 2 are not close-on-exec, so only these three reach the
  // program.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The story blocks the stop signals to wait for them; its programs must not inherit that.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask undoes the blocked stop signals. SIGINT, SIGTERM and SIGPIPE also return to
  // default, because an ignored disposition, as main sets for SIGPIPE, would survive exec.
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int error = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err);
  if (error != 0) {
    ::close(in[1]);
    ::close(out[0]);
    pid_ = 0;
    throw std::system_error(error, std::generic_category(), "start " + argv[0]);
  }
  input_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { readOutput(fd); });
}

Process::~Process() {
  // Killing the child first lets its output end, so the join below can return.
  if (running()) stop(SIGKILL);
  if (input_ >= 0) ::close(input_);
  reader_.join();
}

void Process::readOutput(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    std::lock_guard lock(mutex_);
    while ((end = buffer.find('\n')) != std::string::npos) {
      lines_.push_back(buffer.substr(0, end));
      buffer.erase(0, end + 1);
      // At most 10,000 lines are kept; the 10,001st drops the oldest.
      if (lines_.size() > kMaxUnreadLines) lines_.pop_front();
    }
    arrived_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // A last line without a newline is kept too.
  if (!buffer.empty()) lines_.push_back(buffer);
  ended_ = true;
  arrived_.notify_all();
}

void Process::write(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    // Partial writes resume where they stopped; with SIGPIPE ignored by main, a program that has
    // closed its input makes write fail with EPIPE, which throws.
    const ssize_t n = ::write(input_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "write to a program");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Process::waitLine(const std::function<bool(const std::string&)>& matches,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      // Lines that do not match are consumed and lost, so a later waitLine never sees them.
      if (matches(line)) return line;
    }
    if (ended_) return std::nullopt;
    // On timeout, lines that arrived meanwhile are still checked before giving up.
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && lines_.empty()) {
      return std::nullopt;
    }
  }
}

bool Process::waitEndOfOutput(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [this] { return ended_; });
}

std::vector<std::string> Process::takeLines() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> taken(lines_.begin(), lines_.end());
  lines_.clear();
  return taken;
}

bool Process::running() {
  // Once status_ is set the pid is not waited on again, since it has already been reaped; a child
  // never started reports not running.
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // A program ended by a signal is recorded as -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

int Process::stop(int signal) {
  if (running()) {
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return status_.value_or(-1);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polling every 20 ms means the wait can run past the deadline by about that much.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::pair<std::string, int> run(const std::vector<std::string>& argv,
                                const std::vector<std::string>& environment,
                                const std::filesystem::path& log,
                                std::chrono::milliseconds timeout) {
  Process process(argv, environment, log);
  const std::optional<int> status = process.wait(timeout);
  // After a timeout the program is killed and the returned code is -1, whatever stop gave.
  const int code = status ? *status : process.stop(SIGKILL);
  // The reader may still be draining the last bytes.
  process.waitEndOfOutput(std::chrono::seconds(5));
  std::string output;
  // Every line, including a final partial one, gets a newline: output "a", newline, "b" comes back
  // as "a", newline, "b", newline.
  for (const std::string& line : process.takeLines()) output += line + '\n';
  return {output, status ? code : -1};
}

std::vector<std::string> asUser(std::uint32_t uid, std::vector<std::string> command) {
  // The group id is set to the same number as the uid: asUser(1000, {"id"}) runs setpriv
  // --reuid=1000 --regid=1000 --clear-groups -- id.
  std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(uid), "--clear-groups", "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace zavel::story
