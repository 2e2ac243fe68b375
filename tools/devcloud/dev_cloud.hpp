#pragma once
// The local reference cloud: the device API as the daemon's DeviceClient calls it, and the
// parent's side (claim an enrollment for a child, set a policy, grant time, answer time
// requests, remove a device, see events and reports). For tests and the demo only.
//
// State lives in memory, and in a JSON file when one is given (rewritten after every
// change), so that restarting the cloud does not make every paired device unknown. A change
// is made on a copy and takes effect only once the file holds it: a failed write leaves
// memory and file as they were (the caller gets a 500). The file holds every device key and
// is written mode 0600. All operations are safe to call from the HTTP server's threads at
// once.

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
  // `stateFile` when it exists; throws std::runtime_error naming the file when it cannot be
  // read, is not JSON (with the parser's line and column) or breaks the state's rules.
  DevCloud(const platform::Clock& clock, std::string publicOrigin,
           std::optional<std::filesystem::path> stateFile = std::nullopt);

  // Enrollment calls: the members of the `data` object in, the `result` object out.
  json::Json beginEnrollment(const json::Json& data);
  json::Json claimEnrollment(const json::Json& data);

  // The device credential alone: missing headers are 401; an unknown or removed device, or a
  // wrong key, is 410. The HTTP side calls it before it looks at the body, so an unknown
  // device gets 410 whatever it sent.
  void authenticate(const DeviceCredentials& credentials) const;

  // Device calls. The credential is checked first (as above); then a body of the wrong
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
  // Replaces the device's policy with a whole document: a missing "schedules", "paused" or
  // "grants" is 400, so a partial edit cannot wipe what it left out; so is a value no parent
  // could mean (see policy_check.hpp). The cloud owns the version: the new one is always
  // the old one plus one, so a device never sees a downgrade; a "version" sent is ignored.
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

  struct State {
    std::map<std::string, Enrollment> enrollments;
    std::map<std::string, Device> devices;
    std::vector<TimeRequest> timeRequests;
  };

  double nowMs() const;
  // Applies `change` to a copy of the state, saves the copy, then keeps it; returns what
  // `change` returned. Nothing changes when `change` throws or the save fails.
  template <typename Change>
  auto commitLocked(Change change);
  const Device& authenticatedLocked(const State& state, const DeviceCredentials& credentials) const;
  json::Json grantLocked(Device& device, std::int64_t minutes) const;
  json::Json enrollmentJsonLocked(const Enrollment& enrollment) const;
  json::Json deviceJsonLocked(const Device& device) const;
  json::Json timeRequestJsonLocked(const TimeRequest& request) const;
  void save(const State& state) const;
  State load() const;

  const platform::Clock& clock_;
  const std::string publicOrigin_;
  const std::optional<std::filesystem::path> stateFile_;

  mutable std::mutex mutex_;
  State state_;
};

}  // namespace zavel::devcloud
