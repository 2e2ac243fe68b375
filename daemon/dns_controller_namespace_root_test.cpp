// The DNS takeover on the real system root "/", as the daemon runs it, inside a private mount
// namespace: a tmpfs over /etc and /run hides the machine's own files, and resolv.conf is a
// file of the test bind-mounted over /etc/resolv.conf (as container runtimes do), or a link
// another program manages. Nothing the namespace does reaches the machine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/dns_controller.hpp"
#include "platform/durable_file.hpp"
#include "platform/linux/resolv_conf_configuration.hpp"
#include "platform/log.hpp"
#include "platform/testing/expect_platform_error.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::daemon {
namespace {

namespace fs = std::filesystem;
using platform::PlatformError;
using Store = platform::linux::ResolvConfConfiguration;
using testing::readFile;
using testing::writeFile;

constexpr std::string_view kOriginal =
    "# written by the network\nsearch home.example\nnameserver 192.0.2.1\n"
    "nameserver 2001:db8::1\noptions edns0 trust-ad\n";

// Runs `body` on a thread of its own in a mount namespace of its own, in which every mount
// is private and /etc and /run are empty tmpfs. Returns why it could not, or nullopt once
// `body` has run.
std::optional<std::string> inMountNamespace(const std::function<void()>& body) {
  std::optional<std::string> problem;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      problem = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    // Before anything is mounted: no mount made here may propagate to the machine's.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    for (const char* hidden : {"/etc", "/run"}) {
      ASSERT_EQ(::mount("tmpfs", hidden, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
          << hidden << ": " << std::strerror(errno);
    }
    try {
      body();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "thrown: " << error.what();
    }
  }).join();
  return problem;
}

void bindOver(const fs::path& file, const fs::path& target) {
  writeFile(target, "");
  ASSERT_EQ(::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
}

// Standard error of this process, into a file, while it lives.
class CapturedErrors {
 public:
  explicit CapturedErrors(const fs::path& file) : file_(file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedErrors() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const { return readFile(file_); }

 private:
  fs::path file_;
  int saved_ = -1;
};

class DNSControllerNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
  }

  testing::TempRoot outside;
  ServiceState state = ServiceState::fresh("UTC");
  std::vector<std::string> fileAtSave;
};

TEST_F(DNSControllerNamespaceTest, ABindMountedResolvConfIsTakenOverRevertedAndRestoredInPlace) {
  const fs::path file = outside.path() / "resolv.conf";
  writeFile(file, kOriginal);
  const auto problem = inMountNamespace([&] {
    bindOver(file, "/etc/resolv.conf");
    Store store(platform::SystemPaths{});
    ASSERT_EQ(store.filePath(), "/etc/resolv.conf");
    const DNSController::SaveState save = [&](const ServiceState&) {
      fileAtSave.push_back(readFile("/etc/resolv.conf"));
    };

    EXPECT_FALSE(DNSController::enforce(state, store, save)) << "a first takeover";
    EXPECT_EQ(readFile(file),
              "# written by the network\nsearch home.example\nnameserver 127.0.0.1\n"
              "options edns0 trust-ad\n")
        << "written through the mount, the other lines kept";
    EXPECT_EQ(fileAtSave, std::vector<std::string>{std::string(kOriginal)})
        << "backed up before the change";
    EXPECT_TRUE(state.dnsBackup.contains(std::string(Store::kServiceIdentifier)));
    EXPECT_FALSE(fs::exists(platform::durableTemporaryPath("/etc/resolv.conf")));

    // The network's client writes the file anew.
    writeFile(file, "search home.example\nnameserver 198.51.100.7\n");
    EXPECT_TRUE(DNSController::enforce(state, store, save)) << "reverted by someone else";
    EXPECT_EQ(readFile(file), "search home.example\nnameserver 127.0.0.1\n");

    DNSController::restore(state, store, save);
    EXPECT_EQ(readFile(file),
              "search home.example\nnameserver 192.0.2.1\nnameserver 2001:db8::1\n");
    EXPECT_TRUE(state.dnsBackup.empty());
  });
  if (problem) GTEST_SKIP() << *problem;
}

TEST_F(DNSControllerNamespaceTest, AManagedLinkIsRefusedAndNamedOnce) {
  struct Case {
    const char* target;
    const char* stub;  // where the link leads, on the namespace's /run
    const char* manager;
  };
  const Case cases[] = {
      {"../run/systemd/resolve/stub-resolv.conf", "/run/systemd/resolve/stub-resolv.conf",
       "systemd-resolved"},
      {"/run/NetworkManager/resolv.conf", "/run/NetworkManager/resolv.conf", "NetworkManager"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manager);
    std::string logged;
    const auto problem = inMountNamespace([&] {
      writeFile(c.stub, "nameserver 127.0.0.53\n");
      fs::create_symlink(c.target, "/etc/resolv.conf");
      Store store(platform::SystemPaths{});
      const DNSController::SaveState save = [&](const ServiceState&) {
        fileAtSave.push_back("saved");
      };
      {
        const CapturedErrors errors(outside.path() / "stderr");
        platform::log::open("dns_controller_namespace_root_test", true);
        for (int tick = 0; tick < 3; ++tick) {
          testing::expectPlatformError([&] { DNSController::enforce(state, store, save); },
                                       PlatformError::fileWriteNoPermission);
        }
        platform::log::open("dns_controller_namespace_root_test", false);
        logged = errors.text();
      }
      EXPECT_EQ(fs::read_symlink("/etc/resolv.conf"), c.target) << "never replaced";
      EXPECT_EQ(readFile(c.stub), "nameserver 127.0.0.53\n") << "never written through";
    });
    if (problem) GTEST_SKIP() << *problem;
    EXPECT_TRUE(fileAtSave.empty());
    EXPECT_TRUE(state.dnsBackup.empty());
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = logged.find('\n', at)) != std::string::npos;
         at = end + 1) {
      lines.push_back(logged.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 1u) << "once, not on every tick:\n" << logged;
    EXPECT_NE(lines[0].find("/etc/resolv.conf"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.manager), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace zavel::daemon
