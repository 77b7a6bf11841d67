// HdlcDecoder on arbitrary streams: the events must not depend on how the stream is split,
// frames stay within the maximum, and the receive buffer never grows past the maximum, also
// when it regrows after an over-long frame shrank it. Then a round trip: the input encoded and
// decoded comes back unchanged.
#include <cstdlib>

#include "core/src/framing/hdlc.hpp"

using namespace vorlane_core;
using namespace vorlane_core::framing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t max = 1 + (static_cast<std::size_t>(data[0]) << 2);
    const std::size_t step = 1 + data[1] % 16;
    ByteView stream(data + 2, size - 2);

    HdlcDecoder whole(max);
    auto expected = whole.push(stream);
    HdlcDecoder split(max);
    std::vector<HdlcEvent> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        auto e = split.push(stream.subspan(at, std::min(step, stream.size() - at)));
        got.insert(got.end(), e.begin(), e.end());
    }
    if (got != expected) std::abort();
    for (const auto& e : expected) {
        if (e.kind == HdlcEvent::Kind::Frame && (e.frame.empty() || e.frame.size() > max))
            std::abort();
        if (e.kind == HdlcEvent::Kind::FrameTooLong && !e.frame.empty()) std::abort();
    }
    // However it is fed, a decoder never holds more buffer than one maximum frame.
    if (whole.buffer_capacity() > max || split.buffer_capacity() > max) std::abort();

    Bytes framed;
    hdlc_encode_into(stream, framed);
    HdlcDecoder rt(stream.size() + 1);
    auto back = rt.push(framed);
    if (stream.empty()) {
        if (!back.empty()) std::abort();
    } else if (back.size() != 1 || back[0].kind != HdlcEvent::Kind::Frame ||
               back[0].frame != Bytes(stream.begin(), stream.end())) {
        std::abort();
    }
    return 0;
}
