/*
 * Keeps the device Identity as JSON bytes in a single generic-password item of a
 * platform::SecretStore, found by kService and kAccount. Every operation first goes through
 * query(), which opens the store, so a store that cannot be opened fails as fileReadNoPermission
 * before anything else happens. Each operation then makes one store call and turns any unexpected
 * status into a platform error that names the store location, the operation and the status. save
 * tries an update first and creates the item only when none exists, trusting the calling
 * application.
 */
#include "daemon/device_keychain.hpp"

#include <string>
#include <string_view>

#include "platform/platform_error.hpp"

namespace zavel::daemon::DeviceKeychain {

using platform::PlatformError;
namespace Status = platform::SecretStatus;

namespace {

// Builds a message such as "credential store <location>: update failed with status 7" and hands it
// to platform::fail; being [[noreturn]], callers need no return after it.
[[noreturn]] void failStore(const platform::SecretStore& store, PlatformError error,
                            std::string_view operation, int status) {
  platform::fail(error, "credential store " + store.location() + ": " + std::string(operation) +
                            " failed with status " + std::to_string(status));
}

// Opens the store on every call, so save, which calls it twice, opens it twice.
platform::SecretQuery query(platform::SecretStore& store) {
  if (const int status = store.open(); status != Status::success) {
    failStore(store, PlatformError::fileReadNoPermission, "open", status);
  }
  return platform::SecretQuery{"genp", kService, kAccount};
}

}  // namespace

std::optional<Identity> load(platform::SecretStore& store) {
  const platform::SecretQuery q = query(store);
  std::optional<Bytes> data;
  const int status = store.copy(q, data);
  // itemNotFound is the only status that means "never saved"; every other failure throws.
  if (status == Status::itemNotFound) return std::nullopt;
  // A success that still yields no data is treated as a read failure, not as an absent credential.
  if (status != Status::success || !data) {
    failStore(store, PlatformError::fileReadNoPermission, "read", status);
  }
  try {
    return identityFromJson(json::parse(std::string(data->begin(), data->end())));
  } catch (const json::DecodeError& e) {
    throw json::DecodeError("credential in " + store.location() + ": " + e.what());
  }
}

void save(platform::SecretStore& store, const Identity& identity) {
  const std::string text = toJson(identity).dump();
  const Bytes data(text.begin(), text.end());
  const platform::SecretQuery q = query(store);
  // Updating in place keeps the existing item's access list; the test checks that a second save
  // leaves it unchanged.
  const int status = store.update(q, data);
  if (status == Status::success) return;
  // Any failure other than a missing item throws, so an item that exists but cannot be updated is
  // never replaced by a new one.
  if (status != Status::itemNotFound) {
    failStore(store, PlatformError::fileWriteNoPermission, "update", status);
  }

  std::string self;
  // Without a non-empty caller path, there would be no application to trust, so creation is
  // refused.
  if (const int s = store.callingApplication(self); s != Status::success || self.empty()) {
    failStore(store, PlatformError::fileWriteNoPermission, "trusted application", s);
  }
  const platform::SecretAccess access{kAccessDescriptor, {self}};
  const platform::SecretQuery target = query(store);  // the store opened again to add into
  if (const int s = store.add(target, data, access); s != Status::success) {
    failStore(store, PlatformError::fileWriteNoPermission, "add", s);
  }
}

void remove(platform::SecretStore& store) {
  const int status = store.remove(query(store));
  // A missing item counts as success, so removing twice in a row does not throw.
  if (status != Status::success && status != Status::itemNotFound) {
    failStore(store, PlatformError::fileWriteNoPermission, "delete", status);
  }
}

}  // namespace zavel::daemon::DeviceKeychain
