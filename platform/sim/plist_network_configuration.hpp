#pragma once
// The network configuration store as a property-list file in the platform's own layout, for
// machines without the platform's configuration daemon: the daemon's DNS takeover and the
// VPN check run against it unchanged, and tests and the demo read and edit it.
//
// The store is "<root>/Library/Preferences/SystemConfiguration/preferences.plist", XML or
// binary:
//
//   NetworkServices                 dictionary: service identifier -> service
//     <identifier>
//       UserDefinedName             string
//       __INACTIVE__                integer 1 or true: the service is disabled
//       Interface / Type            string: "Ethernet", "IEEE80211", "PPP", "IPSec", "VPN", ...
//       DNS                         the DNS protocol entity (ServerAddresses, SearchDomains,
//                                   ...); absent: the service has no DNS protocol
//       __CONNECTION_STATUS__       stand-in for the live state of a PPP, IPSec or VPN
//                                   service's connection: an integer in the platform's
//                                   numbering (0 disconnected .. 3 disconnecting); absent: 0
//
// Services are listed in the order of their keys in the file; a service value that is not a
// dictionary is not a service and is skipped (and kept as it is). Every other key of the file
// is kept untouched by a commit.
//
// The lock is flock(LOCK_EX) on the sibling "preferences.plist.lock" (the store itself is
// replaced by rename, so it cannot carry a lock), held for a session's life. Each call opens
// its own descriptions, so two sessions in one process exclude each other as two processes do.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_configuration.hpp"
#include "platform/property_list.hpp"
#include "platform/system_paths.hpp"

namespace zavel::platform::sim {

class PlistNetworkConfiguration final : public NetworkConfiguration {
 public:
  static constexpr std::string_view kStoreFile = "preferences.plist";
  static constexpr std::string_view kLockFile = "preferences.plist.lock";
  static constexpr std::string_view kServicesKey = "NetworkServices";
  static constexpr std::string_view kNameKey = "UserDefinedName";
  static constexpr std::string_view kInactiveKey = "__INACTIVE__";
  static constexpr std::string_view kInterfaceKey = "Interface";
  static constexpr std::string_view kInterfaceTypeKey = "Type";
  static constexpr std::string_view kDNSKey = "DNS";
  static constexpr std::string_view kServerAddressesKey = "ServerAddresses";
  static constexpr std::string_view kConnectionStatusKey = "__CONNECTION_STATUS__";

  explicit PlistNetworkConfiguration(const SystemPaths& paths);

  std::filesystem::path storePath() const { return store_; }
  std::filesystem::path lockPath() const { return lock_; }

  // Creates the store's directory when missing. The session reads the store now: a missing
  // file is a store without services; a file that is not a property list, is larger than
  // PropertyList::kMaxBytes, is not a regular file, or whose root or "NetworkServices" is not
  // a dictionary makes services() and service() absent and commit() and apply() fail, so the
  // file is never replaced. Absent when the lock is held elsewhere or cannot be taken.
  std::unique_ptr<NetworkConfigurationSession> lockedSession(std::string_view name) override;
  std::optional<std::vector<std::string>> serviceIdentifiers(std::string_view name) const override;
  // PPP, IPSec and VPN services have a connection, with the status stored for it; other
  // services, unknown identifiers and an unreadable store have none (absent).
  std::optional<ConnectionStatus> connectionStatus(std::string_view identifier) const override;

  // For tests and the demo: what a service is made of when writing a store.
  struct StoredService {
    std::string identifier;
    std::string name;
    std::string interfaceType = "Ethernet";
    bool enabled = true;
    bool hasDNS = true;
    // The DNS entity's ServerAddresses; absent: the entity has no such key.
    std::optional<std::vector<std::string>> servers;
    std::optional<ConnectionStatus> connection;
  };
  enum class Format { xml, binary };

  // Replaces the whole store with these services (durably, mode 0644), under the lock,
  // waiting for it. Throws the platform's file errors.
  static void writeStore(const SystemPaths& paths, const std::vector<StoredService>& services,
                         Format format = Format::xml);
  // A service's ServerAddresses as stored; absent when the store, the service, its DNS entity
  // or the key is missing or of another type.
  static std::optional<std::vector<std::string>> dnsServers(const SystemPaths& paths,
                                                            std::string_view identifier);
  // Sets (or with absent `servers`, removes) a service's ServerAddresses, keeping every other
  // DNS property, as a person changing the DNS settings would; waits for the lock. Throws
  // std::invalid_argument for an unknown service or one without DNS, the platform's file
  // errors when the store cannot be read or written.
  static void setDNSServers(const SystemPaths& paths, std::string_view identifier,
                            const std::optional<std::vector<std::string>>& servers);

 private:
  std::filesystem::path store_;
  std::filesystem::path lock_;
};

}  // namespace zavel::platform::sim
