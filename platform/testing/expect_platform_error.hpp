#pragma once
// Test helper: expects `f` to throw the platform file error `expected`, with a message that
// mentions `mentions` (the file, usually) when that is given.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform_error.hpp"

namespace zavel::testing {

template <typename F>
void expectPlatformError(F f, platform::PlatformError expected, std::string_view mentions = {}) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(expected)) << e.what();
    EXPECT_NE(std::string(e.what()).find(mentions), std::string::npos)
        << e.what() << " does not mention " << mentions;
  }
}

}  // namespace zavel::testing
