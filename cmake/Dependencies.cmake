# Every dependency is a Debian package installed by scripts/install-deps.
find_package(Threads REQUIRED)
find_package(date 3 REQUIRED CONFIG)              # date::date-tz, built with the OS tz database
find_package(nlohmann_json 3.11 REQUIRED)         # nlohmann_json::nlohmann_json
find_package(OpenSSL 3.0 REQUIRED)                # OpenSSL::Crypto
find_package(CURL 7.88 REQUIRED)                  # CURL::libcurl
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_package(CLI11 2.1 REQUIRED CONFIG)            # CLI11::CLI11, every program's command line
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)  # ICU::uc: user-perceived characters
find_package(PkgConfig REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)     # PkgConfig::UUID
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0>=2.2)  # PkgConfig::PLIST
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)  # PkgConfig::SYSTEMD (logind)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode>=4)  # PkgConfig::QRENCODE (the app)
pkg_check_modules(NFTABLES REQUIRED IMPORTED_TARGET libnftables>=1.0)  # PkgConfig::NFTABLES
if(ZAVEL_WINDOW)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Qml Quick QuickControls2 Svg)
endif()
# The local reference cloud and the device client's tests (HTTP and HTTPS servers).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib>=0.11)  # PkgConfig::HTTPLIB

add_library(zavel_asio INTERFACE)
target_include_directories(zavel_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio detects std::aligned_alloc from libstdc++'s macros, which a file that includes Asio
# before any standard header has not seen yet: such files would allocate handler memory with
# operator new that others free with free(). Say it once for every file.
target_compile_definitions(zavel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                                                ASIO_HAS_STD_ALIGNED_ALLOC=1)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(zavel_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
target_link_libraries(zavel_asio INTERFACE Threads::Threads)
# GCC 12 at -O2 pairs the coroutine frame's sized operator delete with the global operator
# new when it inlines Asio's awaitable frames, and reports a mismatch that is not there.
target_compile_options(zavel_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

if(ZAVEL_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZAVEL_BENCH AND NOT ZAVEL_FUZZ)
  find_package(benchmark REQUIRED)
endif()
