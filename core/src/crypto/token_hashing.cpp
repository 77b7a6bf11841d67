// First OpenSSL header of this file: it switches off the deprecation of the low-level calls.
#include "core/src/crypto/detail/hmac_pads.hpp"

#include "core/src/crypto/token_hashing.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "core/src/crypto/aes_cbc.hpp"
#include "core/src/crypto/detail/sha256_ni.hpp"
#include "core/src/crypto/sha256_pair.hpp"
#include "core/src/random.hpp"

namespace vorlane_core::crypto {

namespace {

std::size_t piece_count(std::size_t total, std::size_t piece) {
    return (total + piece - 1) / piece;
}

// The tag over `signed_part`, whose first `whole_bytes` bytes led the inner hash from its pad to
// `inner_after_whole`.
Sha256Digest tag_of(const Sha256Chain& outer, ByteView signed_part, std::size_t whole_bytes,
                    const Sha256Chain& inner_after_whole) {
    Sha256 in = sha256_resume(inner_after_whole, 64 + whole_bytes);
    in.update(signed_part.subspan(whole_bytes));
    const Sha256Digest inner_digest = in.finish();
    Sha256 out = sha256_resume(outer, 64);
    out.update(inner_digest);
    return out.finish();
}

#ifdef VORLANE_SHA_NI

#define VORLANE_AES_SHA_TARGET __attribute__((target("aes,sha,sse4.1,ssse3")))
// The lanes must stay local to the one loop: any call that takes them by address makes the
// compiler keep them in memory around every store of the cipher.
#define VORLANE_AES_SHA_INLINE VORLANE_AES_SHA_TARGET __attribute__((always_inline)) inline

using detail::ShaLane;

bool aes_ni_available() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (ecx & (1u << 25)) != 0;
}

// AES-256 key expansion: each pair of round keys from the two before it.
VORLANE_AES_SHA_TARGET inline __m128i spread(__m128i k) {
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    return _mm_xor_si128(k, _mm_slli_si128(k, 4));
}

template <int rcon>
VORLANE_AES_SHA_TARGET inline void expand_pair(__m128i& a, __m128i& b, __m128i* out) {
    a = _mm_xor_si128(spread(a), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, rcon), 0xFF));
    out[0] = a;
    if constexpr (rcon != 0x40) {
        b = _mm_xor_si128(spread(b), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0), 0xAA));
        out[1] = b;
    }
}

VORLANE_AES_SHA_TARGET void expand_key(const std::uint8_t* key, std::uint8_t* schedule) {
    __m128i rk[15];
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    rk[0] = a;
    rk[1] = b;
    expand_pair<0x01>(a, b, rk + 2);
    expand_pair<0x02>(a, b, rk + 4);
    expand_pair<0x04>(a, b, rk + 6);
    expand_pair<0x08>(a, b, rk + 8);
    expand_pair<0x10>(a, b, rk + 10);
    expand_pair<0x20>(a, b, rk + 12);
    expand_pair<0x40>(a, b, rk + 14);
    std::memcpy(schedule, rk, sizeof rk);
    a = b = _mm_setzero_si128();
    secure_wipe(rk, sizeof rk);
}

// The CBC chain: the block at `at` is encrypted in place, chained to the one before.
struct CbcChain {
    __m128i rk[15];
    __m128i c;
    std::uint8_t* at;
};

VORLANE_AES_SHA_INLINE void cbc_block(CbcChain& a) {
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.at)), a.c);
    x = _mm_xor_si128(x, a.rk[0]);
    x = _mm_aesenc_si128(x, a.rk[1]);
    x = _mm_aesenc_si128(x, a.rk[2]);
    x = _mm_aesenc_si128(x, a.rk[3]);
    x = _mm_aesenc_si128(x, a.rk[4]);
    x = _mm_aesenc_si128(x, a.rk[5]);
    x = _mm_aesenc_si128(x, a.rk[6]);
    x = _mm_aesenc_si128(x, a.rk[7]);
    x = _mm_aesenc_si128(x, a.rk[8]);
    x = _mm_aesenc_si128(x, a.rk[9]);
    x = _mm_aesenc_si128(x, a.rk[10]);
    x = _mm_aesenc_si128(x, a.rk[11]);
    x = _mm_aesenc_si128(x, a.rk[12]);
    x = _mm_aesenc_si128(x, a.rk[13]);
    x = _mm_aesenclast_si128(x, a.rk[14]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a.at), x);
    a.c = x;
    a.at += 16;
}

