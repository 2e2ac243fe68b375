#pragma once
// What the session agent asks about the user's graphical session: the session's dictionary
// (is it on the console, is the screen locked) and the displays with their sleep state.
//
// Values come back with the types the platform gave them, so that the agent itself decides
// what a missing key or a value of the wrong type means; the probe makes no judgement.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zavel::platform {

class SessionProbe {
 public:
  // The keys of the session dictionary the agent reads.
  static constexpr std::string_view kOnConsoleKey = "kCGSSessionOnConsoleKey";
  static constexpr std::string_view kScreenLockedKey = "CGSSessionScreenIsLocked";

  // One value of the dictionary: a bool, or something else (a number, a text).
  using Value = std::variant<bool, std::int64_t, std::string>;
  using Dictionary = std::map<std::string, Value, std::less<>>;

  virtual ~SessionProbe() = default;

  // The dictionary of the calling user's graphical session; absent when the user has none.
  virtual std::optional<Dictionary> sessionDictionary() const = 0;
  // The ids of the active displays, at most `capacity` of them; absent when the query fails.
  virtual std::optional<std::vector<std::uint32_t>> activeDisplays(std::size_t capacity) const = 0;
  // Whether the display `id` (from activeDisplays) is asleep.
  virtual bool displayIsAsleep(std::uint32_t id) const = 0;
};

}  // namespace zavel::platform
