/*
 * Moves the process into its own network namespace, forks a child that takes a second namespace
 * and serves web and DNS there, and joins the two with a veth pair through ip commands. The
 * constructor must come first, in a single-threaded process. wire then uses the child's pid in
 * internet_, and fetch and dig write to the log_ that wire stores. One byte on a pipe keeps the
 * constructor from returning until the child's namespace exists. startedIn lets
 * inMachineNetworkNamespace tell whether the process has left the namespace it began in.
 */
#include "tools/zavel-story/network_lab.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "tools/zavel-story/process.hpp"

namespace zavel::story {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOurLink = "zavel-lab";
constexpr const char* kInternetLink = "internet";
constexpr const char* kOurIPv4 = "10.200.0.1/24";
constexpr const char* kOurIPv6 = "fd00:200::1/64";
constexpr int kWebPort = 80;

// The DNS server of the internet: every question answered the way the family resolver's
// stand-in answers it, over UDP on every address.
void serveDns() {
  const FamilyResolver::FixedAnswers answers = NetworkLab::answers();
  const platform::UniqueFd owned(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int fd = owned.get();
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(NetworkLab::kDnsPort);
  any.sin6_addr = in6addr_any;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return;
  for (;;) {
    Bytes query(4096);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const ssize_t got =
        ::recvfrom(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&peer), &length);
    if (got <= 0) continue;
    query.resize(static_cast<std::size_t>(got));
    if (const auto response = FamilyResolver::respond(query, answers)) {
      ::sendto(fd, response->data(), response->size(), 0, reinterpret_cast<const sockaddr*>(&peer),
               length);
    }
  }
}

// The forked internet: a namespace of its own, then its servers until it is killed. It dies
// with the story, which forked it from its only thread.
[[noreturn]] void beTheInternet(pid_t story, int ready) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The check follows prctl: had the story already died, this process would have a new parent, so
  // a death the signal came too late for is still caught.
  if (::getppid() != story) ::_exit(0);
  // This fork came after the story's own unshare, so this namespace is a third one, apart from
  // both the machine's and the story's; 'r' or 'x' tells the waiting constructor which way it
  // went.
  const char report = ::unshare(CLONE_NEWNET) == 0 ? 'r' : 'x';
  (void)!::write(ready, &report, 1);
  ::close(ready);
  if (report != 'r') ::_exit(1);
  std::thread(serveDns).detach();
  // listen blocks while it serves, so reaching the exit after it means it could not listen.
  httplib::Server web;
  web.Get("/", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("the internet answers at " + request.local_addr + "\n", "text/plain");
  });
  // One socket for both families: a new namespace binds IPv6 sockets dual-stack.
  web.listen("::", kWebPort);
  ::_exit(1);
}

void ip(const std::vector<std::string>& arguments, const fs::path& log, pid_t inside = 0) {
  std::vector<std::string> command;
  // With a pid, nsenter runs ip inside that process's network namespace.
  if (inside != 0) command = {"nsenter", "--target", std::to_string(inside), "--net", "--"};
  command.push_back("ip");
  command.insert(command.end(), arguments.begin(), arguments.end());
  const auto [output, exit] = run(command, {}, log, std::chrono::seconds(10));
  if (exit != 0) {
    std::string text;
    for (const std::string& word : command) text += " " + word;
    throw std::runtime_error("the lab network could not be wired:" + text + " (see " +
                             log.string() + ")");
  }
}

std::array<std::uint8_t, 4> ipv4Bytes(const char* text) {
  std::array<std::uint8_t, 4> bytes{};
  ::inet_pton(AF_INET, text, bytes.data());
  return bytes;
}

std::array<std::uint8_t, 16> ipv6Bytes(const char* text) {
  std::array<std::uint8_t, 16> bytes{};
  ::inet_pton(AF_INET6, text, bytes.data());
  return bytes;
}

using NamespaceId = std::pair<dev_t, ino_t>;

// A namespace is identified by the device and inode of /proc/<pid>/ns/net; "self" names this
// process.
std::optional<NamespaceId> networkNamespaceOf(const std::string& process) {
  struct stat status {};
  if (::stat(("/proc/" + process + "/ns/net").c_str(), &status) != 0) return std::nullopt;
  return NamespaceId{status.st_dev, status.st_ino};
}

// The namespace the process left for the lab's.
std::optional<NamespaceId> startedIn;

// Example: exit 7 gives "blocked (curl exit 7: refused)" and exit 35 gives "blocked (curl exit
// 35)"; -1 is what run returns when curl outlived its time.
std::string curlFailure(int exit) {
  static const std::map<int, std::string> kWhy{
      {6, "name not resolved"}, {7, "refused"},      {28, "timed out"},
      {52, "empty reply"},      {55, "send failed"}, {56, "connection reset"},
      {-1, "curl did not end"},
  };
  const auto known = kWhy.find(exit);
  return "blocked (curl exit " + std::to_string(exit) +
         (known == kWhy.end() ? std::string() : ": " + known->second) + ")";
}

}  // namespace

bool inMachineNetworkNamespace() {
  const auto ours = networkNamespaceOf("self");
  // True when this namespace cannot be read, when no lab was made, or when it is still the
  // starting one; otherwise true only when it matches pid 1's, and false when pid 1's cannot be
  // read.
  if (!ours || !startedIn || *ours == *startedIn) return true;
  const auto machine = networkNamespaceOf("1");
  return machine && *machine == *ours;
}

