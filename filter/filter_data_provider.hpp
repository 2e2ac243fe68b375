#pragma once
// The network filter: gives every socket flow on the machine its verdict from the gate the
// daemon pushes, and blocks everything when the daemon falls silent.
//
// Fail-closed: until the first gate, and whenever the daemon has not refreshed the gate for
// more than 20 seconds, only the daemon's own control traffic and the system resolver's
// path to the local resolver pass. Allowed flows are held (inspected with one byte of peek)
// so that they can be cut the moment the gate changes.
//
// A flow is the daemon's when its process is the daemon's program running as root, and the
// resolver's when it is the resolver's program running as root or a system account.
//
// Threading: flow callbacks, gates from the daemon and the watchdog arrive on different
// threads; one recursive lock guards all state, and every public operation takes it for
// its whole body. Helpers named ...Locked expect it held.

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/network_gate.hpp"
#include "platform/clock.hpp"
#include "platform/code_requirement.hpp"
#include "platform/flow_host.hpp"
#include "platform/ipc.hpp"
#include "platform/peer_identity.hpp"
#include "platform/system_paths.hpp"

namespace zavel::filter {

class FilterDataProvider final : public platform::FlowHandler,
                                 public std::enable_shared_from_this<FilterDataProvider> {
 public:
  static constexpr std::chrono::seconds kWatchdogPeriod{5};
  static constexpr double kPulseTimeoutSeconds = 20;
  static constexpr std::size_t kMaxFlows = 20'000;
  static constexpr std::size_t kMaxGateBytes = 262'144;
  static constexpr std::size_t kPassBytes = 65'536;
  static constexpr std::size_t kPeekBytes = 1;
  // The operating system's own DNS resolver process.
  static constexpr std::string_view kSystemResolverRequirement =
      R"(anchor apple and identifier "com.apple.mDNSResponder")";
  // Uids below this are the system's own accounts; users start here.
  static constexpr std::uint32_t kFirstUserUid = 500;

  // Told the gate in force whenever the running filter takes one: at start, on every accepted
  // gate and on every watchdog tick that blocks. Called under the provider's lock, so gates
  // arrive in the order they took force. Answers why the gate could not be put in force, or
  // nothing when it was.
  using GateListener = std::function<std::optional<std::string>(const NetworkGate&)>;

  struct Dependencies {
    platform::FlowHost& host;
    const platform::Clock& clock;
    asio::any_io_executor executor;  // runs the listener and the watchdog
    platform::SystemPaths paths;     // where the listener's socket goes
    // Real time between watchdog ticks; only tests change it.
    std::chrono::steady_clock::duration watchdogPeriod = kWatchdogPeriod;
    // Identifies the daemon delivering gates; without one (null) it is never admitted.
    std::shared_ptr<const platform::PeerIdentity> peers = nullptr;
    // Enforces the gate beside the flow verdicts (the kernel's rules); none: flows only.
    GateListener gateListener = nullptr;
  };

  // Shared, because the listener and the watchdog hold the provider weakly.
  static std::shared_ptr<FilterDataProvider> create(Dependencies dependencies);
  ~FilterDataProvider() override;

  // Installs the host's settings, puts the gate held in force through the gate listener, then
  // starts the listener (root peers signed as the daemon) and the watchdog. Calls
  // `completion` with an error text when any of them fails.
  void startFilter(std::function<void(std::optional<std::string> error)> completion);
  // Forgets every flow and stops the listener and the watchdog.
  void stopFilter(std::function<void()> completion);

  platform::NewFlowVerdict handleNewFlow(
      const std::shared_ptr<const platform::Flow>& flow) override;
  platform::DataVerdict handleOutboundData(const platform::Flow& flow, std::size_t offset,
                                           std::span<const std::uint8_t> bytes) override;
  platform::DataVerdict handleInboundData(const platform::Flow& flow, std::size_t offset,
                                          std::span<const std::uint8_t> bytes) override;
  void handle(const platform::FlowReport& report) override;

  // A gate from the daemon. Stores it when it is at most kMaxGateBytes and decodes, cuts the
  // held flows it denies, and answers whether the filter is running and, with a gate
  // listener, whether the listener put the gate in force.
  bool apply(std::string_view data);
  // The watchdog's tick: blocks an active gate that has not been refreshed for more than
  // kPulseTimeoutSeconds of uptime.
  void checkPulse();

  NetworkGate gate() const;
  std::size_t heldFlows() const;
  std::size_t knownFlows() const;
  bool started() const;

 private:
  struct Ownership {
    bool control = false;  // the daemon's own flow
    bool dns = false;      // the system resolver's flow
  };

  explicit FilterDataProvider(Dependencies dependencies);

  Ownership ownershipOf(const platform::Flow& flow) const;
  bool satisfies(const platform::AuditToken& token,
                 const std::optional<platform::CodeRequirement>& requirement) const;
  platform::DataVerdict dataVerdict(const platform::Flow& flow);
  bool deniedLocked(const platform::Flow& flow) const;
  void dropBlockedFlowsLocked();
  // Hands the gate in force to the gate listener, if any and if running; why that failed.
  std::optional<std::string> enforceLocked();
  void scheduleWatchdogLocked(std::chrono::steady_clock::time_point at);

  platform::FlowHost& host_;
  const platform::Clock& clock_;
  asio::any_io_executor executor_;
  platform::SystemPaths paths_;
  std::shared_ptr<const platform::PeerIdentity> peers_;
  std::chrono::steady_clock::duration watchdogPeriod_;
  GateListener gateListener_;
  const std::optional<platform::CodeRequirement> daemonRequirement_;
  const std::optional<platform::CodeRequirement> resolverRequirement_;

  mutable std::recursive_mutex lock_;
  NetworkGate gate_;
  double lastPulse_;
  std::unique_ptr<platform::ipc::Server> listener_;
  std::unique_ptr<asio::steady_timer> watchdog_;
  bool started_ = false;
  std::unordered_map<platform::FlowId, std::shared_ptr<const platform::Flow>, platform::FlowIdHash>
      flows_;
  std::unordered_map<platform::FlowId, Ownership, platform::FlowIdHash> identities_;
};

}  // namespace zavel::filter
