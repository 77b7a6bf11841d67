// First OpenSSL header of this file: it switches off the deprecation of the low-level calls.
#include "core/src/crypto/detail/sha256_low.hpp"

#include "core/src/crypto/sha256_pair.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define VORLANE_SHA_PAIR_X86 1
#endif

namespace vorlane_core::crypto {

namespace {

// Through the library: the fallback, and the single lane. Whole blocks pass straight to its
// block function, so nothing is left buffered in the context.
void blocks_by_library(Sha256Chain& h, const std::uint8_t* p, std::size_t blocks) {
    if (blocks == 0) return;
    SHA256_CTX c;
    detail::sha_check(SHA256_Init(&c));
    std::copy(h.begin(), h.end(), c.h);
    detail::sha_check(SHA256_Update(&c, p, blocks * 64));
    std::copy(c.h, c.h + 8, h.begin());
}

#ifdef VORLANE_SHA_PAIR_X86

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#define VORLANE_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// One lane's registers: the state as the instructions want it (ABEF, CDGH) and the message
// schedule, four words to a register.
struct Lane {
    __m128i abef, cdgh, abef_in, cdgh_in;
    __m128i w[4];
};

VORLANE_SHA_TARGET inline void load_state(Lane& l, const Sha256Chain& h) {
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data()));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    l.abef = _mm_alignr_epi8(cdab, efgh, 8);
    l.cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
}

VORLANE_SHA_TARGET inline void store_state(const Lane& l, Sha256Chain& h) {
    const __m128i feba = _mm_shuffle_epi32(l.abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(l.cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data()), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h.data() + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Four rounds, group `g` of sixteen, with the schedule work that overlaps them.
template <int g>
VORLANE_SHA_TARGET inline void rounds(Lane& l, const std::uint8_t* block) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i& cur = l.w[g & 3];
    if constexpr (g < 4)
        cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)),
                               swap);
    __m128i msg =
        _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
    l.cdgh = _mm_sha256rnds2_epu32(l.cdgh, l.abef, msg);
    if constexpr (g >= 3 && g <= 14) {
        __m128i& next = l.w[(g + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(cur, l.w[(g + 3) & 3], 4));
        next = _mm_sha256msg2_epu32(next, cur);
    }
    msg = _mm_shuffle_epi32(msg, 0x0E);
    l.abef = _mm_sha256rnds2_epu32(l.abef, l.cdgh, msg);
    if constexpr (g >= 1 && g <= 12) {
        __m128i& prev = l.w[(g + 3) & 3];
        prev = _mm_sha256msg1_epu32(prev, cur);
    }
}

template <int... g>
VORLANE_SHA_TARGET inline void block_pair(Lane& a, const std::uint8_t* pa, Lane& b,
                                          const std::uint8_t* pb,
                                          std::integer_sequence<int, g...>) {
    a.abef_in = a.abef;
    a.cdgh_in = a.cdgh;
    b.abef_in = b.abef;
    b.cdgh_in = b.cdgh;
    ((rounds<g>(a, pa), rounds<g>(b, pb)), ...);
    a.abef = _mm_add_epi32(a.abef, a.abef_in);
    a.cdgh = _mm_add_epi32(a.cdgh, a.cdgh_in);
    b.abef = _mm_add_epi32(b.abef, b.abef_in);
    b.cdgh = _mm_add_epi32(b.cdgh, b.cdgh_in);
}

VORLANE_SHA_TARGET void pair_native(Sha256Chain& ha, const std::uint8_t* a, Sha256Chain& hb,
                                    const std::uint8_t* b, std::size_t blocks) {
    Lane la{}, lb{};
    load_state(la, ha);
    load_state(lb, hb);
    for (std::size_t i = 0; i < blocks; ++i)
        block_pair(la, a + 64 * i, lb, b + 64 * i, std::make_integer_sequence<int, 16>{});
    store_state(la, ha);
    store_state(lb, hb);
}

bool detect_native() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

#endif

}  // namespace

bool sha256_pair_native() {
#ifdef VORLANE_SHA_PAIR_X86
    static const bool native = detect_native();
    return native;
#else
    return false;
#endif
}

void sha256_blocks_pair(Sha256Chain& ha, const std::uint8_t* a, Sha256Chain& hb,
                        const std::uint8_t* b, std::size_t blocks) {
#ifdef VORLANE_SHA_PAIR_X86
    if (sha256_pair_native()) {
        pair_native(ha, a, hb, b, blocks);
        return;
    }
#endif
    blocks_by_library(ha, a, blocks);
    blocks_by_library(hb, b, blocks);
}

void sha256_blocks(Sha256Chain& ha, const std::uint8_t* a, std::size_t blocks) {
    blocks_by_library(ha, a, blocks);
}

// `Sha256` is the library's state struct laid out in its own bytes and copied as such; a
// resumed state is that struct with the chain and the count filled in.
static_assert(std::is_trivially_copyable_v<Sha256> && std::is_standard_layout_v<Sha256> &&
                  sizeof(Sha256) >= sizeof(SHA256_CTX),
              "Sha256 holds the library's state struct at its start");

Sha256 sha256_resume(const Sha256Chain& chain, std::uint64_t done_bytes) {
    SHA256_CTX c;
    detail::sha_check(SHA256_Init(&c));
    std::copy(chain.begin(), chain.end(), c.h);
    const std::uint64_t bits = done_bytes * 8;
    c.Nl = static_cast<SHA_LONG>(bits);
    c.Nh = static_cast<SHA_LONG>(bits >> 32);
    Sha256 out;
    std::memcpy(static_cast<void*>(&out), &c, sizeof c);
    return out;
}

}  // namespace vorlane_core::crypto
