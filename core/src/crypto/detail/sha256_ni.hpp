// Internal to the crypto wrappers: SHA-256 on the processor's SHA instructions, one message
// block at a time per lane, written so that several independent lanes (and other work) can be
// laid side by side in one loop. Each lane's rounds form one chain of dependent instructions;
// interleaving lanes fills the gaps the chain leaves. Only for x86-64; callers check
// `sha_ni_available` before running any of it.
#pragma once

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <cstdint>

#define VORLANE_SHA_NI 1
#define VORLANE_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace vorlane_core::crypto::detail {

alignas(16) inline constexpr std::uint32_t kSha256Round[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Whether the processor has the SHA instructions and the SSE levels the lanes use.
inline bool sha_ni_available() {
    static const bool available = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
        const bool ssse3 = (ecx & (1u << 9)) != 0;
        const bool sse41 = (ecx & (1u << 19)) != 0;
        if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
        const bool sha = (ebx & (1u << 29)) != 0;
        return ssse3 && sse41 && sha;
    }();
    return available;
}

// One lane's registers: the state as the instructions want it (ABEF, CDGH), the state at the
// start of the block, and the message schedule, four words to a register.
struct ShaLane {
    __m128i abef, cdgh, abef_in, cdgh_in;
    __m128i w[4];
};

// `h` is the chaining value as eight words a..h.
VORLANE_SHA_TARGET inline void sha_lane_load(ShaLane& l, const std::uint32_t* h) {
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    l.abef = _mm_alignr_epi8(cdab, efgh, 8);
    l.cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
}

VORLANE_SHA_TARGET inline void sha_lane_store(const ShaLane& l, std::uint32_t* h) {
    const __m128i feba = _mm_shuffle_epi32(l.abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(l.cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// The first word of the chaining value (the digest's first four bytes, big-endian).
VORLANE_SHA_TARGET inline std::uint32_t sha_lane_word0(const ShaLane& l) {
    return static_cast<std::uint32_t>(_mm_extract_epi32(l.abef, 3));
}

VORLANE_SHA_TARGET inline void sha_lane_begin(ShaLane& l) {
    l.abef_in = l.abef;
    l.cdgh_in = l.cdgh;
}

VORLANE_SHA_TARGET inline void sha_lane_end(ShaLane& l) {
    l.abef = _mm_add_epi32(l.abef, l.abef_in);
    l.cdgh = _mm_add_epi32(l.cdgh, l.cdgh_in);
}

// Four rounds, group `g` of sixteen, with the schedule work that overlaps them.
template <int g>
VORLANE_SHA_TARGET inline void sha_lane_rounds(ShaLane& l, const std::uint8_t* block) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i& cur = l.w[g & 3];
    if constexpr (g < 4)
        cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)),
                               swap);
    __m128i msg =
        _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256Round + 4 * g)));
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

}  // namespace vorlane_core::crypto::detail

#endif
