#include "std/src/interfaces/stream_pump.hpp"

namespace vorlane_std::interfaces {

namespace {

// The three xorshift steps; `after_right` receives the value after the second.
std::uint64_t xorshift(std::uint64_t s, std::uint64_t* after_right = nullptr) {
    s ^= s << 13;
    s ^= s >> 7;
    if (after_right) *after_right = s;
    s ^= s << 17;
    return s;
}

}  // namespace

std::size_t ByteCorrupter::apply(std::span<std::uint8_t> bytes) {
    if (one_in_ == 0) return 0;
    std::size_t damaged = 0;
    for (std::uint8_t& b : bytes) {
        state_ = xorshift(state_);
        if (state_ % one_in_ != 0) continue;
        // A zero mask would leave the byte as it was.
        std::uint8_t mask = 0;
        while (mask == 0) {
            std::uint64_t mid = 0;
            state_ = xorshift(state_, &mid);
            mask = static_cast<std::uint8_t>(mid & 0xFF);
        }
        b ^= mask;
        ++damaged;
    }
    return damaged;
}

}  // namespace vorlane_std::interfaces
