/*
 * Tests the network gate: the sizes and form of its tables, every rule of denies in the order it
 * applies, normalisation of long host names, and the JSON round trip with its rejections.
 */
#include "common/network_gate.hpp"

#include <gtest/gtest.h>

#include "common/host_name.hpp"
#include "common/social_domains.hpp"

namespace zavel {
namespace {

// Builds an active gate. The flags follow the member order after active: blocked, enforceDNS,
// blockDarkWeb, blockSocialMedia, then the learned addresses.
NetworkGate gate(bool blocked, bool enforceDNS, bool darkWeb, bool social,
                 StringSet addresses = {}) {
  return NetworkGate{true, blocked, enforceDNS, darkWeb, social, std::move(addresses)};
}

TEST(NetworkGateTest, Tables) {
  // The sizes pin the lists: 1 local resolver, 4 family resolvers, 16 encrypted resolver addresses
  // and 9 DoH names. Entry 2 checks the order of resolvers().
  EXPECT_EQ(NetworkGate::localResolvers(), std::vector<std::string_view>{"127.0.0.1"});
  EXPECT_EQ(NetworkGate::resolvers().size(), 4u);
  EXPECT_EQ(NetworkGate::resolvers()[2], "2a0d:2a00:1::1");
  EXPECT_EQ(NetworkGate::encryptedResolverAddresses().size(), 16u);
  EXPECT_EQ(NetworkGate::encryptedResolvers().size(), 9u);
  EXPECT_EQ(SocialDomains::suffixes().size(), 47u);
  // Every entry must already be in normalised form and hold at least one dot, since lookups
  // compare normalised names against them.
  for (auto table : {&SocialDomains::suffixes(), &NetworkGate::encryptedResolvers()}) {
    for (std::string_view name : *table) {
      SCOPED_TRACE(std::string(name));
      EXPECT_EQ(NormalizedHost(name).view(), name);  // lower case, no outer dots
      EXPECT_NE(name.find('.'), std::string_view::npos);
    }
  }
}

TEST(NetworkGateTest, DeniesEveryRuleInOrder) {
  struct Case {
    const char* what;
    NetworkGate gate;
    const char* host;
    const char* port;
    bool controlPlane, systemDNS;
    bool denied;
  };
  // all sets every flag, so the exemptions are tested against the strictest gate; each of the
  // other gates turns on one rule.
  const NetworkGate all = gate(true, true, true, true, {"203.0.113.7"});
  const NetworkGate dnsOnly = gate(false, true, false, false);
  const NetworkGate socialOnly = gate(false, false, false, true, {"203.0.113.7", "2a03:2880::1"});
  const NetworkGate darkOnly = gate(false, false, true, false);
  // Cases are grouped by the step of denies that decides them. A case that reaches a later step
  // shows the earlier steps let it through, for example an address on port 80 passing the
  // resolver-address rule, which applies only on 443.
  const Case cases[] = {
      // 1. inactive
      {"inactive allows anything", NetworkGate{false, true, true, true, true, {}}, "8.8.8.8", "53",
       false, false, false},
      // 2. the daemon's HTTPS
      {"control plane 443 passes a blocked gate", all, "api.example", "443", true, false, false},
      {"control plane 80 does not", all, "api.example", "80", true, false, true},
      // 3. DNS to the right resolvers
      {"control plane to a family resolver", all, "185.228.168.10", "53", true, false, false},
      {"control plane to an IPv6 family resolver", all, "2A0D:2A00:2::1", "53", true, false, false},
      {"same flow without control plane", all, "185.228.168.10", "53", false, false, true},
      {"system resolver to the local resolver", all, "127.0.0.1", "53", false, true, false},
      {"system resolver elsewhere", all, "8.8.8.8", "53", false, true, true},
      {"system resolver, local resolver, other port", all, "127.0.0.1", "5353", false, true, true},
      {"control plane to the local resolver is not listed", all, "127.0.0.1", "53", true, false,
       true},
      // 4. blocked
      {"blocked denies ordinary traffic", gate(true, false, false, false), "example.com", "80",
       false, false, true},
      // 5. social
      {"social name, mixed case, trailing dot", socialOnly, "WWW.Instagram.COM.", "443", false,
       false, true},
      {"social registrable domain", socialOnly, "tiktok.com", "443", false, false, true},
      {"deep subdomain", socialOnly, "a.b.c.fbcdn.net", "443", false, false, true},
      {"same letters without the dot", socialOnly, "notinstagram.com", "443", false, false, false},
      {"listed suffix inside a longer label", socialOnly, "instagram.com.evil.example", "443",
       false, false, false},
      {"learned address", socialOnly, "203.0.113.7", "443", false, false, true},
      {"learned IPv6 address", socialOnly, "2a03:2880::1", "443", false, false, true},
      {"other address", socialOnly, "203.0.113.8", "443", false, false, false},
      {"social off ignores social names", gate(false, false, false, false), "reddit.com", "443",
       false, false, false},
      // 6. dark web
      {"onion name", darkOnly, "abc.onion", "80", false, false, true},
      {"bare onion", darkOnly, "ONION.", "80", false, false, true},
      {"name starting with onion", darkOnly, "onion.example", "80", false, false, false},
      {"label ending in onion", darkOnly, "notonion", "80", false, false, false},
      // 7-8. DNS enforcement
      {"no enforcement allows port 53", darkOnly, "8.8.8.8", "53", false, false, false},
      {"encrypted resolver address on 443", dnsOnly, "1.1.1.1", "443", false, false, true},
      {"same address on 80", dnsOnly, "1.1.1.1", "80", false, false, false},
      {"any host on 853", dnsOnly, "example.com", "853", false, false, true},
      {"any host on 53", dnsOnly, "192.0.2.1", "53", false, false, true},
      {"port compared as text", dnsOnly, "192.0.2.1", "053", false, false, false},
      {"DoH host on any port", dnsOnly, "dns.google", "8443", false, false, true},
      {"subdomain of a DoH host on 80", dnsOnly, "eu.dns.nextdns.io", "80", false, false, true},
      {"DoH lookalike", dnsOnly, "xdns.google", "443", false, false, false},
      {"IPv6 encrypted resolver", dnsOnly, "2620:fe::fe", "443", false, false, true},
      {"ordinary traffic passes", dnsOnly, "example.com", "443", false, false, false},
      {"empty host", dnsOnly, "", "443", false, false, false},
  };
  // The description, not the index, identifies a failing case in the output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.gate.denies(c.host, c.port, c.controlPlane, c.systemDNS), c.denied);
  }
}

TEST(NetworkGateTest, LongHostNamesAreNormalisedToo) {
  const NetworkGate social = gate(false, false, false, true);
  // Three hundred characters plus a social suffix, in mixed case with two trailing dots:
  // normalisation must handle names far longer than ordinary ones and still find the suffix.
  const std::string longName = std::string(300, 'A') + ".Instagram.com..";
  EXPECT_TRUE(social.denies(longName, "443", false, false));
  // A long name with no listed suffix must not be denied for its length alone.
  EXPECT_FALSE(social.denies(std::string(300, 'a') + ".example", "443", false, false));
  // A name of dots alone matches no social suffix.
  EXPECT_FALSE(social.denies("....", "443", false, false));
}

TEST(NetworkGateTest, JsonForm) {
  // Addresses given as b, a must come out sorted, and the keys appear in the library's
  // alphabetical order.
  const NetworkGate g = gate(true, false, true, false, {"b", "a"});
  const json::Json encoded = toJson(g);
  EXPECT_EQ(encoded.dump(),
            R"({"active":true,"blockDarkWeb":true,"blockSocialMedia":false,"blocked":true,)"
            R"("enforceDNS":false,"socialAddresses":["a","b"]})");
  // Decoding the encoding gives an equal gate, compared field by field through the defaulted
  // operator==.
  EXPECT_EQ(networkGateFromJson(encoded), g);

  // Each text rejects the whole document: socialAddresses is missing, holds a number, or is a
  // string instead of an array; a flag is a number; or the active key is missing.
  const char* bad[] = {
      R"({"active":true,"blocked":true,"enforceDNS":true,"blockDarkWeb":true,"blockSocialMedia":true})",
      R"({"active":true,"blocked":true,"enforceDNS":true,"blockDarkWeb":true,"blockSocialMedia":true,"socialAddresses":[1]})",
      R"({"active":true,"blocked":true,"enforceDNS":true,"blockDarkWeb":true,"blockSocialMedia":true,"socialAddresses":"a"})",
      R"({"active":1,"blocked":true,"enforceDNS":true,"blockDarkWeb":true,"blockSocialMedia":true,"socialAddresses":[]})",
      R"({"blocked":true,"enforceDNS":true,"blockDarkWeb":true,"blockSocialMedia":true,"socialAddresses":[]})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // Every text is valid JSON, so the errors come from the record rules, not the parser.
    EXPECT_THROW(networkGateFromJson(json::parse(text)), json::DecodeError);
  }
}

}  // namespace
}  // namespace zavel
