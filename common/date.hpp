#pragma once
// A moment in time as the system stores it: seconds since 2001-01-01 00:00:00 UTC.
//
// Policy and cloud times travel as milliseconds since 1970; stored moments (ledger day
// starts, last sync, trusted time) as seconds since 2001. `Date` converts between the two
// and is the only type the calendar and the decision engine take.

#include <compare>

namespace zavel {

struct Date {
  // Seconds from 1970-01-01 to 2001-01-01.
  static constexpr double kEpochOffsetSeconds = 978307200.0;

  double secondsSinceReferenceDate = 0;

  static constexpr Date fromEpochMilliseconds(double ms) {
    return Date{ms / 1000.0 - kEpochOffsetSeconds};
  }
  static constexpr Date fromEpochSeconds(double s) { return Date{s - kEpochOffsetSeconds}; }
  // Earlier than any real moment: the year 1 of the proleptic Gregorian calendar.
  static constexpr Date distantPast() { return Date{-63114076800.0}; }

  constexpr double epochSeconds() const { return secondsSinceReferenceDate + kEpochOffsetSeconds; }
  constexpr double epochMilliseconds() const { return epochSeconds() * 1000.0; }
  constexpr Date adding(double seconds) const { return Date{secondsSinceReferenceDate + seconds}; }

  friend constexpr auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace zavel
