/*
 * Converts the daemon's device records to and from JSON, and builds the message for DeviceError.
 * Each encoder writes the same key names its decoder reads, so each record survives a round trip.
 * Each decoder first requires an object via json::object, then reads every field with
 * requiredString or requiredDouble, so any missing key or wrong type throws json::DecodeError.
 */
#include "daemon/device_records.hpp"

namespace zavel::daemon {

using json::Json;

namespace {

// Becomes the exception's what() text; for example, transport with status 302 gives
// "transport(302)", and only the transport kind includes the status.
std::string describe(DeviceError::Kind kind, long status) {
  switch (kind) {
    case DeviceError::Kind::transport: return "transport(" + std::to_string(status) + ")";
    case DeviceError::Kind::unpaired: return "unpaired";
    case DeviceError::Kind::malformed: return "malformed";
  }
  // Reached only if kind holds a value outside the enumerators; it then reads as "malformed".
  return "malformed";
}

}  // namespace

// The message is fixed at construction; equality compares only kind and status.
DeviceError::DeviceError(Kind kind, long status)
    : CloudError(describe(kind, status)), kind_(kind), status_(status) {}

Json toJson(const Identity& i) {
  return Json{{"deviceId", i.deviceId}, {"childName", i.childName}, {"deviceKey", i.deviceKey}};
}

Json toJson(const Enrollment& e) {
  return Json{{"enrollmentId", e.enrollmentId},
              {"expiresAt", e.expiresAt},
              {"link", e.link},
              {"secret", e.secret}};
}

Json toJson(const BypassEvent& e) {
  return Json{{"eventId", e.eventId}, {"reason", e.reason}, {"observedAt", e.observedAt}};
}

Identity identityFromJson(const Json& value) {
  const Json& o = json::object(value, "identity");
  // Fields are read in declaration order, so the positional Identity initializer matches the
  // struct layout.
  return Identity{json::requiredString(o, "deviceId"), json::requiredString(o, "childName"),
                  json::requiredString(o, "deviceKey")};
}

Enrollment enrollmentFromJson(const Json& value) {
  const Json& o = json::object(value, "enrollment");
  return Enrollment{json::requiredString(o, "enrollmentId"), json::requiredDouble(o, "expiresAt"),
                    json::requiredString(o, "link"), json::requiredString(o, "secret")};
}

BypassEvent bypassEventFromJson(const Json& value) {
  const Json& o = json::object(value, "event");
  return BypassEvent{json::requiredString(o, "eventId"), json::requiredString(o, "reason"),
                     json::requiredDouble(o, "observedAt")};
}

}  // namespace zavel::daemon
