/*
 * Converts the daemon's persisted ServiceState to and from JSON. Optional members are written only
 * when set and read as absent when missing, while the ledger, time zone, boot time, outbox,
 * last-event dates and DNS backup are always written and required on read. Dates travel as
 * secondsSinceReferenceDate numbers and DNS backup bytes as Base64 text, so each reader rebuilds
 * exactly what the writer stored; fresh gives a default state with only the time zone set.
 */
#include "daemon/service_state.hpp"

#include <limits>

namespace zavel::daemon {

using json::Json;

ServiceState ServiceState::fresh(std::string timeZone) {
  ServiceState state;
  state.timeZone = std::move(timeZone);
  return state;
}

Json toJson(const ServiceState& s) {
  Json outbox = Json::array();
  for (const BypassEvent& event : s.outbox) outbox.push_back(toJson(event));
  Json lastEvents = Json::object();
  for (const auto& [reason, date] : s.lastEvents) {
    // Stored as a plain number of seconds; serviceStateFromJson rebuilds the Date from that same
    // number.
    lastEvents[reason] = date.secondsSinceReferenceDate;
  }
  Json dnsBackup = Json::object();
  for (const auto& [service, bytes] : s.dnsBackup) dnsBackup[service] = base64Encode(bytes);

  Json o{{"ledger", toJson(s.ledger)},
         {"timeZone", s.timeZone},
         {"bootTime", s.bootTime},
         {"outbox", std::move(outbox)},
         {"lastEvents", std::move(lastEvents)},
         {"dnsBackup", std::move(dnsBackup)}};
  if (s.policy) o["policy"] = toJson(*s.policy);
  if (s.enrollment) o["enrollment"] = toJson(*s.enrollment);
  json::putOptional(o, "ownerUID", s.ownerUID);
  if (s.lastTrustedTime) o["lastTrustedTime"] = s.lastTrustedTime->secondsSinceReferenceDate;
  json::putOptional(o, "releaseRequested", s.releaseRequested);
  return o;
}

ServiceState serviceStateFromJson(const Json& value) {
  const Json& o = json::object(value, "state");
  ServiceState s;
  if (const Json* policy = json::optional(o, "policy")) s.policy = policyFromJson(*policy);
  s.ledger = usageLedgerFromJson(json::required(o, "ledger"));
  if (const Json* enrollment = json::optional(o, "enrollment")) {
    s.enrollment = enrollmentFromJson(*enrollment);
  }
  s.timeZone = json::requiredString(o, "timeZone");
  if (const Json* owner = json::optional(o, "ownerUID")) {
    const std::int64_t uid = json::asInt64(*owner, "ownerUID");
    // asInt64 accepts any 64-bit integer, so the range check keeps the narrowing exact: -1 or
    // 4294967296 throw instead of wrapping to 4294967295 or 0.
    if (uid < 0 || uid > std::numeric_limits<std::uint32_t>::max()) {
      throw json::DecodeError("integer out of range for \"ownerUID\"");
    }
    s.ownerUID = static_cast<std::uint32_t>(uid);
  }
  s.bootTime = json::requiredInt64(o, "bootTime");

  for (const Json& event : json::asArray(json::required(o, "outbox"), "outbox")) {
    s.outbox.push_back(bypassEventFromJson(event));
  }
  const Json& lastEvents = json::object(json::required(o, "lastEvents"), "lastEvents");
  for (const auto& [reason, date] : lastEvents.items()) {
    // Each value must be a number; since lastEvents is required, a bad entry rejects the whole
    // state.
    s.lastEvents.emplace(reason, Date{json::asDouble(date, "lastEvents")});
  }
  if (const Json* trusted = json::optional(o, "lastTrustedTime")) {
    s.lastTrustedTime = Date{json::asDouble(*trusted, "lastTrustedTime")};
  }
  const Json& dnsBackup = json::object(json::required(o, "dnsBackup"), "dnsBackup");
  for (const auto& [service, text] : dnsBackup.items()) {
    auto bytes = base64Decode(json::asString(text, "dnsBackup"));
    // One bad Base64 value rejects the whole state rather than dropping that entry.
    if (!bytes) throw json::DecodeError("invalid Base64 in \"dnsBackup\"");
    s.dnsBackup.emplace(service, std::move(*bytes));
  }
  if (const Json* release = json::optional(o, "releaseRequested")) {
    // A present value must be a JSON boolean; a missing one leaves releaseRequested unset.
    s.releaseRequested = json::asBool(*release, "releaseRequested");
  }
  return s;
}

}  // namespace zavel::daemon
