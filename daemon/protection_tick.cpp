// The enforcement heartbeat: who is at the console and whether the agent and the app are
// alive, VPN and Tor, usage, the decision, DNS, the gate to the filter and the events found
// on the way; and the removal of the protection once the cloud has released the device.
//
// Everything fails closed: a missing piece of the protection turns the decision into
// protectionMissing, which blocks network access through the gate. The only suspension is
// the filter's answer, during which requests and a sync may run.

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "daemon/busy_scope.hpp"
#include "daemon/device_keychain.hpp"
#include "daemon/dns_controller.hpp"
#include "daemon/process_monitor.hpp"
#include "daemon/protection_service.hpp"
#include "daemon/service_storage.hpp"
#include "platform/log.hpp"

namespace zavel::daemon {

namespace {

constexpr std::string_view kLogSubsystem = "com.zavelapp.family.mac.service";
constexpr std::string_view kLogCategory = "tick";

// Ages in seconds of uptime; each limit is exceeded only by a strictly greater age.
// The agent pulses every 5 s: four missed pulses and it counts as gone.
constexpr double kAgentSilenceSeconds = 20;
// Time for the agent and the app to come up after a login before their absence counts.
constexpr double kSessionGraceSeconds = 60;
// A pulse this old is reported as the agent's start-up having been disabled.
constexpr double kAgentStaleSeconds = 30;
// The app polls every 3 s; silence beyond this means it was closed.
constexpr double kAppSilenceSeconds = 20;

// Every flag off, no addresses: the filter lets everything through.
NetworkGate inactiveGate() { return NetworkGate{}; }

// How the DNS controller persists a backup before it changes a service.
DNSController::SaveState saverFor(platform::SystemPaths paths) {
  return
      [paths = std::move(paths)](const ServiceState& state) { ServiceStorage::save(paths, state); };
}

void logDiscarded(const std::exception& error) {
  platform::log::debug(kLogSubsystem, kLogCategory, error.what());
}

}  // namespace

asio::awaitable<void> ProtectionService::tick() {
  if (tickBusy_) co_return;
  const BusyScope busy(tickBusy_);

  const double now = uptime();
  const double elapsed = now - lastTick_;
  lastTick_ = now;

  if (!identity_) {
    const NetworkGate gate = inactiveGate();
    auto applying = filter_->apply(gate);
    status_.filterReady = co_await std::move(applying);
    co_return;
  }

  if (stored_.releaseRequested.value_or(false)) {
    const DNSController::SaveState save = saverFor(deps_.environment.paths);
    try {
      DNSController::restore(stored_, deps_.network, save);
    } catch (const std::exception& error) {
      logDiscarded(error);
      report(StatusError::removalFailed);
      co_return;
    }
    const NetworkGate gate = inactiveGate();
    auto applying = filter_->apply(gate);
    if (!co_await std::move(applying)) {
      report(StatusError::removalFailed);
      co_return;
    }
    dns_->stop();
    try {
      DeviceKeychain::remove(deps_.secrets);
    } catch (const std::exception& error) {
      logDiscarded(error);
      report(StatusError::removalFailed);
      co_return;
    }
    identity_.reset();
    // The boot time belongs to the machine, not to the pairing: dropping it would hide a
    // restart without reboot after the device is paired again.
    const std::int64_t bootTime = stored_.bootTime;
    stored_ = ServiceState::fresh(Calendar::system().identifier());
    stored_.bootTime = bootTime;
    status_ = DesktopStatus{};
    appliedVersion_ = 0;
    // Nothing of the released pairing may carry over into a later one.
    activeDetections_.clear();
    enforcementError_.reset();
    saveOrReport(StatusError::removalFailed);
    co_return;
  }

  // Who is at the console, and whether the agent answers for them.
  const std::optional<std::uint32_t> consoleUser = deps_.console.consoleUser();
  const bool ownerAtConsole = consoleUser && stored_.ownerUID && *stored_.ownerUID == *consoleUser;
  bool agentMissing = false;
  if (!ownerAtConsole) {
    // A later login by the owner starts over with no pulses and a new session.
    agentPulse_.reset();
    agentActive_ = false;
    appPulse_.reset();
    uiWasReady_ = false;
    sessionStartedAt_.reset();
  } else {
    if (!sessionStartedAt_) sessionStartedAt_ = now;
    agentMissing = agentPulse_ ? now - *agentPulse_ > kAgentSilenceSeconds
                               : now - *sessionStartedAt_ > kSessionGraceSeconds;
  }

  // The tick works on the policy as it stands here; one replaced while the filter is awaited
  // applies from the next tick.
  const std::optional<Policy> policy = stored_.policy;

  const std::vector<ProcessMonitor::ObservedProcess> processes =
      ProcessMonitor::snapshot(deps_.processes, deps_.bundles);
  const bool vpn = policy && policy->blockVPN.value_or(false) &&
                   ProcessMonitor::hasVPN(processes, deps_.network);
  const bool tor =
      policy && policy->blockDarkWeb.value_or(false) && ProcessMonitor::hasTor(processes);
  std::set<BypassReason> detections;
  if (vpn) detections.insert(BypassReason::vpnDetected);
  if (tor) detections.insert(BypassReason::torDetected);
  // One event when a detection starts, not one per tick while it lasts.
  for (const BypassReason detection : detections) {
    if (!activeDetections_.contains(detection)) record(detection);
  }
  activeDetections_ = detections;
  if ((vpn || tor) && stored_.ownerUID) {
    ProcessMonitor::closeBrowsers(processes, *stored_.ownerUID, deps_.processes);
  }

  const Date trusted = trustedNow();
  const Calendar calendar = this->calendar();
  const bool blockSocialMedia =
      policy && policy->socialMedia && policy->socialMedia->blocks(trusted, calendar);

  const bool enforceDNS = !policy || policy->dnsRequired();
  const DnsProxy::Status proxy = dns_->configure(blockSocialMedia, enforceDNS);

  bool dnsFailed = !proxy.ready;
  if (proxy.ready) {
    const DNSController::SaveState save = saverFor(deps_.environment.paths);
    try {
      if (enforceDNS) {
        if (DNSController::enforce(stored_, deps_.network, save)) record(BypassReason::dnsChanged);
        status_.dnsReady = true;
      } else {
        DNSController::restore(stored_, deps_.network, save);
        status_.dnsReady = false;
      }
    } catch (const std::exception& error) {
      logDiscarded(error);
      dnsFailed = true;
    }
  }
  if (dnsFailed) status_.dnsReady = false;

  // Only time the owner spends on an allowed machine, with the agent vouching for it, counts.
  const bool usageActive = ownerAtConsole && status_.decision.reason == Decision::Reason::allowed &&
                           !agentMissing && agentActive_;
  stored_.ledger.advance(trusted, elapsed, usageActive, calendar);

  Decision decision = policy ? policy->decision(trusted, stored_.ledger.seconds, calendar)
                             : Decision(Decision::Reason::protectionMissing);
  if (vpn) decision = Decision(Decision::Reason::vpn);
  if (tor) decision = Decision(Decision::Reason::tor);

  // Later failures override earlier ones in what is published.
  std::optional<StatusError> error;
  if (agentMissing) {
    record(BypassReason::startupDisabled);
    error = StatusError::startupUnavailable;
    decision = Decision(Decision::Reason::protectionMissing);
  } else if (dnsFailed) {
    error = StatusError::dnsUnavailable;
    decision = Decision(Decision::Reason::protectionMissing);
  }

  stored_.lastTrustedTime = trusted;
  try {
    ServiceStorage::save(deps_.environment.paths, stored_);
  } catch (const std::exception& failure) {
    logDiscarded(failure);
    error = StatusError::storageUnavailable;
    decision = Decision(Decision::Reason::protectionMissing);
  }

  NetworkGate gate;
  gate.active = true;
  gate.blocked = decision.blocksInternet();
  gate.enforceDNS = enforceDNS;
  gate.blockDarkWeb = !policy || policy->blockDarkWeb.value_or(true);
  gate.blockSocialMedia = blockSocialMedia;
  gate.socialAddresses = proxy.addresses;
  auto applying = filter_->apply(gate);
  const bool accepted = co_await std::move(applying);

  status_.filterReady = accepted;
  if (!accepted) {
    if (filterWasReady_) record(BypassReason::filterDisabled);
    error = StatusError::filterUnavailable;
    decision = Decision(Decision::Reason::protectionMissing);
    // Without the filter nothing stops a browser already open from reaching anything.
    if (stored_.ownerUID) {
      ProcessMonitor::closeBrowsers(processes, *stored_.ownerUID, deps_.processes);
    }
  }
  filterWasReady_ = accepted;

  if (ownerAtConsole) {
    const double sessionAge = sessionStartedAt_ ? now - *sessionStartedAt_ : 0;
    if (sessionAge > kSessionGraceSeconds) {
      if (!agentPulse_) record(BypassReason::startupDisabled);
      if (!appPulse_) record(BypassReason::appInterrupted);
    }
  }
  if (agentPulse_ && now - *agentPulse_ > kAgentStaleSeconds) {
    record(BypassReason::startupDisabled);
  }
  if (appPulse_) {
    if (now - *appPulse_ > kAppSilenceSeconds) {
      if (uiWasReady_) {
        record(BypassReason::appInterrupted);
        uiWasReady_ = false;
      }
    } else {
      uiWasReady_ = true;
    }
  }

  status_.decision = decision;
  enforcementError_ = error ? std::optional(std::string(text(*error))) : std::nullopt;
  status_.error = enforcementError_;

  if (!error && policy && stored_.policy && stored_.policy->version == policy->version) {
    appliedVersion_ = policy->version;
  }
}

}  // namespace zavel::daemon
