#pragma once
// The signing identity of a running program, as this platform stands in for code signing.
//
// The system vouches for a program by where root installed it: an executable at one of the
// deliverables' places inside a protected app bundle in the Applications folder carries
// that deliverable's identifier under the team; a root-owned system binary under /usr
// (with no writable or linked directory above it) is the system's own code, identified
// as "com.apple." plus its file name. Everything else is unsigned.
//
// The process is pinned with a pidfd, and its executable is compared by device and inode
// with the file at the vouched-for place, never by the link text alone: a recycled pid or
// a file replaced after start cannot pass as another program.
//
// The peer's effective uid is the security boundary; this check is defence in depth. It
// cannot see through every trick (a process that execs a trusted binary while a child
// keeps the connection open is judged by the trusted binary), which is why no decision
// rests on it alone.

#include <filesystem>
#include <optional>

#include "platform/code_requirement.hpp"
#include "platform/peer_identity.hpp"
#include "platform/system_paths.hpp"

namespace zavel::platform::linux {

// The identity of the program installed at `executable` (an absolute path), from its place
// and the protection of every directory above it; the file itself must be a regular file.
std::optional<CodeIdentity> executableIdentity(const std::filesystem::path& executable,
                                               const SystemPaths& paths);

// The identity of the process `pidfd` pins.
ProcessIdentity processIdentity(int pidfd, const SystemPaths& paths);

}  // namespace zavel::platform::linux
