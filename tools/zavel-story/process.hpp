#pragma once
// A program the story starts: standard input on a pipe, standard output read line by line
// on a thread of its own (so a chatty program never blocks on a full pipe), standard error
// into a log file. Ended by pid, by the object that started it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zavel::story {

class Process {
 public:
  // Starts `argv` (argv[0] searched in PATH) with `environment` ("NAME=value") added to
  // ours; standard error goes to `log`, appended.
  Process(std::vector<std::string> argv, const std::vector<std::string>& environment,
          const std::filesystem::path& log);
  ~Process();  // SIGKILL if still running, then reaped
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void write(std::string_view line);  // one line; the newline is added

  // The first unread line that `matches`, waiting up to `timeout`; earlier lines that do
  // not match are consumed. Absent on time-out or end of output.
  std::optional<std::string> waitLine(const std::function<bool(const std::string&)>& matches,
                                      std::chrono::milliseconds timeout);
  // Every line read so far and not yet consumed, consumed now.
  std::vector<std::string> takeLines();
  // Waits up to `timeout` until the program's output has ended; whether it has.
  bool waitEndOfOutput(std::chrono::milliseconds timeout);

  // Sends `signal`; then, with `wait`, reaps the program and returns its exit status (-1
  // when a signal ended it).
  int stop(int signal);
  // Waits up to `timeout` for the program to end on its own; its exit status, or absent.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  void readOutput(int fd);

  pid_t pid_ = 0;
  int input_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

// Runs `argv` to its end (at most `timeout`, then killed): its standard output and exit
// status (-1 when killed or signalled).
std::pair<std::string, int> run(const std::vector<std::string>& argv,
                                const std::vector<std::string>& environment,
                                const std::filesystem::path& log,
                                std::chrono::milliseconds timeout);

// `command` run with the given real and effective uid and gid, no supplementary groups.
std::vector<std::string> asUser(std::uint32_t uid, std::vector<std::string> command);

}  // namespace zavel::story
