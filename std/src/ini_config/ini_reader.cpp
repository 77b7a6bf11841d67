#include "std/src/ini_config/ini_reader.hpp"

namespace vorlane_std {

// This build reads configurations written as TOML only.
std::expected<Config, std::string> parse_ini_config(std::string_view) {
    return std::unexpected(std::string("the Galden INI dialect is not supported by this build"));
}

}  // namespace vorlane_std
