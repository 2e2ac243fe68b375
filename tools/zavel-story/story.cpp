/*
 * Tells the end-to-end story of one child's computer against the running Sandbox and, for real
 * curl and dig traffic, the NetworkLab, and prints each step as it is seen. Each step is opened by
 * Teller, which numbers it and, when the next one opens, prints how long it took. Each check is
 * retried once a second by `within` until it holds or its limit passes, when an Unseen names what
 * was not seen. Steps depend on their order: pairing yields the enrollment and device ids, the
 * held flow's id is reused to see the pause cut it, and the daemon is killed before it is
 * restarted. Any exception ends the story with its text and the tail of each program's log. serve
 * pairs once and prints how a person can use the running system by hand.
 */
#include "tools/zavel-story/story.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/uuid_text.hpp"

namespace zavel::story {

namespace {

using json::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// A check that did not hold; ends the story with its text.
struct Unseen : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Polls `check` once a second until it holds or `limit` has passed.
void within(seconds limit, const std::string& what, const std::function<bool()>& check) {
  // `check` runs at least once, even with a zero limit. After a failed check the loop sleeps one
  // second, so a check that never holds runs roughly limit + 1 times.
  const auto deadline = Clock::now() + limit;
  while (!check()) {
    if (Clock::now() >= deadline) {
      // For example, "the held flow cut" with a 40 s limit becomes "the held flow cut (not seen
      // within 40 s)".
      throw Unseen(what + " (not seen within " + std::to_string(limit.count()) + " s)");
    }
    std::this_thread::sleep_for(seconds(1));
  }
}

class Teller {
 public:
  Teller(Sandbox& system, std::ostream& out) : system_(system), out_(out) {}

  // Closing the previous step first means each step's time runs from its own title to the next
  // one.
  void step(const std::string& title) {
    finishStep();
    out_ << "\n" << ++number_ << ". " << title << "\n";
    stepStarted_ = Clock::now();
    open_ = true;
  }
  void say(const std::string& line) { out_ << "   " << line << "\n"; }
  // Does nothing when no step is open, so calling it twice prints one ✓.
  void finishStep() {
    if (!open_) return;
    // Seconds as a double, printed with one decimal: 2.345 s shows as "2.3 s".
    const auto took = std::chrono::duration<double>(Clock::now() - stepStarted_).count();
    out_ << "   ✓ seen (" << std::fixed << std::setprecision(1) << took << " s)\n";
    open_ = false;
  }

  Sandbox& system() { return system_; }

