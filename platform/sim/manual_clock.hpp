#pragma once
// A clock that moves only when told to. Thread-safe, so a test thread can advance it while
// the code under test reads it from another.

#include <atomic>

#include "platform/clock.hpp"

namespace zavel::platform::sim {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double uptime = 1000, Date now = Date{800'000'000})
      : uptime_(uptime), now_(now.secondsSinceReferenceDate) {}

  double uptime() const override { return uptime_.load(); }
  Date now() const override { return Date{now_.load()}; }

  // Moves both clocks forward, as real time passing does.
  void advance(double seconds) {
    uptime_.store(uptime_.load() + seconds);
    now_.store(now_.load() + seconds);
  }
  void setUptime(double value) { uptime_.store(value); }
  // Moves only the wall clock, as a user changing the date does.
  void setNow(Date value) { now_.store(value.secondsSinceReferenceDate); }

 private:
  std::atomic<double> uptime_;
  std::atomic<double> now_;
};

}  // namespace zavel::platform::sim
