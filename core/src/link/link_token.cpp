#include "core/src/link/link_token.hpp"

namespace vorlane_core {

std::expected<std::size_t, LinkError> LinkToken::encrypt(ByteView iv, ByteView plaintext,
                                                         MutByteView out) const {
    auto n = token_.encrypt(iv, plaintext, out);
    if (!n) return std::unexpected(LinkErrorKind::KeyExchangeFailed);
    return *n;
}

std::expected<std::size_t, LinkError> LinkToken::decrypt(ByteView token, MutByteView out) const {
    if (token.size() < crypto::kTokenMinLength)
        return std::unexpected(LinkErrorKind::KeyExchangeFailed);
    if (auto n = token_.decrypt_into(token, out)) return *n;
    // Only a refused token pays for telling a forged tag from a ciphertext that would not
    // decrypt; an accepted one is checked once.
    if (!token_.tag_valid(token)) return std::unexpected(LinkErrorKind::InvalidProof);
    return std::unexpected(LinkErrorKind::KeyExchangeFailed);
}

}  // namespace vorlane_core
