#pragma once
// The parent's rule set for one device, as the cloud delivers it and the daemon stores it.
//
// Values are kept exactly as decoded: nothing is validated or normalised here. The
// evaluation (decision.cpp) defines what out-of-range values mean.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/calendar.hpp"
#include "common/date.hpp"
#include "common/decision.hpp"
#include "common/json_fields.hpp"

namespace zavel {

// A weekly window in local time. An `endMinute` not after `startMinute` runs past
// midnight; equal values make a full 24 hours.
struct Schedule {
  std::string id;
  std::string label;
  std::int64_t startMinute = 0;
  std::int64_t endMinute = 0;
  std::vector<std::int64_t> days;  // 1 = Sunday ... 7 = Saturday; the days the window starts
  bool enabled = false;

  bool runsPastMidnight() const { return startMinute >= endMinute; }
  // Whether the window is in force at `moment`.
  bool contains(Date moment, const Calendar& calendar) const;
  // Whether the window touches the local day of `moment`.
  bool occurs(Date moment, const Calendar& calendar) const;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

struct SocialMediaRule {
  enum class Mode { off, always, scheduled };

  Mode mode = Mode::off;
  std::vector<Schedule> schedules;

  bool blocks(Date moment, const Calendar& calendar) const;

  friend bool operator==(const SocialMediaRule&, const SocialMediaRule&) = default;
};

struct Grant {
  std::string id;
  std::int64_t minutes = 0;  // as the parent chose it; the evaluation does not read it
  double expiresAt = 0;      // ms since 1970

  friend bool operator==(const Grant&, const Grant&) = default;
};

struct Policy {
  std::int64_t version = 0;
  std::optional<bool> adultContentBlocked;  // absent counts as true
  std::optional<bool> enforceDNS;
  std::optional<bool> blockVPN;
  std::optional<bool> blockDarkWeb;  // absent counts as true where the gate is built
  std::optional<SocialMediaRule> socialMedia;
  std::vector<Schedule> schedules;  // first match wins
  bool paused = false;
  std::optional<double> pausedUntil;  // ms since 1970; absent with `paused` = until further notice
  std::optional<std::int64_t> dailyLimitMinutes;
  std::vector<Grant> grants;

  // DNS must go through the device's own resolver.
  bool dnsRequired() const;

  Decision decision(Date at, double usedSeconds, const Calendar& calendar) const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

std::string_view toString(SocialMediaRule::Mode mode);

// Decoders throw json::DecodeError for any document that breaks the record rules.
json::Json toJson(const Schedule& schedule);
json::Json toJson(const SocialMediaRule& rule);
json::Json toJson(const Grant& grant);
json::Json toJson(const Policy& policy);
Schedule scheduleFromJson(const json::Json& value);
SocialMediaRule socialMediaRuleFromJson(const json::Json& value);
Grant grantFromJson(const json::Json& value);
Policy policyFromJson(const json::Json& value);

}  // namespace zavel
