/*
 * Tests Calendar against the OS zone database: unknown identifiers and the UTC fallback, local
 * components, UTC offsets across a DST change, the first instant of local days around DST gaps and
 * repeats, and absurd moments. Moments are built with the test helpers utcTime and localTime.
 */
#include "common/calendar.hpp"

#include <gtest/gtest.h>

#include "common/test_time.hpp"

namespace zavel {
namespace {

using testing::localTime;
using testing::utcTime;

TEST(CalendarTest, UnknownIdentifierIsAbsentAndFallsBackToUTC) {
  // Identifiers absent from the database, including the empty one and path-like text, give absent
  // instead of an exception.
  EXPECT_FALSE(Calendar::named("Mars/Olympus_Mons"));
  EXPECT_FALSE(Calendar::named(""));
  EXPECT_FALSE(Calendar::named("../../etc/passwd"));
  EXPECT_EQ(Calendar::namedOrUTC("Mars/Olympus_Mons").identifier(), "UTC");
  EXPECT_EQ(Calendar::namedOrUTC("America/Sao_Paulo").identifier(), "America/Sao_Paulo");
}

TEST(CalendarTest, ComponentsAreLocal) {
  const Calendar saoPaulo = *Calendar::named("America/Sao_Paulo");
  // 2024-01-01 02:30 UTC is Sunday 2023-12-31 23:30 in Sao Paulo (-03).
  const auto c = saoPaulo.components(utcTime(2024, 1, 1, 2, 30, 59.9));
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 30);
  EXPECT_EQ(c.weekday, 1);
  // Saturday is the top of the range: its C encoding 6, plus one.
  EXPECT_EQ(Calendar::utc().components(utcTime(2024, 1, 6, 0, 0)).weekday, 7);  // Saturday
  // Just before a moment in 1969: flooring, not truncation toward zero.
  EXPECT_EQ(Calendar::utc().components(Date::fromEpochSeconds(-0.5)).minute, 59);
}

TEST(CalendarTest, UtcOffsetFollowsTheZoneRules) {
  struct Case {
    const char* zone;
    Date moment;
    int offset;
  };
  // Kolkata's offset is 5 h 30 min, 19800 seconds; the two New York cases straddle the change by
  // one minute.
  const Case cases[] = {
      {"UTC", utcTime(2024, 7, 1, 12), 0},
      {"America/Sao_Paulo", utcTime(2024, 7, 1, 12), -3 * 3600},
      {"Asia/Kolkata", utcTime(2024, 7, 1, 12), 5 * 3600 + 1800},
      // New York springs forward at 07:00 UTC on 2024-03-10.
      {"America/New_York", utcTime(2024, 3, 10, 6, 59), -5 * 3600},
      {"America/New_York", utcTime(2024, 3, 10, 7, 0), -4 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(Calendar::named(c.zone)->utcOffsetSeconds(c.moment), c.offset);
  }
}

TEST(CalendarTest, StartOfDayAcrossDaylightSavingChanges) {
  struct Case {
    const char* what;
    const char* zone;
    Date moment;
    Date expected;
  };
  // Each expected value is the UTC instant the local day begins; on the ordinary day Sao Paulo is
  // at -03, so local midnight is 03:00 UTC.
  const Case cases[] = {
      {"ordinary day", "America/Sao_Paulo", localTime("America/Sao_Paulo", 2024, 5, 10, 15, 0),
       utcTime(2024, 5, 10, 3, 0)},
      {"midnight does not exist: the day starts at 01:00", "America/Sao_Paulo",
       localTime("America/Sao_Paulo", 2018, 11, 4, 12, 0), utcTime(2018, 11, 4, 3, 0)},
      {"the hour before midnight repeats", "America/Sao_Paulo",
       localTime("America/Sao_Paulo", 2018, 2, 17, 23, 30), utcTime(2018, 2, 17, 2, 0)},
      {"midnight repeats: the first one", "America/Havana", utcTime(2023, 11, 5, 15, 0),
       utcTime(2023, 11, 5, 4, 0)},
      {"inside the repeated midnight hour, second pass", "America/Havana",
       utcTime(2023, 11, 5, 5, 30), utcTime(2023, 11, 5, 4, 0)},
      {"spring forward at 02:00", "America/New_York", localTime("America/New_York", 2024, 3, 10, 4),
       utcTime(2024, 3, 10, 5, 0)},
      {"fall back at 02:00", "America/New_York", localTime("America/New_York", 2024, 11, 3, 23),
       utcTime(2024, 11, 3, 4, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Calendar::named(c.zone)->startOfDay(c.moment), c.expected);
  }
}

TEST(CalendarTest, AbsurdMomentsStayDefined) {
  const Calendar utc = Calendar::utc();
  // Clamping pins ±1e300 to about ±3e11 seconds and NaN to zero, so the zone rules get
  // representable times; only the weekday range and that startOfDay returns are checked.
  for (double s : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN()}) {
    const auto c = utc.components(Date{s});
    EXPECT_GE(c.weekday, 1);
    EXPECT_LE(c.weekday, 7);
    (void)utc.startOfDay(Date{s});
  }
}

}  // namespace
}  // namespace zavel
