// Inbound dispatch. The input configures a fresh transport node (transport on or off, path
// choice, hop limits, packet logging) with interfaces in every mode, one with an access code
// and one carrying local clients, then runs a script of frames against handle_inbound: raw
// bytes, and frames built from the input so that deep branches are reached (validly signed
// announces of fixed destinations, path requests, link requests, link proofs and link data for
// the links the transport learned, data addressed to this node), with clock steps and runs of
// the announce scheduler in between.
// Kind 7 replays the frames so far through the batched entry. Some frames go through the
// entries that are handed the buffers, each of which must come back as it was or be sent on.
// After every step: the only errors are undecodable packets and refused announces, the drop
// counters add up, and every frame the transport queued decodes and fits the MTU.
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/src/log.hpp"
#include "core/src/random.hpp"
#include "core/src/transport/transport.hpp"
#include "fuzz/script_reader.hpp"

using namespace vorlane_core;

namespace {

constexpr InterfaceId kClient = 6;
constexpr InterfaceId kIfacInterface = 4;
constexpr std::size_t kInterfaces = 6;

Identity transport_identity(std::uint8_t seed) {
    Bytes key(64);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 29 + seed);
    return *Identity::from_private_key(key);
}

struct TransportStatics {
    Identity node = transport_identity(1);
    std::array<Destination, 4> destinations = [] {
        std::array<Destination, 4> d;
        for (std::uint8_t i = 0; i < 4; ++i)
            d[i] = *Destination::create(transport_identity(static_cast<std::uint8_t>(10 + i)),
                                        Direction::In, DestinationType::Single, "fuzz",
                                        {fmt::format("d{}", i)});
        d[1].ratchets_enabled = true;
        return d;
    }();
    IfacSettings ifac = *IfacSettings::derive("fuzz", "inbound", 8);
};

const TransportStatics& transport_statics() {
    static const TransportStatics s;
    return s;
}

class NullSink : public log::EventSink {
public:
    void on_event(const log::EventRecord&) override {}
};

Transport make_transport(std::uint8_t setup, std::shared_ptr<ManualTime> time) {
    TransportConfig config;
    config.transport_enabled = (setup & 1) != 0;
    config.path_choice = (setup & 2) ? PathChoice::HopsAndLoss : PathChoice::Hops;
    config.lrproof_hop_rewrite = (setup & 4) != 0;
    config.max_forward_hops = (setup & 8) ? 128 : 6;
    config.max_random_blobs = 4;
    TableCapacities caps = TableCapacities::compact_profile();
    caps.path_table = 16;
    caps.announce_table = 16;
    caps.link_table = 16;
    caps.reverse_table = 32;
    caps.destinations = 16;
    SeededRandom rng(setup);
    Storage storage(caps, 64, rng);
    Transport t(config, Clock(MonotonicInstant{}, std::move(time)), std::move(storage),
                transport_statics().node);
    const std::uint8_t modes[kInterfaces] = {1, 3, 4, 5, 6, 2};
    for (InterfaceId id = 1; id <= kInterfaces; ++id) {
        t.register_interface(id, fmt::format("if{}", id));
        t.set_interface_mode(id, modes[id - 1]);
        t.peer_counts[id] = id % 3;
    }
    t.local_client_interfaces.insert(kClient);
    t.set_interface_record(kIfacInterface, transport_statics().ifac);
    t.hardware_mtu = {{1, 500}, {2, 1064}, {5, 300}};
    t.set_interface_bitrate(2, 1200);
    t.set_interface_duty_hold(5, (setup & 16) != 0);
    t.set_interface_egress_control(3, true);
    t.set_interface_ingress_control(1, (setup & 32) != 0);
    t.local_destinations.insert(transport_statics().destinations[0].hash);
    return t;
}

Bytes frame_for(const Transport& t, InterfaceId id, Bytes packet) {
    if (id != kIfacInterface) return packet;
    auto masked = ifac_apply(t.ifac_settings.at(id), packet);
    return masked ? std::move(*masked) : packet;
}

