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

}  // namespace zavel
