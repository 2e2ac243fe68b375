#pragma once
// Reading and durably replacing the cloud's state file. The file holds every device key, so
// it is written mode 0600 whatever the umask.

#include <filesystem>
#include <string>
#include <string_view>

namespace zavel::devcloud {

// The whole file. Throws std::system_error naming `file` when it cannot be read.
std::string readStateFile(const std::filesystem::path& file);

// Replaces `file` with `contents` so that a crash or a full disk leaves either the old or
// the new file, never a torn one: a temporary file beside it (0600, not through a symbolic
// link), every byte written, flushed to disk, renamed over `file`, the directory flushed.
// The temporary is removed on failure. Throws std::system_error naming `file`.
void replaceStateFile(const std::filesystem::path& file, std::string_view contents);

}  // namespace zavel::devcloud
