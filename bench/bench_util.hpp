// Helpers shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <cstring>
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

// A reproducible, well-spread key (hash, id, blob) numbered `n`.
template <class T>
T key_from(std::uint64_t n) {
    T k{};
    for (std::size_t at = 0; at < sizeof(k); at += 8) {
        std::uint64_t w = detail::mix64(n * 4 + at / 8 + 1);
        std::memcpy(reinterpret_cast<std::uint8_t*>(&k) + at, &w,
                    std::min<std::size_t>(8, sizeof(k) - at));
    }
    return k;
}

}  // namespace vorlane_core::bench
