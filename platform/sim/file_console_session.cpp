/*
 * Keeps the simulated console user as a decimal uid in one file. A missing file, a non-number or
 * trailing text all read as nobody.
 */
#include "platform/sim/file_console_session.hpp"

#include <charconv>
#include <fstream>
#include <string>

namespace zavel::platform::sim {

std::optional<std::uint32_t> FileConsoleSession::consoleUser() const {
  std::ifstream in(file_);
  std::string text;
  // Reads only the first whitespace-delimited word, so a missing or empty file gives absent.
  if (!(in >> text)) return std::nullopt;
  std::uint32_t uid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // For "501x", from_chars parses 501 but end falls short, so the value is refused; an overflowing
  // value reports an error and is refused too.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

void FileConsoleSession::setConsoleUser(std::optional<std::uint32_t> uid) const {
  std::error_code ignored;
  if (!uid) {
    std::filesystem::remove(file_, ignored);
    return;
  }
  std::filesystem::create_directories(file_.parent_path(), ignored);
  std::ofstream(file_) << *uid << '\n';
}

}  // namespace zavel::platform::sim
