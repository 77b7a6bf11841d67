#include "core/src/crypto/hkdf_impl.hpp"

// First OpenSSL header of this file: it switches off the deprecation of the low-level calls.
#include "core/src/crypto/detail/hmac_pads.hpp"

#include <cstring>

namespace vorlane_core::crypto {

void hkdf_sha256(ByteView ikm, std::optional<ByteView> salt, std::optional<ByteView> info,
                 MutByteView out) {
    // Keyed states held by value: a derivation makes no allocation, which matters for the
    // stamp workblocks that run thousands of them back to back.
    if (out.empty()) return;
    static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
    ByteView salt_bytes = salt ? *salt : ByteView(kZeroSalt);
    ByteView info_bytes = info ? *info : ByteView();

    detail::HmacPads pads;
    detail::hmac_pads_init(pads, salt_bytes);
    const ByteView ikm_part[] = {ikm};
    auto prk = detail::hmac_pads_mac(pads, ikm_part);
    detail::hmac_pads_init(pads, prk);
    Sha256Digest t{};
    std::size_t produced = 0;
    for (unsigned i = 1; produced < out.size(); ++i) {
        std::uint8_t counter = static_cast<std::uint8_t>(i);
        const ByteView parts[] = {i == 1 ? ByteView() : ByteView(t), info_bytes,
                                  ByteView(&counter, 1)};
        t = detail::hmac_pads_mac(pads, parts);
        std::size_t n = std::min<std::size_t>(t.size(), out.size() - produced);
        std::memcpy(out.data() + produced, t.data(), n);
        produced += n;
    }
}

}  // namespace vorlane_core::crypto
