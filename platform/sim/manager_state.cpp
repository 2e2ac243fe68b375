/*
 * Locates, reads and writes the JSON documents of the simulated managers under the system root. A
 * missing document reads as an empty object, and every write replaces the file durably.
 */
#include "platform/sim/manager_state.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/durable_file.hpp"

namespace zavel::platform::sim {

std::filesystem::path managerStateDirectory(const SystemPaths& paths) {
  return paths.under("/var/db/zavel-family-sim");
}

std::optional<json::Json> readManagerState(const std::filesystem::path& file) {
  std::error_code error;
  // Only a file confirmed absent counts as empty; when exists() itself fails, the open below
  // decides.
  if (!std::filesystem::exists(file, error) && !error) return json::Json::object();
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  try {
    json::Json state = json::parse(text);
    // Valid JSON that is not an object, such as an array, is refused like a parse error.
    if (state.is_object()) return state;
  } catch (const json::DecodeError&) {
  }
  return std::nullopt;
}

void writeManagerState(const std::filesystem::path& file, const json::Json& state) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) throw std::system_error(error, "create " + file.parent_path().string());
  // Indented by two with a trailing newline, so tests and the demo can read and edit it by hand.
  replaceFileDurably(file, state.dump(2) + "\n", 0644);
}

}  // namespace zavel::platform::sim
