/*
 * Brings the whole system up under a fresh temporary root and tears it down again. The constructor
 * only makes the root and its log folder. start then launches the cloud, makes the resolver and
 * the DNS port, installs the bundle, writes the simulated stores, and launches the filter, daemon
 * and agent; later steps read what earlier ones set, since the cloud's URLs and the resolver's
 * port go into the daemon's environment. Each program is a Process held by a unique_ptr, so
 * resetting one kills it and reaps it. The destructor and abandon also kill any other program
 * whose executable lies under the root before the root is removed. The remaining methods drive the
 * running system from outside: the app's command line as the child, the cloud's admin API over
 * plain HTTP, the filter's line protocol and the simulated network store.
 */
#include "tools/zavel-story/sandbox.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/family_ids.hpp"
#include "installation/installation.hpp"
#include "platform/durable_file.hpp"
#include "platform/sim/file_console_session.hpp"
#include "platform/sim/file_session_probe.hpp"
#include "platform/sim/plist_network_configuration.hpp"
#include "platform/system_paths.hpp"
#include "platform/testing/test_certificates.hpp"
#include "tools/zavel-story/network_lab.hpp"

namespace zavel::story {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The limit for a cloud request, for each of the cloud's start-up lines and for the filter's
// answer to a fed flow.
constexpr auto kAnswerTime = std::chrono::seconds(10);

// A port below the ephemeral range that is free for both UDP and TCP on 127.0.0.1 now.
std::uint16_t freeDnsPort() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> ports(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(ports(random));
    bool free = true;
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
      const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Once `free` is false, the && short-circuits: the UDP socket is still opened and closed,
      // but no bind is tried.
      free = free && fd >= 0 &&
             ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      // Each probe socket is closed at once, so the port is left unbound for its real user.
      if (fd >= 0) ::close(fd);
    }
    if (free) return port;
  }
  // All 200 tries failed: start stops here, before the bundle is installed.
  throw std::runtime_error("no free port for the DNS proxy");
}

// Calls `visit` with each process's pid and executable, until it returns true.
bool anyProcess(const std::function<bool(pid_t, const fs::path&)>& visit) {
  std::error_code error;
  // If /proc cannot be opened, `error` is set, the loop never runs and the result is false.
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes; "self", "sys" and the like are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The link cannot be read for kernel threads or for processes that have just ended.
    // read_symlink sets `error` on each call and clears it on success, so those entries are
    // skipped.
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && visit(std::stoi(name), exe)) return true;
  }
  return false;
}

// Every process whose executable lies under `root`: what the system under test started
// (the app the agent opened), which the story therefore ends too.
void endProcessesUnder(const fs::path& root) {
  // The trailing slash keeps a root such as /tmp/zavel-story.ab from matching
  // /tmp/zavel-story.abc/....
  const std::string prefix = root.string() + "/";
  anyProcess([&](pid_t pid, const fs::path& exe) {
    if (exe.string().starts_with(prefix)) ::kill(pid, SIGKILL);
    // The callback returns false so that the walk never stops early and every matching process is
    // killed.
    return false;
  });
}

bool anyProcessRuns(const fs::path& executable) {
  // An exact match of the resolved executable path; the walk stops at the first process running
  // it.
  return anyProcess([&](pid_t, const fs::path& exe) { return exe == executable; });
}

}  // namespace

Sandbox::Sandbox(Locations locations) : locations_(std::move(locations)) {
  // The root check comes first, so nothing is made on disk when it fails.
  if (::geteuid() != 0) throw std::runtime_error("the system runs as root: run this as root");
  std::string pattern = (fs::temp_directory_path() / "zavel-story.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a sandbox root");
  root_ = pattern;
  // The folder is widened to 0755 so that the programs started as the child's uid can reach the
  // bundle and files under it.
  fs::permissions(root_, fs::perms(0755));
  fs::create_directories(logDirectory());
}

