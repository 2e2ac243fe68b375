#pragma once
// The daemon's central object: it owns the persisted state, the paired identity and the
// cloud client, and answers every client request.
//
// It is an actor on one single-threaded io_context: every member runs on that context,
// and operations interleave only where they co_await a cloud call. The busy flags make
// enrollment start and the extra-time request single-flight across those awaits.
//
// The collaborators that talk to other processes (filter link, DNS proxy, the cloud's HTTP
// transport) come in through ServiceDependencies: makeServiceLinks builds the real ones,
// daemon/testing/ has in-memory ones.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/calendar.hpp"
#include "common/desktop_status.hpp"
#include "common/encoding.hpp"
#include "common/service_request.hpp"
#include "common/service_words.hpp"
#include "daemon/device_client.hpp"
#include "daemon/dns_proxy.hpp"
#include "daemon/filter_link.hpp"
#include "daemon/service_state.hpp"
#include "daemon/service_storage.hpp"
#include "platform/bundle_info.hpp"
#include "platform/clock.hpp"
#include "platform/console_session.hpp"
#include "platform/host_info.hpp"
#include "platform/http_client.hpp"
#include "platform/network_configuration.hpp"
#include "platform/process_table.hpp"
#include "platform/secret_store.hpp"
#include "platform/system_paths.hpp"

namespace zavel::daemon {

// Everything the service needs from outside, built one way in main and another in tests.
struct ServiceDependencies {
  platform::SystemEnvironment environment;
  const platform::Clock& clock;
  platform::SecretStore& secrets;
  const platform::ConsoleSession& console;
  const platform::HostInfo& host;
  platform::NetworkConfiguration& network;
  const platform::ProcessTable& processes;
  const platform::BundleInfo& bundles;
  // The links to other processes (makeServiceLinks builds the real ones). The service
  // shares them for its whole life; none may be null.
  std::shared_ptr<const platform::HttpClient> http;
  std::shared_ptr<const FilterLink> filter;
  std::shared_ptr<DnsProxy> dns;
  std::function<std::int64_t()> bootTime = ServiceStorage::bootTime;
  std::function<std::optional<Bytes>(std::size_t)> randomBytes = secureRandomBytes;
};

class ProtectionService {
 public:
  // Repeats of one event reason within this much trusted time are one event.
  static constexpr double kEventRepeatSeconds = 300;
  // The outbox drops its oldest event beyond this many.
  static constexpr std::size_t kOutboxLimit = 500;
  // Extra time asked of the parent per request, in minutes.
  static constexpr std::int64_t kExtraTimeMinutes = 15;

  // The daemon's start-up. Throws when the daemon must not run: the state directory cannot
  // be prepared, the state file cannot be read or decoded, the credential store cannot be
  // read, a policy is stored without a credential (and no release was requested), or the
  // final save fails. Throws std::invalid_argument for a cloud URL that is not an origin or
  // a missing collaborator. File errors name the file.
  // `actor` is the single-threaded executor every member runs on.
  ProtectionService(asio::any_io_executor actor, ServiceDependencies dependencies);
  ProtectionService(const ProtectionService&) = delete;
  ProtectionService& operator=(const ProtectionService&) = delete;

  // Performs one client action for the caller `uid` and answers with the status. Never
  // fails: every outcome is in the returned status.
  asio::awaitable<DesktopStatus> request(ServiceRequest request, std::uint32_t uid);

  // The enforcement heartbeat (protection_tick.cpp): liveness, detections, usage, the
  // decision, DNS, the gate to the filter, events, and the release once the cloud asked.
  asio::awaitable<void> tick();
  // The talk with the cloud (protection_sync.cpp): the claim while unpaired, then policy and
  // server time, event delivery and the status report.
  asio::awaitable<void> sync();

  // Queues a bypass or tamper event for the cloud, unless the same reason was recorded
  // less than kEventRepeatSeconds of trusted time ago. Never fails, never suspends.
  void record(BypassReason reason);

  // Read-only views for the endpoint and for tests.
  const ServiceState& stored() const { return stored_; }
  bool paired() const { return identity_.has_value(); }
  const std::optional<double>& agentPulse() const { return agentPulse_; }
  bool agentActive() const { return agentActive_; }
  const std::optional<double>& appPulse() const { return appPulse_; }
  std::int64_t appliedVersion() const { return appliedVersion_; }
  Date trustedNow() const;

  // The Gregorian calendar in the state's zone, UTC when the zone is unknown. Built on
  // each use, so a changed zone applies at once.
  Calendar calendar() const;

 private:
  DesktopStatus snapshot() const;
  double uptime() const { return deps_.clock.uptime(); }
  void saveOrReport(StatusError errorOnFailure);
  void report(StatusError error) { status_.error = std::string(text(error)); }

  asio::awaitable<void> beginEnrollment(std::uint32_t uid);
  asio::awaitable<void> requestExtraTime();

  ServiceDependencies deps_;
  ServiceState stored_;
  std::optional<Identity> identity_;
  DeviceClient api_;
  std::shared_ptr<const FilterLink> filter_;
  std::shared_ptr<DnsProxy> dns_;
  DesktopStatus status_;
  Date trustedDate_;
  double trustedUptime_;
  double lastTick_;
  std::optional<double> agentPulse_;
  bool agentActive_ = false;
  std::optional<double> appPulse_;
  std::optional<double> sessionStartedAt_;
  bool tickBusy_ = false;
  bool syncBusy_ = false;
  bool beginBusy_ = false;
  bool requestBusy_ = false;
  std::int64_t appliedVersion_ = 0;
  Date lastReport_ = Date::distantPast();
  std::int64_t lastReportedVersion_ = -1;
  std::optional<std::string> enforcementError_;
  bool filterWasReady_ = false;
  bool uiWasReady_ = false;
  std::set<BypassReason> activeDetections_;

  // The steps of sync() (protection_sync.cpp); each throws what fails the sync.
  asio::awaitable<bool> claimEnrollment();
  asio::awaitable<void> fetchPolicy();
  asio::awaitable<void> deliverEvents();
  asio::awaitable<void> reportStatus();
  void syncFailed(const std::exception& failure);

  // Test-only: lets the sync tests set what the tick would have published.
  friend struct SyncTestAccess;
};

// The daemon's start-up as main runs it: the service, or null when it must not run, after
// writing the one fault record ("Protection service could not open protected storage")
// and a debug record with the reason. The daemon then exits with status 78.
std::unique_ptr<ProtectionService> openProtectionService(asio::any_io_executor actor,
                                                         ServiceDependencies dependencies);

}  // namespace zavel::daemon
