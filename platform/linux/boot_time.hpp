#pragma once
// The kernel's boot time, read from the "btime" line of /proc/stat.

#include <cstdint>

namespace zavel::platform::linux {

// Whole seconds since 1970; 0 when it cannot be read.
std::int64_t bootTime();

}  // namespace zavel::platform::linux
