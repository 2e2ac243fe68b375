#pragma once
// Random UUIDs in the standard upper-case text form ("8C0E3D8A-1F2B-4A51-9A40-0C1D2E3F4A5B").

#include <string>

namespace zavel {

std::string newUUIDText();

}  // namespace zavel
