#pragma once
// The records exchanged with the cloud device API and kept by the daemon: the device
// credential, a pending enrollment, a bypass event, and the cloud client's error.

#include <optional>
#include <stdexcept>
#include <string>

#include "common/json_fields.hpp"
#include "daemon/cloud_error.hpp"

namespace zavel::daemon {

// The device credential. Kept in the credential store, never in the state file.
struct Identity {
  std::string deviceId;
  std::string childName;
  std::string deviceKey;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// A pending enrollment, from a successful "beginEnrollment" until it is claimed.
struct Enrollment {
  std::string enrollmentId;
  double expiresAt = 0;  // ms since 1970
  std::string link;
  std::string secret;  // the claim secret; only its hash went to the cloud at the start

  friend bool operator==(const Enrollment&, const Enrollment&) = default;
};

struct BypassEvent {
  std::string eventId;  // upper-case UUID text
  std::string reason;
  double observedAt = 0;  // ms since 1970, wall clock at recording

  friend bool operator==(const BypassEvent&, const BypassEvent&) = default;
};

// The cloud's answer itself says the exchange failed (see daemon/cloud_error.hpp).
class DeviceError : public CloudError {
 public:
  enum class Kind { transport, unpaired, malformed };

  static DeviceError transport(long status) { return DeviceError(Kind::transport, status); }
  static DeviceError unpaired() { return DeviceError(Kind::unpaired, 0); }
  static DeviceError malformed() { return DeviceError(Kind::malformed, 0); }

  Kind kind() const { return kind_; }
  // The HTTP status of a `transport` error; 0 otherwise.
  long status() const { return status_; }

  friend bool operator==(const DeviceError& a, const DeviceError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_;
  }

 private:
  DeviceError(Kind kind, long status);
  Kind kind_;
  long status_;
};

json::Json toJson(const Identity& identity);
json::Json toJson(const Enrollment& enrollment);
json::Json toJson(const BypassEvent& event);
// Decoders throw json::DecodeError; every key is required.
Identity identityFromJson(const json::Json& value);
Enrollment enrollmentFromJson(const json::Json& value);
BypassEvent bypassEventFromJson(const json::Json& value);

}  // namespace zavel::daemon
