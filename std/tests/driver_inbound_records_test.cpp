// The inbound record builders and the decryption-key cache of the driver loop.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "core/src/announce.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/destination.hpp"
#include "core/src/packet.hpp"
#include "core/src/random.hpp"
#include "core/src/ratchet.hpp"
#include "std/src/driver/inbound_records.hpp"
#include "std/tests/node_core_fixture.hpp"

namespace vorlane_std::driver {
namespace {

using namespace vorlane_core;

// The seeded generator makes identities, keys and ciphertext repeat from run to run. dest holds
// private keys and receives; sender_view holds only the public key, as a remote sender would.
class InboundRecords : public ::testing::Test {
protected:
    SeededRandom rng{31};
    Identity id = Identity::from_rng(rng);
    Destination dest =
        *Destination::create(id, Direction::In, DestinationType::Single, "app", {"inbox"});
    Identity sender_view = *Identity::from_public_key(id.public_key_bytes());

    // Dereferences the result of pack, so every packet built here must pack successfully.
    static Bytes frame_of(const Packet& p) { return *p.pack(); }

    // Builds a header-1 data packet, setting only the fields the inbound builders inspect and
    // leaving the rest at their defaults.
    static Packet data_packet(const DestinationHash& to, ByteView payload,
                              DestinationType type = DestinationType::Single,
                              PacketContext context = PacketContext::None) {
        Packet p;
        p.packet_type = PacketType::Data;
        p.destination_type = type;
        p.destination_hash = to;
        p.context = context;
        p.payload_data = PacketPayload(to_bytes(payload));
        return p;
    }
    // Seals to the identity key, or to the given ratchet public key when one is passed. Fresh
    // random 32- and 16-byte inputs are drawn on every call, so two frames with the same plaintext
    // differ.
    Bytes sealed(ByteView plain, std::optional<std::array<std::uint8_t, 32>> ratchet = {}) {
        return *sender_view.encrypt_with_ratchet(rng.bytes<32>(), plain, ratchet, rng.bytes<16>());
    }
    Bytes sealed_frame(ByteView plain, std::optional<std::array<std::uint8_t, 32>> ratchet = {}) {
        return frame_of(data_packet(dest.hash, sealed(plain, ratchet)));
    }
    // The announce is signed by dest's identity, so it verifies unless a test alters it.
    Packet announce_packet() { return *dest.announce(as_bytes("app data"), rng, 0, 1'800'000'000); }
    // Snapshots d's decryption keys as an immutable shared value, so later changes to d do not
    // reach records built from it.
    SharedDecryptionKeys keys_of(const Destination& d) {
        return std::make_shared<const DecryptionKeys>(*d.decryption_keys());
    }
};

// Only a header-1 data packet for a Single destination with context None counts as SingleData.
// Announces are their own class, and an empty frame, an 18-byte frame or any other type, header or
// context is Other.
TEST_F(InboundRecords, ClassifyReadsOnlyTheHeader) {
    const DestinationHash h = dest.hash;
    Packet header2 = data_packet(h, as_bytes("x"));
    // A header-2 frame carrying a transport id is Other even though its destination type is
    // Single.
    header2.header_type = HeaderType::Header2;
    header2.transport_type = TransportType::Transport;
    header2.transport_id = IdentityHash{};
    Packet link_request = data_packet(h, Bytes(64, 1));
    link_request.packet_type = PacketType::LinkRequest;
    Packet proof = data_packet(h, Bytes(96, 1));
    proof.packet_type = PacketType::Proof;

    struct Case {
        const char* name;
        Bytes frame;
        FrameClass::Kind kind;
    };
    const Case cases[] = {
        {"empty", {}, FrameClass::Kind::Other},
        {"too short", Bytes(18, 0), FrameClass::Kind::Other},
        {"announce", frame_of(announce_packet()), FrameClass::Kind::Announce},
        {"single data", frame_of(data_packet(h, as_bytes("x"))), FrameClass::Kind::SingleData},
        {"with transport id", frame_of(header2), FrameClass::Kind::Other},
        {"context Request",
         frame_of(data_packet(h, as_bytes("x"), DestinationType::Single, PacketContext::Request)),
         FrameClass::Kind::Other},
        {"group", frame_of(data_packet(h, as_bytes("x"), DestinationType::Group)),
         FrameClass::Kind::Other},
        {"plain", frame_of(data_packet(h, as_bytes("x"), DestinationType::Plain)),
         FrameClass::Kind::Other},
        {"link", frame_of(data_packet(h, as_bytes("x"), DestinationType::Link)),
         FrameClass::Kind::Other},
        {"link request", frame_of(link_request), FrameClass::Kind::Other},
        {"proof", frame_of(proof), FrameClass::Kind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FrameClass got = classify_inbound_frame(c.frame);
        EXPECT_EQ(got.kind, c.kind);
        // The destination is checked only for SingleData, the one class whose hash the caller goes
        // on to use.
        if (c.kind == FrameClass::Kind::SingleData) {
            EXPECT_EQ(got.destination, h);
        }
    }
}

TEST_F(InboundRecords, PlainRecordCarriesTheFrameAndItsHashOnly) {
    // Even an empty frame gets a record, hashed with plain SHA-256, with nothing verified or
    // decrypted and the interface id kept as given.
    InboundRecord empty = plain_inbound_record(7, {});
    EXPECT_TRUE(empty.frame.empty());
    EXPECT_EQ(empty.packet_hash, crypto::sha256({}));
    EXPECT_FALSE(empty.announce_verified);
    EXPECT_FALSE(empty.decrypted);
    EXPECT_FALSE(empty.stale_keys);
    EXPECT_EQ(empty.interface_id, 7u);

    const Bytes frame = sealed_frame(as_bytes("hello"));
    InboundRecord r = plain_inbound_record(2, frame);
    EXPECT_EQ(r.frame, frame);
    EXPECT_EQ(r.packet_hash, packet_hash(frame));
    // take_hints turns the record into the core's InboundFrame. A plain record gives
    // transport_flag 0 and no decrypted context.
    const InboundFrame hints = r.take_hints();
    EXPECT_EQ(hints.packet_hash, packet_hash(frame));
    EXPECT_EQ(hints.transport_flag, 0);
    EXPECT_FALSE(hints.inbound_context);
}

TEST_F(InboundRecords, AnnounceIsVerifiedOnlyWhenHashAndSignatureCheckOut) {
    const Packet good = announce_packet();

    // Signed for another destination hash: the signature verifies, the hash does not match.
    Packet rehashed = good;
    rehashed.destination_hash = DestinationHash{};
    rehashed.destination_hash.bytes[0] = 0x42;
    {
        Bytes pl(good.payload().begin(), good.payload().end());
        const Bytes app(pl.begin() + kAnnounceMinPayload, pl.end());
        // The signed bytes are the new destination hash, the payload's first 84 bytes and the app
        // data, and the signature is written back at offset 84.
        const Bytes signed_data =
            concat({rehashed.destination_hash.view(), ByteView(pl).first(84), app});
        const Signature sig = *id.sign(signed_data);
        std::copy(sig.begin(), sig.end(), pl.begin() + 84);
        rehashed.payload_data = PacketPayload(pl);
        auto parsed = *Announce::parse(rehashed);
        ASSERT_EQ(parsed.verify_signature(), true) << "the signature itself is valid";
    }
    Packet bad_signature = good;
    {
        Bytes pl(good.payload().begin(), good.payload().end());
        // Flipping one bit at payload byte 100 leaves the frame parseable but breaks the
        // signature.
        pl[100] ^= 1;
        bad_signature.payload_data = PacketPayload(pl);
    }
    Packet truncated = good;
    // Keeps only the first 100 bytes, too few to parse as an announce.
    truncated.payload_data = PacketPayload(to_bytes(good.payload().first(100)));

    struct Case {
        const char* name;
        Bytes frame;
        bool verified;
    };
    const Case cases[] = {
        {"valid", frame_of(good), true},
        {"hash mismatch, valid signature", frame_of(rehashed), false},
        {"bad signature", frame_of(bad_signature), false},
        {"payload too short", frame_of(truncated), false},
        {"not a packet", Bytes(5, 1), false},
        {"data packet", sealed_frame(as_bytes("x")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InboundRecord r = announce_inbound_record(3, c.frame);
        EXPECT_EQ(r.announce_verified, c.verified);
        EXPECT_EQ(r.packet_hash, packet_hash(c.frame));
        EXPECT_EQ(r.frame, c.frame);
        EXPECT_FALSE(r.decrypted);
        EXPECT_FALSE(r.stale_keys);
        // transport_flag is 1 exactly when the announce verified. Every failing case still yields
        // a record with the frame and its hash.
        EXPECT_EQ(r.take_hints().transport_flag, c.verified ? 1 : 0);
    }
}

TEST_F(InboundRecords, DecryptedRecordOpensWithIdentityOrRatchetElseNamesTheKeysStale) {
    const Bytes plain = to_bytes(as_bytes("for the inbox"));
    // The copy gets a fresh ratchet at the front, and the keys come from the copy, so they hold
    // both the identity key and that ratchet while dest itself is unchanged.
    Destination with_ratchet = dest;
    with_ratchet.ratchets.insert(with_ratchet.ratchets.begin(), Ratchet::generate(rng, 5));
    const SharedDecryptionKeys keys = keys_of(with_ratchet);
    SeededRandom other_rng(99);
    const Destination stranger = *Destination::create(Identity::from_rng(other_rng), Direction::In,
                                                      DestinationType::Single, "app", {"inbox"});

    struct Case {
        const char* name;
        Bytes frame;
        SharedDecryptionKeys keys;
        std::optional<std::uint64_t> ratchet_used;  // none: not opened
    };
    const Case cases[] = {
        {"identity key", sealed_frame(plain), keys, 0},
        {"ratchet", sealed_frame(plain, with_ratchet.ratchets[0].public_key), keys, 1},
        {"wrong keys", sealed_frame(plain), keys_of(stranger), std::nullopt},
        {"damaged token",
         [&] {
             Bytes f = sealed_frame(plain);
             // Flipping the token's last byte makes decryption fail even though the frame still
             // unpacks.
             f.back() ^= 1;
             return f;
         }(),
         keys, std::nullopt},
        {"does not unpack", Bytes(10, 0), keys, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The destination hash is passed in by the caller, not read from the frame, so even a
        // frame that does not unpack names dest.hash as stale.
        InboundRecord r = decrypted_inbound_record(4, c.frame, dest.hash, c.keys);
        EXPECT_EQ(r.packet_hash, packet_hash(c.frame));
        EXPECT_FALSE(r.announce_verified);
        EXPECT_EQ(r.frame, c.frame);
        if (c.ratchet_used) {
            ASSERT_TRUE(r.decrypted);
            EXPECT_EQ(r.decrypted->plaintext, plain);
            EXPECT_EQ(r.decrypted->destination_hash, dest.hash);
            EXPECT_EQ(r.decrypted->ratchet_used, *c.ratchet_used);
            EXPECT_FALSE(r.stale_keys);
            const InboundFrame hints = r.take_hints();
            ASSERT_TRUE(hints.inbound_context);
            EXPECT_EQ(hints.inbound_context->plaintext, plain);
        } else {
            EXPECT_FALSE(r.decrypted);
            // Every failure sets stale_keys to the given destination, whatever the cause.
            EXPECT_EQ(r.stale_keys, dest.hash);
        }
    }
}

// Builds a node core on a manual clock and adds a key cache that persists across the build calls
// of one test.
class InboundRecordCache : public InboundRecords {
protected:
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    std::unique_ptr<sync_ext::TrackedMutex<NodeCore>> core = test::make_node_core(time);
    DecryptionKeyCache cache;

    InboundRecord build(Bytes frame, bool ifac = false) {
        // Interface id 1 is used throughout. The ifac flag marks the frame as coming from an
        // interface with access codes.
        return build_inbound_record(1, std::move(frame), ifac, cache, *core);
    }
};

TEST_F(InboundRecordCache, KeysAreFetchedOnceAndDroppedOnAFailedDecryption) {
    // The first build has to look dest's keys up in the core, which is why dest is registered
    // here.
    sync_ext::lock_or_recover(*core)->register_destination(dest);
    const Bytes plain = to_bytes(as_bytes("one"));

    InboundRecord first = build(sealed_frame(plain));
    ASSERT_TRUE(first.decrypted);
    EXPECT_EQ(first.decrypted->plaintext, plain);
    EXPECT_TRUE(cache.contains(dest.hash));

    // With the destination gone from the node core, only the cached copy can still open it.
    sync_ext::lock_or_recover(*core)->destinations.erase(dest.hash);
    // The core no longer knows dest, so decryption here can only come from the cached keys.
    InboundRecord second = build(sealed_frame(plain));
    ASSERT_TRUE(second.decrypted) << "the second frame used the cache without a lookup";

    // A frame the cached keys cannot open drops them...
    Bytes damaged = sealed_frame(plain);
    damaged.back() ^= 1;
    // When the cached keys fail, the record names them stale and the entry is removed from the
    // cache.
    InboundRecord failed = build(damaged);
    EXPECT_FALSE(failed.decrypted);
    EXPECT_EQ(failed.stale_keys, dest.hash);
    EXPECT_FALSE(cache.contains(dest.hash));

    // ...so the next one looks them up again, finds nothing and goes on plain.
    InboundRecord after = build(sealed_frame(plain));
    // The fresh lookup finds no destination, so the frame is neither decrypted nor flagged stale:
    // stale_keys is set only when keys were tried and failed.
    EXPECT_FALSE(after.decrypted);
    EXPECT_FALSE(after.stale_keys);
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(InboundRecordCache, FramesAreRoutedToTheirBuilder) {
    sync_ext::lock_or_recover(*core)->register_destination(dest);
    // A public-key-only copy registered under another destination opens nothing: not cached.
    Destination public_only = *Destination::create(sender_view, Direction::In,
                                                   DestinationType::Single, "app", {"public"});
    sync_ext::lock_or_recover(*core)->register_destination(public_only);
    const Bytes announce = frame_of(announce_packet());
    const Bytes sealed_to_dest = sealed_frame(as_bytes("x"));

    InboundRecord a = build(announce);
    EXPECT_TRUE(a.announce_verified);
    InboundRecord d = build(sealed_to_dest);
    EXPECT_TRUE(d.decrypted);

    // An interface with access codes: its frames still carry the code, hash only.
    cache.forget(dest.hash);
    for (const Bytes& f : {announce, sealed_to_dest}) {
        InboundRecord r = build(f, true);
        EXPECT_EQ(r.packet_hash, packet_hash(f));
        EXPECT_FALSE(r.announce_verified);
        EXPECT_FALSE(r.decrypted);
        EXPECT_FALSE(r.stale_keys);
    }
    EXPECT_EQ(cache.size(), 0u);

    // Sealed to public_only's hash: the lookup finds keys that cannot decrypt, yet the record is
    // not flagged stale and nothing is cached.
    InboundRecord p = build(frame_of(data_packet(public_only.hash, sealed(as_bytes("x")))));
    EXPECT_FALSE(p.decrypted);
    EXPECT_FALSE(p.stale_keys);
    EXPECT_FALSE(cache.contains(public_only.hash));
}

}  // namespace
}  // namespace vorlane_std::driver
