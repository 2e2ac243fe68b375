/*
 * Computes the home window's values from a DesktopStatus without Qt: pt_BR strings through ICU
 * (times, full dates, relative times, weekday names, narrow durations), the hero key and detail,
 * the time and social cards, the split of schedules into today and others, the sync line and the
 * enrollment countdown. Every time of day goes through formatAt, which gives ICU a fixed-offset
 * zone that the Calendar computes for that instant. ICU formatters are created on each call, and
 * when ICU reports a failure the result is an empty string.
 */
#include "app/home_values.hpp"

#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/reldatefmt.h>
#include <unicode/simpletz.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace zavel::app {

namespace {

// A function-local static, built on first use and shared by every formatter below.
const icu::Locale& brazilian() {
  static const icu::Locale locale("pt", "BR");
  return locale;
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Whole units of a duration, with nonsense (negative, not a number, beyond any real day)
// pinned so that the integer conversion stays defined.
std::int64_t wholeUnits(double value) {
  constexpr double kMax = 1e15;
  // Written as !(value > 0) so that NaN returns 0 as well as negatives and zero; the 1e15 cap
  // keeps the cast far inside int64 range.
  if (!(value > 0)) return 0;
  return static_cast<std::int64_t>(std::min(value, kMax));
}

bool listsDay(const Schedule& schedule, int weekday) {
  return std::find(schedule.days.begin(), schedule.days.end(), weekday) != schedule.days.end();
}

}  // namespace

Calendar calendar(const DesktopStatus& status, const Calendar& fallback) {
  if (auto named = Calendar::named(status.timeZone)) return *named;
  return fallback;
}

namespace {

// `moment` through `format`, at the fixed offset the calendar gives for it.
std::string formatAt(icu::DateFormat* format, Date moment, const Calendar& calendar) {
  // ICU's factory can return null; the caller then gets an empty string.
  if (!format) return {};
  // adoptTimeZone takes ownership of the new zone. The offset is converted from seconds to
  // milliseconds, so -10800 s becomes -10,800,000 ms.
  format->adoptTimeZone(new icu::SimpleTimeZone(calendar.utcOffsetSeconds(moment) * 1000,
                                                icu::UnicodeString(u"local")));
  icu::UnicodeString out;
  format->format(static_cast<UDate>(moment.epochMilliseconds()), out);
  return toUtf8(out);
}

}  // namespace

std::string timeOfDay(Date moment, const Calendar& calendar) {
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, brazilian()));
  return formatAt(format.get(), moment, calendar);
}

std::string clock(std::int64_t minute, Date now, const Calendar& calendar) {
  // Minutes count from the calendar's midnight: 1260 gives start of day + 75,600 s, shown as
  // 21:00.
  return timeOfDay(calendar.startOfDay(now).adding(static_cast<double>(minute) * 60.0), calendar);
}

std::string fullDate(Date now, const Calendar& calendar) {
  UErrorCode error = U_ZERO_ERROR;
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createInstanceForSkeleton(u"EEEEdMMMM", brazilian(), error));
  if (U_FAILURE(error)) return {};
  format->setContext(UDISPCTX_CAPITALIZATION_FOR_BEGINNING_OF_SENTENCE, error);
  return formatAt(format.get(), now, calendar);
}

std::string relativeTime(double secondsAgo) {
  UErrorCode error = U_ZERO_ERROR;
  const icu::RelativeDateTimeFormatter format(brazilian(), nullptr, UDAT_STYLE_LONG,
                                              UDISPCTX_CAPITALIZATION_NONE, error);
  if (U_FAILURE(error)) return {};
  icu::UnicodeString out;
  // Rounded down; a moment ahead of this clock gives a negative input, which wholeUnits turns into
  // 0 and so into "now".
  const std::int64_t seconds = wholeUnits(secondsAgo);
  if (seconds < 1) {
    format.format(UDAT_DIRECTION_PLAIN, UDAT_ABSOLUTE_NOW, out, error);
    return toUtf8(out);
  }
  struct Unit {
    std::int64_t seconds;
    URelativeDateTimeUnit unit;
  };
  static constexpr Unit kUnits[] = {{86400, UDAT_REL_UNIT_DAY},
                                    {3600, UDAT_REL_UNIT_HOUR},
                                    {60, UDAT_REL_UNIT_MINUTE},
                                    {1, UDAT_REL_UNIT_SECOND}};
  // The first unit not larger than the count wins, and it always breaks at the latest on seconds:
  // 7300 s gives 7300 / 3600 = 2 hours. The count is negated so ICU words it as the past.
  for (const Unit& unit : kUnits) {
    if (seconds < unit.seconds) continue;
    // Numeric, so a day ago reads "há 1 dia" like every other count, never "ontem".
    format.formatNumeric(-static_cast<double>(seconds / unit.seconds), unit.unit, out, error);
    break;
  }
  return U_FAILURE(error) ? std::string() : toUtf8(out);
}

