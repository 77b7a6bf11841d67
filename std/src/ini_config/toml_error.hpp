// Why a TOML configuration was refused: a syntax error of the document or a value that does
// not fit the record it is read into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vorlane_std {

struct TomlError {
    // Line and column of the offending key or value, both counted from 1.
    struct Position {
        std::uint32_t line = 0;
        std::uint32_t column = 0;
        bool operator==(const Position&) const = default;
    };

    std::string message;
    std::optional<Position> position;
    // Keys from the top-level table down to the fault ("interfaces", "radio", "tx_power");
    // elements of a positional form are named by their index.
    std::vector<std::string> key_path;
    // The document, so that the display can quote the line at fault.
    std::string document;
};

// With a position: the line and column, the document line with a marker under the offending
// key or value, then the message. Without one: the message, then the key path joined by ".".
std::string to_string(const TomlError& e);

}  // namespace vorlane_std

template <>
struct fmt::formatter<vorlane_std::TomlError> : fmt::formatter<std::string> {
    auto format(const vorlane_std::TomlError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(to_string(e), ctx);
    }
};
