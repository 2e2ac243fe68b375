/*
 * Answers the provider's requests from state the test sets: applySettings reports the stored
 * settings error, updateFlow hands each verdict to the sink or records it, and satisfies checks
 * registered pid identities before asking the peer identity. One mutex guards all stored state,
 * and callbacks run outside it.
 */
#include "platform/sim/sim_flow_host.hpp"

namespace zavel::platform::sim {

void SimFlowHost::applySettings(SettingsCompletion completion) {
  std::optional<std::string> error;
  {
    std::lock_guard guard(lock_);
    error = settingsError_;
  }
  // Copied under the lock and called outside it, so the completion may call back into the host.
  completion(std::move(error));
}

void SimFlowHost::updateFlow(const Flow& flow, const DataVerdict& verdict) {
  UpdateSink sink;
  const Update update{flow.identifier, verdict};
  {
    std::lock_guard guard(lock_);
    sink = sink_;
    if (!sink) updates_.push_back(update);
  }
  // Called after unlocking so the sink can call back into the host.
  if (sink) sink(update);
}

bool SimFlowHost::satisfies(const AuditToken& token, const CodeRequirement& requirement) {
  {
    std::lock_guard guard(lock_);
    if (auto it = identities_.find(token.pid); it != identities_.end()) {
      return requirement.isSatisfiedBy(it->second);
    }
  }
  if (!peers_ || token.pid <= 0) return false;
  const auto found = peers_->processIdentity(token.pid);
  return found.identity && requirement.isSatisfiedBy(*found.identity);
}

void SimFlowHost::setIdentity(std::int32_t pid, CodeIdentity identity) {
  std::lock_guard guard(lock_);
  identities_[pid] = std::move(identity);
}

void SimFlowHost::setSettingsError(std::optional<std::string> error) {
  std::lock_guard guard(lock_);
  settingsError_ = std::move(error);
}

void SimFlowHost::setUpdateSink(UpdateSink sink) {
  std::lock_guard guard(lock_);
  sink_ = std::move(sink);
}

std::vector<SimFlowHost::Update> SimFlowHost::updates() const {
  std::lock_guard guard(lock_);
  return updates_;
}

void SimFlowHost::clearUpdates() {
  std::lock_guard guard(lock_);
  updates_.clear();
}

}  // namespace zavel::platform::sim
