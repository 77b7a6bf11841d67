// A modem's byte stream through the session's 508-byte KISS decoder into every reader of the
// Ermo replies: channel statistics, the PHY and CSMA reports and the interface list. Readers
// must take any payload, and what they return must follow from its bytes.
#include "core/src/ermo/commands.hpp"
#include "core/src/framing/kiss.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vorlane_core;
using namespace vorlane_core::ermo;
using fuzz::check;

namespace {

std::uint16_t be16(ByteView p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

void read_reply(ByteView p) {
    if (auto s = parse_channel_stats(p)) {
        check(p.size() >= 8 && s->airtime_short == be16(p, 0) &&
              s->channel_load_long == be16(p, 6));
        check(s->rssi.has_value() == (p.size() >= 11));
        check(s->noise_floor.has_value() == s->rssi.has_value());
        check(!s->interference || (p.size() >= 11 && p[10] != 0xFF));
        check(!s->rssi || (*s->rssi >= -157 && *s->rssi <= 255 - 157));
    } else {
        check(p.size() < 8);
    }
    if (auto r = parse_phy_report(p)) {
        check(p.size() >= 12 && r->csma_slot_ms == be16(p, 8) && r->csma_difs_ms == be16(p, 10));
    } else {
        check(p.size() < 12);
    }
    if (auto c = parse_csma_report(p)) {
        check(p.size() >= 3 && c->cw_max == p[2]);
    } else {
        check(p.size() < 3);
    }
    const auto types = decode_interface_types(p);
    check(types.size() == p.size() / 2);
    for (std::size_t i = 0; i < types.size(); ++i)
        check(types[i] == p[2 * i + 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    framing::KissDecoder decoder(508);
    // Feed in two pieces so a frame can straddle reads, as it does on a port.
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    for (ByteView piece : {ByteView(data, cut), ByteView(data + cut, size - cut)}) {
        for (const auto& f : decoder.push(piece)) {
            check(f.data.size() <= 508);
            read_reply(f.data);
        }
    }
    // Reading the raw bytes as one payload too reaches lengths the decoder never passes on.
    read_reply(ByteView(data, size));
    return 0;
}
