#pragma once
// Time as the system reads it, injected everywhere so that tests drive a manual clock.
//
// `uptime()` is the platform's uptime: monotonic, and like it, it does not advance while
// the machine is suspended. `now()` is the wall clock, which a user can set.

#include "common/date.hpp"

namespace zavel::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since boot, not counting suspend.
  virtual double uptime() const = 0;
  virtual Date now() const = 0;
};

}  // namespace zavel::platform
