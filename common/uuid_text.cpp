/*
 * Generates a random UUID with libuuid and returns its 36-character upper-case text.
 */
#include "common/uuid_text.hpp"

#include <uuid/uuid.h>

namespace zavel {

std::string newUUIDText() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_upper(uuid, text);
  return std::string(text, 36);
}

}  // namespace zavel
