#include "core/src/crypto/sha256_multi.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define VORLANE_SHA_MULTI 1
#define VORLANE_MULTI_TARGET __attribute__((target("avx512f,avx512bw")))
#endif

#include "core/src/crypto/detail/sha256_ni.hpp"
#include "core/src/crypto/sha256_pair.hpp"

namespace vorlane_core::crypto {

namespace {

void one_by_one(std::span<const Sha256ByteThen> messages, std::span<Sha256Digest> out) {
    for (std::size_t i = 0; i < messages.size(); ++i)
        out[i] = sha256_concat({ByteView(&messages[i].first, 1), messages[i].rest});
}

#ifdef VORLANE_SHA_MULTI

// The compiler's vector headers start some results from a deliberately undefined value, which
// its own flow analysis then reports once those functions are inlined here.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

bool os_keeps_wide_registers() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    if ((ecx & (1u << 27)) == 0) return false;  // no xgetbv
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // SSE, AVX, and the three AVX-512 state components.
    return (lo & 0xE6) == 0xE6;
}

bool wide_vectors_available() {
    static const bool available = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
        const bool f = (ebx & (1u << 16)) != 0;
        const bool bw = (ebx & (1u << 30)) != 0;
        return f && bw && os_keeps_wide_registers();
    }();
    return available;
}

