// The batched inbound entry against one call per frame: the same random frame stream through
// both gives the same results, events, transmit actions, event-log records, counters and
// tables. So do the entries that are handed the frames' buffers and send relayed frames on in
// them.
#include <gtest/gtest.h>

#include <random>

#include "core/tests/transport_harness.hpp"

using namespace vorlane_core;
using namespace vorlane_core::test;

namespace {

// kOut carries the node's path and link entries. kCoded is the one interface given access-code
// settings.
constexpr InterfaceId kOut = 2;
constexpr InterfaceId kCoded = 3;

// An absent transport id renders as "-", so lines with and without one still compare token for
// token.
std::string hex(const std::optional<TransportId>& id) {
    return id ? id->hex() : "-";
}

// Each event becomes one line: a kind word followed by the fields being compared. Any alternative
// not named in an earlier branch is formatted by the last one, using interface, destination,
// occasion and hops.
std::string describe(const TransportEvent& event) {
    using namespace transport_event;
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, AnnounceReceived>) {
                return fmt::format("announce {} {} {}", e.announce.destination_hash.hex(),
                                   to_hex(e.announce.random_hash), e.interface);
            } else if constexpr (std::is_same_v<T, PacketReceived>) {
                const Packet& p = e.packet;
                return fmt::format("received {:02x} {} {} {} {} {} {} {} {}", p.flags_byte(),
                                   p.hops, hex(p.transport_id), p.destination_hash.hex(),
                                   static_cast<int>(p.context), to_hex(p.payload()),
                                   e.destination.hex(), e.interface, to_hex(e.packet_hash));
            } else if constexpr (std::is_same_v<T, PathFound>) {
                return fmt::format("path {} {} {}", e.destination.hex(), e.interface, e.hops);
            } else if constexpr (std::is_same_v<T, PathLost>) {
                return fmt::format("lost {}", e.destination.hex());
            } else if constexpr (std::is_same_v<T, PathRequestReceived>) {
                return fmt::format("request {} {}", e.destination.hex(), e.interface);
            } else if constexpr (std::is_same_v<T, InterfaceDown>) {
                return fmt::format("down {}", e.interface);
            } else if constexpr (std::is_same_v<T, PacketProofRequested>) {
                return fmt::format("prove {} {} {} {}", to_hex(e.packet_hash), e.destination.hex(),
                                   e.interface, hex(e.origin));
            } else if constexpr (std::is_same_v<T, ProofReceived>) {
                return fmt::format("proof {} {} {}", to_hex(e.receipt_key), e.destination.hex(),
                                   to_hex(e.packet_hash));
            } else if constexpr (std::is_same_v<T, DeliveryFailed>) {
                return fmt::format("failed {}", to_hex(e.truncated_hash));
            } else if constexpr (std::is_same_v<T, AnnounceLearnedNotRelayed>) {
                return fmt::format("learned {} {} {}", e.closed_code, e.discovery_code,
                                   e.destination.hex());
            } else if constexpr (std::is_same_v<T, RelayDecided>) {
                // An absent outbound interface prints as 0, and an absent ph prints as 0 in the
                // drop line below.
                return fmt::format("relay {} {} {:x} {} {}", e.outbound.value_or(0),
                                   e.destination.hex(), e.ph, e.decision, e.hops);
            } else if constexpr (std::is_same_v<T, PacketDropped>) {
                return fmt::format("dropped {} {} {} {} {:x}", e.destination.hex(), e.interface,
                                   e.hops, static_cast<int>(e.reason), e.ph.value_or(0));
            } else {
                return fmt::format("transmitted {} {} {} {}", e.interface.value_or(0),
                                   e.destination.hex(), e.occasion, e.hops);
            }
        },
        event);
}

// Anything that is not a SendOnInterface is read as a Broadcast. Its skip list is joined with
// commas.
std::string describe(const TransmitAction& action) {
    if (const auto* s = std::get_if<transmit::SendOnInterface>(&action))
        return fmt::format("send {} {} {}", s->interface, to_hex(s->data), hex(s->via_peer));
    const auto& b = std::get<transmit::Broadcast>(action);
    return fmt::format("broadcast {} {} {} {}", b.except.value_or(0), to_hex(b.data),
                       fmt::join(b.skip, ","), hex(b.via_peer));
}

// Each per-frame result becomes "ok" or the error kind as a number, so results are compared frame
// by frame.
std::string describe(const TransportSendResult& r) {
    return r ? "ok" : fmt::format("error {}", static_cast<int>(r.error().kind));
}

