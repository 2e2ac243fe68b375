/*
 * Checks that canonicalAddress accepts only plain IPv4 and IPv6 addresses and rewrites them in
 * canonical form. It also checks that junk or injected text never reaches the ruleset, and that
 * every gate's text begins by replacing the table.
 */
#include "platform/linux/nft_ruleset.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/socket_mark.hpp"

namespace zavel::platform::linux {
namespace {

// The test below expects this gate's addresses to appear in the social4 and social6 sets.
NetworkGate socialGate(StringSet addresses) {
  return NetworkGate{true, false, false, false, true, std::move(addresses)};
}

TEST(NftRuleset, AddressesAreCanonicalOrLeftOut) {
  struct Case {
    const char* text;
    const char* canonical;  // empty: not an address
    bool ipv4;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"2001:DB8:0:0::1", "2001:db8::1", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
      {"::ffff:192.0.2.7", "192.0.2.7", true},  // an IPv4 packet on the wire
      {"::FFFF:c000:0207", "192.0.2.7", true},
      {"::1", "::1", false},
      {"", "", false},
      {" 192.0.2.1", "", false},
      {"192.0.2.1 ", "", false},
      {"192.0.2.1\n", "", false},
      {"192.0.2.0/24", "", false},
      {"192.0.2.1, 198.51.100.1", "", false},
      {"192.0.2.1 } ; flush ruleset", "", false},
      {"1.1.1.1\nadd table ip other", "", false},
      {"@social4", "", false},
      {"$variable", "", false},
      {"fe80::1%eth0", "", false},
      {"[2001:db8::1]", "", false},
      {"010.0.0.1", "", false},
      {"1.2.3", "", false},
      {"256.1.1.1", "", false},
      {"0x7f.0.0.1", "", false},
      {"example.com", "", false},
      {"2001:db8::1:2:3:4:5:6:7", "", false},
      {"::1:2:3:4:5:6:7:8:9:10:11:12:13:14:15:16:17:18:19:20:21", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting `ipv4` at the opposite of the expected value makes a call that fails to set it fail
    // the check.
    bool ipv4 = !c.ipv4;
    EXPECT_EQ(canonicalAddress(c.text, ipv4), c.canonical);
    // A rejected input leaves `ipv4` as it was, so the flag is checked only for accepted ones.
    if (*c.canonical) {
      EXPECT_EQ(ipv4, c.ipv4);
    }
  }
  const std::string withNul("192.0.2.1\0x", 11);
  bool ipv4 = false;
  EXPECT_EQ(canonicalAddress(withNul, ipv4), "");
}

TEST(NftRuleset, OnlyCanonicalAddressesReachTheText) {
  const std::string clean =
      compileRuleset(socialGate({"192.0.2.1", "2001:db8::1", "198.51.100.9"}), kDaemonSocketMark);
  const std::string dirty = compileRuleset(
      socialGate({"192.0.2.1", "2001:DB8::0:1", "::ffff:198.51.100.9", "192.0.2.1 }\nflush ruleset",
                  "2001:db8::2 } ; delete table inet zavel_family", "a\"b", "10.0.0.0/8", ""}),
      kDaemonSocketMark);
  EXPECT_EQ(dirty, clean);
  EXPECT_NE(clean.find("elements = { 192.0.2.1, 198.51.100.9 }"), std::string::npos) << clean;
  EXPECT_NE(clean.find("elements = { 2001:db8::1 }"), std::string::npos) << clean;
}

TEST(NftRuleset, EveryGateReplacesTheWholeTable) {
  const std::string replace = "add table inet zavel_family\ndelete table inet zavel_family\n";
  const NetworkGate gates[] = {
      {},
      {false, true, true, true, true, {"192.0.2.1"}},  // inactive: whatever its flags say
      {true, true, true, true, false, {}},
      {true, false, true, false, true, {"192.0.2.1"}},
  };
  for (const NetworkGate& gate : gates) {
    const std::string text = compileRuleset(gate, kDaemonSocketMark);
    SCOPED_TRACE(text);
    // rfind with position 0 returns 0 only when the text starts with `replace`.
    EXPECT_EQ(text.rfind(replace, 0), 0u);
    EXPECT_EQ(text == replace, !gate.active) << "only an inactive gate leaves no table";
  }
}

}  // namespace
}  // namespace zavel::platform::linux
