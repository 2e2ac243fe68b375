#pragma once
// The registrable domains of the social-media services the product blocks, and the test
// whether a host name belongs to one of them.

#include <string_view>
#include <unordered_set>

namespace zavel {

namespace SocialDomains {

// The 47 domains, lower case. Built once on first use.
const std::unordered_set<std::string_view>& suffixes();

// Whether `host` (any case, leading or trailing dots allowed) is a listed domain or a
// subdomain of one at any depth. Only whole labels match: "notinstagram.com" is not
// "instagram.com". Allocation-free for names up to 255 bytes.
bool contains(std::string_view host);

// The same test on a name already normalised (NormalizedHost).
bool containsNormalized(std::string_view name);

}  // namespace SocialDomains

}  // namespace zavel
