// Key text from a bridge or a key file: Base64 decoding (either alphabet, padding anywhere) and
// the public destination inside a private key blob, then its b32 address. Every outcome is a
// value: bytes of the length the symbols give, a destination of 387 bytes plus its declared
// certificate, or an encoding error with one of the decoder's texts.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "std/src/interfaces/i2p/keys.hpp"

using fuzz::check;
namespace i = vorlane_std::interfaces;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = i::i2p_base64_decode(text);
    const auto destination = i::public_destination_from_private_key(text);
    if (!decoded) {
        check(decoded.error().kind == i::SamError::Kind::Encoding);
        check(decoded.error().message.starts_with("invalid base64 symbol 0x"));
        check(!destination && destination.error().message == decoded.error().message);
        return 0;
    }
    const std::size_t symbols = size - static_cast<std::size_t>(std::ranges::count(text, '='));
    check(decoded->size() == symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1));
    if (!destination) {
        const std::string& m = destination.error().message;
        check(m.starts_with("private key too short: ") ||
              m.starts_with("private key shorter than declared destination: "));
        return 0;
    }
    check(destination->size() >= i::kI2pDestinationMinLen);
    check(destination->size() ==
          i::kI2pDestinationMinLen +
              ((std::size_t{(*destination)[385]} << 8) | (*destination)[386]));
    check(std::equal(destination->begin(), destination->end(), decoded->begin()));
    const std::string b32 = i::b32_address(*destination);
    check(b32.size() == i::kI2pB32Len);
    check(b32.back() == 'a' || b32.back() == 'q');
    return 0;
}
