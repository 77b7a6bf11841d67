// Tunnel synthesis reception. The input is a script run against a fresh transport with tiny
// tables: arbitrary payloads handed to the reception, validly signed syntheses from two fixed
// senders (so the restore and replay logic is reached), the same in foreign packet forms,
// stored and current paths, clock steps, expiry runs and interfaces going down. After every
// step the tunnel table and the replay memory must keep their bounds, a payload that is not a
// valid fresh synthesis in the sent form must change nothing, and a tunnel that was just
// synthesized must be bound to the interface it arrived on.
#include <cstdlib>
#include <memory>

#include "core/src/random.hpp"
#include "core/src/transport/transport.hpp"
#include "fuzz/script_reader.hpp"

using namespace vorlane_core;

namespace {

const Identity& sender(std::size_t which) {
    static const std::array<Identity, 2> ids = [] {
        auto make = [](std::uint8_t seed) {
            Bytes key(64);
            for (std::size_t i = 0; i < key.size(); ++i)
                key[i] = static_cast<std::uint8_t>(i * 31 + seed);
            return *Identity::from_private_key(key);
        };
        return std::array<Identity, 2>{make(1), make(2)};
    }();
    return ids[which & 1];
}

Packet synthesis_packet(const Transport& t, ByteView payload) {
    Packet p;
    p.destination_type = DestinationType::Plain;
    p.destination_hash = t.tunnel_synthesize_destination;
    p.payload_data = PacketPayload(to_bytes(payload));
    return p;
}

DestinationHash dest(std::uint8_t b) {
    DestinationHash h;
    h.bytes.fill(static_cast<std::uint8_t>(b & 7));
    return h;
}

RandomBlob blob(std::uint8_t emission) {
    RandomBlob b{};
    b[9] = emission;
    return b;
}

void check_bounds(const Transport& t) {
    if (t.tunnels.size() > t.tunnels.capacity()) std::abort();
    if (t.tunnel_replays.size() > t.tunnel_replays.capacity()) std::abort();
    if (t.tunnel_replays.capacity() < 2 * t.tunnels.capacity()) std::abort();
    if (t.tunnels.path_count() > t.tunnels.path_capacity()) std::abort();
    std::size_t paths = 0;
    t.tunnels.for_each([&](const TunnelId&, const TunnelEntry& e) { paths += e.paths.size(); });
    if (paths != t.tunnels.path_count()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto time = std::make_shared<ManualTime>();
    SeededRandom rng(size);
    const TableCapacities caps{64, 16, 4, 16, 16, 16, 16, 16, 16};
    Transport t({}, Clock(MonotonicInstant{}, time), Storage(caps, caps.packet_hashes, rng),
                Identity::from_rng(rng));

    fuzzing::ScriptReader r{ByteView(data, size)};
    while (r.more()) {
        const std::uint8_t op = r.byte();
        const InterfaceId iface = r.byte() & 3;
        switch (op % 8) {
            case 0: {
                std::size_t len = r.byte();
                if (len & 1) len = kTunnelSynthesizeSize;
                ByteView payload = r.take(len);
                const std::size_t tunnels = t.tunnels.size();
                const auto bindings = t.interface_tunnels;
                t.receive_tunnel_synthesize(synthesis_packet(t, payload), iface);
                if (payload.size() != kTunnelSynthesizeSize &&
                    (t.tunnels.size() != tunnels || t.interface_tunnels != bindings))
                    std::abort();
                break;
            }
            case 1: {
                const Identity& id = sender(r.byte());
                Hash32 interface_hash{};
                interface_hash.fill(r.byte() & 3);
                Hash16 random{};
                random.fill(r.byte());
                auto payload = build_tunnel_synthesize(id, interface_hash, random);
                if (!payload) std::abort();
                const TunnelId tunnel = tunnel_id(id.public_key_bytes(), interface_hash);
                const bool replay = t.tunnel_replays.contains(random);
                // Whether the tunnel exists, and where it is bound.
                auto state = [&] {
                    const TunnelEntry* e = t.tunnels.find(tunnel);
                    return std::pair(e != nullptr, e ? e->interface : std::nullopt);
                };
                const auto before = state();
                const auto bindings = t.interface_tunnels;
                t.receive_tunnel_synthesize(synthesis_packet(t, *payload), iface);
                const TunnelEntry* e = t.tunnels.find(tunnel);
                if (replay) {
                    // Whether its tunnel was renewed since or evicted, a replay binds nothing.
                    if (state() != before || t.interface_tunnels != bindings) std::abort();
                } else if (!e || e->interface != iface || t.interface_tunnels.at(iface) != tunnel ||
                           !t.tunnel_replays.contains(random)) {
                    std::abort();
                }
                break;
            }
            case 7: {
                // A valid synthesis in any other packet form than the one sent changes nothing.
                Hash16 random{};
                random.fill(r.byte());
                auto payload = build_tunnel_synthesize(sender(0), Hash32{}, random);
                if (!payload) std::abort();
                Packet p = synthesis_packet(t, *payload);
                switch (r.byte() % 4) {
                    case 0:
                        p.destination_type = DestinationType::Single;
                        break;
                    case 1:
                        p.context = PacketContext::PathResponse;
                        break;
                    case 2:
                        p.context_flag = true;
                        break;
                    default:
                        p.header_type = HeaderType::Header2;
                        p.transport_type = TransportType::Transport;
                        p.transport_id = t.identity.hash();
                        break;
                }
                const std::size_t tunnels = t.tunnels.size();
                const std::size_t seen = t.tunnel_replays.size();
                const auto bindings = t.interface_tunnels;
                t.receive_tunnel_synthesize(p, iface);
                if (t.tunnels.size() != tunnels || t.tunnel_replays.size() != seen ||
                    t.interface_tunnels != bindings)
                    std::abort();
                break;
            }
            case 2: {
                auto bound = t.interface_tunnels.find(iface);
                TunnelPath p;
                p.random_blobs = {blob(r.byte())};
                p.hops = r.byte();
                p.expires = t.now_ms() + r.byte() * 1000u;
                p.associated_at = t.now_ms();
                const std::uint8_t d = r.byte();
                if (bound != t.interface_tunnels.end())
                    t.tunnels.store_path(bound->second, dest(d), p);
                break;
            }
            case 3: {
                PathEntry p;
                p.random_blobs = {blob(r.byte())};
                p.hops = r.byte();
                p.expires = t.now_ms() + r.byte() * 1000u;
                p.interface = iface;
                t.storage.insert_path(dest(r.byte()), p);
                break;
            }
            case 4:
                time->advance_ms((r.byte() << 8 | r.byte()) * 1000u);
                break;
            case 5:
                t.expire_tunnels();
                break;
            case 6:
                t.void_tunnels_on_interface(iface);
                break;
        }
        check_bounds(t);
    }
    return 0;
}
