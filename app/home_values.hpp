#pragma once
// What the home window shows, computed from the daemon's status without any toolkit.
//
// Every function takes its inputs explicitly (the status, the moment, the calendar), so the
// window only lays the results out. Texts the window shows are localisation keys; the only
// formatted strings are times of day and weekday names, formatted for pt_BR with ICU at the
// offset the calendar gives for that moment (ICU never decides a zone here).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/calendar.hpp"
#include "common/date.hpp"
#include "common/desktop_status.hpp"
#include "common/policy.hpp"

namespace zavel::app {

// The daemon's zone, or `fallback` (the machine's zone) when the identifier is unknown here.
Calendar calendar(const DesktopStatus& status, const Calendar& fallback);

// `moment` as a short pt_BR time of day in the calendar's zone ("21:00").
std::string timeOfDay(Date moment, const Calendar& calendar);

// The start of today plus `minute` minutes as a short pt_BR time ("21:00" for 1260).
std::string clock(std::int64_t minute, Date now, const Calendar& calendar);

// Today in full for the dashboard's header: weekday, day and month, as a pt_BR sentence
// starts ("Terça-feira, 12 de março").
std::string fullDate(Date now, const Calendar& calendar);

// How long ago, in words ("há 2 minutos"; "agora" under a second or for a moment ahead of
// this machine's clock). Seconds under a minute, then minutes, hours, days, rounded down.
std::string relativeTime(double secondsAgo);

// Short pt_BR weekday names of the day numbers (1 = Sunday ... 7 = Saturday), joined by " · ";
// numbers outside 1-7 are skipped.
std::string days(const std::vector<std::int64_t>& list);

// The hero's key, the suffix of "reason." and "detail.". Protection that is not in place
// outranks whatever the daemon decided.
std::string_view decisionKey(const DesktopStatus& status, bool serviceAvailable);

// The hero's detail line: the decision's own label shown as is, or the "detail." key.
struct HeroDetail {
  std::string text;
  bool isLabel = false;  // true: `text` is shown verbatim; false: `text` is a key
};
HeroDetail heroDetail(const DesktopStatus& status, std::string_view key);

// The end of the current state, when the daemon gave one.
std::optional<Date> decisionUntil(const DesktopStatus& status);

struct HoursMinutes {
  std::int64_t hours = 0;
  std::int64_t minutes = 0;
};
// Whole minutes, rounded down: a child is never shown a minute that is not there.
HoursMinutes hoursAndMinutes(double seconds);

// `hoursAndMinutes` in abbreviated pt_BR units: "1 h 23 min", "2 h", "45 min", "0 min".
std::string abbreviatedDuration(double seconds);

struct TimeCard {
  struct Limit {
    std::int64_t limitMinutes = 0;
    double remainingSeconds = 0;  // never below 0
    double progressTotal = 1;     // seconds
    double progressValue = 0;     // within [0, progressTotal]
  };
  std::optional<Limit> limit;  // absent: unlimited, the used time is shown instead
  double usedSeconds = 0;
};
// Absent without a policy.
std::optional<TimeCard> timeCard(const DesktopStatus& status);

// The social card, absent without a rule or when the rule is off.
struct SocialCard {
  std::string_view lineKey;         // "social.always" or "social.scheduled"
  std::vector<Schedule> schedules;  // rows under "social.scheduled"
};
std::optional<SocialCard> socialCard(const DesktopStatus& status);

struct TodaysRules {
  std::vector<Schedule> today;   // empty: "rules.noSchedule"
  std::vector<Schedule> others;  // the collapsible "rules.other" group
};
// A schedule belongs to today when it lists today's weekday, or when it runs past midnight
// and lists yesterday's, so last night's window still shows this morning.
TodaysRules todaysRules(const std::vector<Schedule>& schedules, Date now, const Calendar& calendar);

enum class Flavour { social, internet };

struct ScheduleRow {
  std::string_view symbol;    // "moon.fill" for evening windows, else "calendar"
  std::string label;          // verbatim
  std::string window;         // "21:00 – 07:00"
  std::string days;           // "seg. · ter."
  std::string_view stateKey;  // "rules.disabled", "rules.nextDay", ...
};
ScheduleRow scheduleRow(const Schedule& schedule, Flavour flavour, Date now,
                        const Calendar& calendar);

struct SyncLine {
  std::optional<double> secondsAgo;  // since `status.lastSync`, shown after "sync.last"
  bool offline = false;              // "sync.offline" shown as well
  // "sync.last" with a last sync, else "sync.waiting".
  std::string_view key() const { return secondsAgo ? "sync.last" : "sync.waiting"; }
};
SyncLine syncLine(const DesktopStatus& status, Date now);

// Setup's pair button: enabled only when a new enrollment can actually start.
bool pairEnabled(const DesktopStatus& status, bool serviceAvailable, bool working);

struct EnrollmentCountdown {
  Date expiresAt;
  double secondsLeft = 0;  // never below 0
  bool expired = false;    // "setup.newCode" is offered
};
// Absent without a link or without an expiry.
std::optional<EnrollmentCountdown> enrollmentCountdown(const DesktopStatus& status, Date now);

// "m:ss", or "h:mm:ss" from an hour on; digits only, so it reads the same in every locale.
std::string countdownText(double seconds);

}  // namespace zavel::app
