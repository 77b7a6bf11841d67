/*
 * Implements both random sources. SecureRandom passes each request to OpenSSL's RAND_bytes and
 * aborts if it fails. SeededRandom spreads its seed through splitmix64 into four state words, then
 * steps them as xoshiro256** and fills buffers eight bytes at a time. secure_random hands out one
 * function-local static instance, created on first use.
 */
#include "core/src/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace vorlane_core {

void SecureRandom::fill(MutByteView out) {
    if (out.empty()) return;
    // A failing system random source leaves nothing safe to do: keys would be predictable.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

SecureRandom& secure_random() {
    static SecureRandom source;
    return source;
}

namespace {
std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}
std::uint64_t rotl(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}
}  // namespace

SeededRandom::SeededRandom(std::uint64_t seed) {
    for (auto& s : s_)
        s = splitmix64(seed);
}

std::uint64_t SeededRandom::next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

void SeededRandom::fill(MutByteView out) {
    std::size_t at = 0;
    while (at < out.size()) {
        std::uint64_t v = next();
        // A length that is not a multiple of 8 cuts the last word short: 13 bytes take one whole
        // word and 5 bytes of the next, copied in the machine's byte order.
        std::size_t n = std::min<std::size_t>(8, out.size() - at);
        std::memcpy(out.data() + at, &v, n);
        at += n;
    }
}

void secure_wipe(void* p, std::size_t n) {
    OPENSSL_cleanse(p, n);
}

}  // namespace vorlane_core
