/*
 * Tests the functions that turn a protection-service status into what the home view shows: a
 * decision key and detail, a time card, a social-media card, today's rules, schedule rows, the
 * sync line, the pairing button, the enrollment countdown and Portuguese time and date text. Each
 * test builds inputs with the helpers at the top, so protection is ready and times fall in one
 * fixed zone, then checks the values. Most tests are tables of cases that state the rounding,
 * clamping and fallback rules. Those rules cover negative, NaN, infinite, missing and out-of-range
 * input.
 */
#include "app/home_values.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/test_time.hpp"

namespace zavel::app {
namespace {

using Reason = Decision::Reason;
using zavel::testing::localTime;

// All fixed moments are built in this zone, so expected clock and weekday strings do not depend on
// the zone of the machine running the tests.
constexpr const char* kZone = "America/Sao_Paulo";

// Tuesday 2024-03-12 in São Paulo.
const Date kTuesdayMorning = localTime(kZone, 2024, 3, 12, 9, 30);

// Dereferences the lookup directly, so these tests rely on the zone being known.
Calendar saoPaulo() { return *Calendar::named(kZone); }

// Baseline status with every readiness flag set, so each case changes only the field it is about.
DesktopStatus readyStatus(Decision decision) {
  DesktopStatus status;
  status.paired = true;
  status.decision = std::move(decision);
  status.filterReady = true;
  status.dnsReady = true;
  return status;
}

Schedule schedule(std::string label, std::int64_t start, std::int64_t end,
                  std::vector<std::int64_t> days, bool enabled = true) {
  Schedule s;
  // The id is copied before the label is moved on the next line; swapping the two would give the
  // id a moved-from string.
  s.id = label;
  s.label = std::move(label);
  s.startMinute = start;
  s.endMinute = end;
  s.days = std::move(days);
  s.enabled = enabled;
  return s;
}

// Any missing part of protection (service, filter or DNS) turns even an allowed decision into
// protectionMissing. VPN and Tor both map to the same temporaryPause key.
TEST(HomeValuesTest, DecisionKey) {
  struct Case {
    const char* what;
    Reason reason;
    bool serviceAvailable;
    bool filterReady;
    bool dnsReady;
    const char* key;
  };
  const Case cases[] = {
      {"allowed", Reason::allowed, true, true, true, "allowed"},
      {"allowed but no service", Reason::allowed, false, true, true, "protectionMissing"},
      {"allowed but filter not ready", Reason::allowed, true, false, true, "protectionMissing"},
      {"allowed but DNS not ready", Reason::allowed, true, true, false, "protectionMissing"},
      {"schedule but filter not ready", Reason::schedule, true, false, true, "protectionMissing"},
      {"parent pause", Reason::parentPause, true, true, true, "parentPause"},
      {"schedule", Reason::schedule, true, true, true, "schedule"},
      {"daily limit", Reason::dailyLimit, true, true, true, "dailyLimit"},
      {"vpn", Reason::vpn, true, true, true, "temporaryPause"},
      {"tor", Reason::tor, true, true, true, "temporaryPause"},
      {"daemon says missing", Reason::protectionMissing, true, true, true, "protectionMissing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reason comes from the case; the readiness flags are then overwritten so one status can
    // lack just the filter or just the DNS.
    DesktopStatus status = readyStatus(Decision(c.reason));
    status.filterReady = c.filterReady;
    status.dnsReady = c.dnsReady;
    EXPECT_EQ(decisionKey(status, c.serviceAvailable), c.key);
  }
}

// A label sent by the daemon is shown as it is and marked as a label. Without one, the detail is
// the key prefixed with "detail.", which is a localisation key.
TEST(HomeValuesTest, HeroDetailShowsTheDaemonsLabelVerbatim) {
  const auto labelled =
      heroDetail(readyStatus(Decision(Reason::schedule, "Hora de dormir")), "schedule");
  EXPECT_EQ(labelled.text, "Hora de dormir");
  EXPECT_TRUE(labelled.isLabel);

  const auto plain = heroDetail(readyStatus(Decision(Reason::tor)), "temporaryPause");
  EXPECT_EQ(plain.text, "detail.temporaryPause");
  EXPECT_FALSE(plain.isLabel);
}

// With no until time there is no value. Until times are given as epoch milliseconds and must land
// on the same instant as the Date they came from.
TEST(HomeValuesTest, DecisionUntilIsMillisecondsSince1970) {
  EXPECT_FALSE(decisionUntil(readyStatus(Decision(Reason::allowed))));
  const auto until = decisionUntil(
      readyStatus(Decision(Reason::allowed, std::nullopt, kTuesdayMorning.epochMilliseconds())));
  ASSERT_TRUE(until);
  EXPECT_DOUBLE_EQ(until->secondsSinceReferenceDate, kTuesdayMorning.secondsSinceReferenceDate);
}

// Worked numbers: a 120-minute limit is 7200 s. With 1800 s used, 5400 s remain and progress is
// 1800 of 7200. With 9000 s used, remaining is 0 and progress is clamped to 7200. A limit of zero
// or below gives a total of 1, so progress is 0 or 1. No limit still gives a card, without a limit
// part.
TEST(HomeValuesTest, TimeCard) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> limitMinutes;
    double used;
    bool limited;
    double remaining;
    double total;
    double value;
  };
  const Case cases[] = {
      {"limit used up and more", 120, 9000, true, 0, 7200, 7200},
      {"half an hour used", 120, 1800, true, 5400, 7200, 1800},
      {"limit of zero, nothing used", 0, 0, true, 0, 1, 0},
      {"limit of zero, time used", 0, 50, true, 0, 1, 1},
      {"negative limit counts as zero", -5, 50, true, 0, 1, 1},
      {"no limit", std::nullopt, 4000, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopStatus status = readyStatus(Decision(Reason::allowed));
    status.policy = Policy{};
    status.policy->dailyLimitMinutes = c.limitMinutes;
    status.usedSeconds = c.used;
    const auto card = timeCard(status);
    ASSERT_TRUE(card);
    EXPECT_EQ(card->usedSeconds, c.used);
    ASSERT_EQ(card->limit.has_value(), c.limited);
    if (!c.limited) continue;
    EXPECT_EQ(card->limit->remainingSeconds, c.remaining);
    EXPECT_EQ(card->limit->progressTotal, c.total);
    EXPECT_EQ(card->limit->progressValue, c.value);
  }
  // Without a policy there is no time card at all.
  EXPECT_FALSE(timeCard(readyStatus(Decision(Reason::allowed))));
}

// Both parts are floored: 7199 s gives 1 h 59 min and 59.9 s gives 0. Negative and NaN input give
// zero, and infinity gives a fixed finite result instead of overflowing.
TEST(HomeValuesTest, HoursAndMinutesRoundDown) {
  struct Case {
    double seconds;
    std::int64_t hours;
    std::int64_t minutes;
  };
  const Case cases[] = {{0, 0, 0},     {59.9, 0, 0}, {5400, 1, 30}, {7200, 2, 0},
                        {7199, 1, 59}, {-30, 0, 0},  {NAN, 0, 0},   {INFINITY, 16666666666666, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const auto hm = hoursAndMinutes(c.seconds);
    EXPECT_EQ(hm.hours, c.hours);
    EXPECT_EQ(hm.minutes, c.minutes);
  }
}

// A card appears only for a rule whose mode is not off. In always mode its schedules are not
// listed, even though the rule has some. In scheduled mode they are passed through unchanged.
TEST(HomeValuesTest, SocialCardOnlyWhenTheRuleIsOn) {
  DesktopStatus status = readyStatus(Decision(Reason::allowed));
  EXPECT_FALSE(socialCard(status));  // no policy
  status.policy = Policy{};
  EXPECT_FALSE(socialCard(status));  // no rule

  SocialMediaRule rule;
  rule.schedules = {schedule("Escola", 420, 720, {2, 3, 4, 5, 6})};
  rule.mode = SocialMediaRule::Mode::off;
  status.policy->socialMedia = rule;
  EXPECT_FALSE(socialCard(status));

  status.policy->socialMedia->mode = SocialMediaRule::Mode::always;
  ASSERT_TRUE(socialCard(status));
  EXPECT_EQ(socialCard(status)->lineKey, "social.always");
  EXPECT_TRUE(socialCard(status)->schedules.empty());

  status.policy->socialMedia->mode = SocialMediaRule::Mode::scheduled;
  ASSERT_TRUE(socialCard(status));
  EXPECT_EQ(socialCard(status)->lineKey, "social.scheduled");
  EXPECT_EQ(socialCard(status)->schedules, rule.schedules);
}

// Weekdays run from 1 (Sunday) to 7 (Saturday). An end before the start crosses midnight, as does
// an end of 0, and start equal to end spans a whole day. Any of these on Monday reaches into
// Tuesday. Membership depends on the day the window touches, not on whether it is active at 09:30.
// Disabled schedules still count, and days outside 1–7 are ignored.
TEST(HomeValuesTest, TodaysRulesInTheDaemonsZone) {
  struct Case {
    const char* what;
    Schedule schedule;
    bool today;
  };
  // On Tuesday (3); Monday is 2.
  const Case cases[] = {
      {"Monday night into Tuesday", schedule("Noite", 1260, 420, {2}), true},
      {"Monday night ending at midnight still counts", schedule("Noite", 1260, 0, {2}), true},
      {"full day from Monday", schedule("Dia", 600, 600, {2}), true},
      {"Monday daytime", schedule("Aula", 540, 600, {2}), false},
      {"Tuesday daytime", schedule("Aula", 540, 600, {3}), true},
      {"disabled Tuesday", schedule("Aula", 540, 600, {3}, false), true},
      {"Wednesday night", schedule("Noite", 1260, 420, {4}), false},
      {"no days", schedule("Nunca", 1260, 420, {}), false},
      {"out-of-range days", schedule("Nunca", 540, 600, {0, 8, 10}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto rules = todaysRules({c.schedule}, kTuesdayMorning, saoPaulo());
    EXPECT_EQ(rules.today.size(), c.today ? 1u : 0u);
    EXPECT_EQ(rules.others.size(), c.today ? 0u : 1u);
  }
}

// Both lists keep the input order. calendar(status, fallback) uses the status zone over the UTC
// fallback. 22:30 in São Paulo (UTC−3) is 01:30 on Wednesday in UTC, so the same schedules sort
// differently per zone.
TEST(HomeValuesTest, TodaysRulesKeepOrderAndUseTheStatusZone) {
  const std::vector<Schedule> schedules = {
      schedule("Terça", 540, 600, {3}), schedule("Quarta", 540, 600, {4}),
      schedule("Noite de segunda", 1260, 420, {2}), schedule("Quinta", 540, 600, {5})};
  DesktopStatus status = readyStatus(Decision(Reason::allowed));
  status.timeZone = kZone;
  // Tuesday 22:30 in São Paulo is already Wednesday in UTC.
  const Date lateTuesday = localTime(kZone, 2024, 3, 12, 22, 30);
  const auto rules = todaysRules(schedules, lateTuesday, calendar(status, Calendar::utc()));
  ASSERT_EQ(rules.today.size(), 2u);
  EXPECT_EQ(rules.today[0].label, "Terça");
  EXPECT_EQ(rules.today[1].label, "Noite de segunda");
  ASSERT_EQ(rules.others.size(), 2u);
  EXPECT_EQ(rules.others[0].label, "Quarta");
  EXPECT_EQ(rules.others[1].label, "Quinta");

  // Seen in UTC instead, the same moment is Wednesday.
  const auto inUtc = todaysRules(schedules, lateTuesday, Calendar::utc());
  ASSERT_EQ(inUtc.today.size(), 1u);
  EXPECT_EQ(inUtc.today[0].label, "Quarta");
}

// An unknown zone name falls back to the calendar given; a known one overrides it.
TEST(HomeValuesTest, CalendarFallsBackForAnUnknownZone) {
  DesktopStatus status;
  status.timeZone = "Mars/Olympus_Mons";
  EXPECT_EQ(calendar(status, *Calendar::named("Europe/Lisbon")).identifier(), "Europe/Lisbon");
  status.timeZone = "Asia/Kolkata";
  EXPECT_EQ(calendar(status, Calendar::utc()).identifier(), "Asia/Kolkata");
}

// The minute of the day is shown as HH:MM in the calendar's zone: 1290 gives 21:30. 1440 wraps to
// 00:00. Each case passes a moment on the same local date in that zone.
TEST(HomeValuesTest, ClockIsTheMinuteOfTodayInTheCalendarsZone) {
  struct Case {
    const char* zone;
    std::int64_t minute;
    const char* text;
  };
  const Case cases[] = {
      {kZone, 1260, "21:00"},
      {kZone, 0, "00:00"},
      {kZone, 420, "07:00"},
      {kZone, 1439, "23:59"},
      {kZone, 1440, "00:00"},
      {"Asia/Kolkata", 1290, "21:30"},
      {"America/New_York", 1080, "18:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.minute));
    const Calendar zone = *Calendar::named(c.zone);
    EXPECT_EQ(clock(c.minute, localTime(c.zone, 2024, 3, 12, 9, 30), zone), c.text);
  }
}

// Days keep the order of the list and are joined with " · ". Values outside 1–7 are dropped, so
// {0, 1, 8, -3, 7} gives Sunday then Saturday, and a list with no valid day gives an empty string.
TEST(HomeValuesTest, DaysAreShortPortugueseWeekdaysInListOrder) {
  struct Case {
    std::vector<std::int64_t> list;
    const char* text;
  };
  const Case cases[] = {
      {{2}, "seg."},
      {{2, 3, 4, 5, 6}, "seg. · ter. · qua. · qui. · sex."},
      {{7, 1}, "sáb. · dom."},
      {{0, 1, 8, -3, 7}, "dom. · sáb."},
      {{}, ""},
      {{9}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(days(c.list), c.text);
  }
}

// The moon symbol marks windows that cross midnight or start at 18:00 (minute 1080) or later, so
// 1079 still gets the calendar. The state key is rules.disabled for a disabled schedule, whatever
// the flavour. Otherwise an overnight internet window gives rules.nextDay. Other windows take the
// flavour's paused key.
TEST(HomeValuesTest, ScheduleRows) {
  struct Case {
    const char* what;
    Schedule schedule;
    Flavour flavour;
    const char* symbol;
    const char* window;
    const char* days;
    const char* stateKey;
  };
  const Case cases[] = {
      {"Monday night", schedule("Dormir", 1260, 420, {2}), Flavour::internet, "moon.fill",
       "21:00 – 07:00", "seg.", "rules.nextDay"},
      {"school, internet", schedule("Aula", 420, 720, {2, 6}), Flavour::internet, "calendar",
       "07:00 – 12:00", "seg. · sex.", "rules.internetPaused"},
      {"school, social", schedule("Aula", 420, 720, {2, 6}), Flavour::social, "calendar",
       "07:00 – 12:00", "seg. · sex.", "social.paused"},
      {"disabled night", schedule("Dormir", 1260, 420, {2}, false), Flavour::social, "moon.fill",
       "21:00 – 07:00", "seg.", "rules.disabled"},
      {"evening from 18:00", schedule("Jantar", 1080, 1140, {1}), Flavour::internet, "moon.fill",
       "18:00 – 19:00", "dom.", "rules.internetPaused"},
      {"afternoon to 17:59", schedule("Tarde", 1079, 1080, {1}), Flavour::internet, "calendar",
       "17:59 – 18:00", "dom.", "rules.internetPaused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScheduleRow row = scheduleRow(c.schedule, c.flavour, kTuesdayMorning, saoPaulo());
    EXPECT_EQ(row.symbol, c.symbol);
    EXPECT_EQ(row.label, c.schedule.label);
    EXPECT_EQ(row.window, c.window);
    EXPECT_EQ(row.days, c.days);
    EXPECT_EQ(row.stateKey, c.stateKey);
  }
}

// Sync counts as offline only when strictly more than 90 s old. A sync that never happened gives
// the waiting key and is not offline. A sync stamped in the future is not offline either. The age
// is returned unchanged.
TEST(HomeValuesTest, SyncLine) {
  struct Case {
    const char* what;
    std::optional<double> secondsAgo;
    const char* key;
    bool offline;
  };
  const Case cases[] = {
      {"never synced", std::nullopt, "sync.waiting", false},
      {"two minutes ago", 120, "sync.last", true},
      {"exactly the threshold", 90, "sync.last", false},
      {"just past the threshold", 90.5, "sync.last", true},
      {"just now", 0, "sync.last", false},
      {"clock behind the daemon", -30, "sync.last", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopStatus status = readyStatus(Decision(Reason::allowed));
    // The last sync is placed secondsAgo before the fixed now, so the age seen by syncLine is
    // exactly the case value.
    if (c.secondsAgo) status.lastSync = kTuesdayMorning.adding(-*c.secondsAgo);
    const SyncLine line = syncLine(status, kTuesdayMorning);
    EXPECT_EQ(line.key(), c.key);
    EXPECT_EQ(line.offline, c.offline);
    EXPECT_EQ(line.secondsAgo, c.secondsAgo);
  }
}

// Pairing is enabled only with the service available, the filter ready and no pairing already
// working; each other row fails exactly one of these.
TEST(HomeValuesTest, PairButton) {
  struct Case {
    bool serviceAvailable;
    bool filterReady;
    bool working;
    bool enabled;
  };
  const Case cases[] = {{true, true, false, true},
                        {false, true, false, false},
                        {true, false, false, false},
                        {true, true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.serviceAvailable << c.filterReady << c.working);
    DesktopStatus status;
    status.filterReady = c.filterReady;
    EXPECT_EQ(pairEnabled(status, c.serviceAvailable, c.working), c.enabled);
  }
}

// A countdown needs both a link and an expiry. Zero seconds left already counts as expired, and
// time left is clamped at zero.
TEST(HomeValuesTest, EnrollmentCountdown) {
  struct Case {
    const char* what;
    bool link;
    std::optional<double> expiresInSeconds;
    bool shown;
    bool expired;
    double secondsLeft;
  };
  const Case cases[] = {
      {"expired a minute ago", true, -60, true, true, 0},
      {"expires right now", true, 0, true, true, 0},
      {"ten minutes left", true, 600, true, false, 600},
      {"link without expiry", true, std::nullopt, false, false, 0},
      {"no link", false, 600, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopStatus status;
    if (c.link) status.enrollmentLink = "https://family.example/enroll/abc";
    if (c.expiresInSeconds) {
      // The expiry is stored as epoch milliseconds, which is why the checks below allow a
      // tolerance of 1e-3 s.
      status.enrollmentExpiresAt = kTuesdayMorning.adding(*c.expiresInSeconds).epochMilliseconds();
    }
    const auto countdown = enrollmentCountdown(status, kTuesdayMorning);
    ASSERT_EQ(countdown.has_value(), c.shown);
    if (!c.shown) continue;
    EXPECT_EQ(countdown->expired, c.expired);
    EXPECT_NEAR(countdown->secondsLeft, c.secondsLeft, 1e-3);
    EXPECT_NEAR(countdown->expiresAt.secondsSinceReferenceDate,
                kTuesdayMorning.adding(*c.expiresInSeconds).secondsSinceReferenceDate, 1e-3);
  }
}

// Partial seconds round up, so 0.4 gives 0:01 and 3599.5 gives 1:00:00. Hours appear only from one
// hour, and minutes are unpadded when hours are absent. Negative and NaN input give 0:00.
TEST(HomeValuesTest, CountdownText) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {{600, "10:00"},      {0, "0:00"},       {0.4, "0:01"}, {59, "0:59"},
                        {3599.5, "1:00:00"}, {3661, "1:01:01"}, {-5, "0:00"},  {NAN, "0:00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(countdownText(c.seconds), c.text);
  }
}

// Both strings follow the calendar's zone. The same UTC instant is Tuesday 22:30 in São Paulo and
// Wednesday 10:30 in Tokyo. The weekday is capitalised and the month lowercase.
TEST(HomeValuesTest, TimeOfDayAndFullDateUseTheCalendarsZoneNotTheMachines) {
  struct Case {
    const char* what;
    const char* zone;
    Date moment;
    const char* time;
    const char* date;
  };
  const Case cases[] = {
      {"São Paulo morning", kZone, kTuesdayMorning, "09:30", "Terça-feira, 12 de março"},
      // 01:30 UTC on Wednesday is still Tuesday evening in São Paulo.
      {"the day follows the zone", kZone, zavel::testing::utcTime(2024, 3, 13, 1, 30), "22:30",
       "Terça-feira, 12 de março"},
      {"same instant in Tokyo", "Asia/Tokyo", zavel::testing::utcTime(2024, 3, 13, 1, 30), "10:30",
       "Quarta-feira, 13 de março"},
      // Asunción moved to UTC−3 all year in October 2024; ICU's own zone data predates it.
      {"offset from the OS zone database", "America/Asuncion",
       zavel::testing::localTime("America/Asuncion", 2025, 7, 1, 12, 0), "12:00",
       "Terça-feira, 1 de julho"},
      {"Saturday", kZone, zavel::testing::localTime(kZone, 2024, 1, 6, 18, 5), "18:05",
       "Sábado, 6 de janeiro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Calendar zone = *Calendar::named(c.zone);
    EXPECT_EQ(timeOfDay(c.moment, zone), c.time);
    EXPECT_EQ(fullDate(c.moment, zone), c.date);
  }
}

// Anything under one second, negative or NaN reads as now. Larger values are floored to one unit,
// switching at 60, 3600 and 86400 s: 150 s gives 2 minutes and 7300 s gives 2 hours. Counts of one
// use the singular.
TEST(HomeValuesTest, RelativeTimeInWords) {
  struct Case {
    double secondsAgo;
    const char* text;
  };
  const Case cases[] = {
      {0, "agora"},           {0.9, "agora"},
      {-30, "agora"},  // a sync stamped ahead of this machine's clock
      {NAN, "agora"},         {1, "há 1 segundo"},
      {45, "há 45 segundos"}, {60, "há 1 minuto"},
      {150, "há 2 minutos"},  {3599, "há 59 minutos"},
      {3600, "há 1 hora"},    {7300, "há 2 horas"},
      {86400, "há 1 dia"},    {3 * 86400 + 5, "há 3 dias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondsAgo);
    EXPECT_EQ(relativeTime(c.secondsAgo), c.text);
  }
}

// The value is floored to whole minutes. Hours are left out when zero, and minutes are left out
// when the hours are whole: 7200 s gives "2 h" and 7260 s gives "2 h 1 min". Negative and NaN give
// "0 min", and 360000 s gives "100 h".
TEST(HomeValuesTest, AbbreviatedDuration) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {{0, "0 min"},         {59, "0 min"},  {2700, "45 min"},
                        {4980, "1 h 23 min"}, {7200, "2 h"},  {7260, "2 h 1 min"},
                        {-600, "0 min"},      {NAN, "0 min"}, {36000 * 10, "100 h"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(abbreviatedDuration(c.seconds), c.text);
  }
}

}  // namespace
}  // namespace zavel::app
