#include "core/src/crypto/hkdf_impl.hpp"

#include <cstring>

#include "core/src/crypto/hmac_impl.hpp"

namespace vorlane_core::crypto {

void hkdf_sha256(ByteView ikm, std::optional<ByteView> salt, std::optional<ByteView> info,
                 MutByteView out) {
    if (out.empty()) return;
    static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
    ByteView salt_bytes = salt ? *salt : ByteView(kZeroSalt);
    ByteView info_bytes = info ? *info : ByteView();

    auto prk = hmac_sha256(salt_bytes, ikm);
    HmacSha256 expand(prk);
    Sha256Digest t{};
    std::size_t produced = 0;
    for (unsigned i = 1; produced < out.size(); ++i) {
        std::uint8_t counter = static_cast<std::uint8_t>(i);
        ByteView previous = i == 1 ? ByteView() : ByteView(t);
        t = expand.mac({previous, info_bytes, ByteView(&counter, 1)});
        std::size_t n = std::min<std::size_t>(t.size(), out.size() - produced);
        std::memcpy(out.data() + produced, t.data(), n);
        produced += n;
    }
}

}  // namespace vorlane_core::crypto