 private:
  Sandbox& system_;
  std::ostream& out_;
  int number_ = 0;
  bool open_ = false;
  Clock::time_point stepStarted_;
};

Json newFlow(const std::string& id, const std::string& host, const std::string& address,
             const std::string& port) {
  // Flows are attributed to the child's uid; appPid is a fixed number.
  return Json{
      {"event", "newFlow"}, {"id", id},       {"remote", {{"host", address}, {"port", port}}},
      {"hostName", host},   {"appPid", 4242}, {"appUid", Sandbox::kChildUid},
      {"socket", true}};
}

// The filter's verdict for a new flow to `host`.
std::string verdict(Sandbox& system, const std::string& id, const std::string& host,
                    const std::string& address, const std::string& port = "443") {
  const Json answer = system.feed(newFlow(id, host, address, port));
  // If the answer has no "verdict" field, the whole answer comes back as text, so a failing check
  // still shows what the filter said.
  return answer.value("verdict", answer.dump());
}

// Both "filterData" and "pass" let a flow through.
bool allowed(const std::string& verdict) { return verdict == "filterData" || verdict == "pass"; }

std::string dig(Sandbox& system, const std::string& name, const std::string& field) {
  std::vector<std::string> command{
      "dig", "+tries=1", "+time=3", "@127.0.0.1", "-p", std::to_string(system.dnsPort()), name};
  // For "status", dig prints only its header comments. Any other field is taken as the record type
  // and answered with +short.
  if (field == "status") {
    command.insert(command.end(), {"+noall", "+comments"});
  } else {
    command.insert(command.end(), {field, "+short"});
  }
  // The exit status is not used; a failed query shows up as empty output or as "no answer".
  const auto [output, exit] = run(command, {}, system.logDirectory() / "dig.log", seconds(10));
  if (field != "status") return output;
  const auto at = output.find("status: ");
  if (at == std::string::npos) return "no answer";
  // 8 is the length of "status: ". For example, "status: REFUSED, id: 7" gives "REFUSED".
  return output.substr(at + 8, output.find(',', at) - at - 8);
}

Json events(Sandbox& system) { return system.cloudGet("events"); }

bool hasEvent(Sandbox& system, const std::string& reason) {
  // Each check fetches the cloud's whole event list again.
  for (const Json& event : events(system)) {
    if (event.value("reason", "") == reason) return true;
  }
  return false;
}

std::string linkOf(const std::string& output) {
  // Takes the first word that starts with "http" and ends at a space or a newline. Output without
  // one gives an empty link.
  const auto at = output.find("http");
  if (at == std::string::npos) return {};
  return output.substr(at, output.find_first_of(" \n", at) - at);
}

// Only "paused" differs between the story's policies; every other field stays as here.
Json policy(bool paused) {
  return Json{{"schedules", Json::array()},
              {"paused", paused},
              {"grants", Json::array()},
              {"dailyLimitMinutes", 120},
              {"blockVPN", true},
              {"blockDarkWeb", true},
              {"socialMedia", {{"mode", "always"}, {"schedules", Json::array()}}}};
}

// The app's --begin once the daemon answers it: what the app printed, and the link in it.
std::pair<std::string, std::string> askToPair(Sandbox& system) {
  std::pair<std::string, std::string> shown;
  // --begin is retried for up to 20 s, because the daemon may not be answering yet. A non-zero
  // exit counts as no link.
  within(seconds(20), "an enrollment link from the app", [&] {
    const auto [output, exit] = system.app({"--begin"});
    shown = {output, exit == 0 ? linkOf(output) : std::string()};
    return !shown.second.empty();
  });
  return shown;
}

void indent(Teller& teller, const std::string& text) {
  std::istringstream lines(text);
  // Each line of `text` becomes its own indented line of the step.
  for (std::string line; std::getline(lines, line);) teller.say(line);
}

// The last lines each program wrote to its log, since the sandbox goes with the story.
void printLogTails(Sandbox& system, std::ostream& out) {
  // A 12-line window per log: the oldest line is dropped once a 13th arrives.
  constexpr std::size_t kTail = 12;
  std::error_code error;
  // Logs come in directory order, and an unreadable folder prints nothing.
  for (const auto& entry : std::filesystem::directory_iterator(system.logDirectory(), error)) {
    std::ifstream in(entry.path());
    std::deque<std::string> tail;
    for (std::string line; std::getline(in, line);) {
      tail.push_back(line);
      if (tail.size() > kTail) tail.pop_front();
    }
    // Empty logs are left out of the report.
    if (tail.empty()) continue;
    out << "   --- " << entry.path().filename().string() << "\n";
    for (const std::string& line : tail) out << "   " << line << "\n";
  }
}

// Real clients in the story's network: curl as the child, dig to any server. The kernel's
// rules, not the fed flows, decide what they reach.
using Host = NetworkLab::Host;

NetworkLab::Fetch fetch(const NetworkLab& lab, const Host& host, bool ipv6 = false) {
  // The child's uid makes the request, to the host's IPv6 address when asked and to its IPv4
  // address otherwise.
  return lab.fetch(Sandbox::kChildUid, host.name, ipv6 ? host.ipv6 : host.ipv4);
}

// Waits until curl reaches `host` (or, with `reached` false, until it is blocked); what it
// saw last.
std::string fetchUntil(const NetworkLab& lab, const Host& host, bool reached, seconds limit,
                       const std::string& what) {
  std::string outcome;
  // Only `reached` is compared; the outcome text of the last try is returned for the report.
  within(limit, what, [&] {
    const auto fetched = fetch(lab, host);
    outcome = fetched.outcome;
    return fetched.reached == reached;
  });
  return outcome;
}

void stepSiteReached(Teller& t, const NetworkLab& lab) {
  t.step("The child's browser reaches a site through the local resolver");
  Sandbox& system = t.system();
  const Host& site = NetworkLab::kSite;
  // Both record types have to match the lab's addresses exactly before any fetch is tried.
  const std::string ipv4 = lab.dig("127.0.0.1", system.dnsPort(), site.name, "A");
  const std::string ipv6 = lab.dig("127.0.0.1", system.dnsPort(), site.name, "AAAA");
  if (ipv4 != site.ipv4 || ipv6 != site.ipv6) {
    throw Unseen(std::string(site.name) + " resolved to '" + ipv4 + "' and '" + ipv6 +
                 "' through the local resolver");
  }
  t.say(std::string(site.name) + " → " + ipv4 + ", " + ipv6 + " through the local resolver");
  std::string outcome6;
  // Both fetches run on each try; the IPv4 outcome is not kept.
  within(seconds(15), "curl reaching the site over IPv4 and IPv6", [&] {
    const auto fetched6 = fetch(lab, site, true);
    outcome6 = fetched6.outcome;
    return fetch(lab, site).reached && fetched6.reached;
  });
  t.say("curl http://" + std::string(site.name) + "/ as the child: 200 over IPv4 · " + outcome6 +
        " over IPv6");
}

void stepSocialBlockedInKernel(Teller& t, const NetworkLab& lab) {
  t.step("A social site's address is blocked in the kernel once its name is asked");
  Sandbox& system = t.system();
  const Host& social = NetworkLab::kSocial;
  // The site has to be reachable before its name is looked up. This shows that the block which
  // follows comes from the lookup and not from a rule that was already there.
  const auto first = fetch(lab, social);
  if (!first.reached) {
    throw Unseen("the social site blocked before anyone asked for its name: " + first.outcome);
  }
  const std::string before = first.outcome;
  t.say("curl http://" + std::string(social.name) + "/ at " + social.ipv4 +
        " before anyone asked for the name: " + before);
  const std::string refused = dig(system, social.name, "status");
  const std::string aliasRefused = dig(system, NetworkLab::kSocialAlias, "status");
  // The AAAA answer for the alias is not used here.
  dig(system, NetworkLab::kSocialAlias, "AAAA");
  if (refused != "REFUSED" || aliasRefused != "REFUSED") {
    throw Unseen("the local resolver answered " + refused + " for " + social.name + " and " +
                 aliasRefused + " for its alias");
  }
  t.say(std::string(social.name) + " → REFUSED · " + NetworkLab::kSocialAlias + ", an alias of " +
        social.name + " → REFUSED, its addresses " + social.ipv4 + " and " + social.ipv6 +
        " learned by the local resolver");
  std::string outcome4;
  std::string outcome6;
  // The ordinary site must stay reachable in the same try, so the block is specific to the social
  // site's addresses.
  within(seconds(20), "the social site's addresses blocked, the ordinary site reached", [&] {
    const auto fetched4 = fetch(lab, social);
    const auto fetched6 = fetch(lab, social, true);
    outcome4 = fetched4.outcome;
    outcome6 = fetched6.outcome;
    return !fetched4.reached && !fetched6.reached && fetch(lab, NetworkLab::kSite).reached;
  });
  t.say("curl at " + std::string(social.ipv4) + ": " + outcome4 + " · at " + social.ipv6 + ": " +
        outcome6 + " · " + NetworkLab::kSite.name + ": 200");
}

void stepOnlyLocalDNS(Teller& t, const NetworkLab& lab) {
  t.step("DNS goes through the local resolver only");
  Sandbox& system = t.system();
  const Host& site = NetworkLab::kSite;
  std::string local;
  within(seconds(15), "other resolvers unreachable, the local one answering", [&] {
    // The local answer is read on every try, so the report shows the one from the try that held.
    local = lab.dig("127.0.0.1", system.dnsPort(), site.name);
    // dig straight at the site's own addresses on the lab's DNS port must give nothing over both
    // IPv4 and IPv6.
    return lab.dig(site.ipv4, NetworkLab::kDnsPort, site.name).empty() &&
           lab.dig(site.ipv6, NetworkLab::kDnsPort, site.name).empty() && local == site.ipv4;
  });
  t.say("dig @" + std::string(site.ipv4) + " " + site.name + ": no answer · dig @" + site.ipv6 +
        ": no answer · through the local resolver: " + local);
}

// Fixed when the program is built: with it false, the window step is skipped and no pictures are
// listed at the end.
constexpr bool kAppHasWindow = ZAVEL_STORY_APP_WINDOW;

// Pictures of the app's window: the live one as the child sees it now, and the preview with
// its sample data. Written by the app as the child into the sandbox, then copied to a folder
// that outlives it (ZAVEL_STORY_SNAPSHOTS, else a new one under the temp directory).
std::filesystem::path snapshotTheApp(Sandbox& system, Teller& t) {
  namespace fs = std::filesystem;
  const fs::path inside = system.root() / "snapshots";
  fs::create_directories(inside);
  // The app runs as the child, so the folder it writes into must belong to the child's uid and
  // gid.
  if (::chown(inside.c_str(), Sandbox::kChildUid, Sandbox::kChildUid) != 0) {
    throw Unseen("cannot hand the snapshot folder to the child");
  }
  // Qt keeps its scene graph's image caches at exit; in a sanitizer build the app's own leak
  // check is the window test's, with full stacks to tell Qt's caches from the app's.
  const std::vector<std::string> headless{"QT_QPA_PLATFORM=offscreen",
                                          "ASAN_OPTIONS=detect_leaks=0"};
  const auto live = system.app({"--live-snapshot", (inside / "app-live.png").string()}, headless);
  const auto preview =
      system.app({"--preview", "--snapshot", (inside / "app-preview.png").string()}, headless);
  // Either picture missing ends the story.
  if (live.second != 0 || preview.second != 0) throw Unseen("the app did not write its pictures");

  fs::path outside;
  // An empty ZAVEL_STORY_SNAPSHOTS counts as unset.
  if (const char* chosen = std::getenv("ZAVEL_STORY_SNAPSHOTS"); chosen && *chosen) {
    outside = chosen;
    fs::create_directories(outside);
  } else {
    std::string pattern = (fs::temp_directory_path() / "zavel-story-snapshots.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw Unseen("cannot make a snapshot folder");
    outside = pattern;
  }
  for (const char* name : {"app-live.png", "app-preview.png"}) {
    // overwrite_existing lets a named folder be reused from one run to the next.
    fs::copy_file(inside / name, outside / name, fs::copy_options::overwrite_existing);
    t.say(std::string(name) + ": " + std::to_string(fs::file_size(outside / name)) + " bytes");
  }
  return outside;
}

}  // namespace

bool tell(Sandbox& system, const NetworkLab& lab, std::ostream& out) {
  Teller t(system, out);
  try {
    t.step("The child's computer asks to be paired and shows the link");
    const auto [shown, link] = askToPair(system);
    indent(t, shown);
    // 11 is the length of "enrollment=": the id is whatever follows it in the link.
    const std::string enrollmentId = link.substr(link.find("enrollment=") + 11);

    t.step("The parent claims it for Ana on the cloud and sets a policy");
    const Json device =
        system.cloudPost("enrollments/" + enrollmentId + "/claim", Json{{"childName", "Ana"}});
    // at() throws when a field is missing, and that ends the story through the catch below.
    const std::string deviceId = device.at("deviceId").get<std::string>();
    const Json set = system.cloudPost("devices/" + deviceId + "/policy", policy(false));
    const std::int64_t version = set.at("version").get<std::int64_t>();
    t.say("device " + deviceId + ", policy version " + std::to_string(version) +
          ": social media blocked, 120 min a day, VPN and dark web blocked");

    t.step("The device pairs and receives the policy");
    // The status must show the policy version the cloud just returned, not only a paired state,
    // and both the filter and the DNS must be ready.
    within(seconds(40), "a paired status with the policy, protected", [&] {
      const auto status = system.status();
      return status && status->value("paired", false) && status->value("childName", "") == "Ana" &&
             status->contains("policy") && (*status)["policy"].value("version", -1) == version &&
             (*status)["decision"].value("reason", "") == "allowed" &&
             status->value("filterReady", false) && status->value("dnsReady", false);
    });
    t.say("paired for Ana, decision allowed, filter and DNS ready");

    // A build without the window (TSan: Qt is not built for it) has no pictures to take.
    std::optional<std::filesystem::path> pictures;
    if (kAppHasWindow) {
      t.step("The app's window shows Ana's day");
      pictures = snapshotTheApp(system, t);
    }

    t.step("The filter judges flows by the daemon's gate");
    std::string ordinaryFlow;
    // Each try feeds three new flows with fresh ids, since an id is fed only once.
    within(seconds(15), "social site dropped, encrypted DNS dropped, ordinary site allowed", [&] {
      const std::string social =
          verdict(system, newUUIDText(), "www.instagram.com", "198.51.100.20");
      const std::string encrypted = verdict(system, newUUIDText(), "dns.google", "198.51.100.30");
      // Overwritten on each try, so the id kept is the ordinary flow of the try that held. That
      // flow is the one the pause must cut later.
      ordinaryFlow = newUUIDText();
      const std::string ordinary =
          verdict(system, ordinaryFlow, "www.example.org", "198.51.100.10");
      return social == "drop" && encrypted == "drop" && allowed(ordinary);
    });
    t.say("www.instagram.com: drop · dns.google: drop · www.example.org: allowed (held)");
    // Unlike the local resolver steps below, these queries go through the daemon to the family
    // resolver.
    const std::string answer = dig(system, "www.example.org", "A");
    const std::string refused = dig(system, "www.instagram.com", "status");
    t.say("DNS through the daemon: www.example.org → " + answer.substr(0, answer.find('\n')) +
          " · www.instagram.com → " + refused);
    // Only the first answer line is shown, but the whole output is searched for an address under
    // 192.0.2.
    if (answer.find("192.0.2.") == std::string::npos || refused != "REFUSED") {
      throw Unseen("the local resolver did not answer through the family resolver");
    }

    stepSiteReached(t, lab);
    stepSocialBlockedInKernel(t, lab);
    stepOnlyLocalDNS(t, lab);

    t.step("The parent pauses the device; the filter cuts the held flow");
    system.cloudPost("devices/" + deviceId + "/policy", policy(true));
    std::vector<std::string> cut;
    within(seconds(40), "the held flow cut", [&] {
      // Ids are gathered across tries, because an update for another flow may come first.
      for (const std::string& id : system.cutFlows(seconds(1))) cut.push_back(id);
      return std::find(cut.begin(), cut.end(), ordinaryFlow) != cut.end();
    });
    // The new flow's verdict is printed without a check.
    t.say("www.example.org cut; a new flow: " +
          verdict(system, newUUIDText(), "www.example.org", "198.51.100.10"));
    t.say("curl http://" + std::string(NetworkLab::kSite.name) + "/: " +
          fetchUntil(lab, NetworkLab::kSite, false, seconds(15), "the site blocked in the pause"));
    system.cloudPost("devices/" + deviceId + "/policy", policy(false));
    // Resuming sends the unpaused policy again, and ordinary flows must then be allowed by the
    // filter and reachable by curl.
    within(seconds(40), "ordinary sites allowed again after the pause", [&] {
      return allowed(verdict(system, newUUIDText(), "www.example.org", "198.51.100.10"));
    });
    fetchUntil(lab, NetworkLab::kSite, true, seconds(15), "the site reached after the pause");
    t.say("the parent resumed: ordinary sites allowed again, curl reaches the site");

    t.step("Someone points the system DNS elsewhere; the daemon takes it back");
    // Shows the servers the store holds now, before they are changed.
    t.say("Wi-Fi DNS: " + json::Json(system.systemDNS()).dump() + " (taken over from " +
          Sandbox::kHomeRouter + "); someone sets [\"192.0.2.53\"]");
    system.pointSystemDNS({"192.0.2.53"});
    within(seconds(15), "the system DNS pointing at the local resolver again",
           [&] { return system.systemDNS() == std::vector<std::string>{"127.0.0.1"}; });
    within(seconds(30), "a dnsChanged event at the cloud",
           [&] { return hasEvent(system, "dnsChanged"); });
    t.say("Wi-Fi DNS back to [\"127.0.0.1\"]; the cloud has a dnsChanged event");

    t.step("The daemon is killed; the filter fails closed");
    system.killDaemon();
    // Up to 40 s are allowed for the filter to start dropping once the daemon is gone.
    within(seconds(40), "ordinary flows dropped without the daemon", [&] {
      return verdict(system, newUUIDText(), "www.example.org", "198.51.100.10") == "drop";
    });
    t.say("no gate for over 20 s: www.example.org dropped");
    t.say("curl http://" + std::string(NetworkLab::kSite.name) + "/: " +
          fetchUntil(lab, NetworkLab::kSite, false, seconds(15),
                     "the site blocked without the daemon"));

    t.step("The daemon restarts and reports serviceInterrupted");
    // The same executable and environment as at the start.
    system.startDaemon();
    within(seconds(30), "a serviceInterrupted event at the cloud",
           [&] { return hasEvent(system, "serviceInterrupted"); });
    // Ordinary flows must be allowed again and curl must reach the site once more.
    within(seconds(20), "ordinary flows allowed again", [&] {
      return allowed(verdict(system, newUUIDText(), "www.example.org", "198.51.100.10"));
    });
    fetchUntil(lab, NetworkLab::kSite, true, seconds(20), "the site reached again");
    t.say(
        "the cloud has a serviceInterrupted event; ordinary sites allowed again, curl "
        "reaches the site");

    t.step("The parent removes the device; the protection is released");
    // The cloud is told to remove the device; the rest of the step waits for the system to let go.
    system.cloudPost("devices/" + deviceId + "/remove", Json::object());
    within(seconds(40), "an unpaired status", [&] {
      const auto status = system.status();
      // A missing "paired" field reads as true here, so only an explicit false passes.
      return status && !status->value("paired", true);
    });
    // Being released means that the home router's DNS is restored and that a social site is
    // allowed again.
    within(seconds(15), "the home router's DNS back and the gate inactive", [&] {
      return system.systemDNS() == std::vector<std::string>{Sandbox::kHomeRouter} &&
             allowed(verdict(system, newUUIDText(), "www.instagram.com", "198.51.100.20"));
    });
    t.say("unpaired; Wi-Fi DNS back to " + std::string(Sandbox::kHomeRouter) +
          "; social sites no longer filtered");
    std::string otherResolver;
    // With no kernel rules left, dig straight at another server answers and curl reaches the
    // social site.
    within(seconds(15), "the kernel's rules gone: other resolvers and the social site reached",
           [&] {
             otherResolver =
                 lab.dig(NetworkLab::kSite.ipv4, NetworkLab::kDnsPort, NetworkLab::kSite.name);
             return !otherResolver.empty() && fetch(lab, NetworkLab::kSocial).reached;
           });
    t.say("the kernel's rules are gone: dig @" + std::string(NetworkLab::kSite.ipv4) + " → " +
          otherResolver + " · curl " + NetworkLab::kSocial.name + " at " +
          NetworkLab::kSocial.ipv4 + ": 200");
    // Closes the last step, so it gets its ✓ before the summary.
    t.finishStep();
    out << "\nEvery step was seen. Bypass events at the cloud:";
    // A missing reason prints as "?".
    for (const Json& event : events(system)) out << " " << event.value("reason", "?");
    if (pictures) out << "\nPictures of the app's window: " << pictures->string();
    out << "\n";
    return true;
  } catch (const std::exception& error) {
    out << "   ✗ " << error.what() << "\n";
    printLogTails(system, out);
    return false;
  }
}

void serve(Sandbox& system, std::ostream& out) {
  // Waits up to 20 s for the link, the same as in the story. Pairing is only asked for here and is
  // left to the person reading the instructions.
  const std::string output = askToPair(system).first;
  // The status command spells out by hand what asUser and app do, for someone to paste into a
  // shell.
  out << "The system runs in " << system.root().string() << ".\n\n"
      << "The child's computer asks to be paired:\n"
      << output << "\nThe parent's page: " << system.parentPage() << "\n"
      << "The app's status:  ZAVEL_SYSTEM_ROOT=" << system.root().string()
      << " setpriv --reuid=" << Sandbox::kChildUid << " --regid=" << Sandbox::kChildUid
      << " --clear-groups -- \"" << system.root().string()
      << "/Applications/Zavel Family.app/Contents/MacOS/Zavel Family\" --status --human\n"
      << "DNS through the daemon: dig @127.0.0.1 -p " << system.dnsPort() << " www.example.org\n"
      << "\nCtrl-C stops everything.\n"
      << std::flush;
}

}  // namespace zavel::story
