/*
 * Keeps a per-day count of active seconds: advance() restarts it on a later calendar day and adds
 * capped time, and the JSON functions write and read `seconds` with an optional `dayStart`.
 */
#include "common/usage_ledger.hpp"

#include <algorithm>
#include <cmath>

namespace zavel {

void UsageLedger::advance(Date now, double elapsed, bool active, const Calendar& calendar) {
  // A moment the calendar cannot place is no day at all; keep what was counted.
  if (!std::isfinite(now.secondsSinceReferenceDate)) return;
  const Date today = calendar.startOfDay(now);
  // Only a later day resets; a missing dayStart also starts a new day at 0, even when nothing is
  // counted afterwards.
  if (!dayStart || today > *dayStart) {
    dayStart = today;
    seconds = 0;
  }
  if (!active || *dayStart != today) return;
  if (!std::isfinite(elapsed) || elapsed <= 0) return;
  const double sinceMidnight = now.secondsSinceReferenceDate - today.secondsSinceReferenceDate;
  // Example: dayStart already today, now 00:00:03, elapsed 30: seconds grows by min(30, 10, 3) =
  // 3.
  seconds += std::min({elapsed, kMaxSecondsPerAdvance, sinceMidnight});
}

json::Json toJson(const UsageLedger& ledger) {
  json::Json o{{"seconds", ledger.seconds}};
  if (ledger.dayStart) o["dayStart"] = ledger.dayStart->secondsSinceReferenceDate;
  return o;
}

UsageLedger usageLedgerFromJson(const json::Json& value) {
  const json::Json& o = json::object(value, "ledger");
  UsageLedger ledger;
  ledger.seconds = json::requiredDouble(o, "seconds");
  if (auto start = json::optionalDouble(o, "dayStart")) ledger.dayStart = Date{*start};
  return ledger;
}

}  // namespace zavel
