// The platform's I/O error as the process and socket modules return it: a system call's error
// number, or a text of our own with the kind of failure it is.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "core/src/display.hpp"

namespace vorlane_std {

struct PlatformIoError {
    enum class Kind : std::uint8_t {
        // A system call's error number (`os_code`), shown with the system's wording.
        Os,
        // The caller passed something that cannot be used; `message` says what.
        InvalidInput,
        // Anything else; `message` says what.
        Other,
    };

    Kind kind = Kind::Other;
    int os_code = 0;
    std::string message;

    static PlatformIoError from_errno(int code);
    // A system error (Asio's included) keeps its number; any other category (the resolver's)
    // keeps only its text.
    static PlatformIoError from_error_code(const std::error_code& ec);
    static PlatformIoError invalid_input(std::string text) {
        return {Kind::InvalidInput, 0, std::move(text)};
    }
    static PlatformIoError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }

    friend bool operator==(const PlatformIoError&, const PlatformIoError&) = default;
};

std::string to_string(const PlatformIoError& e);
// `Os { code: 2, message: "..." }` or `Custom { kind: InvalidInput, error: "..." }`.
std::string debug_string(const PlatformIoError& e);

}  // namespace vorlane_std

VORLANE_DISPLAY_FORMATTER(vorlane_std::PlatformIoError);
