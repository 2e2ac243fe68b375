// The decision engine: pure functions over the policy records. The caller hands in the
// moment and the calendar; nothing here reads a clock or a zone of its own.

#include <algorithm>

#include "common/policy.hpp"

namespace zavel {

using json::Json;

// The switch names each reason; the return after it serves only values outside the enumeration.
std::string_view toString(Decision::Reason reason) {
  using R = Decision::Reason;
  switch (reason) {
    case R::allowed: return "allowed";
    case R::parentPause: return "parentPause";
    case R::schedule: return "schedule";
    case R::dailyLimit: return "dailyLimit";
    case R::vpn: return "vpn";
    case R::tor: return "tor";
    case R::protectionMissing: return "protectionMissing";
  }
  return "protectionMissing";
}

// Inverts toString by trying each of the seven reasons in turn; any other text is absent, so this
// list must name every reason.
std::optional<Decision::Reason> reasonFromString(std::string_view text) {
  using R = Decision::Reason;
  for (R r : {R::allowed, R::parentPause, R::schedule, R::dailyLimit, R::vpn, R::tor,
              R::protectionMissing}) {
    if (toString(r) == text) return r;
  }
  return std::nullopt;
}

// Four reasons share "paused"; only a reached daily limit and missing protection have states of
// their own.
std::string_view Decision::deviceState() const {
  switch (reason) {
    case Reason::allowed: return "protected";
    case Reason::protectionMissing: return "offline";
    case Reason::dailyLimit: return "limitReached";
    case Reason::parentPause:
    case Reason::schedule:
    case Reason::vpn:
    case Reason::tor: return "paused";
  }
  return "offline";
}

Json toJson(const Decision& d) {
  Json o{{"reason", toString(d.reason)}};
  json::putOptional(o, "label", d.label);
  json::putOptional(o, "until", d.until);
  return o;
}

Decision decisionFromJson(const Json& value) {
  const Json& o = json::object(value, "decision");
  const auto reason = reasonFromString(json::requiredString(o, "reason"));
  // An unknown reason is a decode error, not a default.
  if (!reason) throw json::DecodeError("unknown value of \"reason\"");
  return Decision(*reason, json::optionalString(o, "label"), json::optionalDouble(o, "until"));
}

namespace {

bool listsDay(const std::vector<std::int64_t>& days, int weekday) {
  return std::find(days.begin(), days.end(), weekday) != days.end();
}

// Weekdays run 1 (Sunday) to 7 (Saturday), so Sunday's previous day is 7.
int previousWeekday(int weekday) { return weekday == 1 ? 7 : weekday - 1; }

}  // namespace

// A window within one day is half-open, [start, end). A window past midnight matches its late part
// on a listed day or its early part on the day after one: Friday 22:00 to 07:00 (1320 to 420)
// holds Saturday 06:30 (390) but not Saturday 07:00.
bool Schedule::contains(Date moment, const Calendar& calendar) const {
  if (!enabled) return false;
  const auto local = calendar.components(moment);
  const std::int64_t minute = local.minuteOfDay();
  if (!runsPastMidnight()) {
    return listsDay(days, local.weekday) && startMinute <= minute && minute < endMinute;
  }
  return (listsDay(days, local.weekday) && minute >= startMinute) ||
         (listsDay(days, previousWeekday(local.weekday)) && minute < endMinute);
}

bool Schedule::occurs(Date moment, const Calendar& calendar) const {
  if (!enabled) return false;
  const int weekday = calendar.components(moment).weekday;
  if (listsDay(days, weekday)) return true;
  // A window past midnight that ends at minute 0 stops exactly at midnight, so it takes no part of
  // the next day.
  return runsPastMidnight() && endMinute > 0 && listsDay(days, previousWeekday(weekday));
}

bool SocialMediaRule::blocks(Date moment, const Calendar& calendar) const {
  switch (mode) {
    case Mode::off: return false;
    case Mode::always: return true;
    case Mode::scheduled:
      return std::any_of(schedules.begin(), schedules.end(),
                         [&](const Schedule& s) { return s.contains(moment, calendar); });
  }
  return false;
}

// Times are compared in milliseconds since 1970, as grants and pauses carry them. The order fixes
// precedence: an active grant allows over everything, then a pause, then schedules, then the daily
// limit.
Decision Policy::decision(Date at, double usedSeconds, const Calendar& calendar) const {
  using R = Decision::Reason;
  const double now = at.epochMilliseconds();

  std::optional<double> grantedUntil;
  // The latest unexpired grant sets the end; one expiring exactly now no longer counts.
  for (const Grant& grant : grants) {
    if (grant.expiresAt > now)
      grantedUntil = std::max(grantedUntil.value_or(grant.expiresAt), grant.expiresAt);
  }
  if (grantedUntil) return Decision(R::allowed, std::nullopt, grantedUntil);

  // A pause with no end holds until lifted; one whose end has passed falls through to the
  // schedules.
  if (paused) {
    if (!pausedUntil) return Decision(R::parentPause);
    if (*pausedUntil > now) return Decision(R::parentPause, std::nullopt, pausedUntil);
  }

  // The first matching schedule in list order supplies the label.
  for (const Schedule& schedule : schedules) {
    if (schedule.contains(at, calendar)) return Decision(R::schedule, schedule.label);
  }

  // In floating point the product cannot overflow; every limit a parent can set is exact.
  if (dailyLimitMinutes && usedSeconds >= static_cast<double>(*dailyLimitMinutes) * 60.0) {
    return Decision(R::dailyLimit);
  }
  return Decision(R::allowed);
}

}  // namespace zavel
