#pragma once
// The status the daemon answers every request with, and which the app shows.

#include <optional>
#include <string>
#include <string_view>

#include "common/date.hpp"
#include "common/decision.hpp"
#include "common/json_fields.hpp"
#include "common/policy.hpp"

namespace zavel {

struct DesktopStatus {
  // The zone of a status the daemon has not filled yet.
  static constexpr std::string_view kDefaultTimeZone = "America/Sao_Paulo";

  bool paired = false;
  std::string childName;
  std::optional<Policy> policy;
  Decision decision{Decision::Reason::protectionMissing};
  double usedSeconds = 0;
  std::string timeZone{kDefaultTimeZone};
  std::optional<Date> lastSync;
  std::optional<std::string> error;
  std::optional<std::string> enrollmentLink;
  std::optional<double> enrollmentExpiresAt;  // as the cloud gave it
  bool filterReady = false;
  bool dnsReady = false;

  friend bool operator==(const DesktopStatus&, const DesktopStatus&) = default;
};

json::Json toJson(const DesktopStatus& status);
// Starts from DesktopStatus() and fills it. Throws json::DecodeError when a required key is
// missing or any key has the wrong type.
DesktopStatus desktopStatusFromJson(const json::Json& value);

// The reply blob. Absent when the status cannot be encoded: a number that is not finite
// has no JSON form, and writing it as null would hand clients a status that does not decode.
std::optional<std::string> encode(const DesktopStatus& status);
// A reply blob as clients read it: absent for an empty blob or anything that is not a
// complete status. Never throws.
std::optional<DesktopStatus> decodeDesktopStatus(std::string_view blob);

}  // namespace zavel
