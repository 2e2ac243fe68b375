#pragma once
// The stand-in flow host's input: flow events as JSON lines, each answered by one line,
// driving a provider as the platform would. Tests and the demo feed it; the filter program
// reads it from standard input.
//
// In:
//   {"event":"newFlow","id":"<UUID>","remote":{"host":"203.0.113.5","port":"443"},
//    "hostName":"example.com","local":{"host":"10.0.0.2","port":"50000"},
//    "appPid":123,"processPid":123,"socket":true}       (all but "event" and "id" optional)
//   {"event":"data","id":"<UUID>","direction":"outbound"|"inbound","bytes":"<text>"}
//   {"event":"closed","id":"<UUID>"}
//   {"event":"identity","pid":123,"anchor":"developer"|"apple"|"none",
//    "team":"M4KX8R2Q9P","identifier":"com.zavelapp.family.mac.service"}
// Out, one line per input line:
//   {"event":"verdict","id":"<UUID>","verdict":"filterData"|"pass"|"drop"}
//   {"event":"ok"}     for "closed" and "identity"
//   {"event":"error","reason":"<short reason>"}
// and, whenever the provider cuts a held flow (see SimFlowHost's sink):
//   {"event":"update","id":"<UUID>","verdict":"drop"}

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/flow_host.hpp"
#include "platform/sim/sim_flow_host.hpp"

namespace zavel {

class FlowFeed {
 public:
  // Flows the feed remembers for their data and closing events; a feed that never closes
  // its flows cannot grow without bound.
  static constexpr std::size_t kMaxOpenFlows = 100'000;

  FlowFeed(platform::sim::SimFlowHost& host, platform::FlowHandler& handler)
      : host_(host), handler_(handler) {}

  // Handles one input line and returns the answer line (without a newline). Never throws.
  std::string handleLine(std::string_view line);

  // The answer line for a host update.
  static std::string updateLine(const platform::sim::SimFlowHost::Update& update);

 private:
  std::string handleEvent(std::string_view line);

  platform::sim::SimFlowHost& host_;
  platform::FlowHandler& handler_;
  std::unordered_map<platform::FlowId, std::shared_ptr<const platform::Flow>,
                     platform::FlowIdHash>
      flows_;
};

std::string flowIdText(const platform::FlowId& id);
// Absent for text that is not a UUID.
std::optional<platform::FlowId> flowIdFromText(std::string_view text);

}  // namespace zavel
