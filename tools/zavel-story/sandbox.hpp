#pragma once
// The whole system brought up in a sandbox root owned by root: the local reference cloud
// over HTTPS with a test CA of its own, the loopback family resolver, the bundle installed
// by root, the filter, the daemon, and the session agent for a child's uid shown at the
// console through the stand-in. Everything it starts it ends, by pid, and the root is
// removed when it goes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_fields.hpp"
#include "tools/zavel-story/family_resolver.hpp"
#include "tools/zavel-story/process.hpp"

namespace zavel::story {

struct Locations {
  std::filesystem::path bundle;    // the assembled "Zavel Family.app"
  std::filesystem::path devcloud;  // the local reference cloud's program
  std::filesystem::path sources;   // the repository (for scripts/)
};

class Sandbox {
 public:
  // The child's uid, at the console.
  static constexpr std::uint32_t kChildUid = 501;
  // The network service the story's machine has, and the servers it had before.
  static constexpr const char* kWiFi = "0F0A1B2C-3D4E-4F50-8A9B-0C1D2E3F4A5B";
  static constexpr const char* kHomeRouter = "192.0.2.1";

  explicit Sandbox(Locations locations);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Cloud, resolver, bundle, stores, filter, daemon and agent, in that order.
  void start();
  // From another thread, when the story is stopped: ends every program the system runs and
  // removes the root, without waiting for the story's own thread.
  void abandon();

  const std::filesystem::path& root() const { return root_; }
  std::string parentPage() const { return cloudHttp_ + "/admin"; }
  std::uint16_t dnsPort() const { return dnsPort_; }

  // The daemon, killed and started again as the system's service manager would.
  void startDaemon();
  void killDaemon();

  // The app's command line as the child runs it: its output and exit status. `environment`
  // ("NAME=value") is added to the sandbox's.
  std::pair<std::string, int> app(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment = {});
  // The app's status as the daemon answers it; absent when it does not.
  std::optional<json::Json> status();

  // The parent's side of the cloud (its JSON API).
  json::Json cloudGet(const std::string& path);
  json::Json cloudPost(const std::string& path, const json::Json& body);

  // One flow event to the filter and the filter's answer to it (a verdict line); update
  // lines that arrive meanwhile are kept for `cutFlows`.
  json::Json feed(const json::Json& event);
  // Ids of flows the filter has cut since the last call.
  std::vector<std::string> cutFlows(std::chrono::milliseconds wait);

  // The system DNS servers of the story's network service as the store holds them.
  std::vector<std::string> systemDNS();
  // Someone other than the daemon points the service's DNS at `servers`.
  void pointSystemDNS(const std::vector<std::string>& servers);

  // Log files of the programs, for a failure report.
  std::filesystem::path logDirectory() const { return root_ / "logs"; }

 private:
  std::vector<std::string> daemonEnvironment() const;
  std::filesystem::path installed(std::string_view relative) const;
  void writeStores();

  Locations locations_;
  std::filesystem::path root_;
  std::unique_ptr<FamilyResolver> resolver_;
  std::unique_ptr<Process> cloud_;
  std::string cloudHttp_;
  std::string cloudHttps_;
  std::uint16_t dnsPort_ = 0;
  std::unique_ptr<Process> filter_;
  std::unique_ptr<Process> daemon_;
  std::unique_ptr<Process> agent_;
  std::vector<std::string> cut_;
};

}  // namespace zavel::story
