// A SOCKS5 proxy's answers from any bytes: the method reply (the first two bytes) and then a
// CONNECT reply read the way the client reads it, header first and then exactly the length the
// header announces. Every outcome is a value: accepted with a length inside what was offered,
// or refused with one of the client's own texts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "std/src/interfaces/socks5.hpp"

using fuzz::check;
using vorlane_core::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto method = vorlane_std::interfaces::socks5_check_method_reply(ByteView(data, 2));
    if (!method) {
        check(method.error().message == "SOCKS5 proxy rejected no-auth");
        check(!(data[0] == 0x05 && data[1] == 0x00));
        return 0;
    }
    const ByteView reply(data + 2, size - 2);
    if (reply.size() < 4) return 0;
    std::size_t have = 4;
    for (;;) {
        const auto length = vorlane_std::interfaces::socks5_reply_length(reply.first(have));
        if (!length) {
            const std::string& text = length.error().message;
            check(text.starts_with("SOCKS5 CONNECT failed (reply 0x") ||
                  text.starts_with("SOCKS5 reply has unknown ATYP 0x"));
            check(text.size() <= 40);
            return 0;
        }
        if (*length == 0) {
            // One more byte tells a domain address's length.
            check(have == 4 && reply[3] == 0x03);
            if (reply.size() < 5) return 0;
            have = 5;
            continue;
        }
        check(*length >= have && *length <= 4 + 1 + 255 + 2);
        check(reply[1] == 0);
        return 0;
    }
}
