#pragma once
// Host names in their two roles: DNS names as the gate and the social-domain test compare
// them (lower-case, leading and trailing dots stripped), and the machine's name and system
// text as people read them in the parent's app (valid UTF-8, cut at whole characters).
//
// The filter normalises a name for every flow and every chunk of data, so ordinary names
// (up to 255 bytes) are folded into an inline buffer and never touch the heap.

#include <array>
#include <cstddef>
#include <optional>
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

// Text the system holds for people to read (the machine's name, its OS version), made fit to
// send: each ill-formed part of `bytes` becomes one U+FFFD (the Unicode "maximal subpart"
// rule, so the result always serialises as JSON), and with `maxCharacters` the text is cut
// after that many user-perceived characters (extended grapheme clusters), so no accent,
// flag or emoji sequence is split.
std::string displayText(std::string_view bytes,
                        std::optional<std::size_t> maxCharacters = std::nullopt);

}  // namespace zavel
