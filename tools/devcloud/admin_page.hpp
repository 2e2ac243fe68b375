#pragma once
// The parent's page of the local reference cloud: one self-contained HTML document that
// reads and changes everything through the JSON interface under "/admin/api/".

#include <string_view>

namespace zavel::devcloud {

std::string_view adminPage();

}  // namespace zavel::devcloud
