#pragma once
// Everything the daemon remembers across restarts, as one JSON record.
//
// Unlike the exchanged records, optional fields here may also be stored as null: an older
// writer did so, and such a file must still load.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/date.hpp"
#include "common/encoding.hpp"
#include "common/json_fields.hpp"
#include "common/policy.hpp"
#include "common/usage_ledger.hpp"
#include "daemon/device_records.hpp"

namespace zavel::daemon {

struct ServiceState {
  std::optional<Policy> policy;
  UsageLedger ledger;
  std::optional<Enrollment> enrollment;
  std::string timeZone;
  std::optional<std::uint32_t> ownerUID;
  std::int64_t bootTime = 0;  // whole seconds since 1970 at the last daemon start
  std::vector<BypassEvent> outbox;
  std::map<std::string, Date> lastEvents;  // per reason, when it was last recorded
  std::optional<Date> lastTrustedTime;
  std::map<std::string, Bytes> dnsBackup;  // per network service, its saved DNS settings
  std::optional<bool> releaseRequested;

  // A fresh record for a machine whose time zone is `timeZone`.
  static ServiceState fresh(std::string timeZone);

  friend bool operator==(const ServiceState&, const ServiceState&) = default;
};

json::Json toJson(const ServiceState& state);
// Throws json::DecodeError when a required key is missing or any value has the wrong type.
ServiceState serviceStateFromJson(const json::Json& value);

}  // namespace zavel::daemon
