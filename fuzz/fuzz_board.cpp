// The board protocol's decoders on arbitrary bytes: the frame reader, the radio config body
// reader and the payload readers of the replies and notices a board sends unasked. Each
// result is checked against the input it came from, and what decodes re-encodes to it.
#include <algorithm>

#include "core/src/ermo/board.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vorlane_core;
using namespace vorlane_core::board;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);

    auto frame = decode_frame(in);
    check(frame.has_value() == (is_frame(in) && size >= kHeaderLen &&
                                size == kHeaderLen + (std::size_t{data[3]} << 8 | data[4])));
    if (frame) {
        check(frame->payload.data() == data + kHeaderLen);
        check(encode_frame(frame->command, frame->payload) == Bytes(in.begin(), in.end()));
    } else if (frame.error().kind == BoardFrameError::Kind::NotBoardFrame) {
        check(!is_frame(in));
    }

    // Every reader sees the whole input as a payload, and a decoded frame's payload too.
    for (ByteView payload : {in, frame ? frame->payload : ByteView{}}) {
        if (auto rc = decode_radio_config(payload)) {
            check(payload.size() >= kRadioConfigBodyMin && payload.size() <= kRadioConfigBodyMax);
            check(rc->spreading_factor >= 5 && rc->spreading_factor <= 12);
            check(rc->coding_rate >= 5 && rc->coding_rate <= 8);
            check(rc->has_tail == (payload.size() >= 19));
            // The block holds the fields the body carried whole, the flags as 0 or 1, and
            // zeros for the rest (half a word is not read).
            const Bytes block = encode_radio_config(*rc);
            check(block.size() == kRadioConfigBlockLen);
            const std::size_t n = payload.size();
            const std::size_t read = n >= 19 ? 19 : n >= 17 ? 17 : std::min<std::size_t>(n, 15);
            for (std::size_t i = 0; i < 19; ++i) {
                const std::uint8_t b = i < read ? payload[i] : 0;
                check(block[2 + i] == (i == 13 || i == 14 ? (b != 0 ? 1 : 0) : b));
            }
            auto again = decode_radio_config(ByteView(block).subspan(2));
            check(again && same_profile(*again, *rc));
        }
        if (auto m = decode_media_report(payload)) {
            check(payload.size() == 2 && m->running.mask() == payload[0] &&
                  m->stored.mask() == payload[1]);
        }
        if (auto r = decode_refusal(payload))
            check(payload.size() == 2 && r->command == payload[0]);
        if (auto d = decode_duty_hold(payload)) {
            check(payload.size() >= 5 && d->state == payload[0]);
            check(d->lt_ms == (std::uint32_t{payload[1]} << 24 | std::uint32_t{payload[2]} << 16 |
                               std::uint32_t{payload[3]} << 8 | payload[4]));
        } else {
            check(payload.size() < 5);
        }
    }
    return 0;
}
