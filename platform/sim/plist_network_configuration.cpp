/*
 * Backs NetworkConfiguration with a property-list file. readStore decodes and vets the file,
 * takeLock holds flock on the sibling lock file, and a PlistSession opened under that lock keeps
 * the decoded root in memory. setDNSConfiguration edits that copy, commit replaces the file in the
 * format it was read in and records what was written, and apply checks the disk against that
 * record. The lock-free queries read the file afresh on each call, while writeStore and
 * setDNSServers take the lock, waiting for it.
 */
#include "platform/sim/plist_network_configuration.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "platform/durable_file.hpp"
#include "platform/platform_error.hpp"
#include "platform/unique_fd.hpp"

namespace zavel::platform::sim {

namespace {

using Self = PlistNetworkConfiguration;

// Used for both the store and the lock file when either is created.
constexpr mode_t kStoreMode = 0644;

// The store as read: its root, absent when the file cannot be taken as a store.
struct Store {
  std::optional<PropertyList> root;
  bool binary = false;
};

// The file reads as no bytes when it is missing, too large or otherwise refused. Only the missing
// case becomes an empty dictionary, marked as XML for any later commit.
Store readStore(const std::filesystem::path& path) {
  bool missing = false;
  const std::optional<std::string> bytes = readStoreFile(path, PropertyList::kMaxBytes, missing);
  if (!bytes) {
    if (missing) return {PropertyList::dictionary(), false};
    return {};
  }
  try {
    PropertyList root = PropertyList::parse(*bytes);
    // The root and, when present, NetworkServices must be dictionaries; any other shape makes the
    // whole store unreadable rather than partly usable.
    if (!root.isDictionary()) return {};
    const auto services = root.get(Self::kServicesKey);
    if (services && !services->isDictionary()) return {};
    // The binary encoding begins with the magic "bplist00"; remembering this lets a commit write
    // back the same format.
    return {std::move(root), bytes->starts_with("bplist00")};
  } catch (const PropertyListError&) {
    return {};
  }
}

// Returns a value, so callers that change it must set it back into the root; a store without
// NetworkServices reads as an empty dictionary.
PropertyList servicesOf(const PropertyList& root) {
  auto services = root.get(Self::kServicesKey);
  return services ? std::move(*services) : PropertyList::dictionary();
}

NetworkService serviceFrom(const std::string& identifier, const PropertyList& entry) {
  NetworkService service;
  service.identifier = identifier;
  // When the flag is present, a nonzero integer or true disables the service, and zero, false or
  // any other type leaves it enabled. Without the flag, enabled keeps the struct's default.
  if (const auto inactive = entry.get(Self::kInactiveKey)) {
    const auto number = inactive->asInteger();
    const auto flag = inactive->asBoolean();
    service.enabled = !((number && *number != 0) || (flag && *flag));
  }
  // The whole DNS entity is copied; absent means the service has no DNS protocol, which
  // setDNSConfiguration checks for.
  service.dns = entry.get(Self::kDNSKey);
  return service;
}

// The lock file's description, locked; absent when the lock cannot be taken (without
// waiting: when another session holds it).
std::optional<UniqueFd> takeLock(const std::filesystem::path& lock, bool wait) {
  std::error_code ignored;
  // A failure here is left to the open below, which then fails too.
  std::filesystem::create_directories(lock.parent_path(), ignored);
  // O_NOFOLLOW refuses a symlink at the lock path; O_CLOEXEC keeps the descriptor, and with it the
  // lock, out of programs this process executes.
  UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kStoreMode));
  if (!fd) return std::nullopt;
  int result = 0;
  // A waiting flock that a signal interrupts is retried. With LOCK_NB, a lock held elsewhere fails
  // at once and the result is absent.
  do {
    result = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::nullopt;
  return fd;
}

// Binary output comes back as bytes and is copied into a string for replaceFileDurably.
std::string encode(const PropertyList& root, bool binary) {
  if (!binary) return root.toXML();
  const Bytes bytes = root.toBinary();
  return {bytes.begin(), bytes.end()};
}

// Owns the lock for its whole life. The store is read once here, so later edits by others are not
// seen, and nothing reaches disk until commit.
class PlistSession final : public NetworkConfigurationSession {
 public:
  PlistSession(UniqueFd lock, std::filesystem::path path)
      : lock_(std::move(lock)), path_(std::move(path)) {
    Store store = readStore(path_);
    binary_ = store.binary;
    root_ = std::move(store.root);
    // Seeding committed_ with what was found lets apply succeed before any commit, as long as the
    // disk is unchanged.
    if (root_) committed_ = *root_;
  }

