// First OpenSSL header of this file: it switches off the deprecation of the low-level calls.
#include "core/src/crypto/detail/hmac_pads.hpp"

#include "core/src/crypto/token_in_place.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/src/crypto/aes_cbc.hpp"
#include "core/src/crypto/sha256_pair.hpp"
#include "core/src/crypto/token.hpp"

namespace vorlane_core::crypto {

std::optional<std::size_t> open_token_in_place_hashing(ByteView key, MutByteView token,
                                                       std::size_t hash_from, Sha256& hash) {
    if (key.size() != kTokenKeyLength || token.size() < kTokenMinLength) return std::nullopt;
    const std::size_t signed_len = token.size() - kTokenTagLength;
    const std::size_t n = signed_len - kTokenIvLength;
    if (n % 16 != 0) return std::nullopt;
    detail::HmacPads pads;
    detail::hmac_pads_init(pads, key.first(32));
    Aes256Cbc cbc(key.subspan(32, 32), Aes256Cbc::Direction::Decrypt);
    cbc.set_iv(token.first(kTokenIvLength));
    std::uint8_t* t = token.data();

    // Positions in the token. The tag's lane leads over IV and ciphertext; a block is
    // decrypted only once that lane has passed it, and the plaintext lane follows over the
    // decrypted blocks, short of the last one, which holds the padding.
    Sha256Chain mac_chain;
    std::copy(pads.inner.h, pads.inner.h + 8, mac_chain.begin());
    const std::size_t mac_end = signed_len / 64 * 64;
    std::size_t mac_done = 0;
    std::size_t decrypted = kTokenIvLength;
    Sha256Chain plain_chain = kSha256Initial;
    const std::size_t plain_from = kTokenIvLength + hash_from;
    const std::size_t plain_limit = signed_len - 16;
    std::size_t plain_done = plain_from;
    constexpr std::size_t kSliceBlocks = 64;

    auto decrypt_to = [&](std::size_t end) {
        if (end <= decrypted) return;
        cbc.process(ByteView(t + decrypted, end - decrypted),
                    MutByteView(t + decrypted, end - decrypted));
        decrypted = end;
    };
    while (mac_done < mac_end) {
        const std::size_t mac_blocks = std::min(kSliceBlocks, (mac_end - mac_done) / 64);
        const std::size_t ready = std::min(decrypted, plain_limit);
        const std::size_t plain_blocks = plain_done < ready ? (ready - plain_done) / 64 : 0;
        const std::size_t paired = std::min(mac_blocks, plain_blocks);
        sha256_blocks_pair(mac_chain, t + mac_done, plain_chain, t + plain_done, paired);
        sha256_blocks(mac_chain, t + mac_done + paired * 64, mac_blocks - paired);
        mac_done += mac_blocks * 64;
        plain_done += paired * 64;
        decrypt_to(mac_done);
    }

    // The tag: the inner hash's last partial block still lies there as ciphertext.
    Sha256 inner = sha256_resume(mac_chain, 64 + mac_end);
    inner.update(ByteView(t + mac_end, signed_len - mac_end));
    Sha256Digest tag = inner.finish();
    SHA256_CTX outer = pads.outer;
    detail::sha256_update(outer, tag);
    tag = detail::sha256_final(outer);
    if (CRYPTO_memcmp(tag.data(), t + signed_len, kTokenTagLength) != 0) return std::nullopt;
    decrypt_to(signed_len);
    const std::size_t p = t[signed_len - 1];
    if (p > 16 || p > n) return std::nullopt;

    const std::size_t plain_end = signed_len - p;
    if (plain_from >= plain_end) {
        hash = Sha256();
        return n - p;
    }
    const std::size_t rest = (plain_end - plain_done) / 64;
    sha256_blocks(plain_chain, t + plain_done, rest);
    plain_done += rest * 64;
    hash = sha256_resume(plain_chain, plain_done - plain_from);
    hash.update(ByteView(t + plain_done, plain_end - plain_done));
    return n - p;
}

}  // namespace vorlane_core::crypto
