#include "filter/filter_data_provider.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <vector>

#include "common/family_ids.hpp"
#include "common/json_fields.hpp"
#include "platform/log.hpp"
#include "platform/peer_rules.hpp"

namespace zavel::filter {

namespace {

using platform::DataVerdict;
using platform::Flow;
using platform::NewFlowVerdict;

// The gate a freshly started filter holds: everything ordinary is blocked.
NetworkGate initialGate() { return NetworkGate{true, true, true, true, false, {}}; }

bool isLocalResolver(std::string_view host) {
  const auto& table = NetworkGate::localResolvers();
  return std::find(table.begin(), table.end(), host) != table.end();
}

// One gate delivery. A free function, so that the coroutine holds copies of what it needs
// rather than a lambda's captures.
asio::awaitable<std::string> answerGate(std::weak_ptr<FilterDataProvider> weak,
                                        std::string request) {
  const auto provider = weak.lock();
  const bool accepted = provider && provider->apply(request);
  co_return accepted ? "true" : "false";
}

}  // namespace

std::shared_ptr<FilterDataProvider> FilterDataProvider::create(Dependencies dependencies) {
  return std::shared_ptr<FilterDataProvider>(new FilterDataProvider(std::move(dependencies)));
}

FilterDataProvider::FilterDataProvider(Dependencies d)
    : host_(d.host),
      clock_(d.clock),
      executor_(std::move(d.executor)),
      paths_(std::move(d.paths)),
      peers_(std::move(d.peers)),
      watchdogPeriod_(d.watchdogPeriod),
      gateListener_(std::move(d.gateListener)),
      daemonRequirement_(
          platform::CodeRequirement::compile(FamilyIDs::requirement({FamilyIDs::kService}))),
      resolverRequirement_(platform::CodeRequirement::compile(kSystemResolverRequirement)),
      gate_(initialGate()),
      lastPulse_(clock_.uptime()) {}

FilterDataProvider::~FilterDataProvider() {
  // The listener's and the watchdog's handlers hold us weakly and are done with us.
  if (watchdog_) watchdog_->cancel();
  if (listener_) listener_->close();
}

void FilterDataProvider::startFilter(
    std::function<void(std::optional<std::string> error)> completion) {
  std::weak_ptr<FilterDataProvider> weak = weak_from_this();
  host_.applySettings([weak, completion](std::optional<std::string> error) {
    const auto self = weak.lock();
    if (error || !self) {
      completion(error);
      return;
    }
    {
      std::lock_guard guard(self->lock_);
      self->started_ = true;
      // A filter that cannot enforce must not report itself running.
      if (auto failure = self->enforceLocked()) {
        self->started_ = false;
        error = "gate: " + *failure;
      }
      auto handler = [weak](std::string request, platform::ipc::Peer) {
        return answerGate(weak, std::move(request));
      };
      auto listener = std::make_unique<platform::ipc::Server>(
          self->executor_, self->paths_, self->peers_, std::string(FamilyIDs::kFilterMachService),
          platform::ipc::gateSenderRule(), std::move(handler),
          platform::ipc::Server::Options{platform::ipc::kMaxFrame, std::filesystem::perms(0600)});
      try {
        if (!error) listener->listen();
      } catch (const std::exception& failure) {
        // Without its service the filter would never get a gate; say so rather than run.
        self->started_ = false;
        error = std::string("listener: ") + failure.what();
      }
      if (!error) {
        self->listener_ = std::move(listener);
        self->watchdog_ = std::make_unique<asio::steady_timer>(self->executor_);
        self->scheduleWatchdogLocked(std::chrono::steady_clock::now() + self->watchdogPeriod_);
      }
    }
    completion(std::move(error));
  });
}

void FilterDataProvider::scheduleWatchdogLocked(std::chrono::steady_clock::time_point at) {
  watchdog_->expires_at(at);
  std::weak_ptr<FilterDataProvider> weak = weak_from_this();
  // Deadlines advance by whole periods from the first, so the ticks do not drift.
  watchdog_->async_wait([weak, at](const asio::error_code& error) {
    if (error) return;
    const auto self = weak.lock();
    if (!self) return;
    self->checkPulse();
    std::lock_guard guard(self->lock_);
    if (self->watchdog_ && self->started_) {
      self->scheduleWatchdogLocked(at + self->watchdogPeriod_);
    }
  });
}

void FilterDataProvider::stopFilter(std::function<void()> completion) {
  std::unique_ptr<platform::ipc::Server> listener;
  std::unique_ptr<asio::steady_timer> watchdog;
  {
    std::lock_guard guard(lock_);
    started_ = false;
    flows_.clear();
    identities_.clear();
    listener = std::move(listener_);
    watchdog = std::move(watchdog_);
  }
  // Timers and sockets belong to the executor's thread; end them there.
  if (listener || watchdog) {
    asio::post(executor_, [listener = std::shared_ptr(std::move(listener)),
                           watchdog = std::shared_ptr(std::move(watchdog))] {
      if (watchdog) watchdog->cancel();
      if (listener) listener->close();
    });
  }
  completion();
}

bool FilterDataProvider::apply(std::string_view data) {
  if (data.size() > kMaxGateBytes) return false;
  NetworkGate gate;
  try {
    gate = networkGateFromJson(json::parse(data));
  } catch (const json::DecodeError&) {
    return false;
  }
  std::lock_guard guard(lock_);
  gate_ = std::move(gate);
  lastPulse_ = clock_.uptime();
  dropBlockedFlowsLocked();
  const auto failure = enforceLocked();
  if (failure) platform::log::fault(FamilyIDs::kFilter, "gate", *failure);
  return started_ && !failure;
}

std::optional<std::string> FilterDataProvider::enforceLocked() {
  if (!gateListener_ || !started_) return std::nullopt;
  return gateListener_(gate_);
}

void FilterDataProvider::checkPulse() {
  std::lock_guard guard(lock_);
  if (gate_.active && clock_.uptime() - lastPulse_ > kPulseTimeoutSeconds) {
    gate_.blocked = true;
    dropBlockedFlowsLocked();
    if (const auto failure = enforceLocked()) {
      platform::log::fault(FamilyIDs::kFilter, "watchdog", *failure);
    }
  }
}

bool FilterDataProvider::satisfies(
    const platform::AuditToken& token,
    const std::optional<platform::CodeRequirement>& requirement) const {
  return requirement && host_.satisfies(token, *requirement);
}

// The executables are open to everyone, so a user could run the daemon's or the resolver's
// program with code of their own loaded into it: the uid the process runs as is the
// boundary, its code identity only says which program it is.
FilterDataProvider::Ownership FilterDataProvider::ownershipOf(const Flow& flow) const {
  const auto& app = flow.sourceAppAuditToken;
  const auto& process = flow.sourceProcessAuditToken;
  const auto& controlToken = app ? app : process;
  const auto& dnsToken = process ? process : app;
  return Ownership{
      controlToken && controlToken->uid == 0 && satisfies(*controlToken, daemonRequirement_),
      dnsToken && dnsToken->uid < kFirstUserUid && satisfies(*dnsToken, resolverRequirement_),
  };
}

bool FilterDataProvider::deniedLocked(const Flow& flow) const {
  std::string_view host;
  std::string_view port;
  if (flow.remoteEndpoint) {
    host = flow.remoteEndpoint->hostname;
    port = flow.remoteEndpoint->port;
  } else if (flow.remoteHostname) {
    host = *flow.remoteHostname;
  }

  Ownership owner;
  if (auto it = identities_.find(flow.identifier); it != identities_.end()) owner = it->second;

  if (owner.dns && flow.localEndpoint && flow.localEndpoint->port == "53" &&
      isLocalResolver(flow.localEndpoint->hostname) && isLocalResolver(host)) {
    return false;
  }
  if (gate_.denies(host, port, owner.control, owner.dns)) return true;
  // The requested name counts too: an allowed address does not let a blocked name through.
  if (flow.remoteHostname) {
    return gate_.denies(*flow.remoteHostname, port, owner.control, owner.dns);
  }
  return false;
}

NewFlowVerdict FilterDataProvider::handleNewFlow(const std::shared_ptr<const Flow>& flow) {
  if (!flow || !flow->isSocketFlow) return NewFlowVerdict::drop();
  // Who owns the flow does not change, and finding out may read the file system: do it
  // before taking the lock, so other flows are not held up.
  const Ownership owner = ownershipOf(*flow);
  std::lock_guard guard(lock_);
  identities_[flow->identifier] = owner;
  if (!deniedLocked(*flow) && flows_.size() < kMaxFlows) {
    flows_[flow->identifier] = flow;
    NewFlowVerdict verdict = NewFlowVerdict::filterData(kPeekBytes, kPeekBytes);
    verdict.shouldReport = true;  // so that its closing frees the slot
    return verdict;
  }
  identities_.erase(flow->identifier);
  return NewFlowVerdict::drop();
}

DataVerdict FilterDataProvider::dataVerdict(const Flow& flow) {
  std::lock_guard guard(lock_);
  if (flow.isSocketFlow && !deniedLocked(flow)) return DataVerdict::pass(kPassBytes, kPeekBytes);
  return DataVerdict::drop();
}

DataVerdict FilterDataProvider::handleOutboundData(const Flow& flow, std::size_t,
                                                   std::span<const std::uint8_t>) {
  return dataVerdict(flow);
}

DataVerdict FilterDataProvider::handleInboundData(const Flow& flow, std::size_t,
                                                  std::span<const std::uint8_t>) {
  return dataVerdict(flow);
}

void FilterDataProvider::dropBlockedFlowsLocked() {
  std::vector<std::shared_ptr<const Flow>> blocked;
  for (const auto& [id, flow] : flows_) {
    if (deniedLocked(*flow)) blocked.push_back(flow);
  }
  for (const auto& flow : blocked) {
    host_.updateFlow(*flow, DataVerdict::drop());
    flows_.erase(flow->identifier);
    identities_.erase(flow->identifier);
  }
}

void FilterDataProvider::handle(const platform::FlowReport& report) {
  if (report.event != platform::FlowReport::flowClosed || !report.flow) return;
  std::lock_guard guard(lock_);
  flows_.erase(*report.flow);
  identities_.erase(*report.flow);
}

NetworkGate FilterDataProvider::gate() const {
  std::lock_guard guard(lock_);
  return gate_;
}

std::size_t FilterDataProvider::heldFlows() const {
  std::lock_guard guard(lock_);
  return flows_.size();
}

std::size_t FilterDataProvider::knownFlows() const {
  std::lock_guard guard(lock_);
  return identities_.size();
}

bool FilterDataProvider::started() const {
  std::lock_guard guard(lock_);
  return started_;
}

}  // namespace zavel::filter
