/*
 * Turns a NetworkGate into one nftables transaction. tableName names the table in every statement.
 * canonicalAddress checks each untrusted address and rewrites it in canonical form, and
 * nftAddresses in the header sorts the results into the IPv4 and IPv6 sets that appendSet writes.
 * compileRuleset then adds an output chain that sends denied traffic to a "cut" chain.
 */
#include "platform/linux/nft_ruleset.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace zavel::platform::linux {

namespace {

// Longer than any address text, so a longer input is not one.
constexpr std::size_t kMaxAddressText = INET6_ADDRSTRLEN;

void appendSet(std::string& out, std::string_view name, std::string_view type,
               const std::set<std::string>& elements) {
  out += "\tset ";
  out += name;
  out += " {\n\t\ttype ";
  out += type;
  out += "\n";
  if (!elements.empty()) {
    out += "\t\telements = { ";
    bool first = true;
    for (const auto& element : elements) {
      if (!first) out += ", ";
      first = false;
      out += element;
    }
    out += " }\n";
  }
  out += "\t}\n";
}

std::string tableName() {
  std::string name(kNftFamily);
  name += ' ';
  name += kNftTable;
  return name;
}

}  // namespace

std::string canonicalAddress(std::string_view text, bool& ipv4) {
  // Checking the length before copying rules out overlong input cheaply, and an empty string is
  // never an address.
  if (text.empty() || text.size() >= kMaxAddressText) return {};
  // inet_pton reads a C string: an embedded NUL would end the address early.
  if (text.find('\0') != std::string_view::npos) return {};
  const std::string input(text);
  char buffer[INET6_ADDRSTRLEN];
  in_addr v4;
  // IPv4 is tried first. Inputs such as "0x7f.0.0.1" or "1.2.3" fail here and then fail the IPv6
  // parse as well.
  if (::inet_pton(AF_INET, input.c_str(), &v4) == 1) {
    ipv4 = true;
    return ::inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, input.c_str(), &v6) != 1) return {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    ipv4 = true;
    return ::inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
  }
  // `ipv4` is written only on the paths that return an address; on a rejected input it keeps the
  // caller's value.
  ipv4 = false;
  return ::inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
}

std::string compileRuleset(const NetworkGate& gate, std::uint32_t daemonMark) {
  const std::string table = tableName();
  // Adding first makes the delete succeed when there is no table yet.
  std::string out = "add table " + table + "\ndelete table " + table + "\n";
  // An inactive gate stops at the add/delete pair, so the table is simply removed.
  if (!gate.active) return out;

  // A blocked gate cuts everything anyway, so it builds no address sets and skips parsing
  // addresses.
  const bool social = !gate.blocked && gate.blockSocialMedia;
  const bool dns = !gate.blocked && gate.enforceDNS;
  const NftAddresses socialAddresses = social ? nftAddresses(gate.socialAddresses) : NftAddresses{};
  const NftAddresses resolverAddresses =
      dns ? nftAddresses(NetworkGate::encryptedResolverAddresses()) : NftAddresses{};

  out += "table " + table + " {\n";
  if (social) {
    appendSet(out, "social4", "ipv4_addr", socialAddresses.ipv4);
    appendSet(out, "social6", "ipv6_addr", socialAddresses.ipv6);
  }
  if (dns) {
    appendSet(out, "resolvers4", "ipv4_addr", resolverAddresses.ipv4);
    appendSet(out, "resolvers6", "ipv6_addr", resolverAddresses.ipv6);
  }

  // daemonMark is written as eight hex digits, so 0x1234 becomes "0x00001234". Those ten
  // characters plus the NUL fit in 16 bytes.
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", daemonMark);
  out += "\tchain output {\n";
  out += "\t\ttype filter hook output priority filter; policy accept;\n";
  // These accept rules come before every jump, and the first verdict ends evaluation. So loopback,
  // the daemon's marked packets, neighbour discovery and DHCP pass even under a blocked gate.
  out += "\t\toif \"lo\" accept\n";
  out += "\t\tmeta mark ";
  out += mark;
  out += " accept\n";
  out += "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  out += "\t\tudp sport 68 udp dport 67 accept\n";
  out += "\t\tudp sport 546 udp dport 547 accept\n";
  if (gate.blocked) out += "\t\tjump cut\n";
  if (social) {
    out += "\t\tip daddr @social4 jump cut\n";
    out += "\t\tip6 daddr @social6 jump cut\n";
  }
  if (dns) {
    // Plain DNS and DNS over TLS are cut to any address. Port 443 is cut only toward the listed
    // resolvers.
    out += "\t\tmeta l4proto { tcp, udp } th dport { 53, 853 } jump cut\n";
    out += "\t\tmeta l4proto { tcp, udp } th dport 443 ip daddr @resolvers4 jump cut\n";
    out += "\t\tmeta l4proto { tcp, udp } th dport 443 ip6 daddr @resolvers6 jump cut\n";
  }
  out += "\t}\n";
  out += "\tchain cut {\n";
  out += "\t\tmeta l4proto tcp reject with tcp reset\n";
  out += "\t\treject with icmpx admin-prohibited\n";
  out += "\t}\n";
  out += "}\n";
  return out;
}

}  // namespace zavel::platform::linux
