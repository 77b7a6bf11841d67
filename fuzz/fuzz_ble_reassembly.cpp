// BleReassembler fed arbitrary fragments: it never holds more fragments than its cap nor
// completes a message larger than the maximum frame, and counts never run backwards. Then a
// round trip: the input fragmented at the same MTU reassembles to itself.
#include <cstdlib>

#include "core/src/framing/ble.hpp"

using namespace vorlane_core;
using namespace vorlane_core::framing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t mtu = data[0];
    const std::size_t max_frame = static_cast<std::size_t>(data[1]) << 3;
    ByteView in(data + 2, size - 2);

    BleReassembler r(mtu, max_frame);
    std::uint32_t drops = 0;
    // Fragments as length-prefixed records.
    for (std::size_t at = 0; at < in.size();) {
        std::size_t len = std::min<std::size_t>(in[at], in.size() - at - 1);
        auto res = r.push(in.subspan(at + 1, len), at);
        at += 1 + len;
        if (r.held_fragments() > r.max_fragments() || r.drops() < drops) std::abort();
        drops = r.drops();
        if (res.kind == BleReassembly::Kind::Complete && res.message.size() > max_frame)
            std::abort();
        if (res.kind != BleReassembly::Kind::Complete && !res.message.empty()) std::abort();
        if ((r.expected_total() == 0) != (r.held_fragments() == 0)) std::abort();
    }

    auto frags = ble_fragment(in, mtu);
    if (!frags) {
        if (mtu >= kBleMinMtu) std::abort();
        return 0;
    }
    BleReassembler rt(mtu, in.size());
    for (std::size_t i = 0; i < frags->size(); ++i) {
        if ((*frags)[i].size() > mtu - kBleAttOverhead) std::abort();
        auto res = rt.push((*frags)[i], i);
        bool last = i + 1 == frags->size();
        if (res.kind != (last ? BleReassembly::Kind::Complete : BleReassembly::Kind::Pending))
            std::abort();
        if (last && res.message != Bytes(in.begin(), in.end())) std::abort();
    }
    if (rt.drops() != 0) std::abort();
    return 0;
}
