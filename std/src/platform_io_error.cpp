/*
 * Builds the platform I/O error from an error number or an error_code, and renders it either as
 * its bare message or as a debug form that names its kind.
 */
#include "std/src/platform_io_error.hpp"

#include <fmt/format.h>
#include <asio/error_code.hpp>

namespace vorlane_std {

PlatformIoError PlatformIoError::from_errno(int code) {
    return {Kind::Os, code, std::system_category().message(code)};
}

PlatformIoError PlatformIoError::from_error_code(const std::error_code& ec) {
    // Asio's system category is distinct from the standard ones, so each is checked; their values
    // are system error numbers that the system category can word.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
        ec.category() == asio::system_category())
        return from_errno(ec.value());
    return other(ec.message());
}

std::string to_string(const PlatformIoError& e) {
    return e.message;
}

std::string debug_string(const PlatformIoError& e) {
    switch (e.kind) {
        case PlatformIoError::Kind::Os:
            return fmt::format("Os {{ code: {}, message: {:?} }}", e.os_code, e.message);
        case PlatformIoError::Kind::InvalidInput:
            return fmt::format("Custom {{ kind: InvalidInput, error: {:?} }}", e.message);
        case PlatformIoError::Kind::Other:
            return fmt::format("Custom {{ kind: Other, error: {:?} }}", e.message);
    }
    return "";
}

}  // namespace vorlane_std
