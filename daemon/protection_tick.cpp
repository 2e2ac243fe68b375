// The enforcement heartbeat.

#include "daemon/protection_service.hpp"

namespace zavel::daemon {

asio::awaitable<void> ProtectionService::tick() { co_return; }

}  // namespace zavel::daemon
