// Helpers shared by the benchmark programs.
#pragma once

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>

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

// Word salad that bzip2 shrinks about fourfold, like message text.
inline Bytes text_bytes(std::size_t n) {
    static constexpr std::string_view kWords[] = {
        "galden ",   "mesh ",        "umbel ", "store ", "forward ", "segment ", "part ",
        "proof ",    "message ",     "the ",   "a ",     "of ",      "node ",    "link\n",
        "resource ", "propagation ", "peer ",  "sync ",  "offer ",   "stamp "};
    std::mt19937_64 rng(42);
    Bytes out;
    out.reserve(n + 16);
    while (out.size() < n) {
        auto w = kWords[rng() % std::size(kWords)];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
    return out;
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
