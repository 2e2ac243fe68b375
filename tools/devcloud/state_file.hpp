#pragma once
// Reading and durably replacing the cloud's state file. The file holds every device key, so
// it is written mode 0600 whatever the umask.

#include <filesystem>
#include <string>
#include <string_view>

namespace zavel::devcloud {

// The whole file. Throws std::system_error naming `file` when it cannot be read.
std::string readStateFile(const std::filesystem::path& file);

// Replaces `file` with `contents` durably, mode 0600 (the daemon's one durable replace: a
// crash or a full disk leaves the old file or the new one, never a torn one). Throws
// std::system_error naming `file`.
void replaceStateFile(const std::filesystem::path& file, std::string_view contents);

}  // namespace zavel::devcloud
