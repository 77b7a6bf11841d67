// Helpers shared by the benchmark programs.
#pragma once

#include <random>

#include "core/src/bytes.hpp"

namespace vorlane_core::bench {

// Reproducible pseudo-random bytes, standing in for ciphertext.
inline Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

}  // namespace vorlane_core::bench
