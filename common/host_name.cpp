#include "common/host_name.hpp"

#include <algorithm>

namespace zavel {

namespace {

// ASCII only: host names on the wire are ASCII, and locale-dependent folding has no
// business in a security decision.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

NormalizedHost::NormalizedHost(std::string_view host) {
  const auto first = host.find_first_not_of('.');
  if (first == std::string_view::npos) return;  // empty or only dots: the empty name
  const auto last = host.find_last_not_of('.');
  host = host.substr(first, last - first + 1);

  char* out = inline_.data();
  if (host.size() > inline_.size()) {
    heap_.resize(host.size());
    out = heap_.data();
  }
  std::transform(host.begin(), host.end(), out, lower);
  view_ = std::string_view(out, host.size());
}

bool inDomainSet(std::string_view name, const std::unordered_set<std::string_view>& domains) {
  while (!name.empty()) {
    if (domains.contains(name)) return true;
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    name.remove_prefix(dot + 1);
  }
  return false;
}

}  // namespace zavel
