#pragma once
// The local reference cloud: the device API as the daemon's DeviceClient calls it, and the
// parent's side (claim an enrollment for a child, set a policy, grant time, answer time
// requests, remove a device, see events and reports). For tests and the demo only.
//
// State lives in memory, and in a JSON file when one is given (rewritten after every
// change), so that restarting the cloud does not make every paired device unknown. All
// operations are safe to call from the HTTP server's threads at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json_fields.hpp"
#include "platform/clock.hpp"

namespace zavel::devcloud {

// An answer other than 200: the HTTP status and a short reason for the body.
class CloudError : public std::runtime_error {
 public:
  CloudError(int status, const std::string& reason) : std::runtime_error(reason), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The device headers as they arrived; absent when the header was not sent.
struct DeviceCredentials {
  std::optional<std::string> deviceId;
  std::optional<std::string> deviceKey;
};

class DevCloud {
 public:
  // A pending enrollment can be claimed by the parent, and its claim fetched by the device,
  // for this long after "beginEnrollment".
  static constexpr double kEnrollmentLifetimeMs = 15 * 60 * 1000;
  // Kept per device, oldest dropped first.
  static constexpr std::size_t kReportsKept = 100;
  static constexpr std::size_t kEventsKept = 1000;

  // `publicOrigin` starts the enrollment links (".../admin?enrollment=<id>"). Loads
  // `stateFile` when it exists; throws json::DecodeError or std::runtime_error when it
  // cannot be read.
  DevCloud(const platform::Clock& clock, std::string publicOrigin,
           std::optional<std::filesystem::path> stateFile = std::nullopt);

  // Enrollment calls: the members of the `data` object in, the `result` object out.
  json::Json beginEnrollment(const json::Json& data);
  json::Json claimEnrollment(const json::Json& data);

  // Device calls. The credential is checked first: missing headers are 401; an unknown or
  // removed device, or a wrong key, is 410 whatever the body. Then a body of the wrong
  // shape is 400.
  json::Json devicePolicy(const DeviceCredentials& credentials, const json::Json& body);
  json::Json deviceBypass(const DeviceCredentials& credentials, const json::Json& body);
  json::Json deviceStatus(const DeviceCredentials& credentials, const json::Json& body);
  json::Json deviceTimeRequest(const DeviceCredentials& credentials, const json::Json& body);

  // The parent's side. Unknown identifiers are 404, invalid input 400, a claim of an
  // expired or already claimed enrollment 409.
  json::Json state() const;  // {"serverTime", "enrollments", "devices", "timeRequests"}
  json::Json pendingEnrollments() const;
  json::Json events() const;
  json::Json reports() const;
  json::Json timeRequests() const;
  json::Json claim(const std::string& enrollmentId, const std::string& childName);
  // Replaces the device's policy. The cloud owns the version: the new one is always the
  // old one plus one, so a device never sees a downgrade.
  json::Json setPolicy(const std::string& deviceId, const json::Json& policy);
  // Adds a grant of `minutes` from now to the device's policy.
  json::Json grant(const std::string& deviceId, std::int64_t minutes);
  // From now on the device's calls are answered 410.
  void remove(const std::string& deviceId);
  // Approving grants the minutes asked (or `minutes` when given).
  json::Json answerTimeRequest(const std::string& requestId, bool approve,
                               std::optional<std::int64_t> minutes);

 private:
  struct Enrollment {
    std::string enrollmentId;
    std::string claimSecretHash;
    json::Json device;  // platform, hostname, osVersion, appVersion, capabilities
    double createdAt = 0;
    double expiresAt = 0;
    std::optional<std::string> deviceId;  // once the parent claimed it
  };
  struct Device {
    std::string deviceId;
    std::string deviceKey;
    std::string childName;
    std::string enrollmentId;
    json::Json info;  // what the device said at enrollment
    json::Json policy;
    double claimedAt = 0;
    bool removed = false;
    std::optional<double> lastSeen;
    std::vector<json::Json> events;   // each with "receivedAt"
    std::vector<json::Json> reports;  // each with "receivedAt"
  };
  struct TimeRequest {
    std::string requestId;
    std::string deviceId;
    std::int64_t minutes = 0;
    std::string timeZone;
    double requestedAt = 0;
    std::string state = "pending";  // "approved", "denied"
    std::optional<double> answeredAt;
  };

  double nowMs() const;
  Device& authenticatedLocked(const DeviceCredentials& credentials);
  Device& deviceLocked(const std::string& deviceId);
  json::Json grantLocked(Device& device, std::int64_t minutes);
  void replacePolicyLocked(Device& device, const json::Json& policy);
  json::Json enrollmentJsonLocked(const Enrollment& enrollment) const;
  json::Json deviceJsonLocked(const Device& device) const;
  json::Json timeRequestJsonLocked(const TimeRequest& request) const;
  void saveLocked() const;
  void load();

  const platform::Clock& clock_;
  const std::string publicOrigin_;
  const std::optional<std::filesystem::path> stateFile_;

  mutable std::mutex mutex_;
  std::map<std::string, Enrollment> enrollments_;
  std::map<std::string, Device> devices_;
  std::vector<TimeRequest> timeRequests_;
};

}  // namespace zavel::devcloud
