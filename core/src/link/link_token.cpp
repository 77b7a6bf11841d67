#include "core/src/link/link_token.hpp"

#include "core/src/crypto/hmac_impl.hpp"
#include "core/src/crypto/token.hpp"

namespace vorlane_core {

std::expected<std::size_t, LinkError> LinkToken::encrypt(ByteView iv, ByteView plaintext,
                                                         MutByteView out) const {
    auto n = crypto::Token::encrypt(key_.view(), iv, plaintext, out);
    if (!n) return std::unexpected(LinkErrorKind::KeyExchangeFailed);
    return *n;
}

std::expected<std::size_t, LinkError> LinkToken::decrypt(ByteView token, MutByteView out) const {
    if (token.size() < crypto::kTokenMinLength)
        return std::unexpected(LinkErrorKind::KeyExchangeFailed);
    if (auto n = crypto::Token::decrypt_into(key_.view(), token, out)) return *n;
    // Only a refused token pays for telling a forged tag from a ciphertext that would not
    // decrypt; an accepted one is checked once.
    const std::size_t signed_len = token.size() - crypto::kTokenTagLength;
    if (!crypto::hmac_sha256_verify(key_.view().first(32), token.first(signed_len),
                                    token.subspan(signed_len)))
        return std::unexpected(LinkErrorKind::InvalidProof);
    return std::unexpected(LinkErrorKind::KeyExchangeFailed);
}

}  // namespace vorlane_core
