#pragma once
// What the protection service needs of the network filter: hand it a gate and learn whether
// it took it. FilterConnection is the real link; tests give the service an in-memory one.

#include <asio/awaitable.hpp>

#include "common/network_gate.hpp"

namespace zavel::daemon {

class FilterLink {
 public:
  virtual ~FilterLink() = default;
  // True only when the filter confirmed `gate`; every failure is false. Never throws.
  // Awaited on the service's actor, which keeps running other operations meanwhile.
  virtual asio::awaitable<bool> apply(const NetworkGate& gate) const = 0;
};

}  // namespace zavel::daemon
