#pragma once
// Test helper: an in-memory process table and bundle reader. A test starts, ends and reuses
// pids at will; pinning holds the process that has the pid at that moment, so a pid reused
// after the pin is never signalled, as with the real table.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle_info.hpp"
#include "platform/process_table.hpp"

namespace zavel::testing {

class FakeProcessTable final : public platform::ProcessTable {
 public:
  struct Process {
    std::uint32_t uid = 0;
    std::string path;
    std::uint64_t generation = 0;  // changes when the pid is reused
  };

  // Starts a process, or reuses `pid` for a new one.
  void run(std::int32_t pid, std::uint32_t uid, std::string path) {
    if (std::find(order_.begin(), order_.end(), pid) == order_.end()) order_.push_back(pid);
    processes_[pid] = Process{uid, std::move(path), ++generations_};
  }
  void end(std::int32_t pid) {
    processes_.erase(pid);
    order_.erase(std::remove(order_.begin(), order_.end(), pid), order_.end());
  }
  // A pid the kernel lists but that cannot be inspected (a kernel thread, a process that is
  // gone by the time it is read).
  void listOnly(std::int32_t pid) {
    processes_.erase(pid);
    if (std::find(order_.begin(), order_.end(), pid) == order_.end()) order_.push_back(pid);
  }
  // Called just before a pinned process's checks run, to let a test reuse a pid in between.
  std::function<void(std::int32_t pid)> beforeRecheck;

  const std::vector<std::int32_t>& killed() const { return killed_; }

  std::vector<std::int32_t> pids() const override { return order_; }
  std::optional<std::uint32_t> effectiveUid(std::int32_t pid) const override {
    const auto found = processes_.find(pid);
    if (found == processes_.end()) return std::nullopt;
    return found->second.uid;
  }
  std::optional<std::string> executablePath(std::int32_t pid) const override {
    const auto found = processes_.find(pid);
    if (found == processes_.end()) return std::nullopt;
    return found->second.path;
  }
  std::unique_ptr<platform::PinnedProcess> pin(std::int32_t pid) const override {
    const auto found = processes_.find(pid);
    if (found == processes_.end()) return nullptr;
    return std::make_unique<Pinned>(const_cast<FakeProcessTable&>(*this), pid,
                                    found->second.generation);
  }

 private:
  class Pinned final : public platform::PinnedProcess {
   public:
    Pinned(FakeProcessTable& table, std::int32_t pid, std::uint64_t generation)
        : table_(table), pid_(pid), generation_(generation) {}
    std::optional<std::uint32_t> effectiveUid() const override {
      const Process* process = alive();
      return process ? std::optional(process->uid) : std::nullopt;
    }
    std::optional<std::string> executablePath() const override {
      const Process* process = alive();
      return process ? std::optional(process->path) : std::nullopt;
    }
    bool kill() const override {
      if (alive() == nullptr) return false;
      table_.killed_.push_back(pid_);
      table_.end(pid_);
      return true;
    }

   private:
    const Process* alive() const {
      if (table_.beforeRecheck) table_.beforeRecheck(pid_);
      const auto found = table_.processes_.find(pid_);
      if (found == table_.processes_.end() || found->second.generation != generation_) {
        return nullptr;
      }
      return &found->second;
    }
    FakeProcessTable& table_;
    std::int32_t pid_;
    std::uint64_t generation_;
  };

  std::map<std::int32_t, Process> processes_;
  std::vector<std::int32_t> order_;
  std::vector<std::int32_t> killed_;
  std::uint64_t generations_ = 0;
};

class FakeBundleInfo final : public platform::BundleInfo {
 public:
  std::map<std::string, platform::BundleDescription> bundles;
  mutable int reads = 0;

  // A bundle with `identifier` whose URL types declare `schemes` (none: no URL types).
  void add(const std::string& path, std::optional<std::string> identifier,
           const std::vector<std::string>& schemes = {}) {
    platform::BundleDescription description;
    description.identifier = identifier;
    if (identifier) {
      description.information.set("CFBundleIdentifier",
                                  platform::PropertyList::string(*identifier));
    }
    if (!schemes.empty()) {
      platform::PropertyList type = platform::PropertyList::dictionary();
      type.set("CFBundleURLSchemes", platform::PropertyList::stringArray(schemes));
      platform::PropertyList types = platform::PropertyList::array();
      types.append(type);
      description.information.set("CFBundleURLTypes", types);
    }
    bundles[path] = std::move(description);
  }

  std::optional<platform::BundleDescription> describe(
      const std::filesystem::path& bundle) const override {
    ++reads;
    const auto found = bundles.find(bundle.string());
    if (found == bundles.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace zavel::testing
