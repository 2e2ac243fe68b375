#pragma once
// A gate as nftables ruleset text: one table, "inet zavel_family", whose output chain cuts
// what the gate denies by address and port. The text replaces the whole table in one
// transaction (it creates the table, deletes it and builds it anew), so the kernel goes from
// one gate to the next without a moment of either or neither. An inactive gate's text only
// removes the table.
//
// What passes every gate: loopback (the local resolver, local services), packets marked
// with the daemon's socket mark, and what keeps the machine on its network (IPv6 neighbour
// and router discovery, DHCP and DHCPv6 clients, which only root can send from). No
// connection state is consulted: a connection opened under an allowing gate is cut by the
// next gate that denies it, because its next packet is.
//
// Cut packets are rejected rather than silently dropped (TCP with a reset, anything else
// with an administratively-prohibited ICMP error), both delivered to the local socket only,
// so programs fail at once instead of waiting out their time-outs.
//
// Names (social-media names, ".onion", encrypted-DNS host names) are the flow-level
// filter's business; the kernel sees addresses only.
//
// Addresses come from the daemon and are not trusted: each is read as an IPv4 or IPv6
// address and written back in its canonical form; IPv4-mapped IPv6 addresses join the IPv4
// set (their packets are IPv4); anything else is left out, as it could match no packet.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/network_gate.hpp"

namespace zavel::platform::linux {

inline constexpr std::string_view kNftFamily = "inet";
inline constexpr std::string_view kNftTable = "zavel_family";

// Canonical text forms of the addresses among `texts`, by family.
struct NftAddresses {
  std::set<std::string> ipv4;
  std::set<std::string> ipv6;
};
template <typename Range>
NftAddresses nftAddresses(const Range& texts);

// One address in canonical form, or empty when `text` is not an IPv4 or IPv6 address;
// `ipv4` tells which set it belongs to.
std::string canonicalAddress(std::string_view text, bool& ipv4);

// The transaction that puts `gate` in force, packets carrying `daemonMark` passing it.
std::string compileRuleset(const NetworkGate& gate, std::uint32_t daemonMark);

template <typename Range>
NftAddresses nftAddresses(const Range& texts) {
  NftAddresses addresses;
  for (const auto& text : texts) {
    bool ipv4 = false;
    std::string canonical = canonicalAddress(text, ipv4);
    if (canonical.empty()) continue;
    (ipv4 ? addresses.ipv4 : addresses.ipv6).insert(std::move(canonical));
  }
  return addresses;
}

}  // namespace zavel::platform::linux
