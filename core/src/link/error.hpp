// The error of every link operation. A variant's position is its one-byte code.
#pragma once

#include <cstdint>
#include <string>

#include "core/src/display.hpp"

namespace vorlane_core {

enum class LinkErrorKind : std::uint8_t {
    InvalidState,
    InvalidProof,
    KeyExchangeFailed,
    NoDestination,
    InvalidRequest,
    NoIdentity,
    InvalidRtt,
    NotFound,
    UnsupportedMode,
    MtuBelowFloor,
    Busy,
    PacingDelay,
    DestinationNotRegistered,
    TableFull,
};

struct LinkError {
    LinkErrorKind kind;
    // MtuBelowFloor only: the MTU that fell below the floor.
    std::uint32_t mtu = 0;
    // PacingDelay only: node clock ms at which sending may resume.
    std::uint64_t ready_at_ms = 0;
    // TableFull only: the configured link limit.
    std::uint64_t max = 0;

    // Implicit, so a kind without fields converts where an error is expected.
    constexpr LinkError(LinkErrorKind k) : kind(k) {}

    static constexpr LinkError mtu_below_floor(std::uint32_t mtu) {
        LinkError e(LinkErrorKind::MtuBelowFloor);
        e.mtu = mtu;
        return e;
    }
    static constexpr LinkError pacing_delay(std::uint64_t ready_at_ms) {
        LinkError e(LinkErrorKind::PacingDelay);
        e.ready_at_ms = ready_at_ms;
        return e;
    }
    static constexpr LinkError table_full(std::uint64_t max) {
        LinkError e(LinkErrorKind::TableFull);
        e.max = max;
        return e;
    }

    std::uint8_t code() const { return static_cast<std::uint8_t>(kind); }

    friend constexpr bool operator==(const LinkError&, const LinkError&) = default;
};

std::string to_string(const LinkError& e);
// The variant name, with its field for the three variants that carry one.
std::string debug_string(const LinkError& e);

}  // namespace vorlane_core

VORLANE_DISPLAY_FORMATTER(vorlane_core::LinkError);
