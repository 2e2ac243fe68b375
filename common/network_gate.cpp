/*
 * Decides for each flow whether the network filter drops it, and converts the gate to and from
 * JSON. denies applies its rules in a fixed order. An inactive gate allows everything, the
 * daemon's own port 443 traffic passes, and DNS to the listed resolvers passes for the matching
 * caller. After that the blocked, social, dark-web and DNS-enforcement rules deny in turn. Host
 * names are compared only after normalisation, and the resolver tables are function-local statics
 * built once on first use.
 */
#include "common/network_gate.hpp"

#include <algorithm>
#include <array>

#include "common/host_name.hpp"
#include "common/social_domains.hpp"

namespace zavel {

namespace {

// Public resolvers whose plain addresses also answer DNS over HTTPS and TLS.
// clang-format off: one line per service
constexpr std::array<std::string_view, 16> kEncryptedResolverAddresses{
    "1.1.1.1",
    "1.0.0.1",
    "1.1.1.2",
    "1.0.0.2",
    "1.1.1.3",
    "1.0.0.3",  // Cloudflare
    "8.8.8.8",
    "8.8.4.4",  // Google
    "9.9.9.9",
    "149.112.112.112",  // Quad9
    "2606:4700:4700::1111",
    "2606:4700:4700::1001",  // Cloudflare
    "2001:4860:4860::8888",
    "2001:4860:4860::8844",  // Google
    "2620:fe::fe",
    "2620:fe::9",  // Quad9
};
// clang-format on

// DNS-over-HTTPS endpoints; subdomains match by label.
// clang-format off: one line per service
constexpr std::array<std::string_view, 9> kEncryptedResolvers{
    "dns.google",                   // Google
    "cloudflare-dns.com",           // Cloudflare, general
    "mozilla.cloudflare-dns.com",   // Cloudflare, browser partner
    "family.cloudflare-dns.com",    // Cloudflare, family
    "security.cloudflare-dns.com",  // Cloudflare, security
    "dns.quad9.net",                // Quad9
    "doh.opendns.com",              // OpenDNS
    "dns.nextdns.io",               // NextDNS
    "dns.adguard-dns.com",          // AdGuard
};
// clang-format on

bool listed(const std::vector<std::string_view>& table, std::string_view name) {
  // Linear and exact: the tables are short and the name is already normalised, so an upper-case
  // IPv6 address still matches.
  return std::find(table.begin(), table.end(), name) != table.end();
}

// Only a whole last label counts: abc.onion and onion match, while notonion and onion.example do
// not.
bool isOnion(std::string_view name) { return name == "onion" || name.ends_with(".onion"); }

}  // namespace

const std::vector<std::string_view>& NetworkGate::localResolvers() {
  static const std::vector<std::string_view> table{"127.0.0.1"};
  return table;
}

const std::vector<std::string_view>& NetworkGate::resolvers() {
  static const std::vector<std::string_view> table{"185.228.168.10", "185.228.169.11",
                                                   "2a0d:2a00:1::1", "2a0d:2a00:2::1"};
  return table;
}

const std::unordered_set<std::string_view>& NetworkGate::encryptedResolverAddresses() {
  static const std::unordered_set<std::string_view> set(kEncryptedResolverAddresses.begin(),
                                                        kEncryptedResolverAddresses.end());
  return set;
}

const std::unordered_set<std::string_view>& NetworkGate::encryptedResolvers() {
  static const std::unordered_set<std::string_view> set(kEncryptedResolvers.begin(),
                                                        kEncryptedResolvers.end());
  return set;
}

bool NetworkGate::denies(std::string_view host, std::string_view port, bool controlPlane,
                         bool systemDNS) const {
  if (!active) return false;
  // Checked before normalisation and before the blocked flag, so the daemon's HTTPS reaches any
  // host even when everything else is blocked.
  if (controlPlane && port == "443") return false;

  const NormalizedHost normalized(host);
  const std::string_view name = normalized.view();
  // These exemptions come before blocked, so DNS to the right resolver survives a blocked gate.
  // Each exemption belongs to one caller: the local resolver to the system resolver, and the
  // family resolvers to the daemon.
  if (port == "53") {
    if (systemDNS && listed(localResolvers(), name)) return false;
    if (controlPlane && listed(resolvers(), name)) return false;
  }
  if (blocked) return true;
  if (blockSocialMedia &&
      (SocialDomains::containsNormalized(name) || socialAddresses.contains(name))) {
    return true;
  }
  if (blockDarkWeb && isOnion(name)) return true;
  if (!enforceDNS) return false;

  // Ports are exact strings, so 053 is not 53. Both DNS ports are denied for every host not
  // exempted above.
  if (port == "53" || port == "853") return true;
  // Resolver addresses are denied only on 443; the same address on 80 passes.
  if (port == "443" && encryptedResolverAddresses().contains(name)) return true;
  // DNS-over-HTTPS names, and their subdomains by label, are denied on any port.
  return inDomainSet(name, encryptedResolvers());
}

json::Json toJson(const NetworkGate& gate) {
  // Sorted, so that equal gates encode to equal documents.
  std::vector<std::string_view> addresses(gate.socialAddresses.begin(), gate.socialAddresses.end());
  // The set's order is unspecified, so the array is sorted; the object keys are already kept in
  // order by the library.
  std::sort(addresses.begin(), addresses.end());
  return json::Json{{"active", gate.active},
                    {"blocked", gate.blocked},
                    {"enforceDNS", gate.enforceDNS},
                    {"blockDarkWeb", gate.blockDarkWeb},
                    {"blockSocialMedia", gate.blockSocialMedia},
                    {"socialAddresses", addresses}};
}

NetworkGate networkGateFromJson(const json::Json& value) {
  const json::Json& o = json::object(value, "gate");
  NetworkGate gate;
  gate.active = json::requiredBool(o, "active");
  gate.blocked = json::requiredBool(o, "blocked");
  gate.enforceDNS = json::requiredBool(o, "enforceDNS");
  gate.blockDarkWeb = json::requiredBool(o, "blockDarkWeb");
  gate.blockSocialMedia = json::requiredBool(o, "blockSocialMedia");
  const json::Json& addresses =
      json::asArray(json::required(o, "socialAddresses"), "socialAddresses");
  gate.socialAddresses.reserve(addresses.size());
  for (const json::Json& address : addresses) {
    // Duplicate addresses collapse into one set entry, and a non-string element rejects the whole
    // document.
    gate.socialAddresses.insert(json::asString(address, "socialAddresses"));
  }
  return gate;
}

}  // namespace zavel
