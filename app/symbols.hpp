#pragma once
// The window's symbols: each system symbol name the views use, mapped to an icon of the
// Breeze theme that Debian installs (breeze-icon-theme). The views name symbols only; this
// table is the one place that knows which file stands for which.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zavel::app {

// Where Breeze lies; the icon files are read at run time, never copied into the app.
inline constexpr std::string_view kSymbolTheme = "/usr/share/icons/breeze";

struct SymbolArt {
  std::filesystem::path file;  // an SVG
  // Monochrome art takes the colour of the text around it; pictures that carry meaning in
  // their own colours (the night sky, the green shield) keep them.
  bool tinted = true;
};

// The art for `symbol` under `theme`, or absent for a name the table does not know.
std::optional<SymbolArt> symbolArt(std::string_view symbol, const std::filesystem::path& theme);

// Every symbol name the table knows, for checks that each file is installed.
const std::vector<std::string_view>& symbolNames();

}  // namespace zavel::app
