/*
 * Checks nextCut against a table of statuses and moments on a Wednesday in São Paulo. It then
 * follows one AllowanceAlerts through a series of polls to see which threshold each poll announces
 * and with what text. Last, it checks which text alertText picks for each kind of cut. Statuses
 * come from online(), a paired, allowed device with a given policy and seconds used; allowance()
 * and windows() build policies with only a daily limit or only schedules.
 */
#include "app/allowance_alerts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_time.hpp"

namespace zavel::app {
namespace {

using testing::localTime;
using R = Decision::Reason;

constexpr const char* kZone = "America/Sao_Paulo";

// start is a minute of the local day: 1260 is 21:00, where the tests expect the window to begin;
// days default to all seven.
Schedule window(std::string label, std::int64_t start, std::int64_t end,
                std::vector<std::int64_t> days = {1, 2, 3, 4, 5, 6, 7}) {
  return Schedule{label, label, start, end, std::move(days), true};
}

// A paired device the daemon lets online, with `policy` in force.
DesktopStatus online(Policy policy, double usedSeconds, std::string zone = kZone) {
  DesktopStatus status;
  status.paired = true;
  status.policy = std::move(policy);
  status.decision = Decision(R::allowed);
  status.usedSeconds = usedSeconds;
  status.timeZone = std::move(zone);
  return status;
}

Policy allowance(std::int64_t minutes) {
  Policy policy;
  policy.dailyLimitMinutes = minutes;
  return policy;
}

Policy windows(std::vector<Schedule> schedules) {
  Policy policy;
  policy.schedules = std::move(schedules);
  return policy;
}

// 2026-12-09 is a Wednesday.
Date wednesday(int hour, int minute, double second = 0, const char* zone = kZone) {
  return localTime(zone, 2026, 12, 9, hour, minute, second);
}

TEST(AllowanceAlertsTest, NextCut) {
  // A 120-minute allowance plus a grant that expires at 15:07 the same day.
  Policy granted = allowance(120);
  granted.grants.push_back(Grant{"g", 15, wednesday(15, 7).epochMilliseconds()});
  DesktopStatus blocked = online(windows({window("Hora de dormir", 1260, 420)}), 0);
  blocked.decision = Decision(R::schedule, "Hora de dormir");
  DesktopStatus unpaired = online(allowance(120), 6600);
  unpaired.paired = false;
  DesktopStatus noPolicy = online(allowance(120), 6600);
  noPolicy.policy.reset();

  struct Case {
    const char* what;
    DesktopStatus status;
    Date now;
    std::optional<Date> at;
    R reason = R::allowed;
    bool allowanceRunsOut = false;
    bool extraTimeEnds = false;
  };
  // Worked numbers: 7200 − 6630.5 = 569.5 s after 15:00:12 is 15:09:41.5, between boundaries; with
  // 60 min and 3120 s used the allowance would end at 21:03, after the 21:00 window; at 20:49 the
  // window is 660 s off, beyond the 600 looked at; at 23:55 with 1500 of 1800 s used, 00:00 starts
  // a new day with nothing used; with the grant, 7300 s exceed the 7200 allowance, so only the
  // grant's end at 15:07 cuts.
  const Case cases[] = {
      {"allowance of 120 min with 6600 s used: ten minutes on", online(allowance(120), 6600),
       wednesday(15, 0), wednesday(15, 10), R::dailyLimit, true},
      {"allowance runs out between minute boundaries, exactly", online(allowance(120), 6630.5),
       wednesday(15, 0, 12), wednesday(15, 9, 41.5), R::dailyLimit, true},
      {"a window starting in five minutes",
       online(windows({window("Hora de dormir", 1260, 420)}), 0), wednesday(20, 55),
       wednesday(21, 0), R::schedule},
      {"a window starting in the status's zone, not the machine's",
       online(windows({window("Hora de dormir", 1260, 420)}), 0, "Asia/Tokyo"),
       wednesday(20, 52, 30, "Asia/Tokyo"), wednesday(21, 0, 0, "Asia/Tokyo"), R::schedule},
      {"the earlier of window and allowance: the window",
       online(
           [] {
             Policy p = windows({window("Hora de dormir", 1260, 420)});
             p.dailyLimitMinutes = 60;
             return p;
           }(),
           3600 - 480),
       wednesday(20, 55), wednesday(21, 0), R::schedule},
      {"a window on other days only", online(windows({window("Sábado", 1260, 420, {7})}), 0),
       wednesday(20, 55), std::nullopt},
      {"a window beyond the ten minutes looked at",
       online(windows({window("Hora de dormir", 1260, 420)}), 0), wednesday(20, 49), std::nullopt},
      {"extra time ending after the allowance was spent", online(granted, 7300), wednesday(15, 0),
       wednesday(15, 7), R::dailyLimit, false, true},
      {"the allowance starts again at midnight", online(allowance(30), 1500), wednesday(23, 55),
       std::nullopt},
      {"no limit and no window", online(Policy{}, 99999), wednesday(15, 0), std::nullopt},
      {"already blocked", blocked, wednesday(21, 30), std::nullopt},
      {"not paired", unpaired, wednesday(15, 0), std::nullopt},
      {"no policy yet", noPolicy, wednesday(15, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ten-minute horizon, with UTC as the fallback, so the Tokyo case shows that the status's own
    // zone is used.
    const auto cut = nextCut(c.status, c.now, 600, Calendar::utc());
    ASSERT_EQ(cut.has_value(), c.at.has_value());
    if (!cut) continue;
    // Compared in epoch seconds, so the fractional moment of the second case counts.
    EXPECT_DOUBLE_EQ(cut->at.epochSeconds(), c.at->epochSeconds());
    EXPECT_EQ(cut->decision.reason, c.reason);
    EXPECT_EQ(cut->allowanceRunsOut, c.allowanceRunsOut);
    EXPECT_EQ(cut->extraTimeEnds, c.extraTimeEnds);
  }
}

// One AllowanceAlerts followed through a few polls: what each poll announces.
TEST(AllowanceAlertsTest, EachThresholdOncePerCut) {
  struct Poll {
    const char* what;
    DesktopStatus status;
    Date now;
    int threshold;  // 0: nothing said
    std::string text;
  };
  const DesktopStatus bedtime = online(windows({window("Hora de dormir", 1260, 420)}), 0);
  // Traced: 600 s left gives 10; 597 s is still under 10, already said for the {120, day} key; 300
  // s gives 5; at 15:07 with 6960 s used the cut moves to 15:11 under the same key, and 240 s maps
  // to 5, already said; 50 s gives 1 with the singular text; a 130-minute limit is a new key.
  const std::vector<Poll> polls = {
      {"ten minutes of allowance left", online(allowance(120), 6600), wednesday(15, 0), 10,
       "Seu tempo de internet de hoje acaba em 10 minutos. Que tal ir salvando o que está "
       "fazendo?"},
      {"the next poll, same moment", online(allowance(120), 6603), wednesday(15, 0, 3), 0, ""},
      {"five minutes left", online(allowance(120), 6900), wednesday(15, 5), 5,
       "Seu tempo de internet de hoje acaba em 5 minutos. Que tal ir salvando o que está "
       "fazendo?"},
      {"the child paused: the moment moved, still the same allowance", online(allowance(120), 6960),
       wednesday(15, 7), 0, ""},
      {"under a minute left", online(allowance(120), 7150), wednesday(15, 9), 1,
       "Seu tempo de internet de hoje acaba em 1 minuto. Que tal ir salvando o que está "
       "fazendo?"},
      {"the parent raised the limit: a new allowance", online(allowance(130), 7200),
       wednesday(15, 10), 10,
       "Seu tempo de internet de hoje acaba em 10 minutos. Que tal ir salvando o que está "
       "fazendo?"},
      {"bedtime first seen with three minutes to go: the five-minute warning", bedtime,
       wednesday(20, 57), 5,
       "Daqui a 3 minutos começa “Hora de dormir” e a internet vai dar uma pausa."},
      {"and never the ten-minute one", bedtime, wednesday(20, 57, 30), 0, ""},
      {"bedtime the next day is another moment", bedtime, localTime(kZone, 2026, 12, 10, 20, 50),
       10, "Daqui a 10 minutos começa “Hora de dormir” e a internet vai dar uma pausa."},
  };
  // One instance for every poll, since its memory carries the expectations: at 20:57 bedtime is
  // 180 s off (threshold 5, text "3 minutos"), at 20:57:30 threshold 5 is already said for that
  // moment, and the next day's 21:00 is a different key.
  AllowanceAlerts alerts(Calendar::utc());
  for (const Poll& poll : polls) {
    SCOPED_TRACE(poll.what);
    const auto alert = alerts.check(poll.status, poll.now);
    EXPECT_EQ(alert ? alert->thresholdMinutes : 0, poll.threshold);
    EXPECT_EQ(alert ? alert->text : "", poll.text);
  }
}

TEST(AllowanceAlertsTest, TextsByWhatEnds) {
  // Only the decision and extraTimeEnds shape the text; the Date is default and the time is always
  // 2 minutes.
  const auto text = [](R reason, std::optional<std::string> label, bool extra) {
    Cut cut{Date{}, Decision(reason, std::move(label))};
    cut.extraTimeEnds = extra;
    return alertText(cut, 2);
  };
  // extraTimeEnds is checked before the daily-limit reason.
  EXPECT_EQ(text(R::dailyLimit, std::nullopt, true), "Seu tempo extra acaba em 2 minutos.");
  // An empty label does not get the window's own text.
  EXPECT_EQ(text(R::schedule, "", false), "A internet vai dar uma pausa daqui a 2 minutos.");
  EXPECT_EQ(text(R::parentPause, std::nullopt, false),
            "A internet vai dar uma pausa daqui a 2 minutos.");
}

}  // namespace
}  // namespace zavel::app
