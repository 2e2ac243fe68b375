/*
 * Tests three things: how schedule windows match moments, how the social-media rule modes behave,
 * and the order of precedence Policy::decision applies. It also tests Decision's state words and
 * its JSON round trip. Table-driven tests give each row a description that SCOPED_TRACE attaches
 * to any failure, so a failing row names itself. Moments are built in UTC and checked against
 * Calendar::utc(), except where a test compares named calendars to show that matching happens in
 * the calendar's own zone.
 */
#include <gtest/gtest.h>

#include "common/policy.hpp"
#include "common/test_time.hpp"

namespace zavel {
namespace {

using R = Decision::Reason;
using testing::localTime;
using testing::utcTime;

// 2024-01-01 is a Monday.
constexpr int kMon = 1, kTue = 2, kFri = 5, kSat = 6, kSun = 7;
// The k* constants are days of the month, not the schedule's day numbers. The month starts on a
// Monday, so day 1 is also Monday and the constants double as weekday names.
Date utcDay(int dayOfJanuary, int h, int m = 0, double s = 0) {
  return utcTime(2024, 1, dayOfJanuary, h, m, s);
}

// start and end are minutes from midnight. days uses the numbering the tables below rely on: 2 is
// Monday, 6 is Friday, 7 is Saturday. The id is derived from the label. Example: window(840, 900,
// {2}) covers 14:00 up to 15:00 on Mondays.
Schedule window(std::int64_t start, std::int64_t end, std::vector<std::int64_t> days,
                std::string label = "w", bool enabled = true) {
  return Schedule{"id-" + label, label, start, end, std::move(days), enabled};
}

const std::vector<std::int64_t> kEveryDay{1, 2, 3, 4, 5, 6, 7};

TEST(ScheduleTest, ContainsTable) {
  struct Case {
    const char* what;
    Schedule schedule;
    Date moment;
    bool expected;
  };
  // The rows pin down the boundary rules. A window includes its start and excludes its end. When
  // the end is at or before the start, the window runs past midnight into the next day and belongs
  // to the day it starts on, so {6} covers Friday 21:00 to Saturday 07:00 but not Friday morning.
  // Equal start and end (600-600) means a full 24 hours from the start.
  const Case cases[] = {
      {"same-day window, inside", window(840, 900, {2}), utcDay(kMon, 14, 30), true},
      {"same-day window, end is exclusive", window(840, 900, {2}), utcDay(kMon, 15), false},
      {"same-day window, start is inclusive", window(840, 900, {2}), utcDay(kMon, 14), true},
      {"same-day window, other day", window(840, 900, {2}), utcDay(kTue, 14, 30), false},
      {"night window, Monday evening", window(1260, 420, kEveryDay), utcDay(kMon, 23), true},
      {"night window, Tuesday morning", window(1260, 420, kEveryDay), utcDay(kTue, 3), true},
      {"night window, end is exclusive", window(1260, 420, kEveryDay), utcDay(kTue, 7), false},
      {"Friday night: Friday 22:00", window(1260, 420, {6}), utcDay(kFri, 22), true},
      {"Friday night: Saturday 06:59", window(1260, 420, {6}), utcDay(kSat, 6, 59), true},
      {"Friday night: not Friday morning", window(1260, 420, {6}), utcDay(kFri, 6), false},
      {"Friday night: not Saturday evening", window(1260, 420, {6}), utcDay(kSat, 21, 30), false},
      {"week wraps: Saturday night reaches Sunday", window(1260, 420, {7}), utcDay(kSun, 5), true},
      {"full day 600-600 from Monday 10:00", window(600, 600, {2}), utcDay(kMon, 10), true},
      {"full day 600-600 until Tuesday 09:59", window(600, 600, {2}), utcDay(kTue, 9, 59), true},
      {"full day 600-600 not Tuesday 10:00", window(600, 600, {2}), utcDay(kTue, 10), false},
      {"full day 600-600 not Monday 09:59", window(600, 600, {2}), utcDay(kMon, 9, 59), false},
      {"disabled never matches", window(0, 1440, kEveryDay, "w", false), utcDay(kMon, 12), false},
      {"empty days never match", window(0, 1440, {}), utcDay(kMon, 12), false},
      {"day numbers outside 1-7 never match", window(0, 1440, {0, 8, 9, -1}), utcDay(kSun, 12),
       false},
      {"duplicates are harmless", window(0, 1440, {2, 2, 2}), utcDay(kMon, 12), true},
      {"start beyond the day never starts", window(2000, 2100, kEveryDay), utcDay(kMon, 23, 59),
       false},
      {"negative start runs the whole day", window(-5, 60, {2}), utcDay(kMon, 0, 30), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // contains takes the calendar because the weekday and the minute of the day are worked out in
    // that calendar's zone.
    EXPECT_EQ(c.schedule.contains(c.moment, Calendar::utc()), c.expected);
  }
}

TEST(ScheduleTest, OccursTable) {
  struct Case {
    const char* what;
    Schedule schedule;
    Date moment;
    bool expected;
  };
  // occurs asks whether any part of the window falls on the moment's day. A listed day counts even
  // at 01:00, well outside the window. A night window also occurs on the following day. A window
  // ending exactly at midnight (end 0) does not reach the next day.
  const Case cases[] = {
      {"listed day", window(840, 900, {2}), utcDay(kMon, 1), true},
      {"unlisted day", window(840, 900, {2}), utcDay(kTue, 1), false},
      {"night window reaches the next day", window(1260, 420, {2}), utcDay(kTue, 23), true},
      {"window ending at midnight does not", window(1260, 0, {2}), utcDay(kTue, 1), false},
      {"disabled", window(1260, 420, {2}, "w", false), utcDay(kMon, 1), false},
      {"week wraps", window(1260, 420, {7}), utcDay(kSun, 12), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.schedule.occurs(c.moment, Calendar::utc()), c.expected);
  }
}

TEST(ScheduleTest, LocalTimeOnDaylightSavingDays) {
  // New York springs forward at 02:00: the 02:00-03:00 window has no moment that day.
  const Calendar ny = *Calendar::named("America/New_York");
  const Schedule twoAM = window(120, 180, kEveryDay);
  // On the spring-forward day, local 01:59:59 is just before the window and 03:00 is its excluded
  // end. The next day's 02:30 matches, so the skipped hour affects only the transition day.
  EXPECT_FALSE(twoAM.contains(localTime("America/New_York", 2024, 3, 10, 1, 59, 59), ny));
  EXPECT_FALSE(twoAM.contains(localTime("America/New_York", 2024, 3, 10, 3, 0), ny));
  EXPECT_TRUE(twoAM.contains(localTime("America/New_York", 2024, 3, 11, 2, 30), ny));
  // On the fall-back day 01:30 happens twice, and both are inside a 01:00-02:00 window.
  const Schedule oneAM = window(60, 120, kEveryDay);
  const Date first = localTime("America/New_York", 2024, 11, 3, 1, 30);
  EXPECT_TRUE(oneAM.contains(first, ny));
  // One hour after the first 01:30 is the repeated 01:30 on the fall-back day, which is still
  // inside. Two hours after is 02:30 local, which is at or past the end.
  EXPECT_TRUE(oneAM.contains(first.adding(3600), ny));
  EXPECT_FALSE(oneAM.contains(first.adding(7200), ny));

  // Sao Paulo skipped its midnight on 2018-11-04: a night window still covers 01:00.
  const Calendar sp = *Calendar::named("America/Sao_Paulo");
  // Days {7} is Saturday. The window still covers the early hours of the next day, even on a day
  // whose local midnight did not exist.
  const Schedule night = window(1260, 420, {7});  // Saturday night
  EXPECT_TRUE(night.contains(localTime("America/Sao_Paulo", 2018, 11, 4, 1, 0), sp));
  EXPECT_TRUE(night.contains(localTime("America/Sao_Paulo", 2018, 11, 3, 23, 59), sp));
  EXPECT_FALSE(night.contains(localTime("America/Sao_Paulo", 2018, 11, 4, 7, 0), sp));
}

// off never blocks, even when schedules are given. always blocks with no schedules at all.
// scheduled blocks only inside one of its windows and never with an empty list. Window 1200-360
// runs from 20:00 to 06:00, so 21:00 is inside and noon is outside.
TEST(SocialMediaRuleTest, Modes) {
  const Date evening = utcDay(kMon, 21);
  const Date noon = utcDay(kMon, 12);
  const std::vector<Schedule> night{window(1200, 360, kEveryDay)};
  EXPECT_FALSE(
      (SocialMediaRule{SocialMediaRule::Mode::off, night}.blocks(evening, Calendar::utc())));
  EXPECT_TRUE((SocialMediaRule{SocialMediaRule::Mode::always, {}}.blocks(noon, Calendar::utc())));
  const SocialMediaRule scheduled{SocialMediaRule::Mode::scheduled, night};
  EXPECT_TRUE(scheduled.blocks(evening, Calendar::utc()));
  EXPECT_FALSE(scheduled.blocks(noon, Calendar::utc()));
  EXPECT_FALSE(
      (SocialMediaRule{SocialMediaRule::Mode::scheduled, {}}.blocks(evening, Calendar::utc())));
}

TEST(DecisionTest, PrecedenceTable) {
  // Study is 14:00-15:00 on weekdays and sleep is 21:00-07:00, so 22:00 on Monday is inside only
  // the two sleep-like windows.
  const Date now = utcDay(kMon, 22);  // inside "sleep", outside "study"
  const double ms = now.epochMilliseconds();
  Policy base;
  base.schedules = {window(840, 900, {2, 3, 4, 5, 6}, "Hora de estudar"),
                    window(1260, 420, kEveryDay, "Hora de dormir"),
                    window(1260, 420, kEveryDay, "second match")};
  // 120 minutes equals 7200 seconds of use. The limit rows sit on either side of that: 7199.9 is
  // still allowed and 7200 blocks.
  base.dailyLimitMinutes = 120;

  struct Case {
    const char* what;
    std::function<void(Policy&)> edit;
    double usedSeconds;
    Decision expected;
  };
  const Case cases[] = {
      {"first matching schedule wins", [](Policy&) {}, 0, Decision(R::schedule, "Hora de dormir")},
      {"grant overrides pause, schedules and limit",
       [&](Policy& p) {
         p.paused = true;
         // The third grant field is an expiry in epoch milliseconds, as the expected until shows.
         // One active grant outranks the pause, the schedules and even 99999 used seconds.
         p.grants = {{"g", 30, ms + 1000}};
       },
       99999, Decision(R::allowed, std::nullopt, ms + 1000)},
      {"latest active grant gives until",
       [&](Policy& p) {
         // Grant c expired one millisecond ago, so it is ignored. The latest expiry among the
         // active grants, ms + 5000, becomes until.
         p.grants = {{"a", 1, ms + 1000}, {"b", 1, ms + 5000}, {"c", 1, ms - 1}};
       },
       0, Decision(R::allowed, std::nullopt, ms + 5000)},
      {"grant expiring now is not active",
       [&](Policy& p) {
         // A grant whose expiry equals now is already over. A grant counts only while now is
         // strictly before its expiry.
         p.grants = {{"g", 1, ms}};
       },
       0, Decision(R::schedule, "Hora de dormir")},
      {"pause without end", [](Policy& p) { p.paused = true; }, 0, Decision(R::parentPause)},
      {"pause until 1 ms from now",
       [&](Policy& p) {
         p.paused = true;
         // pausedUntil must lie strictly after now to keep the pause, and it is reported as until.
         // The next row shows that an end equal to now has ended.
         p.pausedUntil = ms + 1;
       },
       0, Decision(R::parentPause, std::nullopt, ms + 1)},
      {"pause ending now has ended",
       [&](Policy& p) {
         p.paused = true;
         p.pausedUntil = ms;
       },
       0, Decision(R::schedule, "Hora de dormir")},
      {"pausedUntil without paused is no pause", [&](Policy& p) { p.pausedUntil = ms + 1e6; }, 0,
       Decision(R::schedule, "Hora de dormir")},
      {"limit just below", [](Policy& p) { p.schedules.clear(); }, 7199.9, Decision(R::allowed)},
      {"limit reached", [](Policy& p) { p.schedules.clear(); }, 7200, Decision(R::dailyLimit)},
      {"schedule before limit", [](Policy&) {}, 7200, Decision(R::schedule, "Hora de dormir")},
      {"limit 0 blocks at once",
       [](Policy& p) {
         p.schedules.clear();
         // A limit of zero minutes blocks at zero used seconds, because reaching the limit counts
         // as exceeding it.
         p.dailyLimitMinutes = 0;
       },
       0, Decision(R::dailyLimit)},
      {"no limit",
       [](Policy& p) {
         p.schedules.clear();
         p.dailyLimitMinutes.reset();
       },
       1e9, Decision(R::allowed)},
      {"huge limit does not overflow",
       [](Policy& p) {
         p.schedules.clear();
         // The largest int64 minute count must not overflow when it is compared with seconds. 1e12
         // used seconds stays under it and is allowed.
         p.dailyLimitMinutes = std::numeric_limits<std::int64_t>::max();
       },
       1e12, Decision(R::allowed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row edits a fresh copy of base, so no edit carries over into later rows.
    Policy p = base;
    c.edit(p);
    EXPECT_EQ(p.decision(now, c.usedSeconds, Calendar::utc()), c.expected);
  }
}

TEST(DecisionTest, EvaluatesInTheCalendarsZone) {
  Policy p;
  p.schedules = {window(1260, 420, kEveryDay, "Hora de dormir")};
  // 01:00 UTC is 22:00 the evening before in Sao Paulo.
  const Date moment = utcDay(kTue, 1);
  // The same instant gives different reasons depending only on the calendar passed in. In Tokyo it
  // is 10:00, outside the sleep window.
  EXPECT_EQ(p.decision(moment, 0, *Calendar::named("America/Sao_Paulo")).reason, R::schedule);
  EXPECT_EQ(p.decision(moment, 0, *Calendar::named("Asia/Tokyo")).reason, R::allowed);  // 10:00
}

TEST(DecisionTest, DerivedProperties) {
  // Several reasons share the state word "paused". Only allowed maps to "protected", and only
  // protectionMissing maps to "offline".
  const std::pair<R, const char*> states[] = {
      {R::allowed, "protected"},        {R::parentPause, "paused"}, {R::schedule, "paused"},
      {R::dailyLimit, "limitReached"},  {R::vpn, "paused"},         {R::tor, "paused"},
      {R::protectionMissing, "offline"}};
  for (auto [reason, state] : states) {
    SCOPED_TRACE(std::string(toString(reason)));
    EXPECT_EQ(Decision(reason).deviceState(), state);
    EXPECT_EQ(Decision(reason).blocksInternet(), reason != R::allowed);
    // The round trip includes a label and a fractional until, so both optional fields must survive
    // encoding unchanged.
    EXPECT_EQ(decisionFromJson(toJson(Decision(reason, "x", 1.5))), Decision(reason, "x", 1.5));
  }
  // Absent optional fields are left out of the JSON entirely; they are not written as null.
  EXPECT_EQ(toJson(Decision(R::allowed)).dump(), R"({"reason":"allowed"})");
  // An unknown reason word and a missing reason key both fail with DecodeError instead of falling
  // back to a default.
  EXPECT_THROW(decisionFromJson(json::Json::parse(R"({"reason":"later"})")), json::DecodeError);
  EXPECT_THROW(decisionFromJson(json::Json::parse(R"({"label":"x"})")), json::DecodeError);
}

}  // namespace
}  // namespace zavel
