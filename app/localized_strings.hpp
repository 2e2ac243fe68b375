#pragma once
// The app's Brazilian Portuguese texts, one table for the window, the tray and the command
// line, looked up by localisation key.

#include <string>
#include <string_view>

namespace zavel::app {

// The pt-BR text of a localisation key; the key itself when the table has none.
std::string localized(std::string_view key);

}  // namespace zavel::app
