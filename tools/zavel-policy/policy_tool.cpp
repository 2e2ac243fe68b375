/*
 * Turns one JSON line into one JSON answer for the command chosen at construction: decide
 * evaluates a policy at a moment, ledger advances a usage ledger, and gate asks whether a network
 * gate denies a connection. calendar keeps Calendar objects by zone identifier across lines.
 * Errors never escape answer: a decode error returns its message as {"error": ...}, and any other
 * exception returns "internal error".
 */
#include "tools/zavel-policy/policy_tool.hpp"

#include "common/json_fields.hpp"
#include "common/network_gate.hpp"
#include "common/policy.hpp"
#include "common/usage_ledger.hpp"

namespace zavel::tools {

namespace {

using json::Json;

// Lines beyond this are refused before parsing: no sane request is anywhere near it.
constexpr std::size_t kMaxLineBytes = 1 << 20;

}  // namespace

// Any name other than the three gives an empty result.
std::optional<Command> commandNamed(std::string_view name) {
  if (name == "decide") return Command::decide;
  if (name == "ledger") return Command::ledger;
  if (name == "gate") return Command::gate;
  return std::nullopt;
}

// The returned reference lives in the cache, and a later call may clear it; each command below
// asks for its calendar once and uses it before asking again.
const Calendar& PolicyTool::calendar(const std::string& identifier) {
  auto it = calendars_.find(identifier);
  if (it == calendars_.end()) {
    // Unknown zones fall back to UTC, as the daemon does. The cache is bounded so that a
    // stream of distinct garbage identifiers cannot grow it without end.
    if (calendars_.size() >= 1024) calendars_.clear();
    it = calendars_.emplace(identifier, Calendar::namedOrUTC(identifier)).first;
  }
  return it->second;
}

std::string PolicyTool::answer(std::string_view line) {
  try {
    // Size is checked before parsing: a line over 1,048,576 bytes becomes {"error": "line too
    // long"} without being read as JSON.
    if (line.size() > kMaxLineBytes) throw json::DecodeError("line too long");
    const Json input = json::parse(line);
    const Json& o = json::object(input, "input");
    Json out;
    switch (command_) {
      case Command::decide: {
        const Policy policy = policyFromJson(json::required(o, "policy"));
        const Date at = Date::fromEpochMilliseconds(json::requiredDouble(o, "at"));
        const double used = json::requiredDouble(o, "usedSeconds");
        const Calendar& cal = calendar(json::requiredString(o, "timeZone"));
        out = Json{{"decision", toJson(policy.decision(at, used, cal))},
                   {"dnsRequired", policy.dnsRequired()},
                   {"socialBlocked", policy.socialMedia && policy.socialMedia->blocks(at, cal)}};
        break;
      }
      case Command::ledger: {
        UsageLedger ledger = usageLedgerFromJson(json::required(o, "ledger"));
        const Date now = Date::fromEpochMilliseconds(json::requiredDouble(o, "now"));
        const double elapsed = json::requiredDouble(o, "elapsed");
        const bool active = json::requiredBool(o, "active");
        // The ledger is advanced in place, and the answer is the advanced ledger serialized.
        ledger.advance(now, elapsed, active, calendar(json::requiredString(o, "timeZone")));
        out = toJson(ledger);
        break;
      }
      case Command::gate: {
        const NetworkGate gate = networkGateFromJson(json::required(o, "gate"));
        const bool denied =
            gate.denies(json::requiredString(o, "host"), json::requiredString(o, "port"),
                        json::requiredBool(o, "controlPlane"), json::requiredBool(o, "systemDNS"));
        out = Json{{"denied", denied}};
        break;
      }
    }
    return out.dump();
  } catch (const json::DecodeError& e) {
    return Json{{"error", e.what()}}.dump();
  } catch (const std::exception& e) {
    // Only decode errors pass their message back; any other exception's text is replaced by a
    // fixed message.
    return Json{{"error", "internal error"}}.dump();
  }
}

}  // namespace zavel::tools