// Everything a node shows after a call, rendered for comparison.
struct Trace {
    // Lines are appended in a fixed order for every stretch: results, then events, then transmit
    // actions, then log records. The three traces match only if each node path appends in that
    // same order.
    std::vector<std::string> lines;

    // Taking drains the node's event and transmit queues, so the next stretch sees only its own
    // output.
    void take(Transport& t) {
        for (const auto& e : t.take_events())
            lines.push_back(describe(e));
        for (const auto& a : t.take_transmit())
            lines.push_back(describe(a));
    }
    // The records written since `from`.
    void take(const EventCapture& capture, std::size_t from) {
        // A single capture collects records from all three nodes. Passing the count taken just
        // before this node's calls keeps other nodes' records out of this trace.
        for (std::size_t i = from; i < capture.records.size(); ++i) {
            const auto& r = capture.records[i];
            // A record renders as its kind followed by key=value pairs, in the order its fields
            // are stored.
            std::string line = r.kind;
            for (const auto& [k, v] : r.fields)
                line += " " + k + "=" + v;
            lines.push_back(line);
        }
    }
};

// One node: a local destination, a path to forward along, a routed link, an interface with an
// access code; as a transport node or not.
struct Node {
    TransportWorld w;
    Transport t;
    // The stream is coded with single's settings. Every Node derives its own from the same
    // arguments.
    IfacSettings ifac = *IfacSettings::derive("net", "secret", 8);

    // Every Node builds its world with the same argument, 11. The stream names single's identity
    // as the transport, and the other nodes are expected to act the same on those frames.
    explicit Node(bool transport_enabled) : w(11), t(make(transport_enabled)) {
        name_interfaces(t, {kNet, kOut, kCoded});
        t.set_interface_record(kCoded, ifac);
        // The stream's targets line up with this setup: dest_hash(1) is local, 2 has the path
        // below, 3 is the link below, and 4 is unknown.
        t.local_destinations.insert(dest_hash(1));
        PathEntry path;
        path.interface = kOut;
        path.hops = 3;
        path.next_hop = TransportId(dest_hash(9).bytes);
        path.expires = 10'000'000;
        // The path to dest_hash(2) leaves on kOut, 3 hops, with a next hop built from
        // dest_hash(9). Its expiry lies far beyond the test's clock.
        t.storage.insert_path(dest_hash(2), path);
        LinkEntry link;
        link.timestamp = 1'000;
        link.next_hop_interface = kOut;
        link.receiving_interface = kNet;
        link.proof_timeout = 10'000'000;
        link.validated = true;
        // The link is validated and joins kNet to kOut, so Link-type frames for dest_hash(3) that
        // arrive on kNet can be forwarded.
        t.storage.insert_link_entry(LinkId(dest_hash(3).bytes), link);
    }
    // Only transport_enabled differs from the default configuration.
    Transport make(bool transport_enabled) {
        TransportConfig c;
        c.transport_enabled = transport_enabled;
        return w.make(c);
    }
};

