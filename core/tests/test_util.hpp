// Small helpers shared by the core's tests.
#pragma once

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string_view>

#include "core/src/bytes.hpp"

namespace vorlane_core::test {

// The wall clock, in seconds since the epoch, at which the simulated hosts start.
inline constexpr std::uint64_t kWall = 1'800'000'000;

// Hex text to bytes; white space is ignored so long vectors can be split across lines.
inline Bytes H(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (c != ' ' && c != '\n') clean.push_back(c);
    auto b = from_hex(clean);
    if (!b) throw std::invalid_argument("bad hex in test vector");
    return *b;
}

inline Bytes repeat(std::uint8_t value, std::size_t n) {
    return Bytes(n, value);
}

inline Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

}  // namespace vorlane_core::test
