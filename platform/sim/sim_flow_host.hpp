#pragma once
// A flow host without a kernel filter: flows come from whoever drives the provider (tests,
// or the filter program's local feed), and what the provider asks of the host is recorded
// and passed on.
//
// Audit tokens name processes by pid. A pid registered with `setIdentity` has that
// identity (tests and demos without real processes); otherwise, when the host is given a
// peer identity, the running process with that pid is judged by it. The uid in a token is
// taken as given, as the kernel's would be: whoever feeds the flows vouches for it.

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/flow_host.hpp"
#include "platform/peer_identity.hpp"

namespace zavel::platform::sim {

class SimFlowHost final : public FlowHost {
 public:
  struct Update {
    FlowId flow;
    DataVerdict verdict;
  };
  using UpdateSink = std::function<void(const Update&)>;

  // With `peers`, pids without a registered identity are looked up as real processes.
  explicit SimFlowHost(std::shared_ptr<const PeerIdentity> peers = nullptr)
      : peers_(std::move(peers)) {}

  void applySettings(SettingsCompletion completion) override;
  void updateFlow(const Flow& flow, const DataVerdict& verdict) override;
  bool satisfies(const AuditToken& token, const CodeRequirement& requirement) override;

  void setIdentity(std::int32_t pid, CodeIdentity identity);
  // Makes applySettings fail with `error` (absent: succeed).
  void setSettingsError(std::optional<std::string> error);
  // Passes every update to `sink` (on the provider's thread) instead of recording it, so a
  // long-running host keeps nothing.
  void setUpdateSink(UpdateSink sink);

  // The updates so far, when no sink is set.
  std::vector<Update> updates() const;
  void clearUpdates();

 private:
  std::shared_ptr<const PeerIdentity> peers_;
  mutable std::mutex lock_;
  std::unordered_map<std::int32_t, CodeIdentity> identities_;
  std::optional<std::string> settingsError_;
  UpdateSink sink_;
  std::vector<Update> updates_;
};

}  // namespace zavel::platform::sim
