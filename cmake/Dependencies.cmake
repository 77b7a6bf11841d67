find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# libdbus-1, for the BlueZ client layer; only the bus layer's own sources include its headers.
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
find_package(fmt REQUIRED)
find_package(BZip2 REQUIRED)
# The compiled library (spdlog::spdlog): its header-only form costs seconds per file.
find_package(spdlog REQUIRED)
# toml++ is used in its header-only form, inside one source file of vorlane_std.
find_path(TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)

if(PELMARD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(PELMARD_BENCH)
    find_package(benchmark REQUIRED)
endif()

# Standalone Asio: header-only and without a CMake package of its own. Its configuration lives
# here, once, for every target that includes it.
find_package(Threads REQUIRED)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio::asio INTERFACE IMPORTED)
target_include_directories(asio::asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio::asio INTERFACE Threads::Threads)
# This Asio (1.22) turns on its coroutine support (awaitable, co_spawn) only under g++'s feature
# macros; clang, which builds the dev preset and the fuzz targets, has C++20 coroutines through
# <coroutine> too.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_definitions(asio::asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
