// The one error type of every resource operation, on both ends of a transfer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/display.hpp"
#include "core/src/errors.hpp"

namespace vorlane_core {

// Declaration order is the code carried as the reason byte of a failed-transfer event.
enum class ResourceErrorKind : std::uint8_t {
    InvalidAdvertisement,
    InvalidHashmap,
    HashMismatch,
    Timeout,
    PartRequestTimeout,
    ProofTimeout,
    Cancelled,
    RejectedByRemote,
    MaxRetriesExceeded,
    LinkNotActive,
    LinkClosed,
    CompressionUnsupported,
    CompressionFailed,
    DecompressionFailed,
    CryptoError,
    TransferInProgress,
    NoPendingResource,
    InvalidProof,
    InvalidRequest,
    ResourceTooLarge,
    LinkStateChanged,
    SourceFailed,
};

// A plain value: the kind, and for SourceFailed the data source's own error.
struct ResourceError {
    ResourceErrorKind kind = ResourceErrorKind::InvalidRequest;
    // SourceFailed only.
    ResourceSourceError source = ResourceSourceError::Unavailable;

    constexpr ResourceError() = default;
    constexpr ResourceError(ResourceErrorKind k) : kind(k) {}
    static constexpr ResourceError source_failed(ResourceSourceError e) {
        ResourceError r(ResourceErrorKind::SourceFailed);
        r.source = e;
        return r;
    }

    constexpr std::uint8_t code() const { return static_cast<std::uint8_t>(kind); }

    friend constexpr bool operator==(const ResourceError& a, const ResourceError& b) {
        return a.kind == b.kind &&
               (a.kind != ResourceErrorKind::SourceFailed || a.source == b.source);
    }
};

std::string_view debug_string(ResourceErrorKind k);
// "resource source failed: resource source length changed" and the like.
std::string to_string(const ResourceError& e);
// The variant name; "SourceFailed(LengthChanged)" for a source failure.
std::string debug_string(const ResourceError& e);

}  // namespace vorlane_core

VORLANE_DISPLAY_FORMATTER(vorlane_core::ResourceError);
