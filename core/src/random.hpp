// Randomness enters the core only through this interface, so a whole stack can run
// deterministically in simulations while the host draws from the secure source.
#pragma once

#include <cstdint>

#include "core/src/bytes.hpp"

namespace vorlane_core {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void fill(MutByteView out) = 0;

    template <std::size_t N>
    std::array<std::uint8_t, N> bytes() {
        std::array<std::uint8_t, N> out;
        fill(out);
        return out;
    }
    // Four bytes, big-endian.
    std::uint32_t next_u32() {
        auto b = bytes<4>();
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
               b[3];
    }
    std::uint64_t next_u64() {
        auto b = bytes<8>();
        std::uint64_t v = 0;
        for (auto x : b)
            v = v << 8 | x;
        return v;
    }
};

// The platform's cryptographically secure random source.
class SecureRandom final : public RandomSource {
public:
    void fill(MutByteView out) override;
};

// One secure source for callers that have none of their own; it keeps no state, so threads
// may share it.
SecureRandom& secure_random();

// A deterministic stream from a 64-bit seed (xoshiro256**), for tests and simulations, and for
// bytes that must differ but need not be secret (stamp candidates).
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed);
    void fill(MutByteView out) override;

private:
    std::uint64_t next();
    std::uint64_t s_[4];
};

// Overwrites memory in a way the compiler may not elide.
void secure_wipe(void* p, std::size_t n);

}  // namespace vorlane_core