// A stream of frames of every kind the dispatch tells apart, with replays of earlier ones.
std::vector<Bytes> frame_stream(std::uint64_t seed, const TransportId& self,
                                const IfacSettings& ifac, std::size_t count) {
    // rng picks the kinds and fields, and keys drives the announcers. Both take the same seed, so
    // a seed always yields the same stream.
    std::mt19937_64 rng(seed);
    SeededRandom keys(seed);
    std::vector<Announcer> announcers;
    for (int i = 0; i < 3; ++i)
        announcers.emplace_back(keys);
    const DestinationHash targets[] = {dest_hash(1), dest_hash(2), dest_hash(3), dest_hash(4)};
    // Repeated entries weight the draw: Data, Single and the None context each come up twice as
    // often as the other choices.
    const PacketType types[] = {PacketType::Data, PacketType::Data, PacketType::LinkRequest,
                                PacketType::Proof};
    const DestinationType dest_types[] = {DestinationType::Single, DestinationType::Single,
                                          DestinationType::Plain, DestinationType::Group,
                                          DestinationType::Link};
    const PacketContext contexts[] = {PacketContext::None,     PacketContext::None,
                                      PacketContext::Resource, PacketContext::Keepalive,
                                      PacketContext::Lrproof,  PacketContext::Request};
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < count; ++i) {
        // Kinds 0–4 build a random packet, 5–6 replay an earlier frame, 7 is an announce, 8 is
        // access-coded data, and 9 is random bytes. A replay drawn before any frame exists falls
        // through to the announce branch.
        const auto kind = rng() % 10;
        Bytes frame;
        if (kind < 5) {
            Packet p;
            p.packet_type = types[rng() % std::size(types)];
            p.destination_type = dest_types[rng() % std::size(dest_types)];
            p.destination_hash = targets[rng() % std::size(targets)];
            p.context = contexts[rng() % std::size(contexts)];
            p.hops = static_cast<std::uint8_t>(rng() % 3);
            // Link requests get 64 extra bytes, so their payload is never shorter than 64.
            Bytes payload(rng() % 120 + (p.packet_type == PacketType::LinkRequest ? 64 : 0));
            for (auto& b : payload)
                b = static_cast<std::uint8_t>(rng());
            p.payload_data = PacketPayload(std::move(payload));
            if (rng() % 2) {
                p.header_type = HeaderType::Header2;
                p.transport_type = TransportType::Transport;
                // Three in four transport headers name this node. The rest name 0xEE, which the
                // dispatch treats as an overheard transport id.
                p.transport_id = rng() % 4 ? self : TransportId(dest_hash(0xEE).bytes);
            }
            frame = *p.pack();
        } else if (kind < 7 && !frames.empty()) {
            frame = frames[rng() % frames.size()];
        } else if (kind < 8) {
            // The announce time rises with the frame index, and hops run from 0 to 2.
            frame = announcers[rng() % announcers.size()].announce(
                keys, 1'800'000'000 + i, static_cast<std::uint8_t>(rng() % 3));
        } else if (kind < 9) {
            frame = *ifac_apply(ifac, data_packet(dest_hash(1), rng() % 50));
        } else {
            // Random junk of 0–39 bytes, possibly empty. An empty frame fails decoding and is
            // returned as an error, not counted as a drop.
            frame.resize(rng() % 40);
            for (auto& b : frame)
                b = static_cast<std::uint8_t>(rng());
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

TEST(TransportInboundBatch, SameOutputsAsOneCallPerFrame) {
    for (bool logging : {false, true}) {
        for (bool transport_enabled : {false, true}) {
            SCOPED_TRACE(fmt::format("logging {} transport {}", logging, transport_enabled));
            // `owned` takes each stretch through the entries that are handed the buffers, one
            // call per frame or batched.
            Node single(transport_enabled), batched(transport_enabled), owned(transport_enabled);
            // This counts buffers that the owned entries emptied by sending them on.
            std::size_t sent_in_place = 0;
            const std::vector<Bytes> frames =
                frame_stream(5, single.t.identity.hash(), single.ifac, 600);
            std::optional<EventCaptureGuard> capture;
            if (logging) capture.emplace();
            // The mark is the current record count, or 0 when nothing is being captured.
            auto mark = [&] { return capture ? capture->capture->records.size() : 0; };

            Trace a, b, c;
            // This generator sets each stretch's length, interface and time step. Each draw is
            // used for all three nodes alike.
            std::mt19937_64 rng(9);
            for (std::size_t at = 0; at < frames.size();) {
                // A stretch is 1 to 24 frames long, cut short at the end of the stream.
                const std::size_t n = std::min<std::size_t>(frames.size() - at, 1 + rng() % 24);
                // One stretch in five arrives on kCoded. Plain frames there, and coded frames on
                // kNet, are both dropped for access codes, which supplies the Ifac drops checked
                // at the end.
                const InterfaceId id = rng() % 5 == 0 ? kCoded : kNet;
                std::size_t from = mark();
                for (std::size_t i = at; i < at + n; ++i) {
                    std::optional<Hash32> slot;
                    // Single's results go first, matching where the batched and owned paths push
                    // theirs.
                    a.lines.push_back(
                        describe(single.t.handle_inbound(id, frames[i], slot, false)));
                }
                a.take(single.t);
                if (capture) a.take(*capture->capture, from);
                from = mark();

                std::vector<ByteView> views(frames.begin() + static_cast<std::ptrdiff_t>(at),
                                            frames.begin() + static_cast<std::ptrdiff_t>(at + n));
                // results is sized once and reused by the owned calls below. Every slot is
                // overwritten before it is read.
                std::vector<TransportSendResult> results(n);
                batched.t.handle_inbound_batch(id, views, results);
                for (const auto& r : results)
                    b.lines.push_back(describe(r));
                b.take(batched.t);
                if (capture) b.take(*capture->capture, from);
                from = mark();

                // These are copies, so the owned entries can consume them while frames stays
                // intact for comparison.
                std::vector<Bytes> buffers(frames.begin() + static_cast<std::ptrdiff_t>(at),
                                           frames.begin() + static_cast<std::ptrdiff_t>(at + n));
                // A coin flip picks the owned batch entry or one owned call per frame. Both must
                // reproduce the same trace.
                if (rng() % 2) {
                    owned.t.handle_inbound_batch_owned(id, buffers, results);
                } else {
                    for (std::size_t i = 0; i < n; ++i) {
                        std::optional<Hash32> slot;
                        results[i] = owned.t.handle_inbound_owned(id, buffers[i], slot, false);
                    }
                }
                for (const auto& r : results)
                    c.lines.push_back(describe(r));
                c.take(owned.t);
                if (capture) c.take(*capture->capture, from);
                // A buffer is either sent on whole or left as it was.
                for (std::size_t i = 0; i < n; ++i) {
                    // An empty buffer left from a non-empty frame counts as sent in place. Any
                    // other buffer must match its frame byte for byte, including a frame that was
                    // empty to start with.
                    if (buffers[i].empty() && !frames[at + i].empty()) {
                        ++sent_in_place;
                    } else {
                        ASSERT_EQ(buffers[i], frames[at + i]) << at + i;
                    }
                }

                at += n;
                // All three clocks move by the same 0–2999 ms after each stretch, so timing
                // decisions see equal times.
                const std::uint64_t step = rng() % 3000;
                single.w.time->advance_ms(step);
                batched.w.time->advance_ms(step);
                owned.w.time->advance_ms(step);
            }
            // The prefix is compared first, so a mismatch reports the first differing index before
            // the length check fails.
            for (const Trace* other : {&b, &c}) {
                for (std::size_t i = 0; i < std::min(a.lines.size(), other->lines.size()); ++i)
                    ASSERT_EQ(a.lines[i], other->lines[i]) << i;
                ASSERT_EQ(a.lines.size(), other->lines.size());
            }
            if (transport_enabled) {
                // Only a transport node forwards, so only there must some buffer have been sent on
                // in place.
                EXPECT_GT(sent_in_place, 0u);
            }

            const auto& c1 = single.t.counters;
            const auto& c2 = batched.t.counters;
            // Every frame counts as received, including the ones that fail to decode.
            EXPECT_EQ(c1.packets_received, frames.size());
            EXPECT_EQ(c1.packets_received, c2.packets_received);
            EXPECT_EQ(c1.packets_sent, c2.packets_sent);
            EXPECT_EQ(c1.packets_forwarded, c2.packets_forwarded);
            // The owned node is checked only on its sent and forwarded counters.
            EXPECT_EQ(c1.packets_sent, owned.t.counters.packets_sent);
            EXPECT_EQ(c1.packets_forwarded, owned.t.counters.packets_forwarded);
            EXPECT_EQ(c1.link_packets_forwarded, c2.link_packets_forwarded);
            EXPECT_EQ(c1.announces_accepted, c2.announces_accepted);
            EXPECT_EQ(c1.total_drops, c2.total_drops);
            EXPECT_EQ(c1.drops, c2.drops);
            EXPECT_EQ(single.t.storage.path_table_keys(), batched.t.storage.path_table_keys());
            EXPECT_EQ(single.t.storage.reverse_table_keys(),
                      batched.t.storage.reverse_table_keys());
            EXPECT_EQ(single.t.storage.link_table_keys(), batched.t.storage.link_table_keys());
            EXPECT_EQ(single.t.storage.announce_table_keys(),
                      batched.t.storage.announce_table_keys());
            EXPECT_EQ(single.t.storage.announce_cache_keys(),
                      batched.t.storage.announce_cache_keys());
            // Only the size of the current packet-hash set is compared, not its contents.
            EXPECT_EQ(single.t.storage.packet_hashes().current().size(),
                      batched.t.storage.packet_hashes().current().size());
            // The stream exercised what it is meant to.
            EXPECT_GT(c1.drops[static_cast<std::size_t>(DropReason::Duplicate)], 0u);
            EXPECT_GT(c1.drops[static_cast<std::size_t>(DropReason::Ifac)], 0u);
            if (transport_enabled) {
                EXPECT_GT(c1.packets_forwarded, 0u);
            }
        }
    }
}

}  // namespace
