// The talk with the cloud: claim, policy and server time, events, status report.

#include "daemon/protection_service.hpp"

namespace zavel::daemon {

asio::awaitable<void> ProtectionService::sync() { co_return; }

}  // namespace zavel::daemon
