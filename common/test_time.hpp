#pragma once
// Test helper: moments written as local wall-clock times in a named zone.

#include <chrono>
#include <string>

#include <date/date.h>
#include <date/tz.h>

#include "common/date.hpp"

namespace zavel::testing {

// The instant at which the clocks of `zone` show the given time (the first one when the
// time repeats, the end of the gap when it does not exist).
inline Date localTime(const std::string& zone, int y, unsigned mo, unsigned d, int h = 0,
                      int mi = 0, double s = 0) {
  using namespace std::chrono;
  const date::local_seconds local =
      date::local_days{date::year{y} / mo / d} + hours{h} + minutes{mi};
  const auto sys = date::locate_zone(zone)->to_sys(local, date::choose::earliest);
  return Date::fromEpochSeconds(static_cast<double>(sys.time_since_epoch().count()) + s);
}

inline Date utcTime(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, double s = 0) {
  return localTime("UTC", y, mo, d, h, mi, s);
}

}  // namespace zavel::testing
