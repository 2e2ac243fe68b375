#include "common/host_name.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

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

std::string displayText(std::string_view bytes, std::optional<std::size_t> maxCharacters) {
  // fromUTF8 substitutes U+FFFD per maximal subpart of an ill-formed sequence.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())));
  if (maxCharacters) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters) {
      // No break data: code points are the closest safe unit.
      text.truncate(
          text.moveIndex32(0, static_cast<std::int32_t>(std::min<std::size_t>(
                                  *maxCharacters, std::numeric_limits<std::int32_t>::max()))));
    } else {
      characters->setText(text);
      std::int32_t end = characters->first();
      for (std::size_t count = 0; count < *maxCharacters; ++count) {
        const std::int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
      }
      text.truncate(end);
    }
  }
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace zavel
