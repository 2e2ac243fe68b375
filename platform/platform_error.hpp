#pragma once
// The platform's file errors, which configuration, credential-store and storage failures
// are reported as. The values are the platform's own codes, so logs read the same.

#include <string_view>
#include <system_error>

namespace zavel::platform {

enum class PlatformError {
  fileReadUnknown = 256,
  fileReadNoPermission = 257,
  fileWriteUnknown = 512,
  fileWriteNoPermission = 513,
};

const std::error_category& platformErrorCategory();

inline std::error_code make_error_code(PlatformError e) {
  return {static_cast<int>(e), platformErrorCategory()};
}

// Throws std::system_error carrying `e`.
[[noreturn]] void fail(PlatformError e);

// A failed read or write as the platform reports it: permission problems become the
// no-permission errors, everything else the unknown ones.
[[noreturn]] void failRead(int errnoValue);
[[noreturn]] void failWrite(int errnoValue);

// The same with `context` leading the message, such as "read /path/to/file"; the code is
// unchanged, so callers that branch on it still can. The errno variants add its text.
[[noreturn]] void fail(PlatformError e, std::string_view context);
[[noreturn]] void failRead(int errnoValue, std::string_view context);
[[noreturn]] void failWrite(int errnoValue, std::string_view context);

}  // namespace zavel::platform

template <>
struct std::is_error_code_enum<zavel::platform::PlatformError> : std::true_type {};
