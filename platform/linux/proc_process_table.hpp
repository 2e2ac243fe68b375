#pragma once
// The process table as /proc shows it, and processes pinned with a pidfd.
//
// A pin is a pidfd: while the pinned process has not been reaped its pid cannot name
// another process. Reads of a pinned process go through /proc/<pid> by number and are then
// confirmed by asking the pidfd whether its process is still running (poll() on the pidfd
// reports readable once the whole thread group has exited, zombies included). A process
// that is still running now was running during the read, so the pid was its own and what
// was read is its own. Signals go through the pidfd, so a reused pid is never signalled.
//
// Reads are kept to what a snapshot of every process can afford: one readlink and one read
// of at most a page per pid, into buffers on the stack.

#include "platform/process_table.hpp"

namespace zavel::platform::linux {

class ProcProcessTable final : public ProcessTable {
 public:
  // The numeric entries of /proc (thread-group leaders), in the order /proc lists them.
  std::vector<std::int32_t> pids() const override;
  // The second field of the "Uid:" line of /proc/<pid>/status.
  std::optional<std::uint32_t> effectiveUid(std::int32_t pid) const override;
  // The target of /proc/<pid>/exe, invalid UTF-8 repaired. Absent for kernel threads, for
  // processes whose executable cannot be read, and for targets of 4096 bytes or more.
  std::optional<std::string> executablePath(std::int32_t pid) const override;
  // pidfd_open(); absent when the pid names no process.
  std::unique_ptr<PinnedProcess> pin(std::int32_t pid) const override;
};

}  // namespace zavel::platform::linux
