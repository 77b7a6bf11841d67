find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(fmt REQUIRED)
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