std::optional<Bytes> build(Transport& t, std::uint8_t kind, std::uint8_t a, ByteView body,
                           std::uint64_t now) {
    const auto& s = transport_statics();
    const DestinationHash target = s.destinations[a & 3].hash;
    Packet p;
    switch (kind) {
        case 1: {  // an announce, signed, as relayed or heard direct
            Destination d = s.destinations[a & 3];
            std::uint64_t wall = 1'800'000'000;
            for (auto b : body.first(std::min<std::size_t>(body.size(), 2)))
                wall = wall + b;
            SeededRandom rng(now + a);
            auto packet = d.announce(std::nullopt, rng, kDefaultRatchetIntervalMs, wall);
            if (!packet) return std::nullopt;
            p = std::move(*packet);
            p.hops = static_cast<std::uint8_t>(a >> 2);
            if (a & 0x80) p.context = PacketContext::PathResponse;
            if (a & 0x40) {
                p.header_type = HeaderType::Header2;
                p.transport_type = TransportType::Transport;
                p.transport_id = TransportId::from_prefix(s.destinations[(a >> 4) & 3].hash.view());
            }
            break;
        }
        case 2: {  // a path request
            Bytes payload = to_bytes(target.view());
            payload.insert(payload.end(), body.begin(), body.end());
            if (payload.size() < 32) payload.resize(32, a);
            p.destination_type = DestinationType::Plain;
            p.destination_hash = t.path_request_destination;
            p.payload_data = PacketPayload(std::move(payload));
            break;
        }
        case 3: {  // a link request, addressed here or not
            p.packet_type = PacketType::LinkRequest;
            p.destination_hash = target;
            Bytes payload(64, a);
            payload.insert(payload.end(), body.begin(),
                           body.begin() + std::min<std::ptrdiff_t>(body.size(), 3));
            p.payload_data = PacketPayload(std::move(payload));
            if (a & 0x80) {
                p.header_type = HeaderType::Header2;
                p.transport_type = TransportType::Transport;
                p.transport_id = t.identity.hash();
            }
            break;
        }
        case 5:    // a proof or link data for a link the transport routes
        case 6: {  // data addressed to this node
            auto links = t.storage.link_table_keys();
            p.destination_hash = target;
            if (kind == 5 && !links.empty()) {
                p.destination_hash = DestinationHash(links[a % links.size()].bytes);
                p.destination_type = DestinationType::Link;
                if (a & 1) {
                    p.packet_type = PacketType::Proof;
                    p.context = PacketContext::Lrproof;
                }
            }
            if (kind == 6) {
                p.header_type = HeaderType::Header2;
                p.transport_type = TransportType::Transport;
                p.transport_id = t.identity.hash();
            }
            p.hops = a >> 5;
            p.payload_data = PacketPayload(to_bytes(body));
            break;
        }
        default:
            return to_bytes(body);
    }
    auto packed = p.pack();
    if (!packed) return std::nullopt;
    return std::move(*packed);
}

void check_transport(Transport& t) {
    std::uint64_t sum = 0;
    for (auto d : t.counters.drops)
        sum += d;
    if (sum != t.counters.total_drops) std::abort();
    for (auto& action : t.take_transmit()) {
        const Bytes& data =
            std::visit([](const auto& a) -> const Bytes& { return a.data; }, action);
        if (data.size() > kMtu || !Packet::unpack(data)) std::abort();
        if (auto* b = std::get_if<transmit::Broadcast>(&action))
            if (!std::is_sorted(b->skip.begin(), b->skip.end()) ||
                std::adjacent_find(b->skip.begin(), b->skip.end()) != b->skip.end())
                std::abort();
    }
    t.take_events();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::ScriptReader r{ByteView(data, size)};
    const std::uint8_t setup = r.byte();
    auto time = std::make_shared<ManualTime>();
    time->set_wall_secs((setup & 64) ? std::optional<std::uint64_t>{} : 1'800'000'000);
    static std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();
    log::set_event_sink((setup & 128) ? sink : nullptr);
    Transport t = make_transport(setup, time);
    std::uint64_t now = 0;
    std::vector<Bytes> history;

    for (int step = 0; step < 24 && r.more(); ++step) {
        const std::uint8_t op = r.byte();
        const std::uint8_t a = r.byte();
        const ByteView body = r.take(r.byte());
        const std::uint8_t kind = op & 7;
        if (kind == 4) {
            now += std::uint64_t{a} * 250;
            time->set_monotonic_ms(now);
            t.process_announce_table(now);
            check_transport(t);
            continue;
        }
        const InterfaceId iface = 1 + (op >> 4) % kInterfaces;
        if (kind == 7) {
            // The frames so far again, as one batch: repeats, and with `a` odd new copies
            // (last byte changed), so the batched entry's look-ahead and lanes see both.
            std::vector<Bytes> batch(history.end() - static_cast<std::ptrdiff_t>(
                                                         std::min<std::size_t>(history.size(), 32)),
                                     history.end());
            for (std::size_t i = 0; i < batch.size(); ++i)
                if ((a & 1) != 0 && !batch[i].empty())
                    batch[i].back() = static_cast<std::uint8_t>(batch[i].back() ^ (a + i));
            std::vector<TransportSendResult> results(batch.size());
            if ((a & 2) != 0) {
                // Handed over: each buffer comes back as it was or is sent on whole.
                const std::vector<Bytes> before = batch;
                t.handle_inbound_batch_owned(iface, batch, results);
                for (std::size_t i = 0; i < batch.size(); ++i)
                    if (!batch[i].empty() && batch[i] != before[i]) std::abort();
            } else {
                const std::vector<ByteView> views(batch.begin(), batch.end());
                t.handle_inbound_batch(iface, views, results);
            }
            for (const auto& result : results)
                if (!result && result.error().kind != TransportSendErrorKind::PacketError &&
                    result.error().kind != TransportSendErrorKind::AnnounceError)
                    std::abort();
            check_transport(t);
            continue;
        }
        auto packet = build(t, kind, a, body, now);
        if (!packet) continue;
        const Bytes frame =
            kind == 0 ? std::move(*packet) : frame_for(t, iface, std::move(*packet));
        std::optional<Hash32> slot;
        if (op & 8) slot = packet_hash(frame);
        history.push_back(frame);
        TransportSendResult result;
        if ((a & 0x80) != 0) {
            Bytes owned = frame;
            result = t.handle_inbound_owned(iface, owned, slot, (op & 8) != 0);
            if (!owned.empty() && owned != frame) std::abort();
        } else {
            result = t.handle_inbound(iface, frame, slot, (op & 8) != 0);
        }
        if (!result && result.error().kind != TransportSendErrorKind::PacketError &&
            result.error().kind != TransportSendErrorKind::AnnounceError)
            std::abort();
        check_transport(t);
    }
    log::set_event_sink(nullptr);
    return 0;
}
