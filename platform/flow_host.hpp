#pragma once
// The content-filter host: the part of the platform that shows a filter provider every new
// socket flow, asks it for verdicts, and lets it cut held flows later.
//
// `FlowHandler` is what a provider implements (the host calls it, from any thread);
// `FlowHost` is what the provider calls back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/code_requirement.hpp"

namespace zavel::platform {

// A flow's identifier, a UUID.
using FlowId = std::array<std::uint8_t, 16>;

struct FlowIdHash {
  std::size_t operator()(const FlowId& id) const {
    // UUIDs are random already; two words of one are a good hash.
    std::uint64_t a, b;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};

struct HostEndpoint {
  std::string hostname;  // a name or an address in text form
  std::string port;      // decimal text
};

// Names the process behind a flow as the kernel saw it when the flow was opened: its pid
// and the effective uid it ran as. Both always come together; there is no default uid.
struct AuditToken {
  AuditToken(std::int32_t pid, std::uint32_t uid) : pid(pid), uid(uid) {}

  std::int32_t pid;
  std::uint32_t uid;
  friend bool operator==(const AuditToken&, const AuditToken&) = default;
};

struct Flow {
  FlowId identifier{};
  bool isSocketFlow = true;
  std::optional<HostEndpoint> remoteEndpoint;         // absent when not a host endpoint
  std::optional<std::string> remoteHostname;          // the name the application asked for
  std::optional<HostEndpoint> localEndpoint;          // absent when not a host endpoint
  std::optional<AuditToken> sourceAppAuditToken;      // the application responsible
  std::optional<AuditToken> sourceProcessAuditToken;  // the process that opened the socket
};

struct NewFlowVerdict {
  enum class Kind { drop, filterData };
  Kind kind = Kind::drop;
  bool filterInbound = false;
  std::size_t peekInboundBytes = 0;
  bool filterOutbound = false;
  std::size_t peekOutboundBytes = 0;
  bool shouldReport = false;  // report the flow's events, its closing among them

  static NewFlowVerdict drop() { return {}; }
  static NewFlowVerdict filterData(std::size_t peekInbound, std::size_t peekOutbound) {
    return {Kind::filterData, true, peekInbound, true, peekOutbound, false};
  }
  friend bool operator==(const NewFlowVerdict&, const NewFlowVerdict&) = default;
};

struct DataVerdict {
  enum class Kind { drop, pass };
  Kind kind = Kind::drop;
  std::size_t passBytes = 0;
  std::size_t peekBytes = 0;

  static DataVerdict drop() { return {}; }
  static DataVerdict pass(std::size_t passBytes, std::size_t peekBytes) {
    return {Kind::pass, passBytes, peekBytes};
  }
  friend bool operator==(const DataVerdict&, const DataVerdict&) = default;
};

struct FlowReport {
  // The platform's event codes.
  enum Event : int { newFlow = 1, dataDecision = 2, flowClosed = 3, statistics = 4 };
  std::optional<FlowId> flow;
  int event = 0;
};

class FlowHandler {
 public:
  virtual ~FlowHandler() = default;
  virtual NewFlowVerdict handleNewFlow(const std::shared_ptr<const Flow>& flow) = 0;
  virtual DataVerdict handleOutboundData(const Flow& flow, std::size_t offset,
                                         std::span<const std::uint8_t> bytes) = 0;
  virtual DataVerdict handleInboundData(const Flow& flow, std::size_t offset,
                                        std::span<const std::uint8_t> bytes) = 0;
  virtual void handle(const FlowReport& report) = 0;
};

class FlowHost {
 public:
  using SettingsCompletion = std::function<void(std::optional<std::string> error)>;

  virtual ~FlowHost() = default;
  // Installs filter settings with no rules whose default action hands every new flow to
  // the provider. Calls `completion` with an error text on failure.
  virtual void applySettings(SettingsCompletion completion) = 0;
  // Changes the verdict of a held flow, in both directions.
  virtual void updateFlow(const Flow& flow, const DataVerdict& verdict) = 0;
  // Whether the process `token` names satisfies `requirement`. Any failure to tell (no such
  // process, no identity) is false.
  virtual bool satisfies(const AuditToken& token, const CodeRequirement& requirement) = 0;
};

}  // namespace zavel::platform
