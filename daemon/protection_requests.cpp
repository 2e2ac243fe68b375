// Client requests: the owner gate, the action table, enrollment start and extra time.

#include "daemon/busy_scope.hpp"
#include "daemon/protection_service.hpp"
#include "daemon/service_storage.hpp"

namespace zavel::daemon {

// The owner gate runs before any action, so a refused caller changes no pulse, flag or stored
// state. Every other caller gets snapshot() after the action. An action string that matches no
// branch changes nothing and still gets that full snapshot.
asio::awaitable<DesktopStatus> ProtectionService::request(ServiceRequest request,
                                                          std::uint32_t uid) {
  // Once the device belongs to a user, other accounts learn nothing and change nothing.
  if (stored_.ownerUID && *stored_.ownerUID != uid) {
    DesktopStatus refused;
    refused.error = std::string(text(StatusError::differentUser));
    co_return refused;
  }

  namespace A = ServiceAction;
  const std::string_view action = request.action;
  if (action == A::kStatus) {
    // A status request also refreshes the app pulse, so the app's polling counts as the app being
    // alive.
    appPulse_ = uptime();
  } else if (action == A::kAppStarted) {
    // A pulse the tick has not yet cleared means the app went away without saying so.
    if (paired() && appPulse_) record(BypassReason::appInterrupted);
    appPulse_ = uptime();
  } else if (action == A::kAppInterrupted) {
    if (paired()) record(BypassReason::appInterrupted);
  } else if (action == A::kAgentStarted) {
    // This mirrors the app case: an agent that starts while its earlier pulse is still set is
    // recorded as startupDisabled. agentActive is left as it was.
    if (paired() && agentPulse_) record(BypassReason::startupDisabled);
    agentPulse_ = uptime();
  } else if (action == A::kAgentActive) {
    agentPulse_ = uptime();
    agentActive_ = true;
  } else if (action == A::kAgentIdle) {
    agentPulse_ = uptime();
    agentActive_ = false;
  } else if (action == A::kQuitAttempt) {
    if (paired()) record(BypassReason::quitAttempt);
  } else if (action == A::kBegin) {
    co_await beginEnrollment(uid);
  } else if (action == A::kTimeRequest) {
    co_await requestExtraTime();
  }
  co_return snapshot();
}

asio::awaitable<void> ProtectionService::beginEnrollment(std::uint32_t uid) {
  // A begin that arrives while another is suspended in the cloud call returns here, and the caller
  // gets the current snapshot, which has no link yet. A begin on a paired device also returns
  // here.
  if (beginBusy_ || paired()) co_return;
  // Both values are epoch milliseconds. A link whose expiresAt equals trusted now is already
  // treated as expired and gets replaced.
  if (stored_.enrollment && trustedNow().epochMilliseconds() < stored_.enrollment->expiresAt) {
    co_return;  // the pending link stays valid
  }
  // Regular accounts start at 500; only the one at the console may pair the device.
  const auto consoleUser = deps_.console.consoleUser();
  // A console user below 500 is refused even when the caller is that user: for example, console
  // 499 with uid 499.
  if (!consoleUser || uid < 500 || *consoleUser != uid) {
    report(StatusError::differentUser);
    co_return;
  }

  const BusyScope busy(beginBusy_);
  const auto random = deps_.randomBytes(32);
  if (!random) {
    report(StatusError::enrollmentFailed);
    co_return;
  }
  // Only the salted SHA-256 of this secret goes to the cloud. The secret itself is kept in the
  // stored enrollment. 32 random bytes become 44 base64 characters.
  const std::string secret = base64Encode(*random);
  json::Json body = beginEnrollmentBody(deps_.host, sha256Hex("zavel:devkey:" + secret));

  std::optional<Enrollment> enrollment;
  try {
    // Arguments named first: GCC 12 destroys temporaries inside co_await twice.
    std::string name = "beginEnrollment";
    auto call = api_.callable(std::move(name), std::move(body));
    const json::Json reply = co_await std::move(call);
    const auto id = reply.find("enrollmentId");
    const auto expires = reply.find("expiresAt");
    const auto link = reply.find("link");
    // A missing field or a field of the wrong type leaves enrollment empty. A CloudError does the
    // same, and both cases end in enrollmentFailed.
    if (id != reply.end() && id->is_string() && expires != reply.end() && expires->is_number() &&
        link != reply.end() && link->is_string()) {
      enrollment = Enrollment{id->get<std::string>(), expires->get<double>(),
                              link->get<std::string>(), secret};
    }
  } catch (const CloudError&) {
  }
  if (!enrollment) {
    report(StatusError::enrollmentFailed);
    co_return;
  }

  // The owner is set only after a complete reply arrives, so every failure above leaves the device
  // without an owner.
  stored_.ownerUID = uid;
  stored_.enrollment = std::move(enrollment);
  // If the save throws, ownerUID and the enrollment stay set in memory and only the error word is
  // reported.
  try {
    ServiceStorage::save(deps_.environment.paths, stored_);
    status_.error.reset();
  } catch (const std::exception&) {
    report(StatusError::enrollmentFailed);
  }
}

asio::awaitable<void> ProtectionService::requestExtraTime() {
  // An unpaired device returns here with no error and no cloud call. A second request while one is
  // pending also returns at once, with status_ unchanged.
  if (!paired() || requestBusy_) co_return;
  const BusyScope busy(requestBusy_);
  // The identity is taken as a local value before the call suspends.
  const Identity identity = *identity_;
  json::Json body{{"minutes", kExtraTimeMinutes}, {"timeZone", stored_.timeZone}};
  bool sent = false;
  try {
    std::string path = "time-request";
    auto call = api_.device(std::move(path), identity, std::move(body));
    co_await std::move(call);
    sent = true;
  } catch (const CloudError&) {
  }
  // The word stays in status_, and so in every later snapshot, until another operation reports or
  // clears it.
  report(sent ? StatusError::requestSent : StatusError::requestFailed);
}

}  // namespace zavel::daemon
