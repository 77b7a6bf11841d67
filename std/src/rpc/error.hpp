// The error of the shared-instance RPC channel: framing, the handshake, request decoding and
// reply encoding all fail with it.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "core/src/display.hpp"

namespace vorlane_std::rpc {

enum class RpcErrorKind : std::uint8_t {
    Io,
    AuthenticationFailed,
    InvalidMessage,
    Pickle,
};

struct RpcError {
    RpcErrorKind kind = RpcErrorKind::Io;
    // Io: the I/O error's own text; InvalidMessage and Pickle: what was wrong.
    std::string detail;
    // Io only: the system's code, or none for an early end of the stream and a write of zero
    // bytes, which are not system errors.
    std::error_code io_code;

    static RpcError io(std::error_code code) { return {RpcErrorKind::Io, code.message(), code}; }
    // The peer closed the stream before a whole frame arrived.
    static RpcError early_eof() { return {RpcErrorKind::Io, "early eof", {}}; }
    // The stream accepted none of the bytes offered.
    static RpcError write_zero() { return {RpcErrorKind::Io, "failed to write whole buffer", {}}; }
    static RpcError authentication_failed() { return {RpcErrorKind::AuthenticationFailed, {}, {}}; }
    static RpcError invalid_message(std::string text) {
        return {RpcErrorKind::InvalidMessage, std::move(text), {}};
    }
    static RpcError pickle(std::string text) { return {RpcErrorKind::Pickle, std::move(text), {}}; }

    friend bool operator==(const RpcError&, const RpcError&) = default;
};

// "I/O error: {}", "authentication failed", "invalid message format: {}", "pickle error: {}".
std::string to_string(const RpcError& e);
// The variant name and its content, e.g. InvalidMessage("expected dict").
std::string debug_string(const RpcError& e);

}  // namespace vorlane_std::rpc

VORLANE_DISPLAY_FORMATTER(vorlane_std::rpc::RpcError);
