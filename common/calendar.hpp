#pragma once
// The Gregorian calendar in one time zone, over the OS time-zone database.
//
// Policies are evaluated in local time: schedule windows are minutes after local
// midnight and days are counted from local midnight. Zone rules come from the OS database
// (through date/tz), never from ICU, whose bundled rules are years old on this platform.

#include <optional>
#include <string>
#include <string_view>

#include "common/date.hpp"

namespace date {
class time_zone;
}

namespace zavel {

class Calendar {
 public:
  struct Components {
    int hour = 0;     // 0-23
    int minute = 0;   // 0-59
    int weekday = 1;  // 1 = Sunday ... 7 = Saturday
    int minuteOfDay() const { return hour * 60 + minute; }
  };

  // The calendar for a time-zone identifier, or absent when the identifier is not in the
  // zone database. Callers pick their own fallback (the daemon UTC, the app the system zone).
  static std::optional<Calendar> named(std::string_view identifier);
  static Calendar utc();
  static Calendar namedOrUTC(std::string_view identifier);
  // The machine's own zone (from /etc/localtime), UTC when it cannot be determined.
  static Calendar system();

  const std::string& identifier() const { return identifier_; }

  Components components(Date moment) const;

  // The first instant of the local day holding `moment`. On a day whose midnight does not
  // exist (a DST gap at 00:00) the day starts when the gap ends; on a day whose midnight
  // repeats it starts at the first midnight.
  Date startOfDay(Date moment) const;

  // How far the zone's clocks are ahead of UTC at `moment`, in seconds; for formatters that
  // take a fixed offset and know nothing of the zone's rules.
  int utcOffsetSeconds(Date moment) const;

  friend bool operator==(const Calendar& a, const Calendar& b) { return a.zone_ == b.zone_; }

 private:
  Calendar(const date::time_zone* zone, std::string identifier)
      : zone_(zone), identifier_(std::move(identifier)) {}

  const date::time_zone* zone_;
  std::string identifier_;
};

}  // namespace zavel
