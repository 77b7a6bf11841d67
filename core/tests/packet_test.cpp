/*
 * Tests the packet codec: unpacking raw frames into Packet records, either owning the payload or
 * borrowing it from the frame, packing them back, rewriting a borrowed frame's header in its own
 * buffer for relays, and the packet hash over the hashable part. The pair and batch hash paths
 * must agree with the single hash. Two helpers build header-1 and header-2 frames with
 * recognisable hash bytes and a counting payload. Randomised cases use fixed seeds, so each run
 * checks the same inputs.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/src/crypto/sha256.hpp"
#include "core/src/packet.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;
using vorlane_core::test::H;
using vorlane_core::test::random_bytes;

namespace {

// The frame is the flags byte, hops 3, a 16-byte destination hash of 0xA0..0xAF, the context byte,
// then payload bytes 0,1,2,…, so it is 19 + payload_len bytes long. For example, a payload of 10
// gives 29 bytes, the exact buffer the bounds test uses; payload bytes wrap past 255 through the
// cast.
Bytes header1(std::uint8_t flags, std::size_t payload_len, std::uint8_t context = 0) {
    Bytes b{flags, 3};
    for (int i = 0; i < 16; ++i)
        b.push_back(static_cast<std::uint8_t>(0xA0 + i));
    b.push_back(context);
    for (std::size_t i = 0; i < payload_len; ++i)
        b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

Bytes header2(std::uint8_t flags, std::size_t payload_len) {
    Bytes b{static_cast<std::uint8_t>(flags | 0x40), 5};
    for (int i = 0; i < 16; ++i)
        b.push_back(static_cast<std::uint8_t>(0x10 + i));
    for (int i = 0; i < 16; ++i)
        b.push_back(static_cast<std::uint8_t>(0xA0 + i));
    b.push_back(0);
    for (std::size_t i = 0; i < payload_len; ++i)
        b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

TEST(PacketUnpack, LengthBoundaries) {
    struct Case {
        Bytes raw;
        bool ok;
    };
    // Dropping the last byte of an empty-payload header-2 frame gives 34 bytes: one short of the
    // minimum, with the context byte gone.
    Bytes h2_34 = header2(0, 0);
    h2_34.pop_back();
    // Eighteen zero bytes read as a header-1 frame, because 0x40 is clear, and fall one byte short
    // of the 19 it needs.
    const std::vector<Case> cases = {
        {Bytes{}, false},      {Bytes(18, 0), false},
        {header1(0, 0), true},                           // 19 bytes, empty payload
        {h2_34, false},                                  // header 2 needs 35
        {header2(0, 0), true}, {header1(0, 600), true},  // no upper limit in the codec
    };
    for (const auto& c : cases) {
        auto p = Packet::unpack(c.raw);
        EXPECT_EQ(p.has_value(), c.ok) << c.raw.size();
        if (!c.ok) {
            EXPECT_EQ(p.error(), PacketError::TooShort);
        }
    }
    // The decoded fields below are the ones the codec is expected to read from flags 0x29 together
    // with the 0x40 that header2 adds.
    auto p = Packet::unpack(header2(0x29, 7));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header_type, HeaderType::Header2);
    EXPECT_TRUE(p->context_flag);
    EXPECT_EQ(p->transport_type, TransportType::Broadcast);
    EXPECT_EQ(p->destination_type, DestinationType::Plain);
    EXPECT_EQ(p->packet_type, PacketType::Announce);
    EXPECT_EQ(p->hops, 5);
    EXPECT_EQ(p->transport_id->hex(), "101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(p->destination_hash.hex(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(p->payload().size(), 7u);
    // Unpack copies even a 7-byte payload to the heap; only copies and moves of a borrowed packet
    // choose the inline form.
    EXPECT_FALSE(p->payload_data.is_inline()) << "unpack produces the heap form";
}

// The inbound form reads the same fields, borrows the payload, and any copy or move of it owns
// its bytes: inline up to 481, on the heap beyond.
TEST(PacketUnpack, BorrowedPayloadIsCopiedWhenThePacketIsPassedOn) {
    Packet short_one;
    EXPECT_EQ(Packet::unpack_borrowed(Bytes(18, 0), short_one).error(), PacketError::TooShort);
    for (std::size_t len : {0u, 7u, 481u, 482u, 600u}) {
        Bytes raw = header2(0x29, len);
        // The packet starts out holding a header-1 frame, which shows that unpack_borrowed
        // overwrites every field rather than merging into it.
        Packet p = *Packet::unpack(header1(0x00, 3));  // fields to be overwritten
        ASSERT_TRUE(Packet::unpack_borrowed(raw, p));
        Packet heap = *Packet::unpack(raw);
        EXPECT_EQ(p.flags_byte(), heap.flags_byte());
        EXPECT_EQ(p.transport_id, heap.transport_id);
        EXPECT_EQ(p.destination_hash, heap.destination_hash);
        EXPECT_TRUE(p.payload_data.is_borrowed());
        // The payload points into raw just past the header, which shows that nothing was copied.
        EXPECT_EQ(p.payload().data(), raw.data() + kHeader2Size);

        Packet copy = p;
        Packet moved = std::move(p);
        for (auto* q : {&copy, &moved}) {
            EXPECT_FALSE(q->payload_data.is_borrowed()) << len;
            EXPECT_EQ(q->payload_data.is_inline(), len <= kInlinePayloadCapacity) << len;
        }
        const Bytes before = to_bytes(heap.payload());
        // Overwriting the frame after the copy and the move proves that neither one still refers
        // to it.
        std::fill(raw.begin(), raw.end(), 0xEE);
        EXPECT_EQ(to_bytes(copy.payload()), before) << len;
        EXPECT_EQ(to_bytes(moved.payload()), before) << len;
        Packet assigned;
        assigned = copy;
        EXPECT_EQ(to_bytes(assigned.payload()), before) << len;
    }
    // A header-1 packet read into one that held a transport id loses it.
    Packet p = *Packet::unpack(header2(0, 1));
    Bytes raw = header1(0, 1);
    ASSERT_TRUE(Packet::unpack_borrowed(raw, p));
    EXPECT_FALSE(p.transport_id);
}

// A packet still borrowing from its frame packs by rewriting the frame's header in a copy:
// every header change a forward makes gives the same bytes as packing the fields anew.
// A relayed frame: packed anew as a copy, or rewritten in its own buffer when its header keeps
// its length.
TEST(PacketPack, BorrowedFrameRepacksAsTheFieldsDo) {
    const TransportId next = *TransportId::from_slice(Bytes(16, 0x77));
    struct Case {
        Bytes frame;
        std::optional<TransportId> via;
        bool in_place;
    };
    // Mimics a forward: the hops change, and a next hop turns the packet into header 2 with a
    // transport id, while no next hop makes it header 1.
    auto relay = [](Packet& p, const std::optional<TransportId>& via) {
        p.hops = 9;
        p.header_type = via ? HeaderType::Header2 : HeaderType::Header1;
        p.transport_type = via ? TransportType::Transport : TransportType::Broadcast;
        p.transport_id = via;
    };
    // The header keeps its length only when header 2 stays header 2 or header 1 stays header 1,
    // and only in those cases is it rewritten in place.
    for (const Case& c : std::vector<Case>{{header2(0x10, 100), next, true},
                                           {header2(0x10, 465), std::nullopt, false},
                                           {header1(0x00, 481), std::nullopt, true},
                                           {header1(0x00, 40), next, false},
                                           {header1(0x00, 0), std::nullopt, true}}) {
        Packet p;
        ASSERT_TRUE(Packet::unpack_borrowed(c.frame, p));
        relay(p, c.via);
        Packet owned = p;
        ASSERT_FALSE(owned.payload_data.is_borrowed());
        const Bytes packed = *owned.pack();
        EXPECT_EQ(*p.pack(), packed) << c.frame.size();
        // Byte 1 of a packed frame is the hop count.
        EXPECT_EQ(packed[1], 9);

        Bytes buffer = c.frame;
        Packet q;
        ASSERT_TRUE(Packet::unpack_borrowed(buffer, q));
        relay(q, c.via);
        EXPECT_EQ(q.rewrite_header_in(buffer), c.in_place) << c.frame.size();
        // When a rewrite is refused, the buffer must be left byte for byte as it was.
        EXPECT_EQ(buffer, c.in_place ? packed : c.frame);
        // Only the buffer the payload was borrowed from, whole.
        Bytes copy = c.frame;
        EXPECT_FALSE(owned.rewrite_header_in(copy));
        EXPECT_FALSE(p.rewrite_header_in(copy));
        EXPECT_EQ(copy, c.frame);
    }
    // A packet borrowed from a prefix of the buffer refuses to rewrite it, because the buffer is
    // not exactly the borrowed frame.
    Bytes longer = header1(0x00, 20);
    Packet prefix;
    ASSERT_TRUE(Packet::unpack_borrowed(ByteView(longer).first(longer.size() - 4), prefix));
    EXPECT_FALSE(prefix.rewrite_header_in(longer));

    Packet broken;
    Bytes frame = header2(0x10, 3);
    ASSERT_TRUE(Packet::unpack_borrowed(frame, broken));
    // A header-2 record without a transport id is invalid: packing fails, and the rewrite leaves
    // the frame untouched.
    broken.transport_id.reset();
    EXPECT_EQ(broken.pack().error(), PacketError::InvalidFlags);
    EXPECT_FALSE(broken.rewrite_header_in(frame));
    EXPECT_EQ(frame, header2(0x10, 3));
}

TEST(PacketContext, ByteMappingAndDebugNames) {
    struct Case {
        std::uint8_t byte;
        const char* debug;
    };
    for (auto c : std::vector<Case>{{0x00, "None"},
                                    {0x0E, "Channel"},
                                    {0x0F, "Unknown(15)"},
                                    {0xF9, "Unknown(249)"},
                                    {0xFA, "Keepalive"},
                                    {0xFF, "Lrproof"}}) {
        // In header 1 the context byte sits at offset 18, after the flags, the hops and the
        // 16-byte destination. Unknown values keep their number in debug output and pack back
        // unchanged.
        Bytes raw = header1(0, 2, c.byte);
        auto p = Packet::unpack(raw);
        ASSERT_TRUE(p);
        EXPECT_EQ(debug_string(p->context), c.debug);
        Bytes out(500);
        auto n = p->pack_into(out);
        ASSERT_TRUE(n);
        EXPECT_EQ(out[18], c.byte);
    }
    EXPECT_EQ(debug_string(PacketType::LinkRequest), "LinkRequest");
}

TEST(PacketPack, BufferBoundsAndTransportId) {
    auto p = *Packet::unpack(header1(0, 10));
    // A 10-byte payload needs 29 bytes, so a buffer of 28 fails with TooShort rather than being
    // truncated.
    Bytes exact(19 + 10), short_by_one(18 + 10);
    EXPECT_EQ(*p.pack_into(exact), 29u);
    EXPECT_EQ(p.pack_into(short_by_one).error(), PacketError::TooShort);

    Packet h2 = p;
    h2.header_type = HeaderType::Header2;
    h2.transport_id.reset();
    Bytes big(500);
    EXPECT_EQ(h2.pack_into(big).error(), PacketError::InvalidFlags);

    // A header-1 record holding a transport id packs without it.
    Packet h1 = *Packet::unpack(header2(0, 4));
    h1.header_type = HeaderType::Header1;
    ASSERT_TRUE(h1.transport_id);
    EXPECT_EQ(*h1.pack_into(big), 19u + 4u);
    EXPECT_EQ(big[0] & 0x40, 0);

    // Inline payloads hold all a 500-byte packet can carry.
    EXPECT_TRUE(PacketPayload::inline_copy(Bytes(kMtu - kHeader1Size)));
    EXPECT_EQ(PacketPayload::inline_copy(Bytes(kMtu - kHeader1Size + 1)).error(),
              PacketError::PayloadTooLarge);
}

// Pins the exact bytes of a proof: flags, zero hops, the destination, a zero context and then the
// payload.
TEST(PacketPack, NewProofLayout) {
    auto dest = *DestinationHash::from_slice(H("00112233445566778899aabbccddeeff"));
    Bytes payload = H("deadbeef");
    auto p = Packet::new_proof(dest, payload);
    Bytes out = *p.pack();
    EXPECT_EQ(out, H("0300 00112233445566778899aabbccddeeff 00 deadbeef"));
}

// Any input that unpacks must pack back to the same bytes. Random lengths up to 519 mostly fail
// when they are short and are skipped, and the output buffer gets 40 spare bytes so its size never
// limits the result.
TEST(PacketRoundTrip, EveryUnpackableInputPacksBack) {
    std::mt19937_64 rng(1234);
    for (int i = 0; i < 5000; ++i) {
        Bytes raw = random_bytes(rng, rng() % 520);
        auto p = Packet::unpack(raw);
        if (!p) continue;
        Bytes out(raw.size() + 40);
        auto n = p->pack_into(out);
        ASSERT_TRUE(n);
        ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), raw);
    }
}

TEST(PacketHash, IgnoresHopsTransportIdAndUpperFlagBits) {
    std::mt19937_64 rng(99);
    for (int i = 0; i < 500; ++i) {
        Bytes payload = random_bytes(rng, rng() % 400);
        Packet p;
        p.header_type = HeaderType::Header2;
        p.transport_id = *TransportId::from_slice(random_bytes(rng, 16));
        p.transport_type = TransportType::Transport;
        p.destination_type = static_cast<DestinationType>(rng() & 3);
        p.packet_type = static_cast<PacketType>(rng() & 3);
        p.hops = static_cast<std::uint8_t>(rng());
        p.destination_hash = *DestinationHash::from_slice(random_bytes(rng, 16));
        p.context = static_cast<PacketContext>(rng() & 0xFF);
        p.payload_data = PacketPayload(payload);
        Bytes a = *p.pack();

        // The copy changes only the header type, hops, transport type, context flag and ifac flag,
        // none of which may change the hash.
        Packet q = p;
        q.header_type = HeaderType::Header1;
        q.hops = static_cast<std::uint8_t>(p.hops + 1);
        q.transport_type = TransportType::Broadcast;
        q.context_flag = !p.context_flag;
        q.ifac_flag = true;
        Bytes b = *q.pack();
        ASSERT_EQ(packet_hash(a), packet_hash(b));

        // The hashable part is the low flag bits then everything from the destination hash.
        Bytes part = packet_hashable_part(a);
        ASSERT_EQ(part[0], a[0] & 0x0F);
        // In header 2 the destination starts at offset 18, after the flags, the hops and the
        // 16-byte transport id, so the transport id falls outside the hashed part.
        ASSERT_EQ(Bytes(part.begin() + 1, part.end()), Bytes(a.begin() + 18, a.end()));
        ASSERT_EQ(packet_hash(a), crypto::sha256(part));
        // The truncated hash is a prefix of the full digest.
        auto t = packet_truncated_hash(a);
        ASSERT_TRUE(std::equal(t.begin(), t.end(), packet_hash(a).begin()));
    }
}

TEST(PacketHash, ShortInputsHashAsEmpty) {
    // Input too short to reach the destination hashes as the empty input. Bytes{0x01,0x00} is
    // header 1 with nothing from offset 2 on, so the part is the single flags nibble, which is not
    // empty; with 0x40 set the destination starts at 18, so 17 bytes is too short and 18 is not.
    auto empty = crypto::sha256({});
    EXPECT_EQ(packet_hash(Bytes{}), empty);
    EXPECT_EQ(packet_hash(Bytes{0x01}), empty);
    EXPECT_EQ(packet_hash(Bytes(17, 0x40)), empty);  // header 2 needs 18 bytes
    EXPECT_NE(packet_hash(Bytes(18, 0x40)), empty);
    EXPECT_NE(packet_hash(Bytes{0x01, 0x00}), empty);
}

// Both lanes of the pair across every place the padding and the in-place blocks change
// shape (a hashable part of 55/56 bytes, 63/64, 119/120, ...), lanes of equal and of
// different lengths, header-2 frames and inputs too short to hash.
TEST(PacketHash, PairEqualsTwoSingleHashes) {
    std::mt19937_64 rng(7);
    // Randomly setting or clearing 0x40 mixes both header shapes across the sizes.
    auto frame = [&](std::size_t size) {
        Bytes f = random_bytes(rng, size);
        if (!f.empty()) f[0] = static_cast<std::uint8_t>(rng() % 2 ? f[0] | 0x40 : f[0] & ~0x40);
        return f;
    };
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 300; ++n)
        sizes.push_back(n);
    for (std::size_t n : {465, 499, 500, 501, 1000, 4096})
        sizes.push_back(n);
    for (std::size_t n : sizes) {
        const Bytes a = frame(n);
        // The second lane is the same length, one byte longer, 64 bytes longer, or random, so the
        // two lanes finish together or apart.
        for (std::size_t m : {n, n + 1, n + 64, static_cast<std::size_t>(rng() % 600)}) {
            const Bytes b = frame(m);
            const auto [ha, hb] = packet_hash_pair(a, b);
            ASSERT_EQ(ha, packet_hash(a)) << n << " " << m;
            ASSERT_EQ(hb, packet_hash(b)) << n << " " << m;
            // Swapping the arguments must return the same two digests, so neither lane depends on
            // its position.
            const auto [hb2, ha2] = packet_hash_pair(b, a);
            ASSERT_EQ(ha2, ha) << n << " " << m;
            ASSERT_EQ(hb2, hb) << n << " " << m;
        }
    }
}

// Batches of every count from 0 to 40 (so the wide lanes run full, partly full and not at
// all), frames of mixed lengths in one batch (lanes that finish early), frames too short to
// hash and frames too long for the lanes among them.
TEST(PacketHash, ManyEqualsSingleHashes) {
    std::mt19937_64 rng(11);
    for (std::size_t count = 0; count <= 40; ++count) {
        std::vector<Bytes> frames;
        for (std::size_t i = 0; i < count; ++i) {
            // About one frame in ten is under 20 bytes, one in ten is 1000 to 3999 bytes, and the
            // rest are under 520 bytes.
            const std::size_t pick = rng() % 10;
            const std::size_t size = pick == 0   ? rng() % 20
                                     : pick == 1 ? 1000 + rng() % 3000
                                                 : rng() % 520;
            Bytes f = random_bytes(rng, size);
            if (!f.empty())
                f[0] = static_cast<std::uint8_t>(rng() % 2 ? f[0] | 0x40 : f[0] & ~0x40);
            frames.push_back(std::move(f));
        }
        const std::vector<ByteView> views(frames.begin(), frames.end());
        // A count of 0 leaves both spans empty, so the empty batch is checked too.
        std::vector<crypto::Sha256Digest> out(count);
        packet_hash_many(views, out);
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(out[i], packet_hash(frames[i]))
                << count << " " << i << " " << frames[i].size();
    }
}

TEST(LinkId, SignallingBytesDoNotChangeTheId) {
    Bytes req = header1(0x02, 64);
    Bytes with_signalling = req;
    // The three appended bytes are the signalling tail; the id is the first 16 bytes of the
    // SHA-256 of the request's hashable part without them.
    with_signalling.insert(with_signalling.end(), {0x20, 0x01, 0xF4});
    EXPECT_EQ(LinkId::from_link_request(req), LinkId::from_link_request(with_signalling));
    auto expect = crypto::sha256(packet_hashable_part(req));
    EXPECT_TRUE(std::equal(expect.begin(), expect.begin() + 16,
                           LinkId::from_link_request(req).bytes.begin()));
}

TEST(DestinationHash, DisplayAndDebugForms) {
    // The {} form prints bare hex and the {:?} form wraps it in the type name; PacketError gives a
    // readable message for {} and the variant name for {:?}.
    auto h = *DestinationHash::from_slice(H("000102030405060708090a0b0c0d0e0f"));
    EXPECT_EQ(fmt::format("{}", h), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(fmt::format("{:?}", h), "DestinationHash(000102030405060708090a0b0c0d0e0f)");
    EXPECT_EQ(fmt::format("{}", PacketError::TooShort), "packet too short");
    EXPECT_EQ(fmt::format("{:?}", PacketError::InvalidFlags), "InvalidFlags");
}

}  // namespace
