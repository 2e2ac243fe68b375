// The talk with the cloud: claim, policy and server time, events, status report.

#include <algorithm>
#include <cmath>
#include <limits>

#include "daemon/busy_scope.hpp"
#include "daemon/device_keychain.hpp"
#include "daemon/protection_service.hpp"
#include "daemon/service_storage.hpp"
#include "platform/log.hpp"

namespace zavel::daemon {

using json::Json;

namespace {

constexpr std::string_view kLogSubsystem = "com.zavelapp.family.mac.service";

// Events delivered per sync, oldest first; the rest wait for the next one.
constexpr std::size_t kEventsPerSync = 10;
// Wall-clock seconds between status reports when nothing changed.
constexpr double kReportIntervalSeconds = 60;

// The ledger comes from a file: a damaged value must not make the conversion undefined.
std::int64_t wholeMinutes(double seconds) {
  const double minutes = std::trunc(seconds / 60);
  if (!(minutes > 0)) return 0;
  if (minutes >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(minutes);
}

const Json* textMember(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &*found : nullptr;
}

}  // namespace

asio::awaitable<void> ProtectionService::sync() {
  // Once the cloud has disowned the device, the tick is releasing it: no more calls.
  if (syncBusy_ || stored_.releaseRequested.value_or(false)) co_return;
  const BusyScope busy(syncBusy_);
  try {
    if (!identity_) {
      const bool claimed = co_await claimEnrollment();
      if (!claimed) co_return;
    }
    co_await fetchPolicy();
    co_await deliverEvents();
    co_await reportStatus();
  } catch (const std::exception& failure) {
    syncFailed(failure);
  }
}

asio::awaitable<bool> ProtectionService::claimEnrollment() {
  if (!stored_.enrollment) co_return false;
  if (stored_.enrollment->expiresAt <= trustedNow().epochMilliseconds()) {
    // Kept: the app still shows it until a new "begin" replaces it.
    report(StatusError::enrollmentExpired);
    co_return false;
  }

  Json body = Json::object();
  body["enrollmentId"] = stored_.enrollment->enrollmentId;
  body["claimSecret"] = stored_.enrollment->secret;
  std::string name = "claimEnrollment";
  auto call = api_.callable(std::move(name), std::move(body));
  const Json reply = co_await std::move(call);

  const Json* state = textMember(reply, "state");
  if (!state || *state != "claimed") co_return false;  // the parent has not confirmed yet
  const Json* deviceId = textMember(reply, "deviceId");
  const Json* deviceKey = textMember(reply, "deviceKey");
  if (!deviceId || !deviceKey) throw DeviceError::malformed();
  const Json* childName = textMember(reply, "childName");
  Identity identity{deviceId->get<std::string>(),
                    childName ? childName->get<std::string>() : std::string(),
                    deviceKey->get<std::string>()};

  DeviceKeychain::save(deps_.secrets, identity);
  identity_ = std::move(identity);
  stored_.enrollment.reset();
  ServiceStorage::save(deps_.environment.paths, stored_);
  co_return true;
}

asio::awaitable<void> ProtectionService::fetchPolicy() {
  const Identity identity = *identity_;
  Json body = Json::object();
  std::string path = "policy";
  auto call = api_.device(std::move(path), identity, std::move(body));
  const Json reply = co_await std::move(call);

  const auto document = reply.find("policy");
  const auto serverTime = reply.find("serverTime");
  if (document == reply.end() || !document->is_object() || serverTime == reply.end() ||
      !serverTime->is_number()) {
    throw DeviceError::malformed();
  }
  Policy policy = policyFromJson(*document);
  // A replayed or stale answer must not roll the parent's settings back.
  if (stored_.policy ? stored_.policy->version > policy.version : policy.version < 0) {
    throw DeviceError::malformed();
  }
  stored_.policy = std::move(policy);
  trustedDate_ = Date::fromEpochMilliseconds(serverTime->get<double>());
  trustedUptime_ = uptime();
  status_.lastSync = deps_.clock.now();
  ServiceStorage::save(deps_.environment.paths, stored_);
}

asio::awaitable<void> ProtectionService::deliverEvents() {
  // Fixed before the first await: events recorded meanwhile wait for the next sync, and
  // the outbox may shift under us, so delivered events go by id, not position.
  const std::vector<BypassEvent> batch(
      stored_.outbox.begin(), stored_.outbox.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                           kEventsPerSync, stored_.outbox.size())));
  const Identity identity = *identity_;
  for (const BypassEvent& event : batch) {
    Json body = Json::object();
    body["eventId"] = event.eventId;
    body["reason"] = event.reason;
    body["observedAt"] = event.observedAt;
    std::string path = "bypass";
    auto call = api_.device(std::move(path), identity, std::move(body));
    co_await std::move(call);
    std::erase_if(stored_.outbox,
                  [&event](const BypassEvent& queued) { return queued.eventId == event.eventId; });
    ServiceStorage::save(deps_.environment.paths, stored_);
  }
}

asio::awaitable<void> ProtectionService::reportStatus() {
  const Date now = deps_.clock.now();
  const double sinceReport = now.secondsSinceReferenceDate - lastReport_.secondsSinceReferenceDate;
  // A wall clock set back before the last report must not silence the reports until it
  // catches up again.
  const bool due = sinceReport >= kReportIntervalSeconds || sinceReport < 0 ||
                   appliedVersion_ != lastReportedVersion_ || enforcementError_.has_value();
  if (!due) co_return;

  // What this report names; the tick may move appliedVersion_ while the call is out.
  const std::int64_t version = appliedVersion_;
  Json body = Json::object();
  body["appliedPolicyVersion"] = version;
  body["applyError"] = enforcementError_ ? Json(*enforcementError_) : Json(nullptr);
  body["state"] = std::string(status_.decision.deviceState());
  body["usedMinutesToday"] = wholeMinutes(stored_.ledger.seconds);
  body["capabilities"] = capabilityList();
  const Identity identity = *identity_;
  std::string path = "status";
  auto call = api_.device(std::move(path), identity, std::move(body));
  co_await std::move(call);
  lastReport_ = deps_.clock.now();
  lastReportedVersion_ = version;
}

void ProtectionService::syncFailed(const std::exception& failure) {
  platform::log::debug(kLogSubsystem, "sync", std::string("sync failed: ") + failure.what());
  const auto* device = dynamic_cast<const DeviceError*>(&failure);
  if (device && device->kind() == DeviceError::Kind::unpaired) {
    // The cloud no longer knows this device: the next tick removes the protection.
    stored_.releaseRequested = true;
    saveOrReport(StatusError::removalFailed);
    return;
  }
  // With a policy stored the device keeps enforcing it quietly.
  if (!stored_.policy) report(StatusError::syncUnavailable);
}

}  // namespace zavel::daemon
