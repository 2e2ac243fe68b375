#pragma once
// A HostInfo that answers what the test set.

#include "platform/host_info.hpp"

namespace zavel::platform::sim {

class SimHostInfo final : public HostInfo {
 public:
  std::optional<std::string> hostName = "Test Mac";
  std::string version = "Version 13.4 (Build 22F66)";

  std::optional<std::string> localizedHostName() const override { return hostName; }
  std::string osVersion() const override { return version; }
};

}  // namespace zavel::platform::sim
