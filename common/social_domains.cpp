#include "common/social_domains.hpp"

#include <array>

#include "common/host_name.hpp"

namespace zavel {

namespace {

// Audit this table against each service's published domains. Registrable domains only:
// every subdomain matches by label.
// clang-format off: one line per service
constexpr std::array<std::string_view, 47> kSocialDomains{
    // Instagram: site, content delivery, short links
    "instagram.com",
    "cdninstagram.com",
    "instagr.am",
    "ig.me",
    // Facebook: site, content delivery, sandbox, short links
    "facebook.com",
    "facebook.net",
    "fbcdn.net",
    "fbsbx.com",
    "fb.com",
    "fb.me",
    // Threads
    "threads.net",
    "threads.com",
    // TikTok, with its parent company's content-delivery and API domains
    "tiktok.com",
    "tiktokv.com",
    "tiktokcdn.com",
    "tiktokcdn-us.com",
    "byteoversea.com",
    "ibytedtos.com",
    "ibyteimg.com",
    "byteimg.com",
    "muscdn.com",
    "ttwstatic.com",
    // Snapchat: site, advertising, kit, content delivery
    "snapchat.com",
    "snapads.com",
    "snapkit.com",
    "sc-cdn.net",
    "sc-static.net",
    "snapcdn.io",
    // X and Twitter: sites, short links, images, dashboard
    "x.com",
    "twitter.com",
    "t.co",
    "twimg.com",
    "tweetdeck.com",
    "twttr.com",
    // Reddit: site, short links, media, static content
    "reddit.com",
    "redd.it",
    "redditmedia.com",
    "redditstatic.com",
    // Pinterest: site, images, short links
    "pinterest.com",
    "pinimg.com",
    "pin.it",
    // LinkedIn: site, content delivery, short links
    "linkedin.com",
    "licdn.com",
    "lnkd.in",
    // Bluesky: app, handles, relay network
    "bsky.app",
    "bsky.social",
    "bsky.network",
};
// clang-format on

}  // namespace

const std::unordered_set<std::string_view>& SocialDomains::suffixes() {
  static const std::unordered_set<std::string_view> set(kSocialDomains.begin(),
                                                        kSocialDomains.end());
  return set;
}

bool SocialDomains::containsNormalized(std::string_view name) {
  return inDomainSet(name, suffixes());
}

bool SocialDomains::contains(std::string_view host) {
  const NormalizedHost name(host);
  return containsNormalized(name.view());
}

}  // namespace zavel
