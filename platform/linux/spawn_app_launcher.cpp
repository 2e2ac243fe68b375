#include "platform/linux/spawn_app_launcher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include "installation/installation.hpp"

extern char** environ;

namespace zavel::platform::linux {

struct SpawnAppLauncher::State {
  explicit State(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor;
  // The pidfd of each child not yet reaped.
  std::map<pid_t, std::unique_ptr<asio::posix::stream_descriptor>> children;
};

namespace {

// Waits for `pid` to end and reaps it. A kernel without pidfds (before 5.3) cannot watch:
// the child is then reaped by a blocking wait on a thread of its own.
void watch(const std::shared_ptr<SpawnAppLauncher::State>& state, pid_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return;
  }
  auto descriptor = std::make_unique<asio::posix::stream_descriptor>(state->executor, pidfd);
  auto& watched = *descriptor;
  state->children.emplace(pid, std::move(descriptor));
  std::weak_ptr<SpawnAppLauncher::State> weak = state;
  watched.async_wait(asio::posix::stream_descriptor::wait_read,
                     [weak, pid](const asio::error_code& error) {
                       if (error == asio::error::operation_aborted) return;
                       ::waitpid(pid, nullptr, WNOHANG);
                       if (auto alive = weak.lock()) alive->children.erase(pid);
                     });
}

}  // namespace

SpawnAppLauncher::SpawnAppLauncher(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

SpawnAppLauncher::~SpawnAppLauncher() {
  for (auto& [pid, descriptor] : state_->children) {
    asio::error_code ignored;
    descriptor->close(ignored);
    ::waitpid(pid, nullptr, WNOHANG);
  }
}

void SpawnAppLauncher::open(const std::filesystem::path& bundle, Completion completion) {
  const std::string executable = (bundle / Installation::kAppExecutable).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: the app does not end with the agent's session or process group.
  // Nor does it inherit the agent's blocked or ignored signals.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
  pid_t pid = 0;
  // glibc reports a failed exec here too, so zero means the app is running.
  const int error = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error == 0) watch(state_, pid);
  asio::post(state_->executor,
             [completion = std::move(completion), opened = error == 0] { completion(opened); });
}

}  // namespace zavel::platform::linux