std::string days(const std::vector<std::int64_t>& list) {
  UErrorCode error = U_ZERO_ERROR;
  const icu::DateFormatSymbols symbols(brazilian(), error);
  if (U_FAILURE(error)) return {};
  int32_t count = 0;
  // Indexed by ICU's weekday numbers, which are ours: 1 = Sunday ... 7 = Saturday.
  const icu::UnicodeString* names = symbols.getShortWeekdays(count);
  std::string out;
  for (const std::int64_t day : list) {
    // The day numbers index ICU's array directly, so anything outside 1-7 or beyond the length ICU
    // reports is skipped rather than read.
    if (day < 1 || day > 7 || day >= count) continue;
    if (!out.empty()) out += " · ";
    out += toUtf8(names[day]);
  }
  return out;
}

std::string_view decisionKey(const DesktopStatus& status, bool serviceAvailable) {
  // Missing service, filter or DNS overrides the daemon's own reason.
  if (!serviceAvailable || !status.filterReady || !status.dnsReady) return "protectionMissing";
  using Reason = Decision::Reason;
  switch (status.decision.reason) {
    case Reason::allowed: return "allowed";
    case Reason::parentPause: return "parentPause";
    case Reason::schedule: return "schedule";
    case Reason::dailyLimit: return "dailyLimit";
    case Reason::vpn:
    case Reason::tor: return "temporaryPause";
    // protectionMissing, and any value outside the listed ones, falls through to the return below.
    case Reason::protectionMissing: break;
  }
  return "protectionMissing";
}

HeroDetail heroDetail(const DesktopStatus& status, std::string_view key) {
  // A label from the daemon takes precedence over the generic key.
  if (status.decision.label) return {*status.decision.label, true};
  return {"detail." + std::string(key), false};
}

std::optional<Date> decisionUntil(const DesktopStatus& status) {
  if (!status.decision.until) return std::nullopt;
  return Date::fromEpochMilliseconds(*status.decision.until);
}

HoursMinutes hoursAndMinutes(double seconds) {
  // Truncated to whole minutes: 5000 s gives 83 min, so 1 h 23 min, and 59.9 s gives 0.
  const std::int64_t minutes = wholeUnits(seconds / 60.0);
  return {minutes / 60, minutes % 60};
}

std::string abbreviatedDuration(double seconds) {
  const HoursMinutes parts = hoursAndMinutes(seconds);
  UErrorCode error = U_ZERO_ERROR;
  const icu::MeasureFormat format(brazilian(), UMEASFMT_WIDTH_NARROW, error);
  if (U_FAILURE(error)) return {};
  std::vector<icu::Measure> measures;
  if (parts.hours > 0) {
    measures.emplace_back(icu::Formattable(static_cast<int64_t>(parts.hours)),
                          icu::MeasureUnit::createHour(error), error);
  }
  // Minutes are added when nonzero or when there are no hours, so 0 s reads "0 min" and 7200 s
  // reads "2 h" alone.
  if (parts.minutes > 0 || parts.hours == 0) {
    measures.emplace_back(icu::Formattable(static_cast<int64_t>(parts.minutes)),
                          icu::MeasureUnit::createMinute(error), error);
  }
  icu::UnicodeString out;
  icu::FieldPosition position;
  format.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), out, position,
                        error);
  return U_FAILURE(error) ? std::string() : toUtf8(out);
}

std::optional<TimeCard> timeCard(const DesktopStatus& status) {
  if (!status.policy) return std::nullopt;
  TimeCard card;
  card.usedSeconds = status.usedSeconds;
  if (const auto minutes = status.policy->dailyLimitMinutes) {
    // A negative limit blocks at once, like 0; in floating point so no limit overflows.
    const double limitSeconds = std::max<double>(static_cast<double>(*minutes), 0.0) * 60.0;
    // A zero limit uses a total of 1 s, so the presenter's division is defined and the bar is full
    // after one second of use.
    const double total = limitSeconds > 0 ? limitSeconds : 1.0;
    card.limit = TimeCard::Limit{
        .limitMinutes = std::max<std::int64_t>(*minutes, 0),
        .remainingSeconds = std::max(limitSeconds - status.usedSeconds, 0.0),
        .progressTotal = total,
        .progressValue = std::clamp(status.usedSeconds, 0.0, total),
    };
  }
  return card;
}