// Sixteen rows of sixteen words, transposed in place: afterwards v[t] holds word t of every
// row.
VORLANE_MULTI_TARGET inline void transpose16(__m512i v[16]) {
    __m512i t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_epi32(v[i], v[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(v[i], v[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        v[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
        v[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
        v[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
        v[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        const __m512i ab0 = _mm512_shuffle_i32x4(v[i], v[4 + i], 0x88);
        const __m512i ab1 = _mm512_shuffle_i32x4(v[i], v[4 + i], 0xdd);
        const __m512i cd0 = _mm512_shuffle_i32x4(v[8 + i], v[12 + i], 0x88);
        const __m512i cd1 = _mm512_shuffle_i32x4(v[8 + i], v[12 + i], 0xdd);
        t[i] = _mm512_shuffle_i32x4(ab0, cd0, 0x88);
        t[8 + i] = _mm512_shuffle_i32x4(ab0, cd0, 0xdd);
        t[4 + i] = _mm512_shuffle_i32x4(ab1, cd1, 0x88);
        t[12 + i] = _mm512_shuffle_i32x4(ab1, cd1, 0xdd);
    }
    for (int i = 0; i < 16; ++i)
        v[i] = t[i];
}

template <int n>
VORLANE_MULTI_TARGET inline __m512i ror(__m512i x) {
    return _mm512_ror_epi32(x, n);
}

// Three-way exclusive or, Ch(e, f, g) and Maj(a, b, c) as the vector unit's table logic.
constexpr int kXor3 = 0x96;
constexpr int kChoose = 0xca;
constexpr int kMajority = 0xe8;

// One block of each lane, given as one row of 64 bytes a lane, into `s`, for the lanes set in
// `active`; the others keep their state.
VORLANE_MULTI_TARGET inline void compress16(__m512i s[8], __m512i w[16], __mmask16 active) {
    transpose16(w);
    const __m512i big_endian = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
    for (int i = 0; i < 16; ++i)
        w[i] = _mm512_shuffle_epi8(w[i], big_endian);

    __m512i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int t = 0; t < 64; ++t) {
        __m512i wt;
        if (t < 16) {
            wt = w[t];
        } else {
            const __m512i w15 = w[(t - 15) & 15];
            const __m512i w2 = w[(t - 2) & 15];
            const __m512i s0 = _mm512_ternarylogic_epi32(ror<7>(w15), ror<18>(w15),
                                                         _mm512_srli_epi32(w15, 3), kXor3);
            const __m512i s1 = _mm512_ternarylogic_epi32(ror<17>(w2), ror<19>(w2),
                                                         _mm512_srli_epi32(w2, 10), kXor3);
            wt = _mm512_add_epi32(_mm512_add_epi32(w[t & 15], s0),
                                  _mm512_add_epi32(w[(t - 7) & 15], s1));
            w[t & 15] = wt;
        }
        const __m512i sum1 = _mm512_ternarylogic_epi32(ror<6>(e), ror<11>(e), ror<25>(e), kXor3);
        const __m512i ch = _mm512_ternarylogic_epi32(e, f, g, kChoose);
        const __m512i kw =
            _mm512_add_epi32(wt, _mm512_set1_epi32(static_cast<int>(detail::kSha256Round[t])));
        const __m512i t1 = _mm512_add_epi32(_mm512_add_epi32(h, sum1), _mm512_add_epi32(ch, kw));
        const __m512i sum0 = _mm512_ternarylogic_epi32(ror<2>(a), ror<13>(a), ror<22>(a), kXor3);
        const __m512i maj = _mm512_ternarylogic_epi32(a, b, c, kMajority);
        h = g;
        g = f;
        f = e;
        e = _mm512_add_epi32(d, t1);
        d = c;
        c = b;
        b = a;
        a = _mm512_add_epi32(t1, _mm512_add_epi32(sum0, maj));
    }
    const __m512i out[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i)
        s[i] = _mm512_mask_add_epi32(s[i], active, s[i], out[i]);
}

// How many blocks `m` takes with its padding: the message, the end mark and the 8-byte length.
std::size_t padded_blocks(const Sha256ByteThen& m) {
    return (m.rest.size() + 1 + 9 + 63) / 64;
}

// Block `j` of `m` with its padding (`last` for its final block), as the 64 bytes of a row.
// Message byte k is rest[k - 1] (k >= 1): the row is loaded from one byte before the block's
// place in `rest`, with every byte outside the message masked off, so nothing outside it is
// read.
VORLANE_MULTI_TARGET inline __m512i block_row(const Sha256ByteThen& m, std::size_t j, bool last) {
    const std::size_t length = m.rest.size() + 1;
    const std::size_t start = 64 * j;
    const std::size_t in_block = start < length ? std::min<std::size_t>(length - start, 64) : 0;
    __mmask64 bytes = in_block == 64 ? ~__mmask64{0} : (__mmask64{1} << in_block) - 1;
    if (j == 0) bytes &= ~__mmask64{1};
    // Formed as an integer: one before `rest` need not be an address the program may name.
    const auto from = reinterpret_cast<const std::uint8_t*>(
        reinterpret_cast<std::uintptr_t>(m.rest.data()) + start - 1);
    __m512i row = _mm512_maskz_loadu_epi8(bytes, from);
    if (j == 0) row = _mm512_mask_set1_epi8(row, 1, static_cast<char>(m.first));
    if (in_block < 64 && start <= length)
        row = _mm512_mask_set1_epi8(row, __mmask64{1} << in_block, static_cast<char>(0x80));
    if (last) {
        const std::uint64_t bits = __builtin_bswap64(std::uint64_t{length} * 8);
        row = _mm512_mask_set1_epi64(row, 0x80, static_cast<long long>(bits));
    }
    return row;
}

VORLANE_MULTI_TARGET void byte_then_wide(std::span<const Sha256ByteThen> messages,
                                         std::span<Sha256Digest> out) {
    std::array<std::size_t, kSha256Lanes> blocks{};
    std::size_t longest = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        blocks[i] = padded_blocks(messages[i]);
        longest = std::max(longest, blocks[i]);
    }
    __m512i s[8];
    for (int i = 0; i < 8; ++i)
        s[i] = _mm512_set1_epi32(static_cast<int>(kSha256Initial[static_cast<std::size_t>(i)]));
    for (std::size_t j = 0; j < longest; ++j) {
        __m512i w[16];
        __mmask16 active = 0;
        for (std::size_t i = 0; i < kSha256Lanes; ++i) {
            if (i < messages.size() && j < blocks[i]) {
                w[i] = block_row(messages[i], j, j + 1 == blocks[i]);
                active = static_cast<__mmask16>(active | (1u << i));
            } else {
                w[i] = _mm512_setzero_si512();
            }
        }
        compress16(s, w, active);
    }
    alignas(64) std::uint32_t words[8][kSha256Lanes];
    for (int i = 0; i < 8; ++i)
        _mm512_store_si512(words[i], s[i]);
    for (std::size_t lane = 0; lane < messages.size(); ++lane) {
        Sha256Chain chain;
        for (std::size_t i = 0; i < 8; ++i)
            chain[i] = words[i][lane];
        out[lane] = sha256_digest(chain);
    }
}

#pragma GCC diagnostic pop

#endif

}  // namespace

bool sha256_multi_native() {
#ifdef VORLANE_SHA_MULTI
    return wide_vectors_available();
#else
    return false;
#endif
}

void sha256_byte_then_multi(std::span<const Sha256ByteThen> messages, std::span<Sha256Digest> out) {
    assert(messages.size() <= kSha256Lanes && out.size() >= messages.size());
#ifdef VORLANE_SHA_MULTI
    if (sha256_multi_native()) {
        byte_then_wide(messages, out);
        return;
    }
#endif
    one_by_one(messages, out);
}

}  // namespace vorlane_core::crypto
