// Sealing a token while hashing it: for a resource's whole stream, whose encryption, tag, part
// hashes and plain-data hash are each a full pass over up to a megabyte. CBC encryption is one
// serial chain of AES rounds, bound by their latency, while SHA-256 runs on other units; done
// in one loop, the hashing hides behind the cipher and the whole costs little more than the
// encryption alone. That needs the processor's AES and SHA instructions; without them the
// same results come from the library's cipher and hashes, one pass after the other.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/crypto/token.hpp"

namespace vorlane_core::crypto {

// The first four bytes of SHA-256(piece ‖ salt) of one piece of a token.
using PieceDigest = std::array<std::uint8_t, 4>;

// A token key made ready for sealing: the AES key schedule and the HMAC pad states are
// computed once, when it is made, and wiped when it goes. Not for use from two threads at once.
class HashingTokenSealer {
public:
    // InvalidKeyLength unless `key` is 64 bytes.
    static std::expected<HashingTokenSealer, TokenError> create(ByteView key);
    ~HashingTokenSealer();
    HashingTokenSealer(const HashingTokenSealer&);
    HashingTokenSealer& operator=(const HashingTokenSealer&);

    // Whether this processor runs the single fused pass.
    static bool fused();

    // The fused pass where the processor runs it, or the library's passes one after the other
    // (what the fused one is checked and measured against).
    enum class Path : std::uint8_t { Fastest, Library };

    struct Sealed {
        std::size_t length = 0;
        // One per piece of `piece_size` bytes of the token (the last one possibly shorter), in
        // order.
        std::vector<PieceDigest> pieces;
        // The state after `alongside`, ready for more bytes or the digest.
        Sha256 alongside;
    };

    // Seals, in place, the `n` plaintext bytes that `token` holds from byte 16 on: writes the
    // IV before them, pads and encrypts them where they lie and appends the tag, exactly as
    // Token::encrypt does (`token` must hold token_length(n) bytes). On the way it hashes each
    // piece of `piece_size` bytes of the finished token (0 counts as 1) followed by `salt`, and
    // `alongside`, which must not overlap `token`. InvalidData for an IV other than 16 bytes,
    // BufferTooSmall for a short `token`.
    std::expected<Sealed, TokenError> seal(ByteView iv, std::size_t n, MutByteView token,
                                           std::size_t piece_size,
                                           const std::array<std::uint8_t, 4>& salt,
                                           ByteView alongside, Path path = Path::Fastest) const;

private:
    explicit HashingTokenSealer(ByteView key);
    void wipe();

    // The fused pass's AES-256 encryption round keys, and the hash chains after the HMAC's
    // inner and outer pads.
    alignas(16) std::array<std::uint8_t, 15 * 16> round_keys_{};
    std::array<std::uint32_t, 8> inner_{};
    std::array<std::uint32_t, 8> outer_{};
    // The key itself, for the library's passes.
    std::array<std::uint8_t, kTokenKeyLength> key_{};
};

}  // namespace vorlane_core::crypto
