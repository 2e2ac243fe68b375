#include "platform/linux/posix_host_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zavel::platform::linux {
namespace {

TEST(PosixHostInfoTest, ReportsThisMachine) {
  const PosixHostInfo host;
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const auto localized = host.localizedHostName();
  // The pretty name, when the machine has one, wins over the kernel's host name.
  if (name[0] != '\0') {
    ASSERT_TRUE(localized.has_value());
    EXPECT_FALSE(localized->empty());
  }
  EXPECT_NE(host.osVersion().find("Linux"), std::string::npos) << host.osVersion();
}

}  // namespace
}  // namespace zavel::platform::linux
