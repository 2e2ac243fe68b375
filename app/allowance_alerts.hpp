#pragma once
// Warnings for the child before the internet stops: 10, 5 and 1 minute before the daily
// allowance runs out, an internet pause window begins, or extra time ends.
//
// The moment of the cut is worked out from the status the daemon sent (its policy, its
// decision and the seconds used today) by asking the decision engine about the moments
// ahead, never by date arithmetic of our own. Pure and toolkit-free: the caller passes the
// moment and shows the text.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/calendar.hpp"
#include "common/date.hpp"
#include "common/decision.hpp"
#include "common/desktop_status.hpp"

namespace zavel::app {

// When the internet will next stop, and why.
struct Cut {
  Date at;
  Decision decision;  // what the engine decides at `at`
  // The day's allowance is what runs out (not a window, not the end of extra time).
  bool allowanceRunsOut = false;
  // Extra time the parent granted ends at `at`.
  bool extraTimeEnds = false;

  friend bool operator==(const Cut&, const Cut&) = default;
};

// The first moment after `now` and no later than `now + horizonSeconds` at which the
// internet stops, assuming the child keeps using it (the allowance is spent second by
// second and starts again at local midnight). Absent when nothing stops it within the
// horizon, when the device is not paired, has no policy, or is blocked already.
//
// Windows begin on whole local minutes; every zone in use today is offset from UTC by whole
// minutes, so the engine is asked at each minute boundary in the horizon, at the moment the
// allowance runs out, and at each grant's expiry. `fallback` is the calendar used when the
// status's zone is unknown here.
std::optional<Cut> nextCut(const DesktopStatus& status, Date now, double horizonSeconds,
                           const Calendar& fallback);

class AllowanceAlerts {
 public:
  // Largest first.
  static constexpr std::array<int, 3> kThresholdMinutes{10, 5, 1};

  struct Alert {
    int thresholdMinutes = 0;
    int minutesLeft = 0;  // rounded up: 9 min 30 s left is said as 10 minutes
    Cut cut;
    std::string text;  // pt-BR, ready to show

    friend bool operator==(const Alert&, const Alert&) = default;
  };

  explicit AllowanceAlerts(Calendar fallback) : fallback_(std::move(fallback)) {}

  // The warning due at `now` for `status`, if any. Each threshold is said at most once per
  // cut: a later call for the same cut and threshold returns nothing, and a cut first seen
  // with 3 minutes left gets the 5-minute warning (saying "3 minutos") and never the
  // 10-minute one. The cut of a day's allowance keeps its identity while the moment moves
  // (the child paused for a while), so idling does not repeat a warning.
  std::optional<Alert> check(const DesktopStatus& status, Date now);

 private:
  // A cut's identity: the allowance by its day and limit, anything else by its moment.
  using Key = std::pair<int, double>;  // {limit minutes or -1, day start or moment}

  Calendar fallback_;
  std::map<Key, int> announced_;  // the smallest threshold said for each cut
};

// The warning text for `cut` with `minutesLeft` to go.
std::string alertText(const Cut& cut, int minutesLeft);

}  // namespace zavel::app
