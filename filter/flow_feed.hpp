#pragma once
// The stand-in flow host's input: flow events as JSON lines, each answered by one line,
// driving a provider as the platform would. Tests and the demo feed it; the filter program
// reads it from standard input.
//
// In:
//   {"event":"newFlow","id":"<UUID>","remote":{"host":"203.0.113.5","port":"443"},
//    "hostName":"example.com","local":{"host":"10.0.0.2","port":"50000"},
//    "appPid":123,"appUid":501,"processPid":123,"processUid":501,"socket":true}
//       (all but "event" and "id" optional; a pid comes with the uid its process runs as)
//   {"event":"data","id":"<UUID>","direction":"outbound"|"inbound","bytes":"<text>"}
//   {"event":"closed","id":"<UUID>"}
//   {"event":"identity","pid":123,"anchor":"developer"|"apple"|"none",
//    "team":"M4KX8R2Q9P","identifier":"com.zavelapp.family.mac.service"}
// Out, one line per input line:
//   {"event":"verdict","id":"<UUID>","verdict":"filterData"|"pass"|"drop"}
//   {"event":"ok"}     for "closed" and "identity"
//   {"event":"error","reason":"<short reason>"}
// and, whenever the provider cuts a held flow (from any thread, as gates arrive):
//   {"event":"update","id":"<UUID>","verdict":"drop"}
// A flow's verdict line always comes before any update line of that flow, so a reader never
// sees a cut flow as held.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/flow_host.hpp"
#include "platform/sim/sim_flow_host.hpp"

namespace zavel::filter {

class FlowFeed {
 public:
  // Flows the feed remembers for their data and closing events; a feed that never closes
  // its flows cannot grow without bound.
  static constexpr std::size_t kMaxOpenFlows = 100'000;

  // Gets one line at a time, without its newline; calls never overlap.
  using Writer = std::function<void(std::string_view line)>;

  // Becomes the host's update sink until destroyed.
  FlowFeed(platform::sim::SimFlowHost& host, platform::FlowHandler& handler, Writer write);
  ~FlowFeed();
  FlowFeed(const FlowFeed&) = delete;
  FlowFeed& operator=(const FlowFeed&) = delete;

  // Handles one input line and writes its answer. Never throws. One line at a time.
  void handleLine(std::string_view line);

  // The answer line for a host update.
  static std::string updateLine(const platform::sim::SimFlowHost::Update& update);

 private:
  std::string handleEvent(std::string_view line);
  // Updates of `flow` wait until its verdict is written.
  void deciding(const platform::FlowId& flow);
  // From the host, on whatever thread cuts the flow (with the provider's lock held).
  void updated(const platform::sim::SimFlowHost::Update& update);

  platform::sim::SimFlowHost& host_;
  platform::FlowHandler& handler_;
  std::unordered_map<platform::FlowId, std::shared_ptr<const platform::Flow>, platform::FlowIdHash>
      flows_;

  // Never held while calling the provider, whose lock is held while it cuts flows.
  std::mutex output_;
  Writer write_;
  std::optional<platform::FlowId> deciding_;
  std::vector<platform::sim::SimFlowHost::Update> heldBack_;
};

std::string flowIdText(const platform::FlowId& id);
// Absent for text that is not a UUID.
std::optional<platform::FlowId> flowIdFromText(std::string_view text);

}  // namespace zavel::filter
