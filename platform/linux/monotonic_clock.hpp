#pragma once
// The real clocks: CLOCK_MONOTONIC for uptime (it stops in suspend, as the platform's
// uptime does), CLOCK_REALTIME for the wall clock.

#include "platform/clock.hpp"

namespace zavel::platform::linux {

class MonotonicClock final : public Clock {
 public:
  double uptime() const override;
  Date now() const override;
};

}  // namespace zavel::platform::linux
