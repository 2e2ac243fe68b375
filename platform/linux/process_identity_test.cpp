/*
 * Tests executableIdentity and processIdentity as root, against a temporary system root that holds
 * an installed bundle and a copy of /bin/sleep at a system path under /usr. Path cases check which
 * places carry which identifier and that normalized paths count. They also check that a group- or
 * world-writable folder, a non-root owner or a link anywhere on the way loses the identity.
 * Process cases spawn programs, pin them with pidfd_open and check that the file actually running
 * is what gets judged, with replaced files, outsiders and reaped processes. TearDown kills and
 * reaps every child still listed.
 */
#include "platform/linux/process_identity.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/family_ids.hpp"
#include "installation/testing/test_bundle.hpp"
#include "platform/testing/temp_root.hpp"
#include "platform/unique_fd.hpp"

// posix_spawn hands each child the test's own environment.
extern char** environ;

namespace zavel::platform::linux {
namespace {

namespace fs = std::filesystem;
using Anchor = CodeIdentity::Anchor;

// A real program to install and run: it sleeps until killed.
const fs::path kSleep = "/bin/sleep";

class ProcessIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files root's ownership";
    bundle_ = zavel::testing::makeBundle(root_.paths().applications(), "Zavel Family.app", kSleep);
    resolver_ = root_.paths().under("/usr/sbin/mDNSResponder");
    fs::create_directories(resolver_.parent_path());
    // Both folders are set to 0755 so that neither is group- or world-writable, which
    // chainIsLocked would reject.
    fs::permissions(root_.paths().under("/usr"), fs::perms(0755));
    fs::permissions(resolver_.parent_path(), fs::perms(0755));
    fs::copy_file(kSleep, resolver_);
  }
  void TearDown() override {
    // Kills and reaps each child still listed, so no test leaves a sleeping process behind; a test
    // that reaps a child itself removes it from the list first.
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::optional<CodeIdentity> identityOf(const fs::path& path) {
    return executableIdentity(path, root_.paths());
  }

  pid_t run(const fs::path& program) {
    pid_t pid = 0;
    const std::string path = program.string();
    // The argument 60 keeps each child sleeping for longer than a test needs.
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    children_.push_back(pid);
    // Judge the process once it runs the program, not the test binary it was forked from.
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    const fs::path target = fs::canonical(program);
    // Polls once a millisecond, up to 10,000 times (about ten seconds), until the exe link names
    // the program.
    for (int i = 0; i < 10'000 && fs::read_symlink(exe) != target; ++i) ::usleep(1000);
    return pid;
  }

  static UniqueFd pin(pid_t pid) {
    // On failure the UniqueFd is invalid, and callers check it through its bool test.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }

  zavel::testing::TempRoot root_;
  fs::path bundle_;
  fs::path resolver_;
  std::vector<pid_t> children_;
};

TEST_F(ProcessIdentityTest, IdentityByPlace) {
  const std::string team(FamilyIDs::kTeam);
  struct Case {
    fs::path path;
    std::optional<CodeIdentity> identity;
  };
  // The launch definition lies inside the bundle but at no deliverable's place, so it has no
  // identity. The MacOS/.. path normalizes to the service's place. A relative path, a file
  // elsewhere under the root, and /bin/sleep outside the root get no identity.
  const Case cases[] = {
      {bundle_ / "Contents/MacOS/Zavel Family",
       CodeIdentity{Anchor::developer, team, "com.zavelapp.family.mac"}},
      {bundle_ / "Contents/Library/LaunchServices/Guardel",
       CodeIdentity{Anchor::developer, team, "com.zavelapp.family.mac.service"}},
      {bundle_ / "Contents/Library/LaunchServices/Sentrel",
       CodeIdentity{Anchor::developer, team, "com.zavelapp.family.mac.agent"}},
      {bundle_ / Installation::kFilterExecutable,
       CodeIdentity{Anchor::developer, team, "com.zavelapp.family.mac.filter"}},
      {resolver_, CodeIdentity{Anchor::apple, "", "com.apple.mDNSResponder"}},
      {bundle_ / Installation::kDaemonLaunchDefinition, std::nullopt},
      {bundle_ / "Contents/MacOS/../Library/LaunchServices/Guardel",
       CodeIdentity{Anchor::developer, team, "com.zavelapp.family.mac.service"}},
      {"Contents/MacOS/Zavel Family", std::nullopt},
      {root_.path() / "opt/Guardel", std::nullopt},
      {kSleep, std::nullopt},  // outside this system root
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(identityOf(c.path), c.identity);
  }
}

TEST_F(ProcessIdentityTest, WritableOrLinkedItemsOnTheWayLoseTheIdentity) {
  const fs::path filter = bundle_ / Installation::kFilterExecutable;
  const fs::path extensions = bundle_ / "Contents/Library/SystemExtensions";
  ASSERT_TRUE(identityOf(filter));
  // Making the extensions folder group-writable breaks only the chain above the filter; the app
  // executable sits on another path and keeps its identity.
  fs::permissions(extensions, fs::perms(0775));
  EXPECT_FALSE(identityOf(filter)) << "the filter's own path is checked, not only the list";
  EXPECT_TRUE(identityOf(bundle_ / Installation::kAppExecutable));
  fs::permissions(extensions, fs::perms(0755));

  fs::permissions(bundle_ / "Contents", fs::perms(0775));
  // Contents lies above the app executable as well, so here the app executable loses its identity.
  EXPECT_FALSE(identityOf(bundle_ / Installation::kAppExecutable)) << "bundle not protected";
  fs::permissions(bundle_ / "Contents", fs::perms(0755));

  fs::permissions(resolver_.parent_path(), fs::perms(0777));
  EXPECT_FALSE(identityOf(resolver_));
  fs::permissions(resolver_.parent_path(), fs::perms(0755));
  // A non-root owner on the file alone also breaks the chain.
  ASSERT_EQ(::chown(resolver_.c_str(), 501, 20), 0);
  EXPECT_FALSE(identityOf(resolver_));
  ASSERT_EQ(::chown(resolver_.c_str(), 0, 0), 0);

  const fs::path linked = root_.paths().under("/usr/sbin/linked");
  // The link itself lies under /usr and points at a valid file, but lstat sees a link and refuses
  // it.
  fs::create_symlink(resolver_, linked);
  EXPECT_FALSE(identityOf(linked));
}

TEST_F(ProcessIdentityTest, RunningProcessIsJudgedByTheFileItRuns) {
  const fs::path agent = bundle_ / Installation::kAgentExecutable;
  const pid_t pid = run(agent);
  const UniqueFd pidfd = pin(pid);
  ASSERT_TRUE(pidfd);
  const auto found = processIdentity(pidfd.get(), root_.paths());
  ASSERT_TRUE(found.identity);
  EXPECT_EQ(found.identity->identifier, "com.zavelapp.family.mac.agent");

  // The file at that place replaced after start (same name, new file): no longer the agent.
  const fs::path replacement = agent.parent_path() / "Sentrel.new";
  fs::copy_file(kSleep, replacement);
  fs::permissions(replacement, fs::perms(0755));
  // rename puts a new inode at the same path while the running process keeps the old file.
  fs::rename(replacement, agent);
  EXPECT_TRUE(identityOf(agent)) << "the new file itself is in place";
  // The device and inode of the running file no longer match those of the file at its path.
  EXPECT_FALSE(processIdentity(pidfd.get(), root_.paths()).identity);
  // A process started after the rename runs the new inode, which does match.
  const UniqueFd fresh = pin(run(agent));
  EXPECT_TRUE(processIdentity(fresh.get(), root_.paths()).identity) << "a fresh start is";

  // A process outside any bundle, and one that has exited.
  const UniqueFd outsider = pin(run(kSleep));
  const auto other = processIdentity(outsider.get(), root_.paths());
  EXPECT_FALSE(other.identity);
  // unsigned_ is the error for a live process whose executable is at no vouched-for place.
  EXPECT_EQ(other.error, IdentityError::unsigned_);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::erase(children_, pid);  // reaped: its pid may name another process from now on
  // The pidfd still refers to the reaped process, so the result is gone rather than a judgement of
  // whatever now holds the pid.
  const auto gone = processIdentity(pidfd.get(), root_.paths());
  EXPECT_FALSE(gone.identity);
  EXPECT_EQ(gone.error, IdentityError::gone);
}

}  // namespace
}  // namespace zavel::platform::linux
