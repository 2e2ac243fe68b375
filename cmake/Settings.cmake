# One INTERFACE target carries the language level, warnings and sanitizers for every target.
add_library(zavel_settings INTERFACE)
target_compile_features(zavel_settings INTERFACE cxx_std_20)
target_include_directories(zavel_settings INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(zavel_settings INTERFACE -Wall -Wextra -Wpedantic)
if(ZAVEL_WERROR)
  target_compile_options(zavel_settings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports overlapping memcpy in std::string's operator+ at -O3 (its bug 105651).
  target_compile_options(zavel_settings INTERFACE -Wno-restrict)
endif()
if(ZAVEL_DEV_OVERRIDES)
  target_compile_definitions(zavel_settings INTERFACE ZAVEL_DEV_OVERRIDES=1)
endif()

if(ZAVEL_SANITIZE)
  list(JOIN ZAVEL_SANITIZE "," _san)
  target_compile_options(zavel_settings INTERFACE -fsanitize=${_san} -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=all)
  target_link_options(zavel_settings INTERFACE -fsanitize=${_san})
  # GCC 12's flow analysis under sanitizer instrumentation reports std::optional<std::string>
  # moves as maybe-uninitialized; the dev and release builds keep the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(zavel_settings INTERFACE -Wno-maybe-uninitialized)
  endif()
  if("thread" IN_LIST ZAVEL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that TSan does not model atomic_thread_fence, which Asio uses in every
    # file that includes it; with warnings as errors the tsan build would not compile.
    target_compile_options(zavel_settings INTERFACE -Wno-tsan)
  endif()
endif()