  std::optional<std::vector<NetworkService>> services() const override {
    if (!root_) return std::nullopt;
    const PropertyList services = servicesOf(*root_);
    std::vector<NetworkService> result;
    for (const std::string& identifier : services.keys()) {
      const auto entry = services.get(identifier);
      // Entries that are not dictionaries are skipped here but stay in root_, so a commit keeps
      // them.
      if (entry && entry->isDictionary()) result.push_back(serviceFrom(identifier, *entry));
    }
    return result;
  }

  std::optional<NetworkService> service(std::string_view identifier) const override {
    if (!root_) return std::nullopt;
    const auto entry = servicesOf(*root_).get(identifier);
    if (!entry || !entry->isDictionary()) return std::nullopt;
    return serviceFrom(std::string(identifier), *entry);
  }

  bool setDNSConfiguration(std::string_view identifier,
                           const PropertyList& configuration) override {
    if (!root_) return false;
    PropertyList services = servicesOf(*root_);
    auto entry = services.get(identifier);
    // Only an existing service that already has a DNS entity can be changed; the new configuration
    // replaces that entity whole.
    if (!entry || !entry->isDictionary() || !entry->get(Self::kDNSKey)) return false;
    entry->set(Self::kDNSKey, configuration);
    // servicesOf and get return copies, so the edit is written back level by level into root_.
    services.set(identifier, *entry);
    root_->set(Self::kServicesKey, services);
    dirty_ = true;
    return true;
  }

  bool commit() override {
    if (!root_) return false;
    // An unmodified session writes nothing, so committing a session on a missing store leaves it
    // missing.
    if (!dirty_) return true;
    try {
      replaceFileDurably(path_, encode(*root_, binary_), kStoreMode);
    } catch (const std::system_error&) {
      return false;
    } catch (const PropertyListError&) {
      // Encoding errors count as a failed commit too, and then committed_ and dirty_ stay as they
      // were.
      return false;
    }
    // Updated only after the file was replaced, so apply compares against what was actually
    // written.
    committed_ = *root_;
    dirty_ = false;
    return true;
  }

  // There is no configuration daemon to tell: applying checks that the store on disk reads
  // back as exactly what this session last committed (or found), which is what the system
  // would act on.
  bool apply() override {
    // committed_ is absent only when the store could not be read at open.
    if (!committed_) return false;
    const Store store = readStore(path_);
    // Compares decoded contents, not bytes, so a change by another writer since the last commit
    // makes this fail, while a re-encoding of equal contents does not.
    return store.root && *store.root == *committed_;
  }

 private:
  UniqueFd lock_;  // released with the session
  std::filesystem::path path_;
  std::optional<PropertyList> root_;       // absent: the store could not be read
  std::optional<PropertyList> committed_;  // what the file holds, as far as this session knows
  bool binary_ = false;
  bool dirty_ = false;
};

// Unlike lockedSession, this may wait for the lock, and it returns the concrete session type.
std::unique_ptr<PlistSession> openSession(const SystemPaths& paths, bool wait) {
  const Self store(paths);
  auto lock = takeLock(store.lockPath(), wait);
  if (!lock) return nullptr;
  return std::make_unique<PlistSession>(std::move(*lock), store.storePath());
}

}  // namespace

PlistNetworkConfiguration::PlistNetworkConfiguration(const SystemPaths& paths)
    : store_(paths.preferencesDirectory() / std::string(kStoreFile)),
      lock_(paths.preferencesDirectory() / std::string(kLockFile)) {}

// Never waits: a lock held by another session, in this process or another, yields no session. The
// name is unused.
std::unique_ptr<NetworkConfigurationSession> PlistNetworkConfiguration::lockedSession(
    std::string_view /*name*/) {
  auto lock = takeLock(lock_, false);
  if (!lock) return nullptr;
  return std::make_unique<PlistSession>(std::move(*lock), store_);
}

std::optional<std::vector<std::string>> PlistNetworkConfiguration::serviceIdentifiers(
    std::string_view /*name*/) const {
  // Read straight from disk without taking the lock.
  const Store store = readStore(store_);
  if (!store.root) return std::nullopt;
  const PropertyList services = servicesOf(*store.root);
  std::vector<std::string> identifiers;
  for (const std::string& identifier : services.keys()) {
    const auto entry = services.get(identifier);
    // Empty identifiers are skipped here, though a session's services() does not skip them.
    if (!identifier.empty() && entry && entry->isDictionary()) identifiers.push_back(identifier);
  }
  return identifiers;
}

