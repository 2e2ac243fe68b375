#pragma once
// The system's network configuration store: its network services, each service's DNS
// settings, and the connection status of services that have a connection (VPNs).
//
// Changes go through a session that holds the store's lock: taken without waiting, released
// when the session ends. Nothing a session writes is seen by others before `commit`, and the
// system acts on it only after `apply`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/property_list.hpp"

namespace zavel::platform {

struct NetworkService {
  std::string identifier;  // empty when the store gives the service none
  bool enabled = true;
  // The service's DNS protocol configuration as stored (a dictionary in a well-formed store,
  // but callers take what is there); absent when the service has no DNS protocol.
  std::optional<PropertyList> dns;
};

// The status of a service's connection, in the platform's numbering.
enum class ConnectionStatus : int {
  invalid = -1,
  disconnected = 0,
  connecting = 1,
  connected = 2,
  disconnecting = 3,
};

class NetworkConfigurationSession {
 public:
  virtual ~NetworkConfigurationSession() = default;  // unlocks

  // Every service in the order the store lists them; absent when the list cannot be read.
  virtual std::optional<std::vector<NetworkService>> services() const = 0;
  // One service by identifier; absent when there is no such service (or the store cannot be
  // read).
  virtual std::optional<NetworkService> service(std::string_view identifier) const = 0;
  // Replaces the service's DNS configuration in the session. False when the service has no
  // DNS protocol or is gone.
  virtual bool setDNSConfiguration(std::string_view identifier,
                                   const PropertyList& configuration) = 0;
  // Writes the session's changes to the store. False on failure (nothing is written).
  virtual bool commit() = 0;
  // Makes the system act on the committed store. False on failure.
  virtual bool apply() = 0;
};

class NetworkConfiguration {
 public:
  virtual ~NetworkConfiguration() = default;

  // Opens a session named `name` (who is changing the store) and takes the store's lock
  // without waiting. Absent when the store cannot be opened or another session holds it.
  virtual std::unique_ptr<NetworkConfigurationSession> lockedSession(std::string_view name) = 0;

  // Without the lock, for reading: the identifiers of every service that has one; absent when
  // the store cannot be read.
  virtual std::optional<std::vector<std::string>> serviceIdentifiers(
      std::string_view name) const = 0;
  // The status of the connection of a service; absent when no connection object can be made
  // for it (a service without a connection, such as Ethernet, or an unknown identifier).
  virtual std::optional<ConnectionStatus> connectionStatus(std::string_view identifier) const = 0;
};

}  // namespace zavel::platform
