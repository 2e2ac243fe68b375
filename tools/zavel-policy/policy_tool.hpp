#pragma once
// "What would the device decide": the line protocol of the zavel-policy tool.
//
// Each input line is one JSON document; each answer is one JSON document. A line that
// cannot be read, or whose documents fail to decode, answers {"error":"<reason>"}.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/calendar.hpp"

namespace zavel::tools {

enum class Command { decide, ledger, gate };

std::optional<Command> commandNamed(std::string_view name);

class PolicyTool {
 public:
  explicit PolicyTool(Command command) : command_(command) {}

  // Answers one input line (without its newline). Never throws.
  std::string answer(std::string_view line);

 private:
  // Zones are looked up once per identifier, not once per line.
  const Calendar& calendar(const std::string& identifier);

  Command command_;
  std::map<std::string, Calendar, std::less<>> calendars_;
};

}  // namespace zavel::tools
