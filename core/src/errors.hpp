// Error texts shared by the transport, the node core, the link layer and the resource layer,
// and the text forms of interface references that the core's log lines use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/announce_error.hpp"
#include "core/src/display.hpp"
#include "core/src/packet.hpp"

namespace vorlane_core {

// The variant order follows the one-byte send result codes: the announce error kinds take
// 0-12, then NoPath 13, PacingDelay 14, PacketError 15.
enum class TransportSendErrorKind : std::uint8_t {
    AnnounceError,
    NoPath,
    PacingDelay,
    PacketError,
};

// The transport's send failure.
struct TransportSendError {
    TransportSendErrorKind kind;
    // AnnounceError only.
    AnnounceError announce_error = AnnounceErrorKind::PayloadTooShort;
    // PacketError only.
    PacketError packet_error = PacketError::TooShort;
    // PacingDelay only: node clock ms at which sending may resume.
    std::uint64_t ready_at_ms = 0;

    // Implicit, so the transport can hand its parts' failures on as they are.
    constexpr TransportSendError(AnnounceError e)
        : kind(TransportSendErrorKind::AnnounceError), announce_error(e) {}
    constexpr TransportSendError(PacketError e)
        : kind(TransportSendErrorKind::PacketError), packet_error(e) {}

    static constexpr TransportSendError no_path() {
        return TransportSendError(TransportSendErrorKind::NoPath);
    }
    static constexpr TransportSendError pacing_delay(std::uint64_t ready_at_ms) {
        TransportSendError e(TransportSendErrorKind::PacingDelay);
        e.ready_at_ms = ready_at_ms;
        return e;
    }

    // 0-15; success is kSendSuccessCode.
    std::uint8_t code() const;

    friend constexpr bool operator==(const TransportSendError&,
                                     const TransportSendError&) = default;

private:
    constexpr explicit TransportSendError(TransportSendErrorKind k) : kind(k) {}
};

inline constexpr std::uint8_t kSendSuccessCode = 255;

std::string to_string(const TransportSendError& e);
std::string debug_string(const TransportSendError& e);

enum class NodeSendErrorKind : std::uint8_t {
    NoPath,
    TooLarge,
    NoLink,
    LinkFailed,
    Busy,
    PacingDelay,
    EncryptionFailed,
};

// The node core's send failure.
struct NodeSendError {
    NodeSendErrorKind kind;
    // PacingDelay only.
    std::uint64_t ready_at_ms = 0;

    constexpr NodeSendError(NodeSendErrorKind k) : kind(k) {}
    static constexpr NodeSendError pacing_delay(std::uint64_t ready_at_ms) {
        NodeSendError e(NodeSendErrorKind::PacingDelay);
        e.ready_at_ms = ready_at_ms;
        return e;
    }

    friend constexpr bool operator==(const NodeSendError&, const NodeSendError&) = default;
};

std::string to_string(const NodeSendError& e);
std::string debug_string(const NodeSendError& e);

// Failures of requests and responses over links.
enum class LinkRequestError {
    LinkNotFound,
    LinkNotActive,
    PayloadTooLarge,
    RequestNotFound,
    EncryptionFailed,
    EncodingFailed,
};

std::string_view to_string(LinkRequestError e);
std::string_view debug_string(LinkRequestError e);

enum class ResourceSourceError {
    Unavailable,
    LengthChanged,
};

constexpr std::string_view to_string(ResourceSourceError e) {
    switch (e) {
        case ResourceSourceError::Unavailable:
            return "resource source unavailable";
        case ResourceSourceError::LengthChanged:
            return "resource source length changed";
    }
    return "";
}

constexpr std::string_view debug_string(ResourceSourceError e) {
    switch (e) {
        case ResourceSourceError::Unavailable:
            return "Unavailable";
        case ResourceSourceError::LengthChanged:
            return "LengthChanged";
    }
    return "";
}

// An interface in log lines: its registered name, else "iface:<id>"; an absent one is "None".
using InterfaceNames = std::map<std::uint64_t, std::string>;
std::string interface_ref(std::uint64_t id);
std::string interface_ref(std::uint64_t id, const InterfaceNames& names);
std::string interface_ref(std::optional<std::uint64_t> id, const InterfaceNames& names);

}  // namespace vorlane_core

VORLANE_DISPLAY_FORMATTER(vorlane_core::TransportSendError);
VORLANE_DISPLAY_FORMATTER(vorlane_core::NodeSendError);
VORLANE_DISPLAY_FORMATTER(vorlane_core::LinkRequestError);
VORLANE_DISPLAY_FORMATTER(vorlane_core::ResourceSourceError);