// One message block for each lane that has one ready (`M`, `P`, `A`: the tag's, the pieces',
// the alongside lane), with up to four cipher blocks laid among their rounds: the cipher's
// chain waits on the AES unit's latency while the rounds run beside it. The lanes are named,
// not indexed, so they stay in registers.
template <bool M, bool P, bool A, int g>
VORLANE_AES_SHA_INLINE void group(ShaLane& mac, const std::uint8_t* pm, ShaLane& piece,
                                  const std::uint8_t* pp, ShaLane& along, const std::uint8_t* pa,
                                  CbcChain& cbc, std::size_t cbc_blocks) {
    if constexpr (M) detail::sha_lane_rounds<g>(mac, pm);
    if constexpr (P) detail::sha_lane_rounds<g>(piece, pp);
    if constexpr (A) detail::sha_lane_rounds<g>(along, pa);
    if constexpr (g % 4 == 3)
        if (static_cast<std::size_t>(g / 4) < cbc_blocks) cbc_block(cbc);
}

template <bool M, bool P, bool A, int... g>
VORLANE_AES_SHA_INLINE void step(ShaLane& mac, const std::uint8_t* pm, ShaLane& piece,
                                 const std::uint8_t* pp, ShaLane& along, const std::uint8_t* pa,
                                 CbcChain& cbc, std::size_t cbc_blocks,
                                 std::integer_sequence<int, g...>) {
    if constexpr (M) detail::sha_lane_begin(mac);
    if constexpr (P) detail::sha_lane_begin(piece);
    if constexpr (A) detail::sha_lane_begin(along);
    (group<M, P, A, g>(mac, pm, piece, pp, along, pa, cbc, cbc_blocks), ...);
    if constexpr (M) detail::sha_lane_end(mac);
    if constexpr (P) detail::sha_lane_end(piece);
    if constexpr (A) detail::sha_lane_end(along);
}

// The lane of the pieces' hashes: each piece's whole blocks straight from the token, then its
// closing blocks built with the salt. A block is ready once the token is final up to its end.
struct PieceLane {
    PieceLane(std::uint8_t* t, std::size_t total_len, std::size_t piece_len,
              const std::array<std::uint8_t, 4>& s, std::vector<PieceDigest>& digests)
        : token(t),
          total(total_len),
          piece(piece_len),
          count(digests.size()),
          salt(&s),
          out(&digests) {
        if (count != 0) begin_piece();
    }

    std::uint8_t* token;
    std::size_t total, piece, count;
    const std::array<std::uint8_t, 4>* salt;
    std::vector<PieceDigest>* out;

    std::size_t k = 0, start = 0, len = 0, whole = 0, j = 0;
    std::optional<Sha256Tail> tail;

    void begin_piece() {
        start = k * piece;
        len = std::min(piece, total - start);
        whole = len / 64;
        j = 0;
        tail.reset();
    }

    const std::uint8_t* ready(std::size_t final_end) {
        if (k == count) return nullptr;
        if (j < whole) return start + 64 * (j + 1) <= final_end ? token + start + 64 * j : nullptr;
        if (start + len > final_end) return nullptr;
        if (!tail)
            tail.emplace(ByteView(token + start + 64 * whole, len - 64 * whole), ByteView(*salt),
                         64 * whole);
        return tail->bytes.data() + 64 * (j - whole);
    }

    // After the block `ready` gave has run; true when the piece is done and its lane must
    // start afresh.
    bool finishing() const { return tail && j + 1 == whole + tail->blocks; }

