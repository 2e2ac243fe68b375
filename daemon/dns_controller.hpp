#pragma once
// Points every enabled network service's DNS at the local proxy, keeps each service's
// previous DNS settings in the state (as a binary property list) before touching it, notices
// services pointed elsewhere after the takeover, and puts the previous servers back.
//
// Stateless: everything it remembers is ServiceState::dnsBackup. Errors are thrown as the
// platform's file errors (std::system_error with PlatformError), a backup that is not a
// property list as PropertyListError, and a failed save as whatever `save` throws.

#include <functional>

#include "daemon/service_state.hpp"
#include "platform/network_configuration.hpp"

namespace zavel::daemon::DNSController {

// The session name the daemon opens the store with.
inline constexpr std::string_view kSessionName = "com.zavelapp.family.mac.service";
// The DNS configuration's server list key.
inline constexpr std::string_view kServerAddressesKey = "ServerAddresses";

// Persists the state; throws on failure.
using SaveState = std::function<void(const ServiceState&)>;

// Takes over every enabled service. True when a service taken over by an earlier call was
// found pointing elsewhere and was taken over again; false otherwise, also on a first
// takeover and when there are no services.
bool enforce(ServiceState& state, platform::NetworkConfiguration& store, const SaveState& save);

// Gives the backed-up servers back to every service still pointing at the local or the
// filtering resolvers, then forgets the backups. Does nothing, not even lock, without any.
void restore(ServiceState& state, platform::NetworkConfiguration& store, const SaveState& save);

}  // namespace zavel::daemon::DNSController
