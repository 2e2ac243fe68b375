#pragma once
// The daemon's protected state directory and its one state file.
//
// The directory is root-owned with mode 0700; the file is replaced whole on every save
// with mode 0600. A save is durable: the new file is flushed to disk before it replaces
// the old one and the directory entry is flushed after, so a power cut leaves either the
// old state or the new one, never an empty or torn file that would refuse every later
// start and lose the policy and the undelivered events.

#include <cstdint>
#include <filesystem>

#include "daemon/service_state.hpp"
#include "platform/system_paths.hpp"

namespace zavel::daemon::ServiceStorage {

std::filesystem::path root(const platform::SystemPaths& paths);
std::filesystem::path stateURL(const platform::SystemPaths& paths);

// Makes sure `root` exists as a root-owned directory (not a link) with mode 0700. Throws
// std::system_error: the creation's own error, or fileWriteNoPermission.
void prepare(const platform::SystemPaths& paths);

// Replaces the state file with the encoding of `state`. Throws std::system_error with a
// platform file error, or the encoder's error; the old file then stays as it was.
void save(const platform::SystemPaths& paths, const ServiceState& state);

// Loads the state at start-up: absent when no file exists; throws when the file cannot be
// read (std::system_error) or decoded (json::DecodeError). Removes a temporary file left
// by an interrupted save first.
std::optional<ServiceState> load(const platform::SystemPaths& paths);

// The machine's boot time in whole seconds since 1970; 0 when unknown.
std::int64_t bootTime();

}  // namespace zavel::daemon::ServiceStorage
