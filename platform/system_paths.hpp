#pragma once
// Where the product's system files live, and which endpoints it talks to.
//
// Every system path is built from one root, "/" in production. Tests and the demo build a
// SystemEnvironment in-process over a temporary root owned by root, with their own DNS
// port, upstream resolvers and cloud; development builds also read them from ZAVEL_*
// variables (release builds ignore those).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavel::platform {

struct SystemPaths {
  std::filesystem::path root = "/";

  std::filesystem::path under(std::string_view absolute) const;

  std::filesystem::path applications() const { return under("/Applications"); }
  // "/Library/Application Support/Zavel Family": the daemon's protected state directory.
  std::filesystem::path supportDirectory() const {
    return under("/Library/Application Support/Zavel Family");
  }
  std::filesystem::path systemKeychain() const {
    return under("/Library/Keychains/System.keychain");
  }
  std::filesystem::path preferencesDirectory() const {
    return under("/Library/Preferences/SystemConfiguration");
  }
  // Where the local service sockets live, one per service name.
  std::filesystem::path runDirectory() const { return under("/var/run/zavel-family"); }
  std::filesystem::path serviceSocket(std::string_view serviceName) const {
    return runDirectory() / std::string(serviceName);
  }
};

struct SystemEnvironment {
  // The product's compiled-in endpoints. Never used by tests, benchmarks or the demo.
  static constexpr std::string_view kCloudURL = "https://device.zavelapp.com";
  static constexpr std::uint16_t kDNSPort = 53;

  SystemPaths paths;
  std::uint16_t dnsPort = kDNSPort;
  // "host:port" upstreams for the local resolver; empty means its compiled-in resolvers.
  std::vector<std::string> dnsUpstreams;
  std::string cloudURL = std::string(kCloudURL);
  // Extra CA bundle to trust for the cloud (the local test CA); absent means the system's.
  std::optional<std::filesystem::path> cloudCA;

  // The network configuration store whose DNS the daemon takes over: resolv.conf under the
  // root, or the stand-in preferences store (platform/sim). Absent means chosen by the root:
  // resolv.conf on the real system "/", the stand-in under a sandbox root.
  enum class NetworkStore { resolvConf, preferences };
  std::optional<NetworkStore> networkStore;

  // The production environment, or in development builds the same with ZAVEL_SYSTEM_ROOT,
  // ZAVEL_DNS_PORT, ZAVEL_DNS_UPSTREAMS (comma-separated host:port), ZAVEL_CLOUD_URL,
  // ZAVEL_CLOUD_CA and ZAVEL_NETWORK_CONFIGURATION ("resolv.conf" or "preferences") applied.
  // Throws std::invalid_argument for a malformed override.
  static SystemEnvironment fromProcessEnvironment();
};

}  // namespace zavel::platform
