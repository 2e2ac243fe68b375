/*
 * Turns each JSON input line into calls on a flow handler and exactly one answer line, and writes
 * the host's flow updates around those answers. handleLine runs handleEvent and turns any
 * DecodeError into an error line. Under output_, it then writes the answer and, after it, every
 * update held back for the flow being decided. deciding marks the flow whose verdict is pending.
 * updated is called from the host's sink on any thread; it holds back updates for that flow and
 * writes all others at once. flows_ keeps only the flows answered filterData, so later data and
 * closed events can find them.
 */
#include "filter/flow_feed.hpp"

#include <uuid/uuid.h>

#include "common/json_fields.hpp"

namespace zavel::filter {

namespace {

using json::Json;

// The id goes through flowIdText, so answers carry the upper-case form whatever case the input
// used.
std::string verdictLine(const platform::FlowId& id, std::string_view verdict) {
  return Json{{"event", "verdict"}, {"id", flowIdText(id)}, {"verdict", verdict}}.dump();
}

std::string errorLine(std::string_view reason) {
  return Json{{"event", "error"}, {"reason", reason}}.dump();
}

// An absent key gives no endpoint. A present key must hold an object with both host and port as
// strings, or decoding fails; a host without a port gets an error line.
std::optional<platform::HostEndpoint> endpoint(const Json& o, std::string_view key) {
  const Json* value = json::optional(o, key);
  if (!value) return std::nullopt;
  const Json& e = json::object(*value, key);
  return platform::HostEndpoint{json::requiredString(e, "host"), json::requiredString(e, "port")};
}

// Accepts 1 through 0x7fffffff, the positive int32 range. Zero, negatives and larger values throw,
// so the cast below never truncates.
std::int32_t pidValue(std::int64_t pid) {
  if (pid <= 0 || pid > 0x7fffffff) throw json::DecodeError("pid out of range");
  return static_cast<std::int32_t>(pid);
}

// A process as the kernel names it: its pid and the uid it runs as, always together.
std::optional<platform::AuditToken> token(const Json& o, std::string_view pidKey,
                                          std::string_view uidKey) {
  // The pid decides the case. With no pid, a uid alone is an error. With a pid, the uid is
  // required, so a token always has both.
  const auto pid = json::optionalInt64(o, pidKey);
  if (!pid) {
    if (json::optional(o, uidKey)) {
      throw json::DecodeError("\"" + std::string(uidKey) + "\" without \"" + std::string(pidKey) +
                              "\"");
    }
    return std::nullopt;
  }
  const std::int64_t uid = json::requiredInt64(o, uidKey);
  // (uid_t)-1 names no user.
  if (uid < 0 || uid >= 0xffffffff) throw json::DecodeError("uid out of range");
  // After the check, uid lies in 0 through 0xfffffffe, so the cast to uint32 keeps its value.
  return platform::AuditToken{pidValue(*pid), static_cast<std::uint32_t>(uid)};
}

// Text that is not a UUID throws, so the caller's line is answered with an error instead of
// reaching the handler.
platform::FlowId requiredId(const Json& o) {
  const auto id = flowIdFromText(json::requiredString(o, "id"));
  if (!id) throw json::DecodeError("\"id\" is not a UUID");
  return *id;
}

}  // namespace

std::string flowIdText(const platform::FlowId& id) {
  // Room for the 36 characters of UUID text plus the terminator that uuid_unparse_upper writes.
  char text[37];
  uuid_unparse_upper(id.data(), text);
  return text;
}

std::optional<platform::FlowId> flowIdFromText(std::string_view text) {
  // The UUID text form is exactly 36 characters, so any other length is rejected before parsing.
  if (text.size() != 36) return std::nullopt;
  // A string_view need not end in NUL, but uuid_parse reads a C string, so the text is copied
  // first.
  const std::string terminated(text);
  platform::FlowId id;
  if (uuid_parse(terminated.c_str(), id.data()) != 0) return std::nullopt;
  return id;
}

// Any verdict kind other than drop is written as pass.
std::string FlowFeed::updateLine(const platform::sim::SimFlowHost::Update& update) {
  return Json{
      {"event", "update"},
      {"id", flowIdText(update.flow)},
      {"verdict", update.verdict.kind == platform::DataVerdict::Kind::drop ? "drop" : "pass"}}
      .dump();
}

FlowFeed::FlowFeed(platform::sim::SimFlowHost& host, platform::FlowHandler& handler, Writer write)
    : host_(host), handler_(handler), write_(std::move(write)) {
  // The sink captures this, and the destructor clears it so the host cannot call into a destroyed
  // feed.
  host_.setUpdateSink(
      [this](const platform::sim::SimFlowHost::Update& update) { updated(update); });
}

FlowFeed::~FlowFeed() { host_.setUpdateSink(nullptr); }

void FlowFeed::handleLine(std::string_view line) {
  std::string answer;
  try {
    // Only DecodeError is caught here, so every decoding failure becomes one error line and the
    // loop reading input goes on.
    answer = handleEvent(line);
  } catch (const json::DecodeError& error) {
    answer = errorLine(error.what());
  }
  // Writing the answer and then the held-back updates under one lock keeps a flow's verdict ahead
  // of its updates. A cut arriving meanwhile on another thread waits for the lock. By then
  // deciding_ is reset, so that cut is written directly afterwards.
  std::lock_guard guard(output_);
  write_(answer);
  for (const auto& update : heldBack_) write_(updateLine(update));
  heldBack_.clear();
  // Reset on every line, including error answers that returned after deciding was set.
  deciding_.reset();
}

// Set before the handler is called, so a cut issued while the handler is deciding is held back
// rather than written ahead of the verdict.
void FlowFeed::deciding(const platform::FlowId& flow) {
  std::lock_guard guard(output_);
  deciding_ = flow;
}

void FlowFeed::updated(const platform::sim::SimFlowHost::Update& update) {
  std::lock_guard guard(output_);
  // Only the flow being decided waits. Updates of other flows can appear between any two answer
  // lines.
  if (deciding_ == update.flow) {
    heldBack_.push_back(update);
  } else {
    write_(updateLine(update));
  }
}

std::string FlowFeed::handleEvent(std::string_view line) {
  const Json document = json::parse(line);
  const Json& o = json::object(document, "line");
  const std::string event = json::requiredString(o, "event");

  if (event == "newFlow") {
    auto flow = std::make_shared<platform::Flow>();
    flow->identifier = requiredId(o);
    flow->isSocketFlow = json::optionalBool(o, "socket").value_or(true);
    flow->remoteEndpoint = endpoint(o, "remote");
    flow->remoteHostname = json::optionalString(o, "hostName");
    flow->localEndpoint = endpoint(o, "local");
    flow->sourceAppAuditToken = token(o, "appPid", "appUid");
    flow->sourceProcessAuditToken = token(o, "processPid", "processUid");
    // Every field is decoded before this check, so a malformed line gets its own error even at the
    // limit. An id already remembered is let through because it replaces an entry rather than
    // adding one.
    if (flows_.size() >= kMaxOpenFlows && !flows_.contains(flow->identifier)) {
      return errorLine("too many open flows");
    }
    // output_ is taken only inside deciding and released before the handler runs, since the
    // provider may call updated with its own lock held.
    deciding(flow->identifier);
    const auto verdict = handler_.handleNewFlow(flow);
    // Only filterData keeps the flow. Every other kind is answered as drop and forgotten, so its
    // later data lines get "unknown flow".
    const bool held = verdict.kind == platform::NewFlowVerdict::Kind::filterData;
    if (held) {
      flows_[flow->identifier] = flow;
    } else {
      flows_.erase(flow->identifier);
    }
    return verdictLine(flow->identifier, held ? "filterData" : "drop");
  }
  if (event == "data") {
    const platform::FlowId id = requiredId(o);
    const auto it = flows_.find(id);
    if (it == flows_.end()) return errorLine("unknown flow");
    const std::string direction = json::requiredString(o, "direction");
    // A missing "bytes" key gives an empty span. The span views the string's own characters, which
    // live until this branch returns.
    const std::string text = json::optionalString(o, "bytes").value_or("");
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    platform::DataVerdict verdict;
    deciding(id);
    if (direction == "outbound") {
      // The offset passed is always 0.
      verdict = handler_.handleOutboundData(*it->second, 0, bytes);
    } else if (direction == "inbound") {
      verdict = handler_.handleInboundData(*it->second, 0, bytes);
    } else {
      return errorLine("unknown direction");
    }
    const bool pass = verdict.kind == platform::DataVerdict::Kind::pass;
    // Only pass keeps the flow remembered; a dropped flow is forgotten at once.
    if (!pass) flows_.erase(it);
    return verdictLine(id, pass ? "pass" : "drop");
  }
  if (event == "closed") {
    const platform::FlowId id = requiredId(o);
    // Closing an unknown or already-dropped id is not an error: erase does nothing, the report
    // still goes to the handler, and the answer is ok.
    flows_.erase(id);
    handler_.handle(platform::FlowReport{id, platform::FlowReport::flowClosed});
    return Json{{"event", "ok"}}.dump();
  }
  if (event == "identity") {
    const std::int32_t pid = pidValue(json::requiredInt64(o, "pid"));
    platform::CodeIdentity identity;
    const std::string anchor = json::requiredString(o, "anchor");
    // "none" keeps the default anchor of CodeIdentity; any unknown word is refused before the host
    // sees an identity.
    if (anchor == "developer") {
      identity.anchor = platform::CodeIdentity::Anchor::developer;
    } else if (anchor == "apple") {
      identity.anchor = platform::CodeIdentity::Anchor::apple;
    } else if (anchor != "none") {
      return errorLine("unknown anchor");
    }
    // A missing team or identifier is passed to the host as an empty string.
    identity.teamIdentifier = json::optionalString(o, "team").value_or("");
    identity.identifier = json::optionalString(o, "identifier").value_or("");
    host_.setIdentity(pid, std::move(identity));
    return Json{{"event", "ok"}}.dump();
  }
  return errorLine("unknown event");
}

}  // namespace zavel::filter
