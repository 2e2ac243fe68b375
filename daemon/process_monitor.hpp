#pragma once
// Looks at the running processes for VPN clients, Tor and web browsers, and closes a user's
// browsers without ever signalling a process other than the one it saw.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle_info.hpp"
#include "platform/network_configuration.hpp"
#include "platform/process_table.hpp"

namespace zavel::daemon::ProcessMonitor {

struct ObservedProcess {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;  // effective
  std::string path;       // the executable's full path
  std::optional<std::string> bundleID;
  bool browser = false;

  friend bool operator==(const ObservedProcess&, const ObservedProcess&) = default;
};

// Every process that could be inspected, in the kernel's order. Each application bundle is
// read once per snapshot.
std::vector<ObservedProcess> snapshot(const platform::ProcessTable& processes,
                                      const platform::BundleInfo& bundles);

// A VPN client runs, or a service of the configuration store has a connected connection.
bool hasVPN(const std::vector<ObservedProcess>& processes,
            const platform::NetworkConfiguration& store);
bool hasTor(const std::vector<ObservedProcess>& processes);

// Kills the browsers of `uid` in the snapshot that are still the same process (same uid and
// executable on the pinned process).
void closeBrowsers(const std::vector<ObservedProcess>& processes, std::uint32_t uid,
                   const platform::ProcessTable& table);

}  // namespace zavel::daemon::ProcessMonitor
