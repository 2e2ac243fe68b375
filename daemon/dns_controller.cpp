/*
 * Redirects DNS for the network configuration store through one locked session per call. enforce
 * points every eligible service's ServerAddresses at the local resolvers, storing the service's
 * original configuration as a binary property list in state.dnsBackup, and saving the state,
 * before that service is first changed. restore writes the saved servers back only where a service
 * still uses the local or filtering resolvers, then clears the backups. Changes are committed and
 * applied once, after all services have been handled.
 */
#include "daemon/dns_controller.hpp"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/network_gate.hpp"
#include "platform/platform_error.hpp"
#include "platform/property_list.hpp"

namespace zavel::daemon::DNSController {

namespace {

using platform::PlatformError;
using platform::PropertyList;

using ServerSet = std::set<std::string, std::less<>>;

// Sets ignore order and duplicates, so the lists ["a", "b"] and ["b", "a", "a"] count as the same
// servers.
ServerSet setOf(const std::vector<std::string_view>& addresses) {
  return {addresses.begin(), addresses.end()};
}

std::unique_ptr<platform::NetworkConfigurationSession> openLocked(
    platform::NetworkConfiguration& store) {
  // A null session means the lock could not be obtained; that is reported as a write permission
  // failure.
  auto session = store.lockedSession(kSessionName);
  if (!session) platform::fail(PlatformError::fileWriteNoPermission, "lock network configuration");
  return session;
}

// A service's DNS configuration as a dictionary (anything else counts as empty).
PropertyList configurationOf(const std::optional<PropertyList>& dns) {
  return dns && dns->isDictionary() ? *dns : PropertyList::dictionary();
}

// Its server addresses; absent or not a list of strings counts as none.
ServerSet serversOf(const PropertyList& configuration) {
  const auto value = configuration.get(kServerAddressesKey);
  const auto servers = value ? value->asStringArray() : std::nullopt;
  if (!servers) return {};
  return {servers->begin(), servers->end()};
}

// Commit runs before apply, and either failure throws fileWriteUnknown.
void commitAndApply(platform::NetworkConfigurationSession& session) {
  if (!session.commit())
    platform::fail(PlatformError::fileWriteUnknown, "commit network configuration");
  if (!session.apply())
    platform::fail(PlatformError::fileWriteUnknown, "apply network configuration");
}

}  // namespace

bool enforce(ServiceState& state, platform::NetworkConfiguration& store, const SaveState& save) {
  const auto session = openLocked(store);
  const auto services = session->services();
  if (!services) platform::fail(PlatformError::fileReadUnknown, "read network services");

  const ServerSet local = setOf(NetworkGate::localResolvers());
  bool modified = false;
  bool reverted = false;
  for (const platform::NetworkService& service : *services) {
    // Services without DNS settings, disabled services and services with no identifier are never
    // touched or backed up.
    if (!service.dns || !service.enabled || service.identifier.empty()) continue;
    PropertyList configuration = configurationOf(service.dns);

    // Only the first takeover records a backup; later calls keep the true original rather than the
    // local servers written since.
    const bool hadBackup = state.dnsBackup.contains(service.identifier);
    if (!hadBackup) {
      // Saved before anything changes, so a crash in between still leaves the way back.
      state.dnsBackup[service.identifier] = configuration.toBinary();
      save(state);
    }
    // A service already using exactly the local resolvers is not rewritten, so a steady state
    // writes nothing.
    if (serversOf(configuration) == local) continue;

    std::vector<std::string> servers(NetworkGate::localResolvers().begin(),
                                     NetworkGate::localResolvers().end());
    configuration.set(kServerAddressesKey, PropertyList::stringArray(servers));
    if (!session->setDNSConfiguration(service.identifier, configuration)) {
      platform::fail(PlatformError::fileWriteUnknown, "write DNS of " + service.identifier);
    }
    modified = true;
    // True only for a service that was backed up on an earlier call and has drifted since; a first
    // takeover does not count.
    reverted = reverted || hadBackup;
  }
  // Without any change, the session is neither committed nor applied.
  if (modified) commitAndApply(*session);
  return reverted;
}

void restore(ServiceState& state, platform::NetworkConfiguration& store, const SaveState& save) {
  if (state.dnsBackup.empty()) return;
  auto session = openLocked(store);

  const ServerSet local = setOf(NetworkGate::localResolvers());
  const ServerSet filtering = setOf(NetworkGate::resolvers());
  for (const auto& [identifier, backup] : state.dnsBackup) {
    const auto service = session->service(identifier);
    // A service that is gone or has no DNS is skipped, but its backup is still cleared below.
    if (!service || !service->dns) continue;
    PropertyList configuration = configurationOf(service->dns);
    const ServerSet current = serversOf(configuration);
    // Servers anyone else chose since are theirs to keep.
    if (current != local && current != filtering) continue;

    const PropertyList saved = PropertyList::parse(
        std::string_view(reinterpret_cast<const char*>(backup.data()), backup.size()));
    // If the backup had no server list, the key is removed, so the service returns to having no
    // servers of its own.
    const auto servers = saved.isDictionary() ? saved.get(kServerAddressesKey) : std::nullopt;
    if (servers) {
      configuration.set(kServerAddressesKey, *servers);
    } else {
      configuration.remove(kServerAddressesKey);
    }
    if (!session->setDNSConfiguration(identifier, configuration)) {
      platform::fail(PlatformError::fileWriteUnknown, "write DNS of " + identifier);
    }
  }
  // Commits even if every service was skipped.
  commitAndApply(*session);
  session.reset();

  // The backups are dropped only after commit and apply have succeeded; an earlier throw leaves
  // them in place for another attempt.
  state.dnsBackup.clear();
  save(state);
}

}  // namespace zavel::daemon::DNSController