Sandbox::~Sandbox() {
  // Each reset kills and reaps one program: the agent first, then the daemon, filter and cloud.
  agent_.reset();
  daemon_.reset();
  filter_.reset();
  cloud_.reset();
  // Anything the programs themselves started under the root, such as the app the agent opened, is
  // killed next.
  endProcessesUnder(root_);
  // The resolver goes only after every program that could query it has ended, and the root goes
  // last.
  resolver_.reset();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void Sandbox::abandon() {
  // Only signals are sent here; the Process objects stay, for the destructor to reap. The resolver
  // is left in place.
  for (const auto* process : {&agent_, &daemon_, &filter_, &cloud_}) {
    if (*process) ::kill((*process)->pid(), SIGKILL);
  }
  endProcessesUnder(root_);
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

fs::path Sandbox::installed(std::string_view relative) const {
  // Every installed path is resolved under the sandbox's Applications folder inside "Zavel
  // Family.app".
  return platform::SystemPaths{root_}.applications() / "Zavel Family.app" / std::string(relative);
}

std::vector<std::string> Sandbox::daemonEnvironment() const {
  // Dereferences resolver_ and reads cloudHttps_, so it is valid only after start has made the
  // resolver and read the cloud's URLs.
  return {"ZAVEL_SYSTEM_ROOT=" + root_.string(), "ZAVEL_DNS_PORT=" + std::to_string(dnsPort_),
          "ZAVEL_DNS_UPSTREAMS=127.0.0.1:" + std::to_string(resolver_->port()),
          "ZAVEL_CLOUD_URL=" + cloudHttps_, "ZAVEL_CLOUD_CA=" + (root_ / "ca" / "ca.pem").string()};
}

void Sandbox::enforceInKernel(FamilyResolver::FixedAnswers answers) {
  // start reads both fields, so this takes effect only when it is called before start.
  kernel_ = true;
  answers_ = std::move(answers);
}

void Sandbox::start() {
  // The cloud, with a CA of its own that only the daemon trusts.
  const fs::path ca = root_ / "ca";
  // The CA script gets 60 s. A non-zero status, including the -1 of a kill, ends start.
  const auto made = run({testing::makeTestCaScript().string(), ca.string()}, {},
                        logDirectory() / "ca.log", std::chrono::seconds(60));
  if (made.second != 0) throw std::runtime_error("could not make the test CA");
  // Both ports are given as 0 and the cloud reports its URLs on standard output; they are read
  // back below.
  cloud_ = std::make_unique<Process>(
      std::vector<std::string>{locations_.devcloud.string(), "--port", "0", "--tls-port", "0",
                               "--cert", (ca / "server.pem").string(), "--key",
                               (ca / "server.key").string(), "--state",
                               (root_ / "devcloud.json").string()},
      std::vector<std::string>{}, logDirectory() / "devcloud.log");
  // Two announcement lines are expected, one plain and one TLS. Each is stored by its scheme, so
  // their order does not matter, and other lines before them are consumed.
  for (int i = 0; i < 2; ++i) {
    const auto line = cloud_->waitLine(
        [](const std::string& l) { return l.starts_with("devcloud: http"); }, kAnswerTime);
    if (!line) throw std::runtime_error("the cloud did not start");
    const std::string url = line->substr(std::string_view("devcloud: ").size());
    (url.starts_with("https:") ? cloudHttps_ : cloudHttp_) = url;
  }

  // Built from answers_, which enforceInKernel may have set. It is made before the daemon, whose
  // environment needs its port.
  resolver_ = std::make_unique<FamilyResolver>(answers_);
  dnsPort_ = freeDnsPort();

  // The install script receives the bundle and the sandbox root; it has 60 s to finish.
  const auto installedBundle = run({(locations_.sources / "scripts" / "install-bundle").string(),
                                    locations_.bundle.string(), root_.string()},
                                   {}, logDirectory() / "install.log", std::chrono::seconds(60));
  if (installedBundle.second != 0) throw std::runtime_error("could not install the bundle");

  // The stores are written before the filter and the daemon start, so they find the Wi-Fi service
  // and the console session already in place.
  writeStores();

  std::vector<std::string> filter{installed(Installation::kFilterExecutable).string()};
  // With kernel enforcement, the filter is started with --nftables, and only when the story is not
  // in the machine's own network namespace.
  if (kernel_) {
    // The machine's own rules are never the story's to change.
    if (inMachineNetworkNamespace()) {
      throw std::runtime_error("kernel rules only inside the story's own network namespace");
    }
    filter.push_back("--nftables");
  }
  filter_ = std::make_unique<Process>(
      std::move(filter), std::vector<std::string>{"ZAVEL_SYSTEM_ROOT=" + root_.string()},
      logDirectory() / "filter.log");
  // The daemon comes after the filter and before the agent.
  startDaemon();
  // The app the agent opens shows its window; there is no display here.
  agent_ = std::make_unique<Process>(
      asUser(kChildUid, {installed(Installation::kAgentExecutable).string()}),
      std::vector<std::string>{"ZAVEL_SYSTEM_ROOT=" + root_.string(), "QT_QPA_PLATFORM=offscreen"},
      logDirectory() / "agent.log");
  // The agent counts any run of the app's executable as the app, the command-line runs of
  // the story too: the window must be up first, as on a real computer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 100 ms for up to 30 s until a process runs the installed app's executable.
  while (!anyProcessRuns(installed(Installation::kAppExecutable))) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the agent did not open the app");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void Sandbox::writeStores() {
  // One Wi-Fi service with the home router's DNS, and a cable service that is switched off.
  using Store = platform::sim::PlistNetworkConfiguration;
  // The Wi-Fi service carries kHomeRouter as its DNS, which the story later expects the daemon to
  // take over and give back. The Ethernet service is disabled and has no servers.
  Store::writeStore(platform::SystemPaths{root_},
                    {Store::StoredService{.identifier = kWiFi,
                                          .name = "Wi-Fi",
                                          .interfaceType = "IEEE80211",
                                          .servers = std::vector<std::string>{kHomeRouter},
                                          .connection = std::nullopt},
                     Store::StoredService{.identifier = "6B1F2E3D-4C5B-4A69-8778-9A8B7C6D5E4F",
                                          .name = "Ethernet",
                                          .enabled = false,
                                          .servers = std::nullopt,
                                          .connection = std::nullopt}});

  // The child is at the console, its screen awake and unlocked.
  const platform::SystemPaths paths{root_};
  // The console is set to the child's uid. The session file marks that user as on the console,
  // unlocked and with the displays awake.
  platform::sim::FileConsoleSession(paths).setConsoleUser(kChildUid);
  const fs::path session = platform::sim::FileSessionProbe::fileFor(paths, kChildUid);
  // The session file's folder may not exist yet in a fresh root.
  fs::create_directories(session.parent_path());
  platform::replaceFileDurably(session, "onConsole=true\nlocked=false\ndisplays=awake\n", 0644);
}

void Sandbox::startDaemon() {
  daemon_ = std::make_unique<Process>(
      std::vector<std::string>{installed(Installation::kDaemonExecutable).string()},
      daemonEnvironment(), logDirectory() / "daemon.log");
}

void Sandbox::killDaemon() {
  // stop with SIGKILL also reaps the daemon, so the reset that follows does not signal it again.
  if (daemon_) daemon_->stop(SIGKILL);
  daemon_.reset();
}

std::pair<std::string, int> Sandbox::app(const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment) {
  // The app's executable is followed by the caller's arguments. The whole command runs as the
  // child's uid, with a 30 s limit and its standard error in app.log.
  std::vector<std::string> command{installed(Installation::kAppExecutable).string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<std::string> variables{"ZAVEL_SYSTEM_ROOT=" + root_.string()};
  // The caller's variables come after ZAVEL_SYSTEM_ROOT.
  variables.insert(variables.end(), environment.begin(), environment.end());
  return run(asUser(kChildUid, command), variables, logDirectory() / "app.log",
             std::chrono::seconds(30));
}

std::optional<Json> Sandbox::status() {
  const auto [output, exit] = app({"--status"});
  // A non-zero exit or output that is not JSON both give absent, so pollers simply try again.
  if (exit != 0) return std::nullopt;
  try {
    return Json::parse(output);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json Sandbox::cloudGet(const std::string& path) {
  // The admin API is reached over plain HTTP; only the daemon is given the HTTPS URL and the CA.
  httplib::Client client(cloudHttp_);
  client.set_read_timeout(kAnswerTime);
  const auto response = client.Get(("/admin/api/" + path).c_str());
  // A missing response (connection failure or time-out) and any status other than 200 both throw.
  if (!response || response->status != 200) {
    throw std::runtime_error("the cloud did not answer GET " + path);
  }
  return Json::parse(response->body);
}

Json Sandbox::cloudPost(const std::string& path, const Json& body) {
  httplib::Client client(cloudHttp_);
  client.set_read_timeout(kAnswerTime);
  const auto response =
      client.Post(("/admin/api/" + path).c_str(), body.dump(), "application/json");
  if (!response || response->status != 200) {
    // When there is a response, its body is appended to the error, so a refusal shows the cloud's
    // reason.
    throw std::runtime_error("the cloud refused POST " + path +
                             (response ? ": " + response->body : std::string()));
  }
  return Json::parse(response->body);
}

Json Sandbox::feed(const Json& event) {
  // One event per line, with the newline added by write.
  filter_->write(event.dump());
  const auto answer = filter_->waitLine(
      [this](const std::string& line) {
        // Parsing does not throw here (the third argument); a line that is not JSON yields a
        // discarded value, which is not an object.
        const Json parsed = Json::parse(line, nullptr, false);
        // Update lines that arrive before the verdict are consumed and their flow ids kept in
        // cut_, so cutFlows still sees them.
        if (parsed.is_object() && parsed.value("event", "") == "update") {
          cut_.push_back(parsed.value("id", ""));
          return false;
        }
        // Any other line, even one that is not JSON, counts as the answer. It is parsed again
        // below with throwing on, so a non-JSON answer throws there.
        return true;
      },
      kAnswerTime);
  if (!answer) throw std::runtime_error("the filter did not answer");
  return Json::parse(*answer);
}

std::vector<std::string> Sandbox::cutFlows(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // If feed has already queued ids, nothing is waited for. Otherwise it waits in 500 ms slices
  // until one update arrives or `wait` passes; for example, with a wait of 1 s, at most about two
  // slices are tried.
  while (cut_.empty() && std::chrono::steady_clock::now() < deadline) {
    filter_->waitLine(
        [this](const std::string& line) {
          // Here the predicate stops at the first update line; lines before it that are not
          // updates are consumed and dropped.
          const Json parsed = Json::parse(line, nullptr, false);
          if (parsed.is_object() && parsed.value("event", "") == "update") {
            cut_.push_back(parsed.value("id", ""));
            return true;
          }
          return false;
        },
        std::chrono::milliseconds(500));
  }
  // Returns the collected ids and leaves cut_ empty, so each id is reported once.
  return std::exchange(cut_, {});
}

std::vector<std::string> Sandbox::systemDNS() {
  // A service without stored servers gives an empty list.
  return platform::sim::PlistNetworkConfiguration::dnsServers(platform::SystemPaths{root_}, kWiFi)
      .value_or(std::vector<std::string>{});
}

void Sandbox::pointSystemDNS(const std::vector<std::string>& servers) {
  // Written straight into the store, as a change made outside the daemon.
  platform::sim::PlistNetworkConfiguration::setDNSServers(platform::SystemPaths{root_}, kWiFi,
                                                          servers);
}

}  // namespace zavel::story
