// The token cipher of one link, keyed once when the link key is derived and then used for
// every packet the link encrypts or opens. Keyed state belongs here, not in the callers, so
// that per-key work is done once per link rather than once per packet.
#pragma once

#include <expected>

#include "core/src/bytes.hpp"
#include "core/src/crypto/token.hpp"
#include "core/src/identity.hpp"
#include "core/src/link/error.hpp"

namespace vorlane_core {

class LinkToken {
public:
    explicit LinkToken(const SecretBytes<64>& key) : token_(*crypto::Token::create(key.view())) {}

    // Writes IV | ciphertext | tag to the front of `out`, which holds
    // crypto::token_length(plaintext.size()) bytes; gives the token length.
    // KeyExchangeFailed when the cipher refuses.
    std::expected<std::size_t, LinkError> encrypt(ByteView iv, ByteView plaintext,
                                                  MutByteView out) const;
    // Opens `token` into `out` (at least token length − 48 bytes) and gives the plaintext
    // length. KeyExchangeFailed for a token under 64 bytes, InvalidProof when the tag does not
    // match (compared in constant time), KeyExchangeFailed for ciphertext or padding that does
    // not decrypt or a buffer that is too short.
    std::expected<std::size_t, LinkError> decrypt(ByteView token, MutByteView out) const;

private:
    // Only the cipher contexts change, each message setting its own IV: no state carries from
    // one message to the next. A link is worked by one thread at a time.
    mutable crypto::Token token_;
};

}  // namespace vorlane_core
