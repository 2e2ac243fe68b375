/*
 * Reads both clocks through clock_gettime and turns seconds plus nanoseconds into fractional
 * seconds.
 */
#include "platform/linux/monotonic_clock.hpp"

#include <time.h>

namespace zavel::platform::linux {

namespace {

double read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // For example, 5 s and 250000000 ns give 5.25.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

double MonotonicClock::uptime() const { return read(CLOCK_MONOTONIC); }

Date MonotonicClock::now() const { return Date::fromEpochSeconds(read(CLOCK_REALTIME)); }

}  // namespace zavel::platform::linux
