#include "daemon/device_keychain.hpp"

#include "platform/platform_error.hpp"

namespace zavel::daemon::DeviceKeychain {

using platform::PlatformError;
namespace Status = platform::SecretStatus;

namespace {

platform::SecretQuery query(platform::SecretStore& store) {
  if (store.open() != Status::success) platform::fail(PlatformError::fileReadNoPermission);
  return platform::SecretQuery{"genp", kService, kAccount};
}

}  // namespace

std::optional<Identity> load(platform::SecretStore& store) {
  const platform::SecretQuery q = query(store);
  std::optional<Bytes> data;
  const int status = store.copy(q, data);
  if (status == Status::itemNotFound) return std::nullopt;
  if (status != Status::success || !data) platform::fail(PlatformError::fileReadNoPermission);
  return identityFromJson(json::parse(std::string(data->begin(), data->end())));
}

void save(platform::SecretStore& store, const Identity& identity) {
  const std::string text = toJson(identity).dump();
  const Bytes data(text.begin(), text.end());
  const platform::SecretQuery q = query(store);
  const int status = store.update(q, data);
  if (status == Status::success) return;
  if (status != Status::itemNotFound) platform::fail(PlatformError::fileWriteNoPermission);

  std::string self;
  if (store.callingApplication(self) != Status::success || self.empty()) {
    platform::fail(PlatformError::fileWriteNoPermission);
  }
  const platform::SecretAccess access{kAccessDescriptor, {self}};
  const platform::SecretQuery target = query(store);  // the store opened again to add into
  if (store.add(target, data, access) != Status::success) {
    platform::fail(PlatformError::fileWriteNoPermission);
  }
}

void remove(platform::SecretStore& store) {
  const int status = store.remove(query(store));
  if (status != Status::success && status != Status::itemNotFound) {
    platform::fail(PlatformError::fileWriteNoPermission);
  }
}

}  // namespace zavel::daemon::DeviceKeychain
