#pragma once
// The daemon's link to the network filter: hands it the current gate and reports whether
// the filter confirmed it, which the daemon takes as the filter's readiness.

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/network_gate.hpp"
#include "daemon/filter_link.hpp"
#include "platform/ipc.hpp"
#include "platform/peer_identity.hpp"
#include "platform/peer_rules.hpp"
#include "platform/system_paths.hpp"

namespace zavel::daemon {

class FilterConnection final : public FilterLink {
 public:
  // How long the filter has to answer.
  static constexpr std::chrono::milliseconds kTimeLimit{3000};

  struct Options {
    std::chrono::steady_clock::duration timeLimit = kTimeLimit;
    // What the filter must be (peer_rules.hpp).
    platform::ipc::PeerRule filterRule = platform::ipc::filterRule();
  };

  // `peers` identifies the filter.
  FilterConnection(asio::any_io_executor executor, platform::SystemPaths paths,
                   std::shared_ptr<const platform::PeerIdentity> peers, Options options);
  FilterConnection(asio::any_io_executor executor, platform::SystemPaths paths,
                   std::shared_ptr<const platform::PeerIdentity> peers);

  // Sends `gate` over a fresh connection. True only when the filter answered true within
  // the time limit; false for every failure (no filter, a filter that fails the rule, a
  // connection error, no answer in time, an answer of false or anything else). Never
  // throws. The reply, a connection error and the timer race; the first decides, and the
  // connection is closed as soon as it has.
  asio::awaitable<bool> apply(const NetworkGate& gate) const override;

 private:
  platform::ipc::Client client_;
  std::chrono::steady_clock::duration timeLimit_;
};

}  // namespace zavel::daemon
