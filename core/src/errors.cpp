/*
 * Turns the core's error values into one-byte result codes, human-readable text and debug-style
 * text, and renders interface ids for log lines. Each function switches over every enumerator of
 * its kind and returns from each case. The empty or success value after a switch is therefore
 * reached only when the kind holds a value outside the declared enumerators. The three
 * interface_ref overloads chain together: the optional form unwraps to the map form, which falls
 * back to the plain "iface:<id>" form.
 */
#include "core/src/errors.hpp"

#include <fmt/format.h>

namespace vorlane_core {

// An announce failure hands on its own code unchanged. The other three kinds take consecutive
// codes starting at kAnnounceErrorKinds, so they stay apart from announce codes as long as those
// stay below that count.
std::uint8_t TransportSendError::code() const {
    switch (kind) {
        case TransportSendErrorKind::AnnounceError:
            return announce_error.code();
        case TransportSendErrorKind::NoPath:
            return static_cast<std::uint8_t>(kAnnounceErrorKinds);
        case TransportSendErrorKind::PacingDelay:
            return static_cast<std::uint8_t>(kAnnounceErrorKinds + 1);
        case TransportSendErrorKind::PacketError:
            return static_cast<std::uint8_t>(kAnnounceErrorKinds + 2);
    }
    // Reached only for a kind value outside the four enumerators, such as one produced by a cast.
    return kSendSuccessCode;
}

std::string to_string(const TransportSendError& e) {
    switch (e.kind) {
        case TransportSendErrorKind::AnnounceError:
            return fmt::format("announce error: {}", e.announce_error);
        case TransportSendErrorKind::NoPath:
            return "no path to destination";
        case TransportSendErrorKind::PacingDelay:
            // For pacing_delay(1500) this reads "pacing delay, ready at 1500 ms".
            return fmt::format("pacing delay, ready at {} ms", e.ready_at_ms);
        case TransportSendErrorKind::PacketError:
            return fmt::format("packet error: {}", e.packet_error);
    }
    return "";
}

std::string debug_string(const TransportSendError& e) {
    switch (e.kind) {
        case TransportSendErrorKind::AnnounceError:
            return fmt::format("AnnounceError({:?})", e.announce_error);
        case TransportSendErrorKind::NoPath:
            return "NoPath";
        case TransportSendErrorKind::PacingDelay:
            // Doubled braces are literal in fmt, so pacing_delay(1500) gives "PacingDelay {
            // ready_at_ms: 1500 }".
            return fmt::format("PacingDelay {{ ready_at_ms: {} }}", e.ready_at_ms);
        case TransportSendErrorKind::PacketError:
            return fmt::format("PacketError({:?})", e.packet_error);
    }
    return "";
}

std::string to_string(const NodeSendError& e) {
    switch (e.kind) {
        case NodeSendErrorKind::NoPath:
            return "no path to destination";
        case NodeSendErrorKind::TooLarge:
            return "data too large for single packet";
        case NodeSendErrorKind::NoLink:
            return "no link available";
        case NodeSendErrorKind::LinkFailed:
            return "link failed";
        case NodeSendErrorKind::Busy:
            return "busy";
        case NodeSendErrorKind::PacingDelay:
            // Worded differently from the transport's pacing text: ready_at_ms 1500 gives "pacing
            // delay until 1500ms", with no space before the unit.
            return fmt::format("pacing delay until {}ms", e.ready_at_ms);
        case NodeSendErrorKind::EncryptionFailed:
            return "encryption failed";
    }
    return "";
}

std::string debug_string(const NodeSendError& e) {
    switch (e.kind) {
        case NodeSendErrorKind::NoPath:
            return "NoPath";
        case NodeSendErrorKind::TooLarge:
            return "TooLarge";
        case NodeSendErrorKind::NoLink:
            return "NoLink";
        case NodeSendErrorKind::LinkFailed:
            return "LinkFailed";
        case NodeSendErrorKind::Busy:
            return "Busy";
        case NodeSendErrorKind::PacingDelay:
            return fmt::format("PacingDelay {{ ready_at_ms: {} }}", e.ready_at_ms);
        case NodeSendErrorKind::EncryptionFailed:
            return "EncryptionFailed";
    }
    return "";
}

// Returns views of string literals, which have static storage, so the result stays valid after the
// call; the debug form below does the same.
std::string_view to_string(LinkRequestError e) {
    switch (e) {
        case LinkRequestError::LinkNotFound:
            return "link not found";
        case LinkRequestError::LinkNotActive:
            return "link not active";
        case LinkRequestError::PayloadTooLarge:
            return "payload exceeds link MDU";
        case LinkRequestError::RequestNotFound:
            return "request not found";
        case LinkRequestError::EncryptionFailed:
            return "packet encryption failed";
        case LinkRequestError::EncodingFailed:
            return "msgpack encoding failed";
    }
    return "";
}

std::string_view debug_string(LinkRequestError e) {
    switch (e) {
        case LinkRequestError::LinkNotFound:
            return "LinkNotFound";
        case LinkRequestError::LinkNotActive:
            return "LinkNotActive";
        case LinkRequestError::PayloadTooLarge:
            return "PayloadTooLarge";
        case LinkRequestError::RequestNotFound:
            return "RequestNotFound";
        case LinkRequestError::EncryptionFailed:
            return "EncryptionFailed";
        case LinkRequestError::EncodingFailed:
            return "EncodingFailed";
    }
    return "";
}

std::string interface_ref(std::uint64_t id) {
    return fmt::format("iface:{}", id);
}

// The registered name wins: with names {7: "radio0"}, id 7 gives "radio0" and id 8 falls back to
// "iface:8". The name is returned as a copy.
std::string interface_ref(std::uint64_t id, const InterfaceNames& names) {
    auto it = names.find(id);
    return it != names.end() ? it->second : interface_ref(id);
}

std::string interface_ref(std::optional<std::uint64_t> id, const InterfaceNames& names) {
    // An empty optional is the literal "None", whatever `names` holds.
    return id ? interface_ref(*id, names) : "None";
}

}  // namespace vorlane_core