    // After the block `ready` gave has run; `w` is the lane's first word when `finishing`
    // said the piece ended with it.
    void advance(std::uint32_t w) {
        ++j;
        if (!tail || j < whole + tail->blocks) return;
        (*out)[k] =
            PieceDigest{static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                        static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
        ++k;
        if (k < count) begin_piece();
    }
};

// Encrypts the padded plaintext at token[16, signed_len) in place and writes the tag after it,
// while the tag's lane, the pieces' lane and the alongside lane take every block as soon as
// it is final. Gives the alongside lane's chain after its whole blocks.
VORLANE_AES_SHA_TARGET Sha256Chain seal_fused(const std::uint8_t* round_keys,
                                              const Sha256Chain& inner, const Sha256Chain& outer,
                                              std::uint8_t* t, std::size_t signed_len,
                                              std::size_t total, PieceLane& pieces,
                                              ByteView alongside) {
    CbcChain cbc;
    std::memcpy(cbc.rk, round_keys, sizeof cbc.rk);
    cbc.c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    cbc.at = t + kTokenIvLength;
    std::size_t cbc_left = (signed_len - kTokenIvLength) / 16;
    std::size_t final_end = kTokenIvLength;

    ShaLane mac, piece, along;
    detail::sha_lane_load(mac, inner.data());
    detail::sha_lane_load(piece, kSha256Initial.data());
    detail::sha_lane_load(along, kSha256Initial.data());
    const std::size_t mac_end = signed_len / 64 * 64;
    std::size_t mac_done = 0;
    const std::size_t along_end = alongside.size() / 64 * 64;
    std::size_t along_done = 0;
    bool tagged = false;

    for (;;) {
        if (!tagged && cbc_left == 0 && mac_done == mac_end) {
            Sha256Chain mac_chain;
            detail::sha_lane_store(mac, mac_chain.data());
            const Sha256Digest tag = tag_of(outer, ByteView(t, signed_len), mac_end, mac_chain);
            std::memcpy(t + signed_len, tag.data(), tag.size());
            final_end = total;
            tagged = true;
        }
        const std::uint8_t* pm =
            mac_done < mac_end && mac_done + 64 <= final_end ? t + mac_done : nullptr;
        const std::uint8_t* pp = pieces.ready(final_end);
        const std::uint8_t* pa = along_done < along_end ? alongside.data() + along_done : nullptr;
        const std::size_t c = std::min<std::size_t>(cbc_left, 4);
        const int mask = (pm ? 4 : 0) | (pp ? 2 : 0) | (pa ? 1 : 0);
        if (mask == 0 && c == 0) {
            if (tagged) break;
            continue;
        }
        constexpr auto groups = std::make_integer_sequence<int, 16>{};
        switch (mask) {
            case 0:
                for (std::size_t i = 0; i < c; ++i)
                    cbc_block(cbc);
                break;
            case 1:
                step<false, false, true>(mac, pm, piece, pp, along, pa, cbc, c, groups);
                break;
            case 2:
                step<false, true, false>(mac, pm, piece, pp, along, pa, cbc, c, groups);
                break;
            case 3:
                step<false, true, true>(mac, pm, piece, pp, along, pa, cbc, c, groups);
                break;
            case 4:
                step<true, false, false>(mac, pm, piece, pp, along, pa, cbc, c, groups);
                break;
            case 5:
                step<true, false, true>(mac, pm, piece, pp, along, pa, cbc, c, groups);
                break;
            case 6:
                step<true, true, false>(mac, pm, piece, pp, along, pa, cbc, c, groups);
                break;
            default:
                step<true, true, true>(mac, pm, piece, pp, along, pa, cbc, c, groups);
                break;
        }
        cbc_left -= c;
        final_end += 16 * c;
        if (pm) mac_done += 64;
        if (pa) along_done += 64;
        if (pp) {
            if (pieces.finishing()) {
                pieces.advance(detail::sha_lane_word0(piece));
                detail::sha_lane_load(piece, kSha256Initial.data());
            } else {
                pieces.advance(0);
            }
        }
    }
    Sha256Chain along_chain;
    detail::sha_lane_store(along, along_chain.data());
    return along_chain;
}

#endif

}  // namespace

