/*
 * Table tests for UsageLedger::advance. Each case copies a start ledger, advances it once on a UTC
 * calendar and compares the whole result. Further tests take day boundaries from a zone's own
 * start of day and check the JSON form in both directions.
 */
#include "common/usage_ledger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/test_time.hpp"

namespace zavel {
namespace {

using testing::localTime;
using testing::utcTime;

TEST(UsageLedgerTest, AdvanceTable) {
  const Calendar utc = Calendar::utc();
  const Date midnight = utcTime(2024, 3, 5);
  const Date ten = utcTime(2024, 3, 5, 10);
  // 100 seconds already counted on the day of `midnight`; most cases start from this ledger.
  const UsageLedger counted{midnight, 100};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  struct Case {
    const char* what;
    UsageLedger start;
    Date now;
    double elapsed;
    bool active;
    UsageLedger expected;
  };
  // In the rollover case, 500 seconds from 4 March reset at 00:00:03 on 5 March, and the 10
  // elapsed are cut to the 3 seconds since midnight.
  const Case cases[] = {
      {"fresh ledger starts the day", UsageLedger{}, ten, 5, true, {midnight, 5}},
      {"adds elapsed", counted, ten, 5, true, {midnight, 105}},
      {"caps at 10 seconds", counted, ten, 30, true, {midnight, 110}},
      {"first advance after midnight counts only since midnight",
       {utcTime(2024, 3, 4), 500},
       utcTime(2024, 3, 5, 0, 0, 3),
       10,
       true,
       {midnight, 3}},
      {"inactive still rolls the day", {utcTime(2024, 3, 4), 500}, ten, 5, false, {midnight, 0}},
      {"inactive adds nothing", counted, ten, 5, false, counted},
      {"negative elapsed", counted, ten, -1, true, counted},
      {"zero elapsed", counted, ten, 0, true, counted},
      {"infinite elapsed", counted, ten, inf, true, counted},
      {"NaN elapsed", counted, ten, nan, true, counted},
      {"clock went back a day: neither reset nor count", counted, utcTime(2024, 3, 4, 23), 5, true,
       counted},
      {"no day start decoded: a new day at 0", {std::nullopt, 77}, ten, 0, true, {midnight, 0}},
      {"a moment the calendar cannot place changes nothing", counted, Date{nan}, 5, true, counted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UsageLedger ledger = c.start;
    ledger.advance(c.now, c.elapsed, c.active, utc);
    // The defaulted operator== compares dayStart and seconds, so a wrong value in either field
    // fails the case.
    EXPECT_EQ(ledger, c.expected);
  }
}

TEST(UsageLedgerTest, DaysFollowTheCalendarsMidnight) {
  // Sao Paulo's 2018-11-04 began at 01:00 local; the first advance that day counts from then.
  const Calendar sp = *Calendar::named("America/Sao_Paulo");
  UsageLedger ledger{localTime("America/Sao_Paulo", 2018, 11, 3), 600};
  // That day's start is 01:00 local, so at 01:00:04 the 600 from the day before are dropped and 8
  // elapsed count as 4.
  ledger.advance(localTime("America/Sao_Paulo", 2018, 11, 4, 1, 0, 4), 8, true, sp);
  EXPECT_EQ(ledger.dayStart, localTime("America/Sao_Paulo", 2018, 11, 4, 1));
  EXPECT_EQ(ledger.seconds, 4);
}

TEST(UsageLedgerTest, JsonForm) {
  const UsageLedger ledger{Date{7.5e8}, 42.25};
  EXPECT_EQ(toJson(ledger), json::Json::parse(R"({"dayStart":7.5e8,"seconds":42.25})"));
  EXPECT_EQ(usageLedgerFromJson(toJson(ledger)), ledger);
  // An absent dayStart writes no member at all, and a whole-number seconds value still dumps as a
  // floating-point number.
  EXPECT_EQ(toJson(UsageLedger{}).dump(), R"({"seconds":0.0})");
  EXPECT_EQ(usageLedgerFromJson(json::parse(R"({"seconds":3})")), (UsageLedger{std::nullopt, 3}));
  // A missing `seconds`, a string, a null and a top level that is not an object must each throw
  // DecodeError.
  for (const char* bad : {R"({})", R"({"seconds":"3"})", R"({"seconds":null})", R"([3])"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(usageLedgerFromJson(json::parse(bad)), json::DecodeError);
  }
}

}  // namespace
}  // namespace zavel
