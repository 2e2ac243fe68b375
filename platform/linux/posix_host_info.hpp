#pragma once
// HostInfo from the machine's own files and calls: the pretty host name of
// /etc/machine-info, else gethostname(); PRETTY_NAME of os-release with uname's release.

#include "platform/host_info.hpp"

namespace zavel::platform::linux {

class PosixHostInfo final : public HostInfo {
 public:
  std::optional<std::string> localizedHostName() const override;
  std::string osVersion() const override;
};

}  // namespace zavel::platform::linux
