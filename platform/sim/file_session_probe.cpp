/*
 * Reads per-user session facts from a small key=value text file named by uid under the paths'
 * root, re-reading and re-parsing the whole file on every query, so nothing is cached. parse puts
 * onConsole and locked into the session dictionary under the probe's own keys and turns displays
 * into per-display asleep flags. Display ids are 1-based positions in that list. A missing,
 * oversized or malformed file makes the dictionary and display queries return nothing and makes
 * every display count as asleep.
 */
#include "platform/sim/file_session_probe.hpp"

#include <charconv>
#include <fstream>
#include <string>

namespace zavel::platform::sim {

namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;  // a few lines; anything larger is not ours

// Strips spaces, tabs and carriage returns, so CRLF lines parse too; an all-blank line gives an
// empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// For example "true" gives a bool, "42" and "-3" give int64, while "4x", "+5" (from_chars takes no
// plus sign) and "" stay strings.
SessionProbe::Value valueOf(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return number;
  return std::string(text);
}

// Asleep flags of a display list, absent for "error" or a word that is not a display state.
std::optional<std::vector<bool>> displaysOf(std::string_view text) {
  std::vector<bool> asleep;
  // An empty value means no displays, not the default single display. "awake, asleep" gives
  // {false, true}, while a trailing comma leaves an empty word and rejects the list.
  if (text.empty()) return asleep;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view word = trimmed(text.substr(0, comma));
    if (word == "awake") {
      asleep.push_back(false);
    } else if (word == "asleep") {
      asleep.push_back(true);
    } else {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) return asleep;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::filesystem::path FileSessionProbe::fileFor(const SystemPaths& paths, std::uint32_t uid) {
  return paths.under("/var/run/zavel-family-session") / std::to_string(uid);
}

std::optional<FileSessionProbe::Contents> FileSessionProbe::parse(std::string_view text) {
  Contents contents;
  // Without a displays line the file describes one awake display.
  contents.displaysAsleep = std::vector<bool>{false};
  Dictionary seen;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, newline));
    // The last line may lack a newline; it then consumes the rest of the text.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    // A repeated key, even one that is otherwise ignored, rejects the whole file.
    if (key.empty() || seen.contains(key)) return std::nullopt;
    seen.emplace(std::string(key), std::string(value));
    if (key == "onConsole") {
      contents.dictionary.emplace(std::string(kOnConsoleKey), valueOf(value));
    } else if (key == "locked") {
      contents.dictionary.emplace(std::string(kScreenLockedKey), valueOf(value));
    } else if (key == "displays") {
      if (value == "error") {
        // Clearing the flags makes activeDisplays return nothing and displayIsAsleep report true
        // for every id.
        contents.displaysAsleep.reset();
      } else if (auto displays = displaysOf(value)) {
        contents.displaysAsleep = std::move(displays);
      } else {
        return std::nullopt;
      }
    }
    // Other keys are left for later versions of the file.
  }
  return contents;
}

std::optional<FileSessionProbe::Contents> FileSessionProbe::read() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;
  // Asks for one byte more than the limit, so a count above kMaxFileBytes, e.g. a file of 65537
  // bytes, shows the file is too large. A short read only sets eof and fail, so bad() alone marks
  // a read error.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || static_cast<std::size_t>(in.gcount()) > kMaxFileBytes) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse(text);
}

std::optional<SessionProbe::Dictionary> FileSessionProbe::sessionDictionary() const {
  auto contents = read();
  if (!contents) return std::nullopt;
  return std::move(contents->dictionary);
}

std::optional<std::vector<std::uint32_t>> FileSessionProbe::activeDisplays(
    std::size_t capacity) const {
  const auto contents = read();
  if (!contents || !contents->displaysAsleep) return std::nullopt;
  std::vector<std::uint32_t> ids;
  // Ids are positions 1..n, capped at capacity and including asleep displays; for example three
  // displays with capacity 2 give {1, 2}.
  for (std::size_t i = 0; i < contents->displaysAsleep->size() && ids.size() < capacity; ++i) {
    ids.push_back(static_cast<std::uint32_t>(i + 1));
  }
  return ids;
}

bool FileSessionProbe::displayIsAsleep(std::uint32_t id) const {
  const auto contents = read();
  // Id 0, an id past the list, an unreadable file or a displays "error" all count as asleep.
  if (!contents || !contents->displaysAsleep || id == 0 || id > contents->displaysAsleep->size()) {
    return true;
  }
  return (*contents->displaysAsleep)[id - 1];
}

}  // namespace zavel::platform::sim
