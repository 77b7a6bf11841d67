// The failures of building, parsing and validating announces. Kept apart from the announce
// codec so that destinations (which build announces) and the send errors that wrap it can name
// it without pulling each other in.
#pragma once

#include <cstdint>
#include <string>

#include "core/src/display.hpp"
#include "core/src/packet.hpp"

namespace vorlane_core {

// The order is fixed: a variant's position is its one-byte code.
enum class AnnounceErrorKind : std::uint8_t {
    PayloadTooShort,
    NotAnnounce,
    InvalidPublicKey,
    InvalidSignature,
    HashMismatch,
    SigningFailed,
    NoIdentity,
    WrongDirection,
    OnlySingleCanAnnounce,
    PacketTooLarge,
    Pack,
    DestinationNotFound,
    ExplicitHashCannotAnnounce,
};

inline constexpr std::size_t kAnnounceErrorKinds = 13;

struct AnnounceError {
    AnnounceErrorKind kind;
    // PacketTooLarge only: byte counts of the announce that would not fit.
    std::uint64_t packed = 0;
    std::uint64_t mtu = 0;
    std::uint64_t app_data = 0;
    std::uint64_t budget = 0;
    // Pack only.
    PacketError pack_error = PacketError::TooShort;

    // Implicit, so a kind without fields converts where an error is expected.
    constexpr AnnounceError(AnnounceErrorKind k) : kind(k) {}

    static constexpr AnnounceError packet_too_large(std::uint64_t packed, std::uint64_t mtu,
                                                    std::uint64_t app_data, std::uint64_t budget) {
        AnnounceError e(AnnounceErrorKind::PacketTooLarge);
        e.packed = packed;
        e.mtu = mtu;
        e.app_data = app_data;
        e.budget = budget;
        return e;
    }
    static constexpr AnnounceError pack(PacketError inner) {
        AnnounceError e(AnnounceErrorKind::Pack);
        e.pack_error = inner;
        return e;
    }

    constexpr std::uint8_t code() const { return static_cast<std::uint8_t>(kind); }

    friend constexpr bool operator==(const AnnounceError&, const AnnounceError&) = default;
};

std::string to_string(const AnnounceError& e);
// The variant name; PacketTooLarge as a record of its four counts, Pack with its inner error.
std::string debug_string(const AnnounceError& e);

}  // namespace vorlane_core

VORLANE_DISPLAY_FORMATTER(vorlane_core::AnnounceError);
