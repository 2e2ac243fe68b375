#pragma once
// Where the stand-ins for the system's service, extension and filter managers keep what the
// real managers keep in the system's own databases: one small JSON document each under
// <root>/var/db/zavel-family-sim/ ("services.json", "extensions.json", "filter.json").
//
// Not the daemon's state directory: that one is private to root, while the app that drives
// these managers runs as the person at the computer. Tests and the demo read and edit the
// same files to set outcomes and to see what the app did.

#include <filesystem>
#include <optional>

#include "common/json_fields.hpp"
#include "platform/system_paths.hpp"

namespace zavel::platform::sim {

std::filesystem::path managerStateDirectory(const SystemPaths& paths);

// The document in `file`: an empty object when the file does not exist, absent when it
// cannot be read or is not a JSON object.
std::optional<json::Json> readManagerState(const std::filesystem::path& file);

// Replaces `file` durably with `state` (mode 0644: the demo's tools read it as anyone),
// making its directory first. Throws std::system_error when it cannot.
void writeManagerState(const std::filesystem::path& file, const json::Json& state);

}  // namespace zavel::platform::sim
