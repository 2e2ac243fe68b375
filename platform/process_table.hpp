#pragma once
// The processes running on the machine, as the kernel lists them, and signals to them that
// cannot reach a process other than the one examined.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavel::platform {

// One process held so that its pid cannot be reused while it is held: what is read from it
// and signalled through it is that process or nothing.
class PinnedProcess {
 public:
  virtual ~PinnedProcess() = default;
  // Absent once the process has ended or cannot be read.
  virtual std::optional<std::uint32_t> effectiveUid() const = 0;
  virtual std::optional<std::string> executablePath() const = 0;
  // SIGKILL. False when it could not be sent (the process ended, no permission).
  virtual bool kill() const = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every pid, in the kernel's order.
  virtual std::vector<std::int32_t> pids() const = 0;
  // Absent when the process is gone or cannot be inspected.
  virtual std::optional<std::uint32_t> effectiveUid(std::int32_t pid) const = 0;
  // The executable's full path (what the kernel reports; invalid UTF-8 repaired).
  virtual std::optional<std::string> executablePath(std::int32_t pid) const = 0;
  // Absent when the process is gone or cannot be held.
  virtual std::unique_ptr<PinnedProcess> pin(std::int32_t pid) const = 0;
};

}  // namespace zavel::platform
