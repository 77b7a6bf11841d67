// Announces from both ends.
// Receiving: the input as a raw packet through Packet::unpack, Announce::parse and validate;
// the quick checks (app data of stored bytes, the record flag) must agree with the full ones.
// Sending: the input (first byte: ratchets on/off, next eight: wall-clock seconds, the rest:
// app data) built into an announce of a fixed destination, which must parse and validate with
// the same fields unless it is over budget, and must stop validating when one payload bit flips.
#include <cstdlib>

#include "core/src/announce.hpp"

using namespace vorlane_core;

namespace {

const Destination& base(bool ratchets) {
    static const std::array<Destination, 2> d = [] {
        Bytes key(64);
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(i * 13 + 5);
        auto plain = *Destination::create(*Identity::from_private_key(key), Direction::In,
                                          DestinationType::Single, "fuzz", {"announce"});
        auto with = plain;
        with.ratchets_enabled = true;
        return std::array<Destination, 2>{plain, with};
    }();
    return d[ratchets ? 1 : 0];
}

void receive(ByteView raw) {
    auto packet = Packet::unpack(raw);
    auto app = announce_app_data_from_bytes(raw);
    if (!packet) {
        if (app) std::abort();
        return;
    }
    auto a = Announce::parse(*packet);
    if (!a) {
        if (app || announce_record_from_packet(*packet)) std::abort();
        return;
    }
    const std::size_t fixed = packet->context_flag ? 180 : 148;
    if (packet->payload().size() != fixed + a->app_data.size()) std::abort();
    if (a->ratchet.has_value() != packet->context_flag) std::abort();
    if (!app || *app != a->app_data) std::abort();
    const bool valid = a->validate().has_value();
    if (valid != announce_record_from_packet(*packet)) std::abort();
    if (valid && !a->check_destination_hash()) std::abort();
}

void send(ByteView in) {
    if (in.size() < 9) return;
    const bool ratchets = in[0] & 1;
    std::uint64_t wall = 0;
    for (std::size_t i = 1; i < 9; ++i)
        wall = wall << 8 | in[i];
    const ByteView app = in.subspan(9);

    Destination d = base(ratchets);
    SeededRandom rng(in.size());
    auto packet = d.announce(app, rng, kDefaultRatchetIntervalMs, wall);
    const std::size_t budget = ratchets ? 300 : 332;
    if (!packet) {
        const AnnounceError& e = packet.error();
        if (app.size() <= budget || e.kind != AnnounceErrorKind::PacketTooLarge ||
            e.app_data != app.size() || e.budget != budget ||
            e.packed != 19 + 148 + app.size() + (ratchets ? 32 : 0) || e.mtu != kMtu)
            std::abort();
        return;
    }
    if (app.size() > budget) std::abort();

    auto raw = packet->pack();
    if (!raw || raw->size() >= kMtu) std::abort();
    auto back = Packet::unpack(*raw);
    if (!back) std::abort();
    auto a = Announce::parse(*back);
    if (!a || !a->validate()) std::abort();
    if (a->destination_hash != d.hash || a->name_hash != d.name_hash ||
        a->public_key != d.identity->public_key_bytes() || !std::ranges::equal(a->app_data, app) ||
        a->path_response)
        std::abort();
    if (a->emission_time() != std::min(wall, kMaxEmissionTime)) std::abort();
    if (ratchets != a->ratchet.has_value()) std::abort();
    if (ratchets && *a->ratchet != d.ratchets.front().public_key) std::abort();

    // Every payload byte is covered by the destination hash or the signature.
    const std::size_t payload_len = raw->size() - kHeader1Size;
    const std::size_t at = kHeader1Size + static_cast<std::size_t>(wall % payload_len);
    (*raw)[at] ^= static_cast<std::uint8_t>(1u << (in[0] >> 5));
    if (announce_record_from_packet(*Packet::unpack(*raw))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView in(data, size);
    receive(in);
    send(in);
    return 0;
}
