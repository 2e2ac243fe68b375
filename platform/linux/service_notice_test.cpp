/*
 * Checks the systemd notices against a datagram socket bound in a temporary root and named in
 * NOTIFY_SOCKET, reading the datagrams back in the order they were sent. The second test keeps the
 * socket bound but clears the variable, showing that the variable alone decides whether anything
 * is sent.
 */
#include "platform/linux/service_notice.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/testing/temp_root.hpp"
#include "platform/unique_fd.hpp"

namespace zavel::platform::linux {
namespace {

// A notification socket as systemd opens one, given to this process for the test's length.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) {
    // Non-blocking, so next() returns absent when no datagram is waiting instead of hanging the
    // test.
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and at most size−1 bytes are copied, so the path always ends in a zero
    // byte.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!fd_ ||
        ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the notification socket");
    }
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  // Clears the variable so that later tests in the process send nothing to a socket that is gone.
  ~NotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next datagram sent to it; absent when none is waiting.
  std::optional<std::string> next() {
    char buffer[256];
    const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  platform::UniqueFd fd_;
};

TEST(ServiceNotice, TellsSystemdReadyThenAliveOnItsSocket) {
  testing::TempRoot root;
  NotifySocket systemd(root.path() / "notify");
  noticeReady();
  noticeAlive();
  noticeAlive();
  EXPECT_EQ(systemd.next(), "READY=1");
  EXPECT_EQ(systemd.next(), "WATCHDOG=1");
  EXPECT_EQ(systemd.next(), "WATCHDOG=1");
  EXPECT_EQ(systemd.next(), std::nullopt);
}

TEST(ServiceNotice, SendsNothingWithoutANotificationSocket) {
  testing::TempRoot root;
  NotifySocket systemd(root.path() / "notify");
  ::unsetenv("NOTIFY_SOCKET");
  noticeReady();
  noticeAlive();
  EXPECT_EQ(systemd.next(), std::nullopt);
}

}  // namespace
}  // namespace zavel::platform::linux
