// The failures of the channel. The receive side raises EnvelopeTooShort, EnvelopeTruncated and
// RxRingFull; the rest belong to the send side. The error has no display text: it is logged in
// its debug form, so "{}" and "{:?}" both print the variant name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace vorlane_core {

// The order is fixed: a variant's position is its code.
enum class ChannelErrorKind : std::uint8_t {
    InvalidMsgType,
    TooLarge,
    EnvelopeTooShort,
    EnvelopeTruncated,
    InvalidStreamId,
    Busy,
    PacingDelay,
    RxRingFull,
};

struct ChannelError {
    ChannelErrorKind kind;
    // PacingDelay only: node clock ms from which the next send is admitted.
    std::uint64_t ready_at_ms = 0;

    // Implicit, so a kind without fields converts where an error is expected.
    constexpr ChannelError(ChannelErrorKind k) : kind(k) {}

    static constexpr ChannelError pacing_delay(std::uint64_t ready_at_ms) {
        ChannelError e(ChannelErrorKind::PacingDelay);
        e.ready_at_ms = ready_at_ms;
        return e;
    }

    constexpr std::uint8_t code() const { return static_cast<std::uint8_t>(kind); }

    friend constexpr bool operator==(const ChannelError&, const ChannelError&) = default;
};

// "Busy"; "PacingDelay { ready_at_ms: 1234 }".
std::string debug_string(const ChannelError& e);

}  // namespace vorlane_core

template <>
struct fmt::formatter<vorlane_core::ChannelError> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') ++it;
        return it;
    }
    auto format(const vorlane_core::ChannelError& e, fmt::format_context& ctx) const {
        std::string s = debug_string(e);
        return std::copy(s.begin(), s.end(), ctx.out());
    }
};