std::optional<ConnectionStatus> PlistNetworkConfiguration::connectionStatus(
    std::string_view identifier) const {
  const Store store = readStore(store_);
  if (!store.root) return std::nullopt;
  const auto entry = servicesOf(*store.root).get(identifier);
  if (!entry || !entry->isDictionary()) return std::nullopt;
  const auto interface = entry->get(kInterfaceKey);
  const auto type = interface ? interface->get(kInterfaceTypeKey) : std::nullopt;
  const auto typeName = type ? type->asString() : std::nullopt;
  // Only these interface types have a connection; any other type, or a missing or non-string one,
  // gives absent.
  if (!typeName || (*typeName != "PPP" && *typeName != "IPSec" && *typeName != "VPN")) {
    return std::nullopt;
  }
  const auto stored = entry->get(kConnectionStatusKey);
  if (!stored) return ConnectionStatus::disconnected;
  const auto number = stored->asInteger();
  // A status that is not an integer or exceeds disconnecting (3) is invalid. For example, 9 gives
  // invalid, while 1 is cast to the status numbered 1.
  if (!number || *number > static_cast<std::uint64_t>(ConnectionStatus::disconnecting)) {
    return ConnectionStatus::invalid;
  }
  return static_cast<ConnectionStatus>(*number);
}

void PlistNetworkConfiguration::writeStore(const SystemPaths& paths,
                                           const std::vector<StoredService>& services,
                                           Format format) {
  const Self store(paths);
  // Held until return, so a session cannot be opened, and so cannot commit, while the store is
  // being replaced.
  const auto lock = takeLock(store.lockPath(), true);
  if (!lock) fail(PlatformError::fileWriteNoPermission, "lock " + store.lockPath().string());
  // The store is built from scratch, so any key the old file had beyond these services is dropped.
  PropertyList entries = PropertyList::dictionary();
  for (const StoredService& service : services) {
    PropertyList entry = PropertyList::dictionary();
    entry.set(kNameKey, PropertyList::string(service.name));
    // A disabled service is written as integer 1, one of the two spellings serviceFrom accepts.
    if (!service.enabled) entry.set(kInactiveKey, PropertyList::integer(1));
    PropertyList interface = PropertyList::dictionary();
    interface.set(kInterfaceTypeKey, PropertyList::string(service.interfaceType));
    entry.set(kInterfaceKey, interface);
    if (service.hasDNS) {
      PropertyList dns = PropertyList::dictionary();
      if (service.servers)
        dns.set(kServerAddressesKey, PropertyList::stringArray(*service.servers));
      entry.set(kDNSKey, dns);
    }
    if (service.connection) {
      entry.set(kConnectionStatusKey,
                PropertyList::integer(static_cast<std::uint64_t>(*service.connection)));
    }
    entries.set(service.identifier, entry);
  }
  PropertyList root = PropertyList::dictionary();
  root.set(kServicesKey, entries);
  replaceFileDurably(store.storePath(), encode(root, format == Format::binary), kStoreMode);
}

std::optional<std::vector<std::string>> PlistNetworkConfiguration::dnsServers(
    const SystemPaths& paths, std::string_view identifier) {
  // Reads without the lock; absent at any missing or mistyped level, down to a ServerAddresses
  // value that asStringArray does not accept.
  const Store store = readStore(Self(paths).storePath());
  if (!store.root) return std::nullopt;
  const auto entry = servicesOf(*store.root).get(identifier);
  const auto dns = entry ? entry->get(kDNSKey) : std::nullopt;
  const auto servers = dns ? dns->get(kServerAddressesKey) : std::nullopt;
  return servers ? servers->asStringArray() : std::nullopt;
}

void PlistNetworkConfiguration::setDNSServers(
    const SystemPaths& paths, std::string_view identifier,
    const std::optional<std::vector<std::string>>& servers) {
  const Self store(paths);
  // Waits for the lock, so a session held elsewhere delays this call rather than failing it.
  const auto session = openSession(paths, true);
  if (!session) fail(PlatformError::fileWriteNoPermission, "lock " + store.lockPath().string());
  // services() is absent only when the store was unreadable, which is reported before any change
  // is tried.
  if (!session->services())
    fail(PlatformError::fileReadUnknown, "read " + store.storePath().string());
  const auto service = session->service(identifier);
  if (!service || !service->dns) {
    throw std::invalid_argument("no service with DNS named " + std::string(identifier));
  }
  // A DNS entity that is not a dictionary is replaced by a fresh dictionary, so only the addresses
  // set below remain.
  PropertyList dns = service->dns->isDictionary() ? *service->dns : PropertyList::dictionary();
  if (servers) {
    dns.set(kServerAddressesKey, PropertyList::stringArray(*servers));
  } else {
    dns.remove(kServerAddressesKey);
  }
  // The change stays in memory until commit; a failure at either step is reported as a write
  // error.
  if (!session->setDNSConfiguration(identifier, dns) || !session->commit()) {
    fail(PlatformError::fileWriteUnknown, "write " + store.storePath().string());
  }
}

}  // namespace zavel::platform::sim
