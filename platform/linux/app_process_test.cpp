// The app's presence and its launcher, with real processes started from a bundle.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <asio/io_context.hpp>

#include "installation/installation.hpp"
#include "installation/testing/test_bundle.hpp"
#include "platform/linux/logind_session_probe.hpp"
#include "platform/linux/proc_app_presence.hpp"
#include "platform/linux/spawn_app_launcher.hpp"
#include "platform/testing/temp_root.hpp"

// Declared here so that posix_spawn below can hand the test's own environment to each child.
extern char** environ;

namespace zavel::platform::linux {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A process started from `program` with `arguments`, killed and reaped at the end.
class Process {
 public:
  // argv[0] is the program path; `argv` points into the strings of `all`, which outlive the spawn
  // call. With no file actions or attributes the child inherits this process's descriptors, and a
  // nonzero result from posix_spawn throws.
  Process(const fs::path& program, std::vector<std::string> arguments) {
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, all[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("spawn " + all[0]);
    }
  }
  ~Process() { end(); }
  // SIGKILL and then waitpid, so that no zombie outlives the test; resetting pid_ makes a second
  // call, including the destructor's after an explicit end(), do nothing.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

class AppProcessTest : public ::testing::Test {
 protected:
  AppProcessTest() {
    bundle_ = testing::makeBundle(root_.path() / "Applications", "Zavel Family.app", "/bin/sleep");
    // app_ is the file ProcAppPresence matches against and the one later tests overwrite or
    // remove.
    app_ = bundle_ / Installation::kAppExecutable;
  }

  testing::TempRoot root_;
  fs::path bundle_;
  fs::path app_;
};

// Only processes whose executable is app_ itself and whose owner is the given uid count: a copy
// with the app's name elsewhere and /bin/sleep itself stay out. The Process destructors at the end
// of the block kill and reap all four, so the count drops back to 0.
TEST_F(AppProcessTest, CountsProcessesRunningTheAppsOwnFile) {
  const ProcAppPresence presence(app_, ::geteuid());
  EXPECT_EQ(presence.runningInstances(), 0u);
  {
    Process app(app_, {"30"});
    // A copy of the same program elsewhere, and the same program under another name.
    const fs::path copy = root_.path() / "Zavel Family";
    fs::copy_file("/bin/sleep", copy);
    Process other(copy, {"30"});
    Process sleep("/bin/sleep", {"30"});
    EXPECT_EQ(presence.runningInstances(), 1u);
    Process second(app_, {"30"});
    EXPECT_EQ(presence.runningInstances(), 2u);
    EXPECT_EQ(ProcAppPresence(app_, ::geteuid() + 1).runningInstances(), 0u) << "another user's";
  }
  EXPECT_EQ(presence.runningInstances(), 0u);
  EXPECT_EQ(ProcAppPresence(root_.path() / "missing", ::geteuid()).runningInstances(), 0u);
}

// Runs `io` until `done` or a bound far beyond any process start.
template <typename Done>
bool runUntil(asio::io_context& io, Done done) {
  // restart() is needed because run_one_for leaves the context stopped once it runs out of work.
  // The 10 ms slices let `done` be rechecked, and after 10 s the result is false.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    io.restart();
    io.run_one_for(10ms);
  }
  return true;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(AppProcessTest, OpensTheAppDetachedWithoutArgumentsAndReapsIt) {
  const fs::path report = root_.path() / "report";
  const fs::path done = root_.path() / "done";
  // The app reports its arguments, standard input and session, then ends.
  std::ofstream(app_) << "#!/bin/sh\n"
                      << "{ echo \"$#\"; readlink /proc/self/fd/0; echo $$; "
                      << "cut -d' ' -f6 /proc/$$/stat; } > '" << report.string() << "'\n"
                      << "mv '" << report.string() << "' '" << done.string() << "'\n";
  asio::io_context io;
  SpawnAppLauncher launcher(io.get_executor());
  std::optional<bool> opened;
  launcher.open(bundle_, [&](bool ok) { opened = ok; });
  // The callback must be deferred to the executor, so `opened` stays empty until io runs.
  EXPECT_FALSE(opened) << "never inside open()";
  ASSERT_TRUE(runUntil(io, [&] { return opened.has_value(); }));
  EXPECT_TRUE(*opened);
  // The script writes the report and then renames it to `done`, so a report seen here is already
  // complete.
  ASSERT_TRUE(runUntil(io, [&] { return fs::exists(done); }));

  std::istringstream lines(contents(done));
  std::string count, input, pid, session;
  // Four tokens: the argument count, where standard input points, the shell's pid and field 6 of
  // /proc/<pid>/stat, the session id; a session id equal to the pid means the app leads its own
  // session.
  lines >> count >> input >> pid >> session;
  EXPECT_EQ(count, "0");
  EXPECT_EQ(input, "/dev/null");
  EXPECT_EQ(session, pid) << "a session of its own";
  // Reaped: no zombie stays behind once it has ended.
  const fs::path process = "/proc/" + pid;
  // /proc/<pid> disappears only once the ended process has been reaped, not merely exited.
  EXPECT_TRUE(runUntil(io, [&] { return !fs::exists(process); }));
}

TEST_F(AppProcessTest, AMissingAppIsNotOpened) {
  fs::remove(app_);
  asio::io_context io;
  SpawnAppLauncher launcher(io.get_executor());
  std::optional<bool> opened;
  launcher.open(bundle_, [&](bool ok) { opened = ok; });
  ASSERT_TRUE(runUntil(io, [&] { return opened.has_value(); }));
  EXPECT_FALSE(*opened);
}

TEST(LogindSessionProbeTest, DisplaysAreTheConnectedConnectors) {
  testing::TempRoot root;
  const fs::path drm = root.path() / "drm";
  const auto connector = [&](const std::string& name, const char* status, const char* dpms) {
    fs::create_directories(drm / name);
    std::ofstream(drm / name / "status") << status << '\n';
    std::ofstream(drm / name / "dpms") << dpms << '\n';
  };
  const LogindSessionProbe probe(::geteuid(), drm);
  // With no connectors at all, the probe reports the single display 0, awake.
  EXPECT_EQ(probe.activeDisplays(16), (std::vector<std::uint32_t>{0}))
      << "no connectors: the session stands for one awake display";
  EXPECT_FALSE(probe.displayIsAsleep(0));

  fs::create_directories(drm / "card0");
  connector("card0-HDMI-A-1", "connected", "Off");
  connector("card0-eDP-1", "connected", "On");
  connector("card0-DP-1", "disconnected", "Off");
  // Only connected connectors count, and the bare card0 directory is not one. The expected ids
  // number them from 1 in byte order of their names ("HDMI" sorts before "eDP"), and a limit of 1
  // keeps the first. A dpms of Off means asleep, and id 3, which names no display, reads as asleep
  // too.
  EXPECT_EQ(probe.activeDisplays(16), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(probe.activeDisplays(1), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(probe.displayIsAsleep(1));   // card0-HDMI-A-1
  EXPECT_FALSE(probe.displayIsAsleep(2));  // card0-eDP-1
  EXPECT_TRUE(probe.displayIsAsleep(3));

  fs::remove_all(drm / "card0-eDP-1");
  fs::remove_all(drm / "card0-HDMI-A-1");
  // Only a disconnected connector is left, which gives an empty list, unlike the fallback to
  // display 0 when no connectors exist.
  EXPECT_EQ(probe.activeDisplays(16), std::vector<std::uint32_t>{}) << "nothing connected";
}

}  // namespace
}  // namespace zavel::platform::linux
