/*
 * Maps errno values to the platform's file error codes and throws them as std::system_error in the
 * "platform" category; the context variants keep the same code and only lengthen the message.
 */
#include "platform/platform_error.hpp"

#include <cerrno>
#include <string>

namespace zavel::platform {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "platform"; }
  std::string message(int code) const override {
    switch (static_cast<PlatformError>(code)) {
      case PlatformError::fileReadUnknown: return "fileReadUnknown";
      case PlatformError::fileReadNoPermission: return "fileReadNoPermission";
      case PlatformError::fileWriteUnknown: return "fileWriteUnknown";
      case PlatformError::fileWriteNoPermission: return "fileWriteNoPermission";
    }
    // A value outside the enum, such as 3, reads "platform error 3".
    return "platform error " + std::to_string(code);
  }
};

// These four errno values count as permission problems; any other, ENOENT included, becomes an
// unknown read or write error.
bool permissionProblem(int e) { return e == EACCES || e == EPERM || e == EROFS || e == ELOOP; }

}  // namespace

const std::error_category& platformErrorCategory() {
  // A function-local static, so every error_code of this category refers to the same object and
  // compares equal by it.
  static const Category category;
  return category;
}

void fail(PlatformError e) { throw std::system_error(make_error_code(e)); }

void failRead(int e) {
  fail(permissionProblem(e) ? PlatformError::fileReadNoPermission : PlatformError::fileReadUnknown);
}

void failWrite(int e) {
  fail(permissionProblem(e) ? PlatformError::fileWriteNoPermission
                            : PlatformError::fileWriteUnknown);
}

void fail(PlatformError e, std::string_view context) {
  throw std::system_error(make_error_code(e), std::string(context));
}

namespace {

// For context "read /a" and ENOENT this gives "read /a: No such file or directory".
std::string withErrno(std::string_view context, int e) {
  std::string message(context);
  message += ": ";
  message += std::generic_category().message(e);
  return message;
}

}  // namespace

void failRead(int e, std::string_view context) {
  fail(permissionProblem(e) ? PlatformError::fileReadNoPermission : PlatformError::fileReadUnknown,
       withErrno(context, e));
}

void failWrite(int e, std::string_view context) {
  fail(
      permissionProblem(e) ? PlatformError::fileWriteNoPermission : PlatformError::fileWriteUnknown,
      withErrno(context, e));
}

}  // namespace zavel::platform
