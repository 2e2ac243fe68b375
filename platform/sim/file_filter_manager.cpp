/*
 * Simulates the content-filter manager. The configuration being edited lives in current_, and
 * loadFromPreferences and saveToPreferences move it from and to the "configuration" key of
 * filter.json. A failure text for either operation can be injected under "failures" in the same
 * file; when one is set, the operation only reports that text. Completions always come through
 * post_, never from inside the call.
 */
#include "platform/sim/file_filter_manager.hpp"

#include <exception>

#include "platform/sim/manager_state.hpp"

namespace zavel::platform::sim {

namespace {

using json::Json;
using Configuration = FileFilterManager::Configuration;

Json toJson(const Configuration& configuration) {
  Json out{{"localizedDescription", configuration.localizedDescription},
           {"enabled", configuration.enabled}};
  // Without a provider, "providerConfiguration" is left out, and configurationFromJson reads that
  // back as no provider.
  if (const auto& provider = configuration.provider) {
    out["providerConfiguration"] = {
        {"filterSockets", provider->filterSockets},
        {"filterPackets", provider->filterPackets},
        {"filterDataProviderBundleIdentifier", provider->filterDataProviderBundleIdentifier}};
  }
  return out;
}

// Throws json::DecodeError for a document that is not a configuration.
Configuration configurationFromJson(const Json& value) {
  // A missing or wrongly typed required field throws json::DecodeError as well.
  const Json& object = json::object(value, "configuration");
  Configuration configuration;
  configuration.localizedDescription = json::requiredString(object, "localizedDescription");
  configuration.enabled = json::requiredBool(object, "enabled");
  if (const Json* provider = json::optional(object, "providerConfiguration")) {
    const Json& fields = json::object(*provider, "providerConfiguration");
    configuration.provider = FilterProviderConfiguration{
        json::requiredBool(fields, "filterSockets"), json::requiredBool(fields, "filterPackets"),
        json::requiredString(fields, "filterDataProviderBundleIdentifier")};
  }
  return configuration;
}

}  // namespace

FileFilterManager::FileFilterManager(const SystemPaths& paths, Post post)
    : file_(managerStateDirectory(paths) / "filter.json"), post_(std::move(post)) {}

void FileFilterManager::loadFromPreferences(Completion completion) {
  // An injected failure is checked first, and the file's configuration is then not read at all.
  std::optional<std::string> error = failure("load");
  if (!error) {
    const auto state = readManagerState(file_);
    if (!state) {
      error = "the saved configuration cannot be read";
    } else if (const auto found = state->find("configuration"); found == state->end()) {
      // No saved configuration resets current_ to its defaults and counts as success. On every
      // error path current_ stays as it was.
      current_ = Configuration{};  // nothing saved yet
    } else {
      try {
        current_ = configurationFromJson(*found);
      } catch (const json::DecodeError& decode) {
        error = std::string("the saved configuration is damaged: ") + decode.what();
      }
    }
  }
  post_([completion = std::move(completion), error] { completion(error); });
}

void FileFilterManager::setProviderConfiguration(FilterProviderConfiguration configuration) {
  current_.provider = std::move(configuration);
}

void FileFilterManager::setLocalizedDescription(std::string description) {
  current_.localizedDescription = std::move(description);
}

void FileFilterManager::setEnabled(bool enabled) { current_.enabled = enabled; }

void FileFilterManager::saveToPreferences(Completion completion) {
  std::optional<std::string> error = failure("save");
  if (!error) {
    try {
      // Read, change, write: "failures" and any other keys in the file are kept.
      Json state = readManagerState(file_).value_or(Json::object());
      state["configuration"] = toJson(current_);
      writeManagerState(file_, state);
    } catch (const std::exception& write) {
      error = write.what();
    }
  }
  post_([completion = std::move(completion), error] { completion(error); });
}

void FileFilterManager::setLoadFailure(std::optional<std::string> error) {
  setFailure("load", std::move(error));
}

void FileFilterManager::setSaveFailure(std::optional<std::string> error) {
  setFailure("save", std::move(error));
}

// Absent for an unreadable file, no configuration, or a damaged one; unlike loadFromPreferences,
// it does not tell these apart.
std::optional<Configuration> FileFilterManager::saved() const {
  const auto state = readManagerState(file_);
  if (!state) return std::nullopt;
  const auto found = state->find("configuration");
  if (found == state->end()) return std::nullopt;
  try {
    return configurationFromJson(*found);
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

std::optional<std::string> FileFilterManager::failure(const char* which) const {
  const auto state = readManagerState(file_);
  if (!state) return std::nullopt;
  const auto failures = state->find("failures");
  if (failures == state->end() || !failures->is_object()) return std::nullopt;
  const auto found = failures->find(which);
  if (found == failures->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void FileFilterManager::setFailure(const char* which, std::optional<std::string> error) {
  // Nothing here catches a write error, unlike saveToPreferences, so it reaches the caller.
  Json state = readManagerState(file_).value_or(Json::object());
  if (!state.contains("failures") || !state["failures"].is_object()) {
    state["failures"] = Json::object();
  }
  // Absent error removes the injected failure, so that operation goes through again.
  if (error) {
    state["failures"][which] = *error;
  } else {
    state["failures"].erase(which);
  }
  writeManagerState(file_, state);
}

}  // namespace zavel::platform::sim
