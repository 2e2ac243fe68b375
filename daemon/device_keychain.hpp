#pragma once
// The device credential in the system credential store, outside the state file: one
// generic-password item, readable without a prompt only by the daemon that created it.

#include <optional>

#include "daemon/device_records.hpp"
#include "platform/secret_store.hpp"

namespace zavel::daemon::DeviceKeychain {

inline constexpr const char* kService = "com.zavelapp.family.mac.service";
inline constexpr const char* kAccount = "device";
inline constexpr const char* kAccessDescriptor = "Zavel Family device credential";

// The stored credential, or absent when none was ever saved. Throws fileReadNoPermission
// when the store cannot be opened or read, json::DecodeError for a damaged item.
std::optional<Identity> load(platform::SecretStore& store);

// Replaces the credential's data, or creates the item trusting only the calling
// executable. Throws fileWriteNoPermission (fileReadNoPermission when the store cannot
// be opened).
void save(platform::SecretStore& store, const Identity& identity);

// Deletes the credential; a missing one is success. Throws fileWriteNoPermission.
void remove(platform::SecretStore& store);

}  // namespace zavel::daemon::DeviceKeychain