HashingTokenSealer::HashingTokenSealer(ByteView key) {
    detail::HmacPads pads;
    detail::hmac_pads_init(pads, key.first(32));
    std::copy(pads.inner.h, pads.inner.h + 8, inner_.begin());
    std::copy(pads.outer.h, pads.outer.h + 8, outer_.begin());
    secure_wipe(&pads, sizeof pads);
#ifdef VORLANE_SHA_NI
    if (fused()) expand_key(key.data() + 32, round_keys_.data());
#endif
    std::copy(key.begin(), key.end(), key_.begin());
}

std::expected<HashingTokenSealer, TokenError> HashingTokenSealer::create(ByteView key) {
    if (key.size() != kTokenKeyLength) return std::unexpected(TokenError::InvalidKeyLength);
    return HashingTokenSealer(key);
}

void HashingTokenSealer::wipe() {
    secure_wipe(round_keys_.data(), round_keys_.size());
    secure_wipe(inner_.data(), sizeof inner_);
    secure_wipe(outer_.data(), sizeof outer_);
    secure_wipe(key_.data(), key_.size());
}

HashingTokenSealer::~HashingTokenSealer() {
    wipe();
}

HashingTokenSealer::HashingTokenSealer(const HashingTokenSealer&) = default;
HashingTokenSealer& HashingTokenSealer::operator=(const HashingTokenSealer&) = default;

bool HashingTokenSealer::fused() {
#ifdef VORLANE_SHA_NI
    static const bool available = detail::sha_ni_available() && aes_ni_available();
    return available;
#else
    return false;
#endif
}

std::expected<HashingTokenSealer::Sealed, TokenError> HashingTokenSealer::seal(
    ByteView iv, std::size_t n, MutByteView token, std::size_t piece_size,
    const std::array<std::uint8_t, 4>& salt, ByteView alongside, Path path) const {
    if (iv.size() != kTokenIvLength) return std::unexpected(TokenError::InvalidData);
    const std::size_t total = token_length(n);
    if (token.size() < total) return std::unexpected(TokenError::BufferTooSmall);
    const std::size_t piece = std::max<std::size_t>(piece_size, 1);
    const std::size_t signed_len = total - kTokenTagLength;
    std::uint8_t* t = token.data();
    Sealed out;
    out.length = total;
    out.pieces.resize(piece_count(total, piece));

    std::memcpy(t, iv.data(), kTokenIvLength);
    const std::size_t p = 16 - n % 16;
    std::memset(t + kTokenIvLength + n, static_cast<int>(p), p);

#ifdef VORLANE_SHA_NI
    if (path == Path::Fastest && fused()) {
        PieceLane lane(t, total, piece, salt, out.pieces);
        const Sha256Chain chain =
            seal_fused(round_keys_.data(), inner_, outer_, t, signed_len, total, lane, alongside);
        const std::size_t whole = alongside.size() / 64 * 64;
        out.alongside = sha256_resume(chain, whole);
        out.alongside.update(alongside.subspan(whole));
        return out;
    }
#endif

    // The same bytes through the library, one pass after the other.
    aes256_cbc_run(true, ByteView(key_).subspan(32, 32), iv,
                   ByteView(t + kTokenIvLength, signed_len - kTokenIvLength),
                   MutByteView(t + kTokenIvLength, signed_len - kTokenIvLength));
    const Sha256Digest tag = tag_of(outer_, ByteView(t, signed_len), 0, inner_);
    std::memcpy(t + signed_len, tag.data(), tag.size());
    for (std::size_t k = 0; k < out.pieces.size(); ++k) {
        const ByteView part(t + k * piece, std::min(piece, total - k * piece));
        const Sha256Digest d = sha256_concat({part, ByteView(salt)});
        std::copy_n(d.begin(), 4, out.pieces[k].begin());
    }
    out.alongside.update(alongside);
    return out;
}

}  // namespace vorlane_core::crypto
