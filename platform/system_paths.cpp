/*
 * Builds system paths under a configurable root. In development builds it overrides the default
 * environment from ZAVEL_* variables, rejecting malformed values with std::invalid_argument.
 */
#include "platform/system_paths.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace zavel::platform {

std::filesystem::path SystemPaths::under(std::string_view absolute) const {
  // relative_path strips the leading "/", so with root "/tmp/r", under("/var/run") gives
  // "/tmp/r/var/run"; appending an absolute path would discard the root.
  return root / std::filesystem::path(absolute).relative_path();
}

namespace {

[[maybe_unused]] const char* variable(const char* name) {
  // Read at start-up; nothing in these programs changes the environment.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  // An empty variable counts as unset.
  return (value && *value) ? value : nullptr;
}

}  // namespace

SystemEnvironment SystemEnvironment::fromProcessEnvironment() {
  SystemEnvironment environment;
#if defined(ZAVEL_DEV_OVERRIDES)
  if (const char* root = variable("ZAVEL_SYSTEM_ROOT")) environment.paths.root = root;
  if (const char* port = variable("ZAVEL_DNS_PORT")) {
    const std::string_view text(port);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects trailing text ("53x"), 0 and values past 65535 such as "70000"; from_chars into
    // unsigned also rejects a sign.
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
      throw std::invalid_argument("ZAVEL_DNS_PORT is not a port number");
    }
    environment.dnsPort = static_cast<std::uint16_t>(value);
  }
  if (const char* upstreams = variable("ZAVEL_DNS_UPSTREAMS")) {
    std::string_view rest(upstreams);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      // Empty items are skipped: "a:53,,b:53," gives two upstreams.
      if (!item.empty()) environment.dnsUpstreams.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const char* url = variable("ZAVEL_CLOUD_URL")) environment.cloudURL = url;
  if (const char* ca = variable("ZAVEL_CLOUD_CA")) environment.cloudCA = ca;
  if (const char* store = variable("ZAVEL_NETWORK_CONFIGURATION")) {
    const std::string_view name(store);
    // Only these two exact names are accepted; anything else throws rather than falling back to
    // the root's choice.
    if (name == "resolv.conf") {
      environment.networkStore = NetworkStore::resolvConf;
    } else if (name == "preferences") {
      environment.networkStore = NetworkStore::preferences;
    } else {
      throw std::invalid_argument(
          "ZAVEL_NETWORK_CONFIGURATION is neither resolv.conf nor preferences");
    }
  }
#endif
  // Without ZAVEL_DEV_OVERRIDES the defaults come back unchanged.
  return environment;
}

}  // namespace zavel::platform