std::optional<SocialCard> socialCard(const DesktopStatus& status) {
  if (!status.policy || !status.policy->socialMedia) return std::nullopt;
  const SocialMediaRule& rule = *status.policy->socialMedia;
  switch (rule.mode) {
    case SocialMediaRule::Mode::off: return std::nullopt;
    case SocialMediaRule::Mode::always: return SocialCard{"social.always", {}};
    // The rule's schedules are copied into the card.
    case SocialMediaRule::Mode::scheduled: return SocialCard{"social.scheduled", rule.schedules};
  }
  return std::nullopt;
}

TodaysRules todaysRules(const std::vector<Schedule>& schedules, Date now,
                        const Calendar& calendar) {
  const int today = calendar.components(now).weekday;
  // Sunday (1) wraps to Saturday (7).
  const int yesterday = today == 1 ? 7 : today - 1;
  TodaysRules rules;
  for (const Schedule& schedule : schedules) {
    const bool isToday =
        listsDay(schedule, today) || (schedule.runsPastMidnight() && listsDay(schedule, yesterday));
    (isToday ? rules.today : rules.others).push_back(schedule);
  }
  return rules;
}

ScheduleRow scheduleRow(const Schedule& schedule, Flavour flavour, Date now,
                        const Calendar& calendar) {
  ScheduleRow row;
  // 1080 minutes after midnight is 18:00; windows starting then or later get the evening symbol.
  row.symbol = schedule.startMinute >= 1080 ? "moon.fill" : "calendar";
  row.label = schedule.label;
  row.window =
      clock(schedule.startMinute, now, calendar) + " – " + clock(schedule.endMinute, now, calendar);
  row.days = days(schedule.days);
  // Disabled is checked first, so a disabled overnight window reads as disabled rather than as
  // next day.
  if (!schedule.enabled) {
    row.stateKey = "rules.disabled";
  } else if (schedule.runsPastMidnight()) {
    row.stateKey = "rules.nextDay";
  } else {
    row.stateKey = flavour == Flavour::social ? "social.paused" : "rules.internetPaused";
  }
  return row;
}

SyncLine syncLine(const DesktopStatus& status, Date now) {
  constexpr double kOfflineAfterSeconds = 90;
  SyncLine line;
  if (status.lastSync) {
    // Negative when lastSync is ahead of this clock; only more than 90 s counts as offline.
    line.secondsAgo = now.secondsSinceReferenceDate - status.lastSync->secondsSinceReferenceDate;
    line.offline = *line.secondsAgo > kOfflineAfterSeconds;
  }
  return line;
}

bool pairEnabled(const DesktopStatus& status, bool serviceAvailable, bool working) {
  return serviceAvailable && status.filterReady && !working;
}

std::optional<EnrollmentCountdown> enrollmentCountdown(const DesktopStatus& status, Date now) {
  if (!status.enrollmentLink || !status.enrollmentExpiresAt) return std::nullopt;
  const double expiresAtMs = *status.enrollmentExpiresAt;
  EnrollmentCountdown countdown;
  countdown.expiresAt = Date::fromEpochMilliseconds(expiresAtMs);
  // Written as a negated comparison so that an expiry equal to now, or NaN, counts as expired.
  countdown.expired = !(expiresAtMs > now.epochMilliseconds());
  countdown.secondsLeft = countdown.expired ? 0 : (expiresAtMs - now.epochMilliseconds()) / 1000.0;
  return countdown;
}

std::string countdownText(double seconds) {
  // Rounded up: "0:00" appears only once the link has expired.
  const std::int64_t total = wholeUnits(std::ceil(seconds));
  const std::int64_t h = total / 3600;
  const std::int64_t m = total / 60 % 60;
  const std::int64_t s = total % 60;
  auto twoDigits = [](std::int64_t v) {
    return std::string(v < 10 ? "0" : "") + std::to_string(v);
  };
  if (h > 0) return std::to_string(h) + ":" + twoDigits(m) + ":" + twoDigits(s);
  return std::to_string(m) + ":" + twoDigits(s);
}

}  // namespace zavel::app
