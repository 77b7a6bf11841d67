// A harness for transport tests: a manual clock, a seeded random source, a capture of
// event-log records, and small builders for packets and announces.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/destination.hpp"
#include "core/src/log.hpp"
#include "core/src/random.hpp"
#include "core/src/transport/flow_util.hpp"
#include "core/src/transport/transport.hpp"
#include "core/tests/test_util.hpp"

namespace vorlane_core::test {

// The interfaces the transport tests register: the network, another network, a third, and
// one that a local client sits on.
inline constexpr InterfaceId kNet = 1;
inline constexpr InterfaceId kOther = 2;
inline constexpr InterfaceId kThird = 3;
inline constexpr InterfaceId kClient = 7;

// Collects every event-log record while it lives; packet-level records are on meanwhile.
class EventCapture : public log::EventSink {
public:
    struct Record {
        std::string target;
        std::string kind;
        std::vector<std::pair<std::string, std::string>> fields;

        std::string field(std::string_view name) const {
            for (const auto& [n, v] : fields)
                if (n == name) return v;
            return "<absent>";
        }
    };

    static std::shared_ptr<EventCapture> install() {
        auto c = std::make_shared<EventCapture>();
        log::set_event_sink(c);
        return c;
    }
    ~EventCapture() override = default;

    void on_event(const log::EventRecord& r) override {
        Record rec{std::string(r.target), std::string(r.kind), {}};
        for (const auto& f : r.fields)
            rec.fields.emplace_back(std::string(f.name), f.value);
        records.push_back(std::move(rec));
    }

    std::vector<Record> of_kind(std::string_view kind) const {
        std::vector<Record> out;
        for (const auto& r : records)
            if (r.kind == kind) out.push_back(r);
        return out;
    }

    std::vector<Record> records;
};

// Removes any installed event sink when a test ends, so one test's capture can't leak.
struct EventCaptureGuard {
    std::shared_ptr<EventCapture> capture = EventCapture::install();
    ~EventCaptureGuard() { log::set_event_sink(nullptr); }
    EventCapture* operator->() const { return capture.get(); }
};

struct TransportWorld {
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    SeededRandom rng;

    explicit TransportWorld(std::uint64_t seed = 7) : rng(seed) {
        time->set_wall_secs(1'800'000'000);
    }

    Transport make(TransportConfig config = {},
                   TableCapacities caps = TableCapacities::compact_profile()) {
        Identity identity = Identity::from_rng(rng);
        return make_with(std::move(identity), config, caps);
    }

    Transport make_with(Identity identity, TransportConfig config = {},
                        TableCapacities caps = TableCapacities::compact_profile()) {
        Storage storage(caps, caps.packet_hashes, rng);
        return Transport(config, Clock(MonotonicInstant{}, time), std::move(storage),
                         std::move(identity));
    }
};

// Registers each interface under the name "if<id>".
inline void name_interfaces(Transport& t, std::initializer_list<InterfaceId> ids) {
    for (InterfaceId id : ids)
        t.register_interface(id, fmt::format("if{}", id));
}

// A random blob whose emission time (bytes 5 to 9, big-endian) is `emission`.
inline RandomBlob blob_emitted(std::uint64_t emission, std::uint8_t tag = 0) {
    RandomBlob b{};
    b[0] = tag;
    for (int i = 9; i >= 5; --i) {
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(emission);
        emission >>= 8;
    }
    return b;
}

inline DestinationHash dest_hash(std::uint8_t fill) {
    DestinationHash h;
    h.bytes.fill(fill);
    return h;
}

// A packed DATA packet to `destination` with `payload_len` bytes of payload.
inline Bytes data_packet(const DestinationHash& destination, std::size_t payload_len,
                         std::uint8_t hops = 0) {
    Packet p;
    p.destination_hash = destination;
    p.hops = hops;
    p.payload_data = PacketPayload(Bytes(payload_len, 0x5A));
    return *p.pack();
}

// An inbound SINGLE destination with a fresh identity, for announcing.
inline Destination announcing_destination(RandomSource& rng, std::string_view aspect = "node") {
    return *Destination::create(Identity::from_rng(rng), Direction::In, DestinationType::Single,
                                "harness", {aspect});
}

// The destination's announce signed at `wall_secs`, packed as sent (hops 0, header 1).
inline Bytes announce_bytes(Destination& d, RandomSource& rng, std::uint64_t wall_secs,
                            std::size_t app_len = 0) {
    Bytes app(app_len, 0x61);
    return *d.announce(ByteView(app), rng, 0, wall_secs)->pack();
}

// A frame through the inbound dispatch with an empty packet-hash slot.
inline TransportSendResult receive(Transport& t, InterfaceId id, ByteView frame,
                                   bool signature_verified = false) {
    std::optional<Hash32> slot;
    return t.handle_inbound(id, frame, slot, signature_verified);
}

template <class E>
std::vector<E> events_of(const std::vector<TransportEvent>& events) {
    std::vector<E> out;
    for (const auto& e : events)
        if (const E* v = std::get_if<E>(&e)) out.push_back(*v);
    return out;
}

// ph of a frame: the first 8 bytes of its packet hash.
inline std::uint64_t frame_ph(ByteView frame) {
    return packet_ph(packet_hash(frame));
}

// A SINGLE inbound destination that announces itself.
struct Announcer {
    Destination destination;

