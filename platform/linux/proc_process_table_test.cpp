/*
 * Tests ProcProcessTable against real processes. Running as root, it copies /bin/sleep into a
 * bundle-shaped path under a temporary root and starts it as uid 501 through UserProcess, then
 * reads the child's pid, owner and executable from the table. Later tests pin a child and then end
 * it as a zombie, reap it, or let a new process take over its pid. They check that the pin then
 * reads nothing and kills nothing. Without root, every test in the fixture is skipped.
 */
#include "platform/linux/proc_process_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/testing/temp_root.hpp"
#include "platform/testing/user_process.hpp"

namespace zavel::platform::linux {
namespace {

namespace fs = std::filesystem;
using zavel::testing::UserProcess;

// Processes of users other than root, started by this test only; /bin/sleep stands in for
// every program.
class ProcProcessTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving a child another uid needs root; GTEST_SKIP in SetUp skips the test body too.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
    program_ = root_.path() / "Applications/Fake Browser.app/Contents/MacOS/fake";
    fs::create_directories(program_.parent_path());
    fs::copy_file("/bin/sleep", program_);
    // canonical resolves any links in the temporary root's path, so the path compares equal to the
    // target of the kernel's exe link.
    program_ = fs::canonical(program_);
  }

  // uid is the effective uid; pid asks for that exact pid and realUid for a different real uid,
  // and both are left to UserProcess when absent.
  static std::unique_ptr<UserProcess> start(const fs::path& program, std::uint32_t uid = 501,
                                            std::optional<pid_t> pid = std::nullopt,
                                            std::optional<std::uint32_t> realUid = std::nullopt) {
    return std::make_unique<UserProcess>(program, uid, pid, realUid);
  }

  zavel::testing::TempRoot root_;
  fs::path program_;
  ProcProcessTable table_;
};

TEST_F(ProcProcessTableTest, ReadsOwnerAndExecutableOfARealProcess) {
  // Real uid 502, effective 501: the owner is the effective one.
  const auto child = start(program_, 501, std::nullopt, 502);
  const auto pids = table_.pids();
  // Both the child and this test process itself must be listed.
  EXPECT_NE(std::find(pids.begin(), pids.end(), child->pid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  EXPECT_TRUE(std::all_of(pids.begin(), pids.end(), [](std::int32_t pid) { return pid > 0; }));
  EXPECT_EQ(table_.effectiveUid(child->pid()), 501u);
  EXPECT_EQ(table_.executablePath(child->pid()), program_.string());
  // The test runs as root, so its own effective uid reads as 0.
  EXPECT_EQ(table_.effectiveUid(::getpid()), 0u);
  EXPECT_EQ(table_.executablePath(::getpid()), fs::read_symlink("/proc/self/exe").string());

  // The pids checked below are zero or negative, which the table refuses before it reads /proc.
  child->end();
  EXPECT_EQ(table_.effectiveUid(0), std::nullopt);
  EXPECT_EQ(table_.executablePath(-1), std::nullopt);
  EXPECT_EQ(table_.pin(0), nullptr);
}

TEST_F(ProcProcessTableTest, KernelThreadsHaveNoExecutable) {
  std::ifstream name("/proc/2/comm");
  std::string comm;
  // pid 2 is kthreadd only on some systems, so its comm is checked before the test relies on it.
  if (!std::getline(name, comm) || comm != "kthreadd") GTEST_SKIP() << "no kthreadd at pid 2";
  EXPECT_EQ(table_.effectiveUid(2), 0u);
  EXPECT_EQ(table_.executablePath(2), std::nullopt);
}

TEST_F(ProcProcessTableTest, ExecutablePathIsRepairedToUTF8) {
  // "café" in Latin-1: the lone 0xE9 is no UTF-8.
  const fs::path latin = root_.path() / "caf\xE9";
  fs::copy_file("/bin/sleep", latin);
  const auto child = start(latin);
  // The byte that is not UTF-8 comes back replaced by a three-byte sequence, and the rest of the
  // path is kept as it was.
  EXPECT_EQ(table_.executablePath(child->pid()), root_.path().string() + "/caf\xEF\xBF\xBD");
}

TEST_F(ProcProcessTableTest, PinnedProcessReadsAndKillsItsOwnProcess) {
  const auto child = start(program_, 501);
  const auto pinned = table_.pin(child->pid());
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(pinned->effectiveUid(), 501u);
  EXPECT_EQ(pinned->executablePath(), program_.string());
  EXPECT_TRUE(pinned->kill());
  // reap collects the exit status, which shows that the SIGKILL sent through the pin is what ended
  // the child.
  const int status = child->reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(ProcProcessTableTest, PinnedProcessThatEndedNeitherReadsNorKills) {
  // A zombie has already exited and must read nothing even though its /proc entry still exists; a
  // reaped child has no entry at all.
  for (const bool reaped : {false, true}) {
    SCOPED_TRACE(reaped ? "reaped" : "zombie");
    const auto child = start(program_, 501);
    const auto pinned = table_.pin(child->pid());
    ASSERT_NE(pinned, nullptr);
    if (reaped) {
      child->end();
    } else {
      child->killToZombie();
    }
    EXPECT_EQ(pinned->effectiveUid(), std::nullopt);
    EXPECT_EQ(pinned->executablePath(), std::nullopt);
    EXPECT_FALSE(pinned->kill());
  }
}

TEST_F(ProcProcessTableTest, ReusedPidIsNeverReadOrSignalledThroughAnOldPin) {
  // The same program of the same user takes over the pid: nothing but the pin tells the
  // two apart.
  std::unique_ptr<PinnedProcess> pinned;
  std::unique_ptr<UserProcess> successor;
  // Up to three tries, because an unrelated process can claim the pid freed by end() before start
  // asks for it.
  for (int attempt = 0; attempt < 3 && !successor; ++attempt) {
    const auto first = start(program_, 501);
    const pid_t pid = first->pid();
    pinned = table_.pin(pid);
    ASSERT_NE(pinned, nullptr);
    first->end();
    try {
      // file_exists means the pid was already taken, so the loop sets the scene up again; any
      // other error skips the test.
      successor = start(program_, 501, pid);
    } catch (const std::system_error& error) {
      // Another process took the freed pid first: set the scene up again.
      if (error.code() != std::errc::file_exists) {
        GTEST_SKIP() << "cannot choose a pid here: " << error.what();
      }
    }
  }
  ASSERT_NE(successor, nullptr) << "the freed pid went elsewhere three times";

  // The successor runs the same program as the same user, so a read through /proc by number alone
  // would succeed; only the pin's exited state makes these reads empty.
  EXPECT_EQ(pinned->effectiveUid(), std::nullopt);
  EXPECT_EQ(pinned->executablePath(), std::nullopt);
  EXPECT_FALSE(pinned->kill());
  // The kill through the old pin must not have reached the successor.
  EXPECT_FALSE(successor->exited());

  const auto current = table_.pin(successor->pid());
  ASSERT_NE(current, nullptr);
  // A fresh pin on the same pid reads normally, so the empty reads above come from the old pin
  // alone.
  EXPECT_EQ(current->executablePath(), program_.string());
}

}  // namespace
}  // namespace zavel::platform::linux
