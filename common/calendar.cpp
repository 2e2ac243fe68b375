#include "common/calendar.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <date/date.h>
#include <date/tz.h>

namespace zavel {

namespace {

using Seconds = std::chrono::duration<double>;

// Whole seconds are enough for calendar fields; flooring keeps 23:59:59.9 on its own day.
date::sys_seconds toSys(Date moment) {
  const double epoch = std::floor(moment.epochSeconds());
  return date::sys_seconds{std::chrono::seconds{static_cast<long long>(epoch)}};
}

// Moments beyond +-10^4 years cannot be represented by the zone rules; clamp them so that
// arithmetic on absurd inputs stays defined.
Date clampToCalendarRange(Date moment) {
  constexpr double kLimit = 3.0e11;  // about 9500 years either side of 2001
  double s = moment.secondsSinceReferenceDate;
  if (std::isnan(s)) s = 0;
  if (s > kLimit) s = kLimit;
  if (s < -kLimit) s = -kLimit;
  return Date{s};
}

}  // namespace

std::optional<Calendar> Calendar::named(std::string_view identifier) {
  try {
    const date::time_zone* zone = date::locate_zone(std::string(identifier));
    return Calendar(zone, std::string(identifier));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Calendar Calendar::utc() {
  static const Calendar calendar(date::locate_zone("UTC"), "UTC");
  return calendar;
}

Calendar Calendar::namedOrUTC(std::string_view identifier) {
  if (auto calendar = named(identifier)) return *calendar;
  return utc();
}

Calendar Calendar::system() {
  try {
    const date::time_zone* zone = date::current_zone();
    return Calendar(zone, std::string(zone->name()));
  } catch (const std::exception&) {
    return utc();
  }
}

Calendar::Components Calendar::components(Date moment) const {
  const auto local = zone_->to_local(toSys(clampToCalendarRange(moment)));
  const auto day = date::floor<date::days>(local);
  const date::hh_mm_ss<std::chrono::seconds> time{local - day};
  const date::weekday weekday{day};
  return Components{static_cast<int>(time.hours().count()),
                    static_cast<int>(time.minutes().count()),
                    static_cast<int>(weekday.c_encoding()) + 1};
}

Date Calendar::startOfDay(Date moment) const {
  const auto local = zone_->to_local(toSys(clampToCalendarRange(moment)));
  const date::local_seconds midnight{date::floor<date::days>(local)};
  // `earliest` picks the first of a repeated midnight; for a midnight inside a gap date/tz
  // returns the instant the gap ends, which is when that day actually begins.
  const auto start = zone_->to_sys(midnight, date::choose::earliest);
  return Date::fromEpochSeconds(static_cast<double>(start.time_since_epoch().count()));
}

int Calendar::utcOffsetSeconds(Date moment) const {
  const auto info = zone_->get_info(toSys(clampToCalendarRange(moment)));
  return static_cast<int>(info.offset.count());
}

}  // namespace zavel
