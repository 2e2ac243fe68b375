#pragma once
// Today's counted internet seconds, with the local midnight of the day being counted.
//
// Invariant kept by advance(): afterwards `dayStart` is present, and `seconds` only grows
// while `dayStart` stays the same.

#include <optional>

#include "common/calendar.hpp"
#include "common/date.hpp"
#include "common/json_fields.hpp"

namespace zavel {

struct UsageLedger {
  // A tick never counts more than this, however long ago the previous one was: a machine
  // that slept or a daemon that stalled must not eat the child's allowance.
  static constexpr double kMaxSecondsPerAdvance = 10;

  std::optional<Date> dayStart;
  double seconds = 0;

  // Rolls the day over when `now` is on a later local day, then counts `elapsed` seconds
  // (capped, and never time from before today's midnight) when `active`. A clock that went
  // back across midnight leaves the ledger as it is.
  void advance(Date now, double elapsed, bool active, const Calendar& calendar);

  friend bool operator==(const UsageLedger&, const UsageLedger&) = default;
};

json::Json toJson(const UsageLedger& ledger);
UsageLedger usageLedgerFromJson(const json::Json& value);

}  // namespace zavel
