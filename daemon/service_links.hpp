#pragma once
// The real collaborators through which the protection service reaches other processes:
// the filter over its local service, the DNS proxy on the environment's port and
// upstreams, and the cloud over libcurl, both with the daemon's socket mark. The daemon's main
// builds them once; tests give the service in-memory ones instead (daemon/testing/).

#include <asio/any_io_executor.hpp>
#include <memory>

#include "daemon/dns_proxy.hpp"
#include "daemon/filter_link.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/network_configuration.hpp"
#include "platform/peer_identity.hpp"
#include "platform/system_paths.hpp"

namespace zavel::daemon {

struct ServiceLinks {
  std::shared_ptr<const FilterLink> filter;
  std::shared_ptr<DnsProxy> dns;
  std::shared_ptr<const platform::HttpClient> http;
};

// `actor` is the service's executor (filter calls complete there); `clock` must outlive the
// links; `peers` identifies the filter (without one no filter is ever trusted). Starts
// nothing but the DNS proxy's idle thread. Throws std::invalid_argument for an upstream
// resolver that is not host:port.
ServiceLinks makeServiceLinks(asio::any_io_executor actor,
                              const platform::SystemEnvironment& environment,
                              const platform::Clock& clock,
                              std::shared_ptr<const platform::PeerIdentity> peers);

// The network configuration store the system DNS controller changes: the environment's
// choice, or by its root: resolv.conf on the real system "/", the stand-in preferences store
// under a sandbox root (where the end-to-end runs look at it).
std::unique_ptr<platform::NetworkConfiguration> makeNetworkConfiguration(
    const platform::SystemEnvironment& environment);

}  // namespace zavel::daemon
