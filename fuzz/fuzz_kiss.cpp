// KissDecoder on arbitrary streams: split-independent output, no frame above the maximum and
// an over-long count that only grows; the AX.25 header is stripped from every frame. Then a
// round trip of the input through kiss_encode_into and the decoder. Last, the KISS
// interface's receive path, plain and AX.25, on the same stream.
#include <cstdlib>

#include "core/src/framing/ax25.hpp"
#include "core/src/framing/kiss.hpp"
#include "std/src/interfaces/kiss/kiss.hpp"

using namespace vorlane_core;
using namespace vorlane_core::framing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t max = static_cast<std::size_t>(data[0]) << 2;
    const std::size_t step = 1 + data[1] % 16;
    const std::uint8_t command = data[2];
    ByteView stream(data + 3, size - 3);

    KissDecoder whole(max);
    auto expected = whole.push(stream);
    KissDecoder split(max);
    std::vector<KissFrame> got;
    std::uint64_t too_long = 0;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        auto f = split.push(stream.subspan(at, std::min(step, stream.size() - at)));
        got.insert(got.end(), f.begin(), f.end());
        if (split.frames_too_long() < too_long) std::abort();
        too_long = split.frames_too_long();
    }
    if (got != expected || too_long != whole.frames_too_long()) std::abort();
    for (const auto& f : expected) {
        if (f.data.size() > max) std::abort();
        auto payload = ax25_strip_header(f.data);
        if (payload && payload->size() + kAx25HeaderSize != f.data.size()) std::abort();
    }

    // The session's receive path: every data frame yields its packet (less the AX.25 header,
    // and nothing when no byte follows it), CMD_READY a ready mark, the rest are ignored.
    for (const bool ax25 : {false, true}) {
        namespace kiss = vorlane_std::interfaces::kiss;
        KissDecoder decoder(kiss::kiss_max_frame(ax25));
        std::vector<kiss::KissItem> items;
        for (std::size_t at = 0; at < stream.size(); at += step)
            kiss::kiss_receive(decoder, stream.subspan(at, std::min(step, stream.size() - at)),
                               ax25, items);
        for (const auto& item : items) {
            if (item.kind == kiss::KissItem::Kind::Packet &&
                (item.packet.size() > kiss::kKissHwMtu || (ax25 && item.packet.empty())))
                std::abort();
            if (item.kind == kiss::KissItem::Kind::Ignored &&
                (item.command == kiss::kCmdData || item.command == kiss::kCmdReady))
                std::abort();
        }
    }

    // The command byte travels unescaped, so FEND can't round-trip as one.
    if (command == kKissFend) return 0;
    Bytes framed;
    kiss_encode_into(command, stream, framed);
    KissDecoder rt(stream.size());
    auto back = rt.push(framed);
    if (back.size() != 1 || back[0].command != command ||
        back[0].data != Bytes(stream.begin(), stream.end()))
        std::abort();
    return 0;
}
