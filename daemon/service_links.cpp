/*
 * Builds the collaborators the protection service talks through: a DNS proxy on the environment's
 * port and upstreams, a filter connection on the service's executor, and a libcurl HTTP client,
 * with the proxy and the HTTP client marked as the daemon's sockets. makeNetworkConfiguration
 * separately picks the resolv.conf store or the preferences store from the environment.
 */
#include "daemon/service_links.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/filter_connection.hpp"
#include "daemon/local_dns.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/resolv_conf_configuration.hpp"
#include "platform/sim/plist_network_configuration.hpp"

namespace zavel::daemon {

namespace {

// The environment's upstreams, or absent for the proxy's compiled-in resolvers.
std::optional<std::vector<LocalDNS::Endpoint>> upstreams(const std::vector<std::string>& texts) {
  // An empty list gives nullopt, not an empty vector of endpoints.
  if (texts.empty()) return std::nullopt;
  std::vector<LocalDNS::Endpoint> endpoints;
  for (const std::string& text : texts) {
    const auto endpoint = LocalDNS::parseEndpoint(text);
    // One unparsable entry fails the whole list; since this runs while the proxy's arguments are
    // evaluated, the throw leaves makeServiceLinks before the filter and HTTP client are built.
    if (!endpoint) throw std::invalid_argument("not an upstream resolver: " + text);
    endpoints.push_back(*endpoint);
  }
  return endpoints;
}

}  // namespace

ServiceLinks makeServiceLinks(asio::any_io_executor actor,
                              const platform::SystemEnvironment& environment,
                              const platform::Clock& clock,
                              std::shared_ptr<const platform::PeerIdentity> peers) {
  ServiceLinks links;
  links.dns = std::make_shared<LocalDNS>(environment.dnsPort, upstreams(environment.dnsUpstreams),
                                         clock, platform::SocketMarking::daemon);
  links.filter =
      std::make_shared<FilterConnection>(std::move(actor), environment.paths, std::move(peers));
  links.http = std::make_shared<platform::linux::CurlHttpClient>(
      environment.cloudCA, platform::linux::CurlHttpClient::kDefaultMaxResponseBytes,
      platform::SocketMarking::daemon);
  return links;
}

std::unique_ptr<platform::NetworkConfiguration> makeNetworkConfiguration(
    const platform::SystemEnvironment& environment) {
  using Store = platform::SystemEnvironment::NetworkStore;
  // An explicit networkStore wins; otherwise only the real root "/" selects resolv.conf, and any
  // other root, such as a test's temporary one, selects the preferences store.
  const Store store = environment.networkStore.value_or(
      environment.paths.root == "/" ? Store::resolvConf : Store::preferences);
  if (store == Store::resolvConf) {
    return std::make_unique<platform::linux::ResolvConfConfiguration>(environment.paths);
  }
  return std::make_unique<platform::sim::PlistNetworkConfiguration>(environment.paths);
}

}  // namespace zavel::daemon
