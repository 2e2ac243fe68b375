#pragma once
// Host-name normalisation shared by the gate and the social-domain test: lower-case, then
// strip leading and trailing dots.
//
// The filter normalises a name for every flow and every chunk of data, so ordinary names
// (up to 255 bytes) are folded into an inline buffer and never touch the heap.

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zavel {

class NormalizedHost {
 public:
  explicit NormalizedHost(std::string_view host);
  NormalizedHost(const NormalizedHost&) = delete;
  NormalizedHost& operator=(const NormalizedHost&) = delete;

  std::string_view view() const { return view_; }

 private:
  std::array<char, 256> inline_{};
  std::string heap_;
  std::string_view view_;
};

// Whether a normalised `name` is in `domains` or is a subdomain of an entry at any depth:
// one hash probe per label, whole labels only ("notinstagram.com" is not "instagram.com").
bool inDomainSet(std::string_view name, const std::unordered_set<std::string_view>& domains);

}  // namespace zavel
