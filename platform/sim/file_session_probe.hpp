#pragma once
// The user's graphical session as a small text file under the system root, written by tests
// and the demo where no graphical login exists:
//
//   <root>/var/run/zavel-family-session/<uid>
//
//   onConsole=true            the session dictionary's console value
//   locked=false              its screen-lock value
//   displays=awake,asleep     the active displays in order; empty for none, "error" for a
//                             failing query; without the line, one awake display
//
// Values "true" and "false" are bools, whole numbers are numbers, anything else is text, so
// a test can hand the agent a value of the wrong type. A missing key is missing from the
// dictionary. Blank lines and lines starting with '#' are skipped; a line without '=', a
// key given twice or a display word other than awake/asleep makes the whole file unreadable:
// no session and a failing display query, as when the file is missing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/session_probe.hpp"
#include "platform/system_paths.hpp"

namespace zavel::platform::sim {

class FileSessionProbe final : public SessionProbe {
 public:
  struct Contents {
    Dictionary dictionary;
    // Asleep flag of each display in order; absent when the query fails.
    std::optional<std::vector<bool>> displaysAsleep;
  };

  FileSessionProbe(const SystemPaths& paths, std::uint32_t uid) : file_(fileFor(paths, uid)) {}

  static std::filesystem::path fileFor(const SystemPaths& paths, std::uint32_t uid);
  // Absent when the text is unreadable (see above).
  static std::optional<Contents> parse(std::string_view text);

  std::optional<Dictionary> sessionDictionary() const override;
  std::optional<std::vector<std::uint32_t>> activeDisplays(std::size_t capacity) const override;
  // Display ids count from 1 in file order; an id the file does not hold counts as asleep.
  bool displayIsAsleep(std::uint32_t id) const override;

 private:
  std::optional<Contents> read() const;

  std::filesystem::path file_;
};

}  // namespace zavel::platform::sim
