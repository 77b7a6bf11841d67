// The driver's inbound record builders on arbitrary frames. Every builder keeps the frame and
// its packet hash; an announce is verified only when the frame classifies as one and the full
// check agrees; a decrypted record opens only what the destination itself opens, and otherwise
// names the keys stale.
#include <cstdlib>
#include <memory>

#include "core/src/announce.hpp"
#include "core/src/packet.hpp"
#include "std/src/driver/inbound_records.hpp"

using namespace vorlane_core;
using namespace vorlane_std::driver;

namespace {

const Destination& destination() {
    static const Destination d = [] {
        Bytes key(64);
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return *Destination::create(*Identity::from_private_key(key), Direction::In,
                                    DestinationType::Single, "fuzz", {"inbound"});
    }();
    return d;
}

void check_common(const InboundRecord& r, ByteView input) {
    if (!std::equal(r.frame.begin(), r.frame.end(), input.begin(), input.end())) std::abort();
    if (r.packet_hash != packet_hash(input)) std::abort();
    if (r.interface_id != 9) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    const FrameClass c = classify_inbound_frame(input);
    auto packet = Packet::unpack(input);
    if (!packet && c.kind != FrameClass::Kind::Other) std::abort();

    InboundRecord plain = plain_inbound_record(9, Bytes(input.begin(), input.end()));
    check_common(plain, input);
    if (plain.announce_verified || plain.decrypted || plain.stale_keys) std::abort();

    InboundRecord announce = announce_inbound_record(9, Bytes(input.begin(), input.end()));
    check_common(announce, input);
    if (announce.announce_verified &&
        (c.kind != FrameClass::Kind::Announce || !announce_record_from_packet(*packet)))
        std::abort();

    static const SharedDecryptionKeys keys =
        std::make_shared<const DecryptionKeys>(*destination().decryption_keys());
    InboundRecord opened =
        decrypted_inbound_record(9, Bytes(input.begin(), input.end()), destination().hash, keys);
    check_common(opened, input);
    if (opened.decrypted.has_value() == opened.stale_keys.has_value()) std::abort();
    if (opened.decrypted) {
        auto expected = destination().decrypt(packet->payload());
        if (!expected || *expected != opened.decrypted->plaintext) std::abort();
    }
    return 0;
}
