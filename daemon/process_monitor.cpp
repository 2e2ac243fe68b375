#include "daemon/process_monitor.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_set>

#include "common/family_ids.hpp"

namespace zavel::daemon::ProcessMonitor {

namespace {

using IdentifierSet = std::unordered_set<std::string_view>;

// Web browsers by bundle identifier, for those whose information list does not claim web
// addresses (or claims them in a way the URL-type test misses).
const IdentifierSet& browserIDs() {
  static const IdentifierSet ids = {
      // Apple
      "com.apple.Safari", "com.apple.SafariTechnologyPreview",
      // Google
      "com.google.Chrome", "com.google.Chrome.beta", "com.google.Chrome.canary",
      // Mozilla, and Tor Browser built on it
      "org.mozilla.firefox", "org.mozilla.nightly", "org.torproject.torbrowser",
      // Brave
      "com.brave.Browser", "com.brave.Browser.beta", "com.brave.Browser.nightly",
      // Microsoft, Opera, Vivaldi
      "com.microsoft.edgemac", "com.operasoftware.Opera", "com.operasoftware.OperaGX",
      "com.vivaldi.Vivaldi",
      // The Browser Company (Arc, Dia)
      "company.thebrowser.Browser", "company.thebrowser.dia",
      // Smaller ones
      "com.kagi.kagimacOS", "com.duckduckgo.macos.browser", "app.zen-browser.zen"};
  return ids;
}

// VPN client apps by bundle identifier.
const IdentifierSet& vpnIDs() {
  static const IdentifierSet ids = {"com.nordvpn.macos",
                                    "com.nordvpn.osx",
                                    "com.expressvpn.ExpressVPN",
                                    "ch.protonvpn.mac",
                                    "net.mullvad.MullvadVPN",
                                    "com.surfshark.vpnclient.macos",
                                    "com.wireguard.macos",
                                    "net.tunnelblick.tunnelblick",
                                    "com.privateinternetaccess.vpn"};
  return ids;
}

// VPN daemons that run outside an app bundle, by exact executable name.
constexpr std::string_view kVPNExecutables[] = {"openvpn", "wireguard-go", "mullvad-daemon"};

// Tor: Tor Browser, a tor executable anywhere, and tor-named executables inside Tor's own
// folders or the folder of the browser extension that carries its own tor.
constexpr std::string_view kTorBrowserID = "org.torproject.torbrowser";
constexpr std::string_view kTorExecutable = "tor";
constexpr std::string_view kTorFolder = "/Tor/";
constexpr std::string_view kTorExtensionFolder = "/cldoidikboihgcjfkhdeidbpclkineef/";

// The outermost application bundle: the path up to the first ".app/", with ".app".
constexpr std::string_view kApplicationMarker = ".app/";

std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One element of the URL types lists both web schemes.
bool handlesWebAddresses(const platform::PropertyList& information) {
  const auto types = information.get("CFBundleURLTypes");
  if (!types) return false;
  for (const auto& type : types->elements()) {
    const auto schemes = type.get("CFBundleURLSchemes");
    if (!schemes) continue;
    bool http = false;
    bool https = false;
    for (const auto& scheme : schemes->elements()) {
      const auto text = scheme.asString();
      http = http || text == "http";
      https = https || text == "https";
    }
    if (http && https) return true;
  }
  return false;
}

struct Application {
  std::optional<std::string> identifier;
  bool browser = false;
};

Application describe(const platform::BundleInfo& bundles, std::string_view path) {
  Application application;
  const auto description = bundles.describe(std::filesystem::path(path));
  if (!description) return application;
  application.identifier = description->identifier;
  application.browser = handlesWebAddresses(description->information) ||
                        (application.identifier && browserIDs().contains(*application.identifier));
  return application;
}

}  // namespace

std::vector<ObservedProcess> snapshot(const platform::ProcessTable& processes,
                                      const platform::BundleInfo& bundles) {
  const std::vector<std::int32_t> pids = processes.pids();
  std::vector<ObservedProcess> observed;
  observed.reserve(pids.size());
  // Reading a bundle is the dear part; a browser runs dozens of helpers from one bundle.
  std::map<std::string, Application, std::less<>> applications;
  for (const std::int32_t pid : pids) {
    // The path first: it is the cheaper read, and kernel threads, which have none, are
    // many.
    auto path = processes.executablePath(pid);
    if (!path) continue;
    const auto uid = processes.effectiveUid(pid);
    if (!uid) continue;
    ObservedProcess process{pid, *uid, std::move(*path), std::nullopt, false};
    if (const auto marker = process.path.find(kApplicationMarker); marker != std::string::npos) {
      const std::string_view application(process.path.data(),
                                         marker + kApplicationMarker.size() - 1);
      auto known = applications.find(application);
      if (known == applications.end()) {
        known = applications.emplace(application, describe(bundles, application)).first;
      }
      process.bundleID = known->second.identifier;
      process.browser = known->second.browser;
    }
    observed.push_back(std::move(process));
  }
  return observed;
}

bool hasVPN(const std::vector<ObservedProcess>& processes,
            const platform::NetworkConfiguration& store) {
  for (const auto& process : processes) {
    if (process.bundleID && vpnIDs().contains(*process.bundleID)) return true;
    const std::string_view name = lastComponent(process.path);
    if (std::find(std::begin(kVPNExecutables), std::end(kVPNExecutables), name) !=
        std::end(kVPNExecutables)) {
      return true;
    }
  }
  const auto services = store.serviceIdentifiers(FamilyIDs::kService);
  if (!services) return false;
  return std::any_of(services->begin(), services->end(), [&](const std::string& service) {
    return store.connectionStatus(service) == platform::ConnectionStatus::connected;
  });
}

bool hasTor(const std::vector<ObservedProcess>& processes) {
  std::string name;
  for (const auto& process : processes) {
    if (process.bundleID == kTorBrowserID) return true;
    // Only the letters of "tor" are compared, so ASCII lower-casing is all that matters.
    name = lastComponent(process.path);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (name == kTorExecutable) return true;
    const bool torNamed = name.starts_with(kTorExecutable);
    if (torNamed && (process.path.find(kTorFolder) != std::string::npos ||
                     process.path.find(kTorExtensionFolder) != std::string::npos)) {
      return true;
    }
  }
  return false;
}

void closeBrowsers(const std::vector<ObservedProcess>& processes, std::uint32_t uid,
                   const platform::ProcessTable& table) {
  for (const auto& process : processes) {
    if (process.uid != uid || !process.browser) continue;
    // The pid may name another process by now: check the pinned one is still what the
    // snapshot saw, then signal only it.
    const auto pinned = table.pin(process.pid);
    if (!pinned) continue;
    if (pinned->effectiveUid() != uid) continue;
    if (pinned->executablePath() != process.path) continue;
    pinned->kill();
  }
}

}  // namespace zavel::daemon::ProcessMonitor
