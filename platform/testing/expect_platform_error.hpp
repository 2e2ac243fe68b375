#pragma once
// Test helper: expects `f` to throw the platform file error `expected`.

#include <system_error>

#include <gtest/gtest.h>

#include "platform/platform_error.hpp"

namespace zavel::testing {

template <typename F>
void expectPlatformError(F f, platform::PlatformError expected) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(expected)) << e.what();
  }
}

}  // namespace zavel::testing
