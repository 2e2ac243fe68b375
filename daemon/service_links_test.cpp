// Which network configuration store the daemon changes, from the environment it starts in.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "daemon/service_links.hpp"
#include "platform/linux/resolv_conf_configuration.hpp"
#include "platform/sim/plist_network_configuration.hpp"
#include "platform/testing/temp_root.hpp"

namespace zavel::daemon {
namespace {

namespace fs = std::filesystem;
using Store = platform::SystemEnvironment::NetworkStore;

// Overwrites an existing value, or removes the variable when the value is absent, so a case can
// both set and clear it.
void setVariable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Sets an environment variable (unsets it when `value` is absent) for the life of the object.
class Variable {
 public:
  Variable(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The earlier value is copied before setenv, because the pointer getenv returned need not stay
    // valid once the environment changes.
    if (const char* before = ::getenv(name)) before_ = before;
    setVariable(name, value);
  }
  // Restores the earlier value, or removes the variable if it had none, so each case and any later
  // test starts from the process's own environment.
  ~Variable() { setVariable(name_, before_); }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

TEST(ServiceLinksTest, TheRealRootTakesOverResolvConfASandboxTheStandInUnlessTold) {
#if !defined(ZAVEL_DEV_OVERRIDES)
  GTEST_SKIP() << "release builds read no ZAVEL_* variables";
#endif
  const testing::TempRoot sandbox;
  struct Case {
    std::optional<std::string> root;     // ZAVEL_SYSTEM_ROOT
    std::optional<std::string> choice;   // ZAVEL_NETWORK_CONFIGURATION
    std::optional<fs::path> resolvConf;  // the file taken over; absent: the stand-in
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "/etc/resolv.conf"},
      {sandbox.path().string(), std::nullopt, std::nullopt},
      {sandbox.path().string(), "resolv.conf", sandbox.path() / "etc/resolv.conf"},
      {sandbox.path().string(), "preferences", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root.value_or("/") + " " + c.choice.value_or("(unset)"));
    const Variable root("ZAVEL_SYSTEM_ROOT", c.root);
    const Variable choice("ZAVEL_NETWORK_CONFIGURATION", c.choice);
    const auto network =
        makeNetworkConfiguration(platform::SystemEnvironment::fromProcessEnvironment());
    const auto* resolvConf =
        dynamic_cast<const platform::linux::ResolvConfConfiguration*>(network.get());
    if (c.resolvConf) {
      ASSERT_NE(resolvConf, nullptr);
      EXPECT_EQ(resolvConf->filePath(), *c.resolvConf);
    } else {
      EXPECT_NE(dynamic_cast<const platform::sim::PlistNetworkConfiguration*>(network.get()),
                nullptr);
    }
  }
  // A value other than "resolv.conf" or "preferences" makes reading the environment throw, before
  // any store is built.
  const Variable unknown("ZAVEL_NETWORK_CONFIGURATION", "resolvconf");
  EXPECT_THROW(platform::SystemEnvironment::fromProcessEnvironment(), std::invalid_argument);
}

}  // namespace
}  // namespace zavel::daemon
