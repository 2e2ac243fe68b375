#pragma once
// The one way the product replaces a file that must survive a power cut: the state file,
// the credential store, the network-configuration store; and the one way a store that
// another program may also write is read back.
//
// The new bytes go to a temporary file beside the target, are flushed to disk, renamed over
// the target, and the directory entry is flushed after. A reader, or the next start after a
// crash, sees either the old file whole or the new one whole, never an empty or torn one.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zavel::platform {

// Replaces `path` with `bytes`, leaving it with permissions `mode` whatever the umask.
//
// The temporary file is "<path>.tmp", created exclusively without following a link. A
// regular file already there is the leftover of an interrupted replace and is removed;
// anything else (a link, a directory) is not ours and makes the replace fail.
//
// Throws std::system_error with a platform file-write error (fileWriteNoPermission for
// permission problems and links, fileWriteUnknown otherwise) whose message names the file
// and the step that failed. On failure the old file is untouched and no temporary file of
// this call is left behind. Blocks for the disk flushes; not safe to run twice at once on
// the same path.
void replaceFileDurably(const std::filesystem::path& path, std::string_view bytes,
                        mode_t mode = 0600);

// "<path>.tmp": where replaceFileDurably stages the new bytes.
std::filesystem::path durableTemporaryPath(const std::filesystem::path& path);

// The whole of `path` when it is a regular file of at most `maxBytes`, read without
// following a link (a link is another program's file) and without blocking on a FIFO
// planted there. Absent otherwise; `missing` tells whether it was absent because nothing
// is at `path`.
std::optional<std::string> readStoreFile(const std::filesystem::path& path, std::size_t maxBytes,
                                         bool& missing);

}  // namespace zavel::platform
