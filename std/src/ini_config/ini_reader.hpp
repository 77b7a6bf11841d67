// The reader of the Galden INI dialect.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "std/src/ini_config/config.hpp"

namespace vorlane_std {

// The whole text of a configuration file in the Galden INI dialect, as a `Config`; the error is
// the reason, as text.
std::expected<Config, std::string> parse_ini_config(std::string_view text);

}  // namespace vorlane_std
