/*
 * Renders an `RpcError` two ways: `to_string` gives readable text, and `debug_string` gives the
 * variant name with its detail in fmt's quoted debug form. `AuthenticationFailed` shows no detail
 * in either.
 */
#include "std/src/rpc/error.hpp"

#include <fmt/format.h>

namespace vorlane_std::rpc {

std::string to_string(const RpcError& e) {
    switch (e.kind) {
        case RpcErrorKind::Io:
            return fmt::format("I/O error: {}", e.detail);
        case RpcErrorKind::AuthenticationFailed:
            return "authentication failed";
        case RpcErrorKind::InvalidMessage:
            return fmt::format("invalid message format: {}", e.detail);
        case RpcErrorKind::Pickle:
            return fmt::format("pickle error: {}", e.detail);
    }
    // Reached only for a kind outside the listed enumerators.
    return {};
}

std::string debug_string(const RpcError& e) {
    switch (e.kind) {
        case RpcErrorKind::Io:
            // `{:?}` quotes and escapes the detail, e.g. Io("early eof").
            return fmt::format("Io({:?})", e.detail);
        case RpcErrorKind::AuthenticationFailed:
            return "AuthenticationFailed";
        case RpcErrorKind::InvalidMessage:
            return fmt::format("InvalidMessage({:?})", e.detail);
        case RpcErrorKind::Pickle:
            return fmt::format("Pickle({:?})", e.detail);
    }
    return {};
}

}  // namespace vorlane_std::rpc
