// Start-up, the policy calendar, the status snapshot and the event recorder.

#include "daemon/protection_service.hpp"

#include <algorithm>
#include <limits>
#include <regex>
#include <stdexcept>

#include "common/uuid_text.hpp"
#include "daemon/device_keychain.hpp"
#include "platform/log.hpp"
#include "platform/platform_error.hpp"

namespace zavel::daemon {

namespace {

constexpr std::string_view kLogSubsystem = "com.zavelapp.family.mac.service";

// The cloud is addressed by origin only: scheme, host and optional port.
std::string checkedOrigin(const std::string& url) {
  static const std::regex origin(
      R"(^https?://[A-Za-z0-9.\-]+(:[0-9]{1,5})?$|^https?://\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?$)");
  if (!std::regex_match(url, origin)) {
    throw std::invalid_argument("the cloud URL is not an origin: " + url);
  }
  return url;
}

}  // namespace

ProtectionService::ProtectionService(asio::any_io_executor, ServiceDependencies dependencies)
    : deps_(std::move(dependencies)),
      api_(checkedOrigin(deps_.environment.cloudURL), deps_.http),
      filter_(deps_.filter),
      dns_(deps_.dns),
      trustedDate_(deps_.clock.now()),
      trustedUptime_(deps_.clock.uptime()),
      lastTick_(trustedUptime_) {
  if (!filter_ || !dns_)
    throw std::invalid_argument("ProtectionService needs a filter and a proxy");
  const platform::SystemPaths& paths = deps_.environment.paths;
  ServiceStorage::prepare(paths);
  const std::string machineZone = Calendar::system().identifier();
  stored_ = ServiceStorage::load(paths).value_or(ServiceState::fresh(machineZone));
  identity_ = DeviceKeychain::load(deps_.secrets);

  if (!identity_) {
    if (stored_.releaseRequested.value_or(false)) {
      stored_ = ServiceState::fresh(machineZone);
    } else if (stored_.policy) {
      // A policy without the credential that fetched it means the credential was taken:
      // refuse to run rather than enforce or drop a policy nobody can update.
      platform::fail(platform::PlatformError::fileReadNoPermission,
                     "credential store " + deps_.secrets.location() +
                         ": no device credential for the policy stored in " +
                         ServiceStorage::stateURL(paths).string());
    }
  }

  // A wall clock set back before the last trusted time cannot move trusted time back.
  if (stored_.lastTrustedTime && *stored_.lastTrustedTime > trustedDate_) {
    trustedDate_ = *stored_.lastTrustedTime;
  }

  // The same boot time as at the last start: the daemon was stopped and started again
  // without a reboot, which only someone with root does on purpose.
  const std::int64_t boot = deps_.bootTime();
  if (identity_ && boot != 0 && boot == stored_.bootTime) {
    stored_.outbox.push_back(BypassEvent{newUUIDText(),
                                         std::string(text(BypassReason::serviceInterrupted)),
                                         deps_.clock.now().epochMilliseconds()});
  }
  stored_.bootTime = boot;
  ServiceStorage::save(paths, stored_);
}

Date ProtectionService::trustedNow() const {
  return trustedDate_.adding(std::max(0.0, uptime() - trustedUptime_));
}

Calendar ProtectionService::calendar() const { return Calendar::namedOrUTC(stored_.timeZone); }

DesktopStatus ProtectionService::snapshot() const {
  DesktopStatus out = status_;
  out.paired = identity_.has_value();
  out.childName = identity_ ? identity_->childName : std::string();
  out.policy = stored_.policy;
  out.usedSeconds = stored_.ledger.seconds;
  out.timeZone = stored_.timeZone;
  out.enrollmentLink.reset();
  out.enrollmentExpiresAt.reset();
  if (stored_.enrollment) {
    out.enrollmentLink = stored_.enrollment->link;
    out.enrollmentExpiresAt = stored_.enrollment->expiresAt;
  }
  return out;
}

void ProtectionService::saveOrReport(StatusError errorOnFailure) {
  try {
    ServiceStorage::save(deps_.environment.paths, stored_);
  } catch (const std::exception& error) {
    platform::log::debug(kLogSubsystem, "storage", error.what());
    report(errorOnFailure);
  }
}

void ProtectionService::record(BypassReason reason) {
  const std::string key(text(reason));
  const Date now = trustedNow();
  if (auto last = stored_.lastEvents.find(key); last != stored_.lastEvents.end()) {
    // A negative difference (trusted time corrected backwards) suppresses too.
    if (now.secondsSinceReferenceDate - last->second.secondsSinceReferenceDate <
        kEventRepeatSeconds) {
      return;
    }
  }
  stored_.lastEvents[key] = now;
  if (stored_.outbox.size() >= kOutboxLimit) {
    stored_.outbox.erase(stored_.outbox.begin(),
                         stored_.outbox.begin() +
                             static_cast<std::ptrdiff_t>(stored_.outbox.size() - kOutboxLimit + 1));
  }
  stored_.outbox.push_back(BypassEvent{newUUIDText(), key, deps_.clock.now().epochMilliseconds()});
  saveOrReport(StatusError::storageUnavailable);
}

std::unique_ptr<ProtectionService> openProtectionService(asio::any_io_executor actor,
                                                         ServiceDependencies dependencies) {
  try {
    return std::make_unique<ProtectionService>(std::move(actor), std::move(dependencies));
  } catch (const std::exception& error) {
    platform::log::fault(kLogSubsystem, "startup",
                         "Protection service could not open protected storage");
    platform::log::debug(kLogSubsystem, "startup", error.what());
    return nullptr;
  }
}

}  // namespace zavel::daemon
