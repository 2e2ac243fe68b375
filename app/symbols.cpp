/*
 * Maps the views' symbol names to icon files under a theme folder through one constant table.
 * symbolArt searches the table linearly, and symbolNames returns the same names in table order for
 * installation checks. An entry is tinted unless it sets false, which only the pictures that keep
 * their own colours do.
 */
#include "app/symbols.hpp"

#include <algorithm>

namespace zavel::app {

namespace {

// One row of the table. `tinted` defaults to true, so most rows give only a name and a file.
struct Entry {
  std::string_view symbol;
  std::string_view file;  // under the theme
  bool tinted = true;
};

// Monochrome icons where Breeze has them, so a tint gives them the view's colour.
constexpr Entry kSymbols[] = {
    {"leaf.fill", "actions/22/flower-shape.svg"},
    {"sun.max.fill", "actions/22/brightness-high.svg"},
    {"link", "actions/22/link.svg"},
    {"laptopcomputer", "devices/22/computer-laptop.svg"},
    {"hand.raised.fill", "actions/22/hand.svg"},
    {"eye", "actions/22/view-visible.svg"},
    {"checkmark.shield.fill", "status/22/security-high.svg", false},
    {"pause.circle.fill", "actions/22/media-playback-pause.svg"},
    {"sparkles", "actions/22/kstars_stars.svg"},
    {"moon.stars.fill", "applets/48/weather-clear-night.svg", false},
    {"plus.bubble.fill", "actions/22/gnumeric-comment-add.svg"},
    {"bubble.left.and.bubble.right", "actions/22/dialog-messages.svg"},
    {"calendar.badge.checkmark", "actions/22/view-calendar-tasks.svg"},
    {"calendar", "actions/22/view-calendar.svg"},
    {"moon.fill", "applets/48/weather-clear-night.svg", false},
    {"arrow.triangle.2.circlepath", "actions/22/view-refresh.svg"},
    {"checkmark.shield", "preferences/22/preferences-security.svg"},
};

}  // namespace

std::optional<SymbolArt> symbolArt(std::string_view symbol, const std::filesystem::path& theme) {
  // The first match wins, so if a name appeared twice only its first row would ever be found.
  const auto* found = std::find_if(std::begin(kSymbols), std::end(kSymbols),
                                   [&](const Entry& entry) { return entry.symbol == symbol; });
  if (found == std::end(kSymbols)) return std::nullopt;
  // For "link" under theme T, the result is T/actions/22/link.svg. Whether the file exists is not
  // checked here.
  return SymbolArt{theme / found->file, found->tinted};
}

const std::vector<std::string_view>& symbolNames() {
  // Built once, on the first call, by a static initialiser. The views point at the table's
  // literals, which live for the whole program.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Entry& entry : kSymbols) out.push_back(entry.symbol);
    return out;
  }();
  return names;
}

}  // namespace zavel::app
