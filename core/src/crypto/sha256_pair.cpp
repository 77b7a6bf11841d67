// First OpenSSL header of this file: it switches off the deprecation of the low-level calls.
#include "core/src/crypto/detail/sha256_low.hpp"

#include "core/src/crypto/sha256_pair.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/src/crypto/detail/sha256_ni.hpp"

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

#ifdef VORLANE_SHA_NI

using detail::ShaLane;

template <int... g>
VORLANE_SHA_TARGET inline void block_pair(ShaLane& a, const std::uint8_t* pa, ShaLane& b,
                                          const std::uint8_t* pb,
                                          std::integer_sequence<int, g...>) {
    detail::sha_lane_begin(a);
    detail::sha_lane_begin(b);
    ((detail::sha_lane_rounds<g>(a, pa), detail::sha_lane_rounds<g>(b, pb)), ...);
    detail::sha_lane_end(a);
    detail::sha_lane_end(b);
}

VORLANE_SHA_TARGET void pair_native(Sha256Chain& ha, const std::uint8_t* a, Sha256Chain& hb,
                                    const std::uint8_t* b, std::size_t blocks) {
    ShaLane la{}, lb{};
    detail::sha_lane_load(la, ha.data());
    detail::sha_lane_load(lb, hb.data());
    for (std::size_t i = 0; i < blocks; ++i)
        block_pair(la, a + 64 * i, lb, b + 64 * i, std::make_integer_sequence<int, 16>{});
    detail::sha_lane_store(la, ha.data());
    detail::sha_lane_store(lb, hb.data());
}

#endif

}  // namespace

bool sha256_pair_native() {
#ifdef VORLANE_SHA_NI
    return detail::sha_ni_available();
#else
    return false;
#endif
}

void sha256_blocks_pair(Sha256Chain& ha, const std::uint8_t* a, Sha256Chain& hb,
                        const std::uint8_t* b, std::size_t blocks) {
#ifdef VORLANE_SHA_NI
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

Sha256Digest sha256_digest(const Sha256Chain& h) {
    // Eight bytes to a store: the first words are read back as 64-bit loads at once.
    Sha256Digest out;
    for (std::size_t i = 0; i < 8; i += 2) {
        std::uint64_t be = std::uint64_t{h[i]} << 32 | std::uint64_t{h[i + 1]};
        if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
        std::memcpy(out.data() + 4 * i, &be, 8);
    }
    return out;
}

Sha256Tail::Sha256Tail(ByteView rest, ByteView suffix, std::uint64_t whole_bytes) {
    if (!rest.empty()) std::memcpy(bytes.data(), rest.data(), rest.size());
    if (!suffix.empty()) std::memcpy(bytes.data() + rest.size(), suffix.data(), suffix.size());
    const std::size_t used = rest.size() + suffix.size();
    bytes[used] = 0x80;
    blocks = used + 9 <= 64 ? 1 : 2;
    const std::uint64_t bits = (whole_bytes + used) * 8;
    for (std::size_t i = 0; i < 8; ++i)
        bytes[blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

namespace {

// A message's blocks as up to three runs of whole blocks in memory: the first block built here
// when a head comes before the body, the body's whole blocks where they lie, and the closing
// blocks. Refers to its own members, so it stays where it was made.
class MessageBlocks {
public:
    explicit MessageBlocks(const Sha256Pieces& m) {
        const std::size_t h = m.head.size();
        ByteView body = m.body;
        std::uint64_t before = 0;
        if (h != 0) {
            std::memcpy(first_.data(), m.head.data(), h);
            const std::size_t fill = std::min(64 - h, body.size());
            if (fill != 0) std::memcpy(first_.data() + h, body.data(), fill);
            if (h + fill < 64) {
                // All of it lies before the tail, short of one block.
                tail_.emplace(ByteView(first_.data(), h + fill), m.tail, 0);
                runs_[count_++] = {tail_->bytes.data(), tail_->blocks};
                return;
            }
            runs_[count_++] = {first_.data(), 1};
            body = body.subspan(fill);
            before = 64;
        }
        const std::size_t whole = body.size() / 64;
        if (whole != 0) runs_[count_++] = {body.data(), whole};
        tail_.emplace(body.subspan(whole * 64), m.tail, before + whole * 64);
        runs_[count_++] = {tail_->bytes.data(), tail_->blocks};
    }
    MessageBlocks(const MessageBlocks&) = delete;
    MessageBlocks& operator=(const MessageBlocks&) = delete;

    bool done() const { return run_ == count_; }
    const std::uint8_t* at() const { return runs_[run_].first + 64 * used_; }
    std::size_t left() const { return runs_[run_].second - used_; }
    void take(std::size_t n) {
        used_ += n;
        if (used_ == runs_[run_].second) {
            ++run_;
            used_ = 0;
        }
    }

private:
    alignas(16) std::array<std::uint8_t, 64> first_{};
    std::optional<Sha256Tail> tail_;
    std::array<std::pair<const std::uint8_t*, std::size_t>, 3> runs_{};
    std::size_t count_ = 0, run_ = 0, used_ = 0;
};

}  // namespace

std::array<Sha256Digest, 2> sha256_two(const Sha256Pieces& a, const Sha256Pieces& b) {
    MessageBlocks ma(a), mb(b);
    Sha256Chain ha = kSha256Initial, hb = kSha256Initial;
    while (!ma.done() && !mb.done()) {
        const std::size_t n = std::min(ma.left(), mb.left());
        sha256_blocks_pair(ha, ma.at(), hb, mb.at(), n);
        ma.take(n);
        mb.take(n);
    }
    for (; !ma.done(); ma.take(ma.left()))
        sha256_blocks(ha, ma.at(), ma.left());
    for (; !mb.done(); mb.take(mb.left()))
        sha256_blocks(hb, mb.at(), mb.left());
    return {sha256_digest(ha), sha256_digest(hb)};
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