NetworkLab::NetworkLab() {
  if (::geteuid() != 0) throw std::runtime_error("the lab network needs root");
  std::error_code error;
  // unshare moves only the calling thread, so any thread count in /proc/self/task other than one
  // is refused.
  const auto threads =
      std::distance(fs::directory_iterator("/proc/self/task", error), fs::directory_iterator());
  if (error || threads != 1) {
    throw std::runtime_error("the lab network must be made before any thread starts");
  }
  // Recorded before unshare, so it names the namespace being left.
  startedIn = networkNamespaceOf("self");
  if (!startedIn) throw std::runtime_error("cannot read this process's network namespace");
  if (::unshare(CLONE_NEWNET) != 0) {
    throw std::system_error(errno, std::generic_category(), "a network namespace of our own");
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  platform::UniqueFd reading(ends[0]);
  platform::UniqueFd writing(ends[1]);
  const pid_t story = ::getpid();
  internet_ = ::fork();
  if (internet_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (internet_ == 0) {
    reading.reset();
    beTheInternet(story, writing.release());
  }
  // With the parent's write end closed, a child that dies before reporting makes read return 0
  // instead of blocking.
  writing.reset();
  char report = 0;
  ssize_t got;
  while ((got = ::read(reading.get(), &report, 1)) < 0 && errno == EINTR) {
  }
  if (got != 1 || report != 'r') {
    ::kill(internet_, SIGKILL);
    ::waitpid(internet_, nullptr, 0);
    internet_ = 0;
    throw std::runtime_error("the internet's namespace could not be made");
  }
}

NetworkLab::~NetworkLab() {
  if (internet_ <= 0) return;
  ::kill(internet_, SIGKILL);
  while (::waitpid(internet_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void NetworkLab::wire(const fs::path& log) {
  log_ = log;
  const std::string peer = std::to_string(internet_);
  ip({"link", "set", "lo", "up"}, log);
  // The veth pair is made here, and its peer end is moved into the internet's namespace, found by
  // pid.
  ip({"link", "add", kOurLink, "type", "veth", "peer", "name", kInternetLink, "netns", peer}, log);
  ip({"address", "add", kOurIPv4, "dev", kOurLink}, log);
  // nodad skips duplicate address detection, so the IPv6 address is usable at once rather than
  // tentative.
  ip({"-6", "address", "add", kOurIPv6, "dev", kOurLink, "nodad"}, log);
  ip({"link", "set", kOurLink, "up"}, log);
  ip({"link", "set", "lo", "up"}, log, internet_);
  for (const Host& host : {kSite, kSocial}) {
    ip({"address", "add", std::string(host.ipv4) + "/24", "dev", kInternetLink}, log, internet_);
    ip({"-6", "address", "add", std::string(host.ipv6) + "/64", "dev", kInternetLink, "nodad"}, log,
       internet_);
  }
  ip({"link", "set", kInternetLink, "up"}, log, internet_);
}

FamilyResolver::FixedAnswers NetworkLab::answers() {
  FamilyResolver::FixedAnswers answers;
  for (const Host& host : {kSite, kSocial}) {
    answers.emplace(host.name,
                    FamilyResolver::FixedAnswer{ipv4Bytes(host.ipv4), ipv6Bytes(host.ipv6), {}});
  }
  // The alias carries kSocial's addresses and has kSocial.name as its CNAME target, so the alias
  // resolves to the social site.
  answers.emplace(kSocialAlias, FamilyResolver::FixedAnswer{ipv4Bytes(kSocial.ipv4),
                                                            ipv6Bytes(kSocial.ipv6), kSocial.name});
  return answers;
}

NetworkLab::Fetch NetworkLab::fetch(std::uint32_t uid, const std::string& name,
                                    const std::string& address) const {
  // --resolve pins name:80 to the address, so curl does no DNS lookup; an IPv6 address needs
  // brackets, as fd00:200::2 becomes [fd00:200::2].
  const bool ipv6 = address.find(':') != std::string::npos;
  const std::string pinned = ipv6 ? "[" + address + "]" : address;
  const auto [output, exit] = run(
      asUser(uid, {"curl", "--silent", "--show-error", "--output", "/dev/null", "--write-out",
                   "%{http_code}", "--max-time", "4", "--resolve",
                   name + ":" + std::to_string(kWebPort) + ":" + pinned, "http://" + name + "/"}),
      {}, log_, std::chrono::seconds(10));
  const std::string status = output.substr(0, output.find('\n'));
  if (exit == 0 && status == "200") return {true, "200"};
  // Exit 0 with another status gives something like "HTTP 404"; a curl failure gives curlFailure's
  // text.
  return {false, exit == 0 ? "HTTP " + status : curlFailure(exit)};
}

std::string NetworkLab::dig(const std::string& server, std::uint16_t port, const std::string& name,
                            const std::string& type) const {
  const auto [output, exit] = run({"dig", "+tries=1", "+time=2", "@" + server, "-p",
                                   std::to_string(port), name, type, "+short"},
                                  {}, log_, std::chrono::seconds(10));
  // dig +short prints one answer per line and a failure as lines starting with ";;"; for a CNAME
  // answer the first line is the target name.
  if (exit != 0 || output.empty() || output.starts_with(";;")) return {};
  return output.substr(0, output.find('\n'));
}

}  // namespace zavel::story
