/*
 * Backs the service manager with one JSON document that is read afresh for every query and
 * rewritten for every change, so separate instances over the same paths see each other's changes.
 * Each service handle holds the document path, an optional launch-definition path in the bundle
 * and its plist name. A handle's status checks the definition first, then the recorded status
 * name, while registration also uses the per-service onRegister setting. Enum values are stored by
 * name, through the two name arrays.
 */
#include "platform/sim/file_service_manager.hpp"

#include <array>
#include <exception>
#include <optional>

#include "platform/sim/manager_state.hpp"

namespace zavel::platform::sim {

namespace {

using json::Json;
using Status = ServiceManager::Status;
using Registration = FileServiceManager::Registration;

// Index i names the enum value whose underlying value is i: named casts a found index to the enum,
// and the writers cast the enum to an index, so the order here must match the enums' declaration
// order.
constexpr std::array<std::string_view, 4> kStatusNames{"notRegistered", "enabled",
                                                       "requiresApproval", "notFound"};
constexpr std::array<std::string_view, 3> kRegistrationNames{"enables", "requiresApproval",
                                                             "fails"};

// A missing key, a value that is not a string or an unknown name gives nullopt, and each caller
// substitutes its default.
template <typename Enum, std::size_t N>
std::optional<Enum> named(const Json& entry, const char* key,
                          const std::array<std::string_view, N>& names) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == found->get_ref<const std::string&>()) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// Returns a copy, an empty object when either level is missing or not an object, so later lookups
// simply miss.
Json entryOf(const Json& state, std::string_view plistName) {
  const auto services = state.find("services");
  if (services == state.end() || !services->is_object()) return Json::object();
  const auto entry = services->find(std::string(plistName));
  return entry != services->end() && entry->is_object() ? *entry : Json::object();
}

// Changes one service's entry; an unreadable document is started afresh.
void change(const std::filesystem::path& file, std::string_view plistName, const char* key,
            std::string_view value) {
  // An unreadable document becomes an empty object here, so the write drops every other entry it
  // held. Exceptions from writing go to the caller; only registerService turns them into an error
  // message.
  Json state = readManagerState(file).value_or(Json::object());
  if (!state.contains("services") || !state["services"].is_object()) {
    state["services"] = Json::object();
  }
  Json& entry = state["services"][std::string(plistName)];
  if (!entry.is_object()) entry = Json::object();
  entry[key] = value;
  writeManagerState(file, state);
}

class FileService final : public ServiceManager::Service {
 public:
  FileService(std::filesystem::path file, std::filesystem::path definition, std::string plistName)
      : file_(std::move(file)),
        definition_(std::move(definition)),
        plistName_(std::move(plistName)) {}

  Status status() const override {
    if (!definition_.empty()) {
      std::error_code error;
      // exists() with an error code returns false on failure, so a definition that cannot be
      // checked also counts as notFound.
      if (!std::filesystem::exists(definition_, error)) return Status::notFound;
    }
    const auto state = readManagerState(file_);
    if (!state) return Status::notRegistered;
    return named<Status>(entryOf(*state, plistName_), "status", kStatusNames)
        .value_or(Status::notRegistered);
  }

  std::optional<std::string> registerService() override {
    const Status now = status();
    // notFound is checked first, then enabled returns success without rewriting anything, so a
    // fails setting only affects services that are not yet enabled.
    if (now == Status::notFound) return "the launch definition is not in the bundle";
    if (now == Status::enabled) return std::nullopt;
    const auto state = readManagerState(file_);
    // For example, onRegister "requiresApproval" writes status "requiresApproval" and returns no
    // error; a missing or unknown setting means enables.
    const Registration registration =
        state ? named<Registration>(entryOf(*state, plistName_), "onRegister", kRegistrationNames)
                    .value_or(Registration::enables)
              : Registration::enables;
    if (registration == Registration::fails) return "registration refused";
    try {
      change(
          file_, plistName_, "status",
          kStatusNames[static_cast<std::size_t>(
              registration == Registration::enables ? Status::enabled : Status::requiresApproval)]);
    } catch (const std::exception& error) {
      return error.what();
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path file_;
  std::filesystem::path definition_;  // empty: not checked
  std::string plistName_;
};

}  // namespace

FileServiceManager::FileServiceManager(const SystemPaths& paths, std::filesystem::path bundle)
    : file_(managerStateDirectory(paths) / "services.json"), bundle_(std::move(bundle)) {}

std::unique_ptr<ServiceManager::Service> FileServiceManager::daemonService(
    std::string_view plistName) {
  // An empty bundle gives an empty definition path, which status() skips checking; otherwise the
  // path is <bundle>/Contents/Library/LaunchDaemons/<plistName>.
  return std::make_unique<FileService>(
      file_, bundle_.empty() ? bundle_ : bundle_ / "Contents/Library/LaunchDaemons" / plistName,
      std::string(plistName));
}

std::unique_ptr<ServiceManager::Service> FileServiceManager::agentService(
    std::string_view plistName) {
  return std::make_unique<FileService>(
      file_, bundle_.empty() ? bundle_ : bundle_ / "Contents/Library/LaunchAgents" / plistName,
      std::string(plistName));
}

void FileServiceManager::openSystemSettingsLoginItems() {
  Json state = readManagerState(file_).value_or(Json::object());
  // The old count is read again through loginItemsOpened, and a failed write is ignored, leaving
  // the count where it was.
  state["loginItemsOpened"] = loginItemsOpened() + 1;
  try {
    writeManagerState(file_, state);
  } catch (const std::exception&) {
    // Nothing to show either way.
  }
}

void FileServiceManager::setStatus(std::string_view plistName, Status status) {
  change(file_, plistName, "status", kStatusNames[static_cast<std::size_t>(status)]);
}

void FileServiceManager::setRegistration(std::string_view plistName, Registration registration) {
  change(file_, plistName, "onRegister",
         kRegistrationNames[static_cast<std::size_t>(registration)]);
}

int FileServiceManager::loginItemsOpened() const {
  const auto state = readManagerState(file_);
  if (!state) return 0;
  const auto count = state->find("loginItemsOpened");
  // A missing or non-integer count reads as 0.
  return count != state->end() && count->is_number_integer() ? count->get<int>() : 0;
}

}  // namespace zavel::platform::sim
