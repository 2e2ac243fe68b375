/*
 * Scans /proc/stat one key at a time, skipping the rest of each line, and returns the number after
 * btime, or 0.
 */
#include "platform/linux/boot_time.hpp"

#include <fstream>
#include <string>

namespace zavel::platform::linux {

std::int64_t bootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      std::int64_t seconds = 0;
      // A btime key with no readable number after it also gives 0.
      return (stat >> seconds) ? seconds : 0;
    }
    stat.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace zavel::platform::linux