    explicit Announcer(RandomSource& rng, std::string_view aspect = "node")
        : destination(announcing_destination(rng, aspect)) {}

    const DestinationHash& hash() const { return destination.hash; }

    // The announce emitted at `wall` seconds, as received from a neighbour: `hops` on the wire
    // (the receiver adds one), and in the transport header form when `via` is given.
    Packet announce_packet(RandomSource& rng, std::uint64_t wall, std::uint8_t hops = 0,
                           std::optional<TransportId> via = std::nullopt,
                           PacketContext context = PacketContext::None) {
        Packet p = *destination.announce(std::nullopt, rng, kDefaultRatchetIntervalMs, wall);
        p.hops = hops;
        p.context = context;
        if (via) {
            p.header_type = HeaderType::Header2;
            p.transport_type = TransportType::Transport;
            p.transport_id = via;
        }
        return p;
    }
    Bytes announce(RandomSource& rng, std::uint64_t wall, std::uint8_t hops = 0,
                   std::optional<TransportId> via = std::nullopt,
                   PacketContext context = PacketContext::None) {
        return *announce_packet(rng, wall, hops, via, context).pack();
    }
};

// A packet built field by field: PacketSpec(dst).type(LinkRequest).hops(2).bytes().
struct PacketSpec {
    Packet p;

    explicit PacketSpec(const DestinationHash& destination) {
        p.destination_hash = destination;
        p.payload_data = PacketPayload(Bytes(8, 0x5A));
    }
    PacketSpec& type(PacketType t) {
        p.packet_type = t;
        return *this;
    }
    PacketSpec& dest_type(DestinationType t) {
        p.destination_type = t;
        return *this;
    }
    PacketSpec& hops(std::uint8_t h) {
        p.hops = h;
        return *this;
    }
    PacketSpec& via(const TransportId& id) {
        p.header_type = HeaderType::Header2;
        p.transport_type = TransportType::Transport;
        p.transport_id = id;
        return *this;
    }
    PacketSpec& context(PacketContext c) {
        p.context = c;
        return *this;
    }
    PacketSpec& payload(Bytes b) {
        p.payload_data = PacketPayload(std::move(b));
        return *this;
    }
    Packet packet() const { return p; }
    Bytes bytes() const { return *p.pack(); }
};

inline std::uint64_t drop_count(const Transport& t, DropReason reason) {
    return t.counters.drops[static_cast<std::size_t>(reason)];
}

inline TransportConfig transport_node() {
    TransportConfig c;
    c.transport_enabled = true;
    return c;
}

inline PathEntry path_entry(InterfaceId interface, std::uint8_t hops,
                            std::optional<TransportId> next_hop = std::nullopt,
                            std::uint64_t expires = 1'000'000'000) {
    PathEntry p;
    p.interface = interface;
    p.hops = hops;
    p.next_hop = next_hop;
    p.expires = expires;
    return p;
}

inline TransportId transport_id(std::uint8_t fill) {
    TransportId h;
    h.bytes.fill(fill);
    return h;
}

}  // namespace vorlane_core::test
