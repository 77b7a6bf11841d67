/*
 * Tests the Link record on its own, without a node. Ends drives an initiator and a responder
 * through request, acceptance, proof, proof validation and the RTT packet, one call at a time, in
 * the order the handshake needs. Snapshot captures the fields a failed operation must not touch,
 * so refusals can be compared by value. ScriptedRandom feeds known bytes and counts draws, to pin
 * which keys are drawn, in what order and when. Further tests cover link ids, MTU negotiation,
 * timers, packet builders per state, decryption and RTT failures, close and packet proofs, caches,
 * resources and error texts.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>

#include "core/src/crypto/hmac_impl.hpp"
#include "core/src/crypto/token.hpp"
#include "core/src/link/link.hpp"
#include "core/src/log.hpp"
#include "core/tests/test_util.hpp"

using namespace vorlane_core;
using vorlane_core::test::H;

namespace {

using enum LinkErrorKind;

// Secrets must never reach a log line by accident.
static_assert(!fmt::is_formattable<SecretBytes<32>>::value);
static_assert(!fmt::is_formattable<Link>::value);

// The header length depends on bit 0x40 of the first byte: when set, the longer header-2 form is
// skipped, otherwise header-1. For example, a request whose first byte is 0x52 has the bit set.
ByteView request_data(const Bytes& request) {
    return ByteView(request).subspan((request[0] & 0x40) ? kHeader2Size : kHeader1Size);
}

// Assumes the header-1 form, which fits the packets these tests build on an established link.
ByteView payload(const Bytes& packet) {
    return ByteView(packet).subspan(kHeader1Size);
}

// Two ends of one link, driven step by step.
struct Ends {
    // Declared first, because members are built in declaration order. The identity, the
    // destination hash and the initiator's keys are all drawn from this generator in turn, so one
    // seed fixes every key.
    SeededRandom rng;
    Identity destination;
    DestinationHash destination_hash;
    Link initiator;
    // Empty until request_and_accept builds the responder from the request.
    std::optional<Link> responder;
    Bytes request;

    explicit Ends(std::uint64_t seed = 1)
        : rng(seed),
          destination(Identity::from_rng(rng)),
          destination_hash(rng.bytes<16>()),
          initiator(Link::new_outgoing(destination_hash, rng)) {}

    // Steps 1 and 2: request, then the responder's record.
    void request_and_accept(std::optional<std::uint32_t> mtu = std::nullopt,
                            std::optional<std::uint32_t> limit = std::nullopt) {
        // Building the request also sets the initiator's link_id. The destination's signing key is
        // then given to the initiator, without which validate_link_proof refuses with
        // NoDestination.
        request = initiator.build_link_request(std::nullopt, 0, mtu);
        ASSERT_TRUE(initiator.set_peer_signing_key(destination.ed25519_public()));
        // The responder reads keys and signalling from the request body but takes the id from the
        // whole request, as a node receiving it would.
        auto r = Link::new_incoming(request_data(request), LinkId::from_link_request(request),
                                    destination_hash, rng, limit);
        ASSERT_TRUE(r) << debug_string(r.error());
        responder.emplace(std::move(*r));
    }

    // Defaults to the responder's negotiated MTU and mode 1. Callers pass other values to make
    // proofs the initiator must refuse. An empty result stands in after a failure is reported, so
    // callers never dereference a missing value.
    Bytes proof(std::optional<std::uint32_t> mtu = std::nullopt, std::uint8_t mode = 1) {
        auto p = responder->build_link_proof(destination, mtu.value_or(responder->mtu), mode);
        EXPECT_TRUE(p);
        return p ? *p : Bytes{};
    }

    // The whole handshake, as the node drives it.
    void establish() {
        request_and_accept();
        Bytes p = proof();
        // Storing the proof first lets the RTT step show that handling the RTT packet clears it.
        responder->set_pending_proof_packet(p);
        ASSERT_TRUE(initiator.validate_link_proof(payload(p)));
        // 0.25 s is the RTT the responder must later report and store as 250000 µs.
        auto rtt = initiator.build_rtt_packet(rng, 0.25);
        ASSERT_TRUE(rtt);
        ASSERT_TRUE(responder->handle_rtt_packet(payload(*rtt)));
    }

    // A token under the link key with any plaintext, as the initiator would send it.
    Bytes token_of(ByteView plaintext) {
        // Strips only the header, so the result is what decrypt and the packet handlers take as
        // input.
        auto p = initiator.build_encrypted_packet(plaintext, PacketContext::None, rng);
        EXPECT_TRUE(p);
        return to_bytes(payload(*p));
    }
};

// What an operation that fails must leave untouched.
struct Snapshot {
    LinkState state;
    LinkId link_id;
    std::uint32_t mtu;
    bool has_private;
    X25519PublicKey own_x25519;
    std::optional<X25519PublicKey> peer_x25519;
    std::optional<Bytes> link_key;
    std::optional<std::uint64_t> rtt_us;
    std::optional<Bytes> pending_proof;

    explicit Snapshot(const Link& l)
        : state(l.state),
          link_id(l.link_id),
          mtu(l.mtu),
          has_private(l.has_own_x25519_private()),
          own_x25519(l.own_x25519_public()),
          peer_x25519(l.peer_x25519_public()),
          rtt_us(l.rtt_us),
          pending_proof(l.pending_proof_packet) {
        // The key is copied into Bytes so the defaulted == compares its contents.
        if (l.link_key()) link_key = to_bytes(l.link_key()->view());
    }
    bool operator==(const Snapshot&) const = default;
};

// Hands out scripted bytes and counts what was drawn.
class ScriptedRandom final : public RandomSource {
public:
    std::deque<std::uint8_t> script;
    std::size_t drawn = 0;
    // Once the script runs out, zeros are handed out. drawn counts every byte either way, so a
    // count shows how much was asked for, not how much was scripted.
    void fill(MutByteView out) override {
        for (auto& b : out) {
            b = script.empty() ? 0 : script.front();
            if (!script.empty()) script.pop_front();
            ++drawn;
        }
    }
};

}  // namespace

namespace vorlane_core {
// Lets GoogleTest print a LinkError with debug_string in failure messages instead of as raw bytes.
void PrintTo(const LinkError& e, std::ostream* os) {
    *os << debug_string(e);
}
}  // namespace vorlane_core

TEST(LinkHandshake, BothEndsAgreeOnKeyAndBecomeActive) {
    Ends e(7);
    e.request_and_accept();
    EXPECT_EQ(e.request.size(), 86u);
    EXPECT_EQ(e.responder->link_id, e.initiator.link_id);
    EXPECT_EQ(e.responder->peer_x25519_public(), e.initiator.own_x25519_public());
    EXPECT_EQ(e.responder->peer_signing_key(), e.initiator.own_verifying_key());
    EXPECT_EQ(e.responder->state, LinkState::Pending);

    Bytes proof = e.proof();
    ASSERT_EQ(proof.size(), 118u);
    EXPECT_EQ(proof[0], 0x0F);
    EXPECT_EQ(proof[18], 0xFF);
    // The proof's last three bytes follow the layout of mtu_signal below: 0x20 for the mode, then
    // 0x01F4, which is 500.
    EXPECT_EQ(Bytes(proof.end() - 3, proof.end()), H("2001f4"));
    EXPECT_EQ(e.responder->state, LinkState::Handshake);
    // The responder keeps its X25519 private key after proving, while the initiator's is spent
    // once the proof validates.
    EXPECT_TRUE(e.responder->has_own_x25519_private()) << "the responder keeps its key";
    e.responder->set_pending_proof_packet(proof);

    ASSERT_TRUE(e.initiator.validate_link_proof(payload(proof)));
    EXPECT_EQ(e.initiator.state, LinkState::Active);
    EXPECT_FALSE(e.initiator.has_own_x25519_private());
    EXPECT_EQ(e.initiator.mtu, 500u);
    EXPECT_EQ(e.initiator.peer_x25519_public(), e.responder->own_x25519_public());

    auto rtt = e.initiator.build_rtt_packet(e.rng, 0.25);
    ASSERT_TRUE(rtt);
    EXPECT_EQ(rtt->size(), 83u);
    auto measured = e.responder->handle_rtt_packet(payload(*rtt));
    ASSERT_TRUE(measured);
    // The exact 0.25 sent by establish comes back, and rtt_us is 0.25 × 1000000.
    EXPECT_EQ(*measured, 0.25);
    EXPECT_EQ(e.responder->rtt_us, 250'000u);
    EXPECT_EQ(e.responder->state, LinkState::Active);
    EXPECT_FALSE(e.responder->pending_proof_packet);

    ASSERT_TRUE(e.initiator.link_key() && e.responder->link_key());
    EXPECT_TRUE(
        std::ranges::equal(e.initiator.link_key()->view(), e.responder->link_key()->view()));

    // Traffic both ways opens at the other end.
    const Bytes hello = H("68656c6c6f");
    // Sends in both directions, so each end's key can open the other's traffic. The output buffer
    // is sized to the whole packet, which always holds the plaintext.
    for (auto [from, to] :
         {std::pair{&e.initiator, &*e.responder}, {&*e.responder, &e.initiator}}) {
        auto p = from->build_encrypted_packet(hello, PacketContext::Request, e.rng);
        ASSERT_TRUE(p);
        Bytes out(p->size());
        auto n = to->decrypt(payload(*p), out);
        ASSERT_TRUE(n);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), hello);
    }
}

// Debug is enabled only around establish, then logging is turned off and the sink removed, so
// other tests log nothing here. Exactly one line must appear, with 0.25 s shown as rtt_ms=250.
TEST(LinkHandshake, RttMeasurementIsLogged) {
    class Capture : public log::TextSink {
    public:
        std::vector<std::string> lines;
        void write(std::string_view target, log::Level, std::string_view message) override {
            lines.push_back(fmt::format("{} {}", target, message));
        }
    };
    auto capture = std::make_shared<Capture>();
    log::set_text_sink(capture);
    log::target("vorlane_core::link").set_level(log::Level::Debug);
    Ends e;
    e.establish();
    log::target("vorlane_core::link").set_level(log::Level::Off);
    log::set_text_sink(nullptr);
    EXPECT_EQ(capture->lines, std::vector<std::string>{
                                  "vorlane_core::link link: handshake RTT measured rtt_ms=250"});
}

TEST(LinkId, RequestFormsAndHopCountsGiveOneId) {
    Ends e;
    const Bytes h1 = e.initiator.build_link_request(std::nullopt, 5, std::nullopt);
    const LinkId id = e.initiator.link_id;
    // The hop count passed to the header-1 form is not stored, while the header-2 form below
    // records its 3.
    EXPECT_EQ(e.initiator.hops, 0) << "the header-1 form leaves hops alone";
    EXPECT_NE(id, LinkId{});
    EXPECT_EQ(h1[0], 0x02);

    const auto next_hop = *TransportId::from_slice(H("0102030405060708090a0b0c0d0e0f10"));
    const Bytes h2 = e.initiator.build_link_request(next_hop, 3, 1200);
    ASSERT_EQ(h2.size(), 102u);
    EXPECT_EQ(h2[0], 0x52);
    EXPECT_EQ(Bytes(h2.begin() + 2, h2.begin() + 18), to_bytes(next_hop.view()));
    // Per mtu_signal's layout, 0x20 is followed by 0x04B0, which is the requested 1200.
    EXPECT_EQ(Bytes(h2.end() - 3, h2.end()), H("2004b0"));
    EXPECT_EQ(e.initiator.hops, 3);
    EXPECT_EQ(e.initiator.link_id, id) << "signalling bytes and transport id stay out";

    // Changing byte 1 and appending three bytes must not move the id. Each form, with or without
    // MTU and transport id, hashes to the id the first request set.
    for (Bytes variant : {h1, h2}) {
        variant[1] = 9;  // relayed
        variant.insert(variant.end(), {0xAA, 0xBB, 0xCC});
        EXPECT_EQ(LinkId::from_link_request(variant), id);
    }
    EXPECT_EQ(fmt::format("{:?}", id), "LinkId(" + id.hex() + ")");
}

TEST(LinkRecord, NewRecordsAndDrawOrder) {
    ScriptedRandom rng;
    for (int i = 0; i < 64; ++i)
        rng.script.push_back(static_cast<std::uint8_t>(i + 1));
    for (std::uint8_t b : {0x00, 0x00, 0x01, 0x00})  // 256 -> margin 5
        rng.script.push_back(b);
    const Bytes script(rng.script.begin(), rng.script.end());
    const DestinationHash dh(std::array<std::uint8_t, 16>{9});

    Link out = Link::new_outgoing(dh, rng);
    EXPECT_EQ(rng.drawn, 68u);
    EXPECT_EQ(out.own_x25519_public(), x25519_public_from_private(ByteView(script).first(32)));
    EXPECT_EQ(out.own_verifying_key(),
              Ed25519SigningKey::from_seed(ByteView(script).subspan(32, 32)).verifying_key());
    EXPECT_EQ(out.timeout_margin_permille, 5);
    EXPECT_TRUE(out.initiator);
    // An outgoing record has no id until its request is built.
    EXPECT_EQ(out.link_id, LinkId{});
    EXPECT_EQ(out.state, LinkState::Pending);
    EXPECT_EQ(out.phase, LinkPhase{link_phase::Established{}});
    EXPECT_FALSE(out.link_key() || out.peer_x25519_public() || out.peer_signing_key());

    // The responder checks before it draws: a refused request costs no randomness.
    Ends e;
    e.request_and_accept();
    const Bytes data = to_bytes(request_data(e.request));
    const LinkId id = e.initiator.link_id;
    rng.drawn = 0;
    // A 63-byte body is refused with drawn still 0, so no randomness is spent on it.
    EXPECT_FALSE(Link::new_incoming(ByteView(data).first(63), id, dh, rng, std::nullopt));
    EXPECT_EQ(rng.drawn, 0u);
    // Reloading the same script gives the incoming record the same keys as the outgoing one, which
    // shows both draw in the same order.
    rng.script.assign(script.begin(), script.end());
    auto in = Link::new_incoming(data, id, dh, rng, std::nullopt);
    ASSERT_TRUE(in);
    EXPECT_EQ(rng.drawn, 68u);
    EXPECT_EQ(in->own_x25519_public(), out.own_x25519_public());
    EXPECT_EQ(in->own_verifying_key(), out.own_verifying_key());
    EXPECT_EQ(in->timeout_margin_permille, 5);
    EXPECT_FALSE(in->initiator);
    EXPECT_EQ(in->link_id, id);
    EXPECT_EQ(in->hops, 0);
    EXPECT_TRUE(in->peer_x25519_public() && in->peer_signing_key());

    // The margin is the 32-bit draw modulo 251.
    for (auto [word, margin] : {std::pair{0xFFFF'FFFFu, 0xFFFF'FFFFu % 251}, {250u, 250u}}) {
        // Fresh key bytes each round. Only the four bytes pushed after them, highest first, decide
        // the margin; for example, 250 stays 250.
        SeededRandom keys(3);
        rng.script.clear();
        for (int i = 0; i < 64; ++i)
            rng.script.push_back(keys.bytes<1>()[0]);
        for (int s = 24; s >= 0; s -= 8)
            rng.script.push_back(static_cast<std::uint8_t>(word >> s));
        EXPECT_EQ(Link::new_outgoing(dh, rng).timeout_margin_permille, margin);
    }
}

// Shows how an incoming request's MTU is chosen from its signalling and the node's limit. Without
// a limit the result is 500. With a limit, 300 asked gives 500 under 1000 but 400 under 400, and
// 1200 asked under 1000 gives 1000. Signalling that is not exactly three bytes, or a missing body
// beyond 64 bytes, leaves 500 and ignores the limit. Extra bytes after the three are ignored.
TEST(LinkRecord, IncomingRequestChecksAndMtuNegotiation) {
    Ends e;
    e.request_and_accept();
    const Bytes keys = to_bytes(request_data(e.request).first(64));
    auto with_signalling = [&](Bytes s) {
        Bytes d = keys;
        d.insert(d.end(), s.begin(), s.end());
        return d;
    };
    // Packs the MTU big-endian into three bytes, with 0x20 ORed into the first: 300 becomes 0x20
    // 0x01 0x2C.
    auto mtu_signal = [&](std::uint32_t mtu) {
        return with_signalling({static_cast<std::uint8_t>(0x20 | (mtu >> 16)),
                                static_cast<std::uint8_t>(mtu >> 8),
                                static_cast<std::uint8_t>(mtu)});
    };
    struct Case {
        const char* name;
        Bytes data;
        std::optional<std::uint32_t> limit;
        std::expected<std::uint32_t, LinkError> result;
    };
    const Case cases[] = {
        {"300 under 1000", mtu_signal(300), 1000, 500},
        {"300 under 400", mtu_signal(300), 400, 400},
        {"1200 under 1000", mtu_signal(1200), 1000, 1000},
        {"1200 without a limit", mtu_signal(1200), std::nullopt, 500},
        {"limit 80", mtu_signal(1200), 80, std::unexpected(LinkError::mtu_below_floor(80))},
        {"limit 80, no signalling", keys, 80, 500},
        {"64 bytes", keys, 1000, 500},
        {"65 bytes, bad mode", with_signalling({0x00}), 1000, 500},
        {"66 bytes, bad mode", with_signalling({0x40, 0x00}), 1000, 500},
        {"mode 0", with_signalling({0x00, 0x01, 0xF4}), std::nullopt,
         std::unexpected(UnsupportedMode)},
        {"mode 2", with_signalling({0x40, 0x01, 0xF4}), 1000, std::unexpected(UnsupportedMode)},
        {"trailing bytes", with_signalling({0x20, 0x01, 0xF4, 0x99}), 1000, 500},
        {"63 bytes", Bytes(keys.begin(), keys.end() - 1), std::nullopt,
         std::unexpected(InvalidRequest)},
    };
    for (const auto& c : cases) {
        auto r =
            Link::new_incoming(c.data, e.initiator.link_id, e.destination_hash, e.rng, c.limit);
        // Each case either expects an MTU or the exact error. The case name is streamed into the
        // message so a failure points at its row.
        if (c.result) {
            ASSERT_TRUE(r) << c.name << ": " << debug_string(r.error());
            EXPECT_EQ(r->mtu, *c.result) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.result.error()) << c.name;
        }
    }
    // Ed25519 halves that are no usable key: non-canonical, and small order.
    for (std::uint8_t fill : {0xFF, 0x00}) {
        // Keeps the 32 X25519 bytes and overwrites only the Ed25519 half.
        Bytes d = keys;
        std::fill(d.begin() + 32, d.end(), fill);
        auto r = Link::new_incoming(d, e.initiator.link_id, e.destination_hash, e.rng, 1000);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), InvalidRequest);
    }
}

// The proof's MTU field is taken as is from 84 upward. Zero means the 500 default, and 83 is
// refused as below the floor. A refusal leaves the state Pending.
TEST(LinkHandshake, ProofMtuField) {
    const std::pair<std::uint32_t, std::expected<std::uint32_t, LinkError>> cases[] = {
        {0, 500},
        {83, std::unexpected(LinkError::mtu_below_floor(83))},
        {84, 84},
        {1200, 1200},
    };
    for (const auto& [field, result] : cases) {
        Ends e;
        e.request_and_accept();
        auto r = e.initiator.validate_link_proof(payload(e.proof(field)));
        if (result) {
            ASSERT_TRUE(r) << field;
            EXPECT_EQ(e.initiator.mtu, *result);
        } else {
            ASSERT_FALSE(r) << field;
            EXPECT_EQ(r.error(), result.error());
            EXPECT_EQ(e.initiator.state, LinkState::Pending);
            // The signature verified before the MTU check, so the private key is already spent.
            EXPECT_FALSE(e.initiator.has_own_x25519_private()) << "spent on a verified proof";
        }
    }
    // Below the 84 floor the MDU is zero; 500 gives 431 and 84 gives 15.
    const std::pair<std::uint32_t, std::uint32_t> mdus[] = {{500, 431}, {84, 15}, {83, 0}, {0, 0}};
    for (auto [mtu, mdu] : mdus)
        EXPECT_EQ(Link::mdu(mtu), mdu) << mtu;
}

// Covers refusals before the signature verifies, which change nothing, and refusals after it,
// which spend the key.
TEST(LinkHandshake, ProofRefusals) {
    // Refusals before the signature verifies leave the record as it was.
    {
        Ends e;
        e.request_and_accept();
        Bytes proof = e.proof();
        const Snapshot before(e.initiator);
        Bytes p = to_bytes(payload(proof));
        Bytes wrong_signalling = p;
        // Flipping one signalling byte breaks the signature, since those bytes are signed.
        wrong_signalling[98] ^= 0x01;
        Bytes bad_signature = p;
        bad_signature[3] ^= 0x80;
        for (const Bytes& bad : {Bytes(p.begin(), p.end() - 1), wrong_signalling, bad_signature,
                                 Bytes(p.begin(), p.end() - 3) /* signed over 3 more bytes */}) {
            auto r = e.initiator.validate_link_proof(bad);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), InvalidProof);
            EXPECT_TRUE(Snapshot(e.initiator) == before);
        }
        // After success, a repeat of the same proof is refused with InvalidState and leaves the
        // Active record untouched.
        ASSERT_TRUE(e.initiator.validate_link_proof(p));
        const Snapshot active(e.initiator);
        auto again = e.initiator.validate_link_proof(p);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), InvalidState);
        EXPECT_TRUE(Snapshot(e.initiator) == active);
    }
    // A 96-byte proof signed without signalling bytes gives MTU 500.
    {
        Ends e;
        e.request_and_accept();
        // Set above the default first, so the check shows 500 is assigned rather than kept from
        // before.
        e.initiator.mtu = 1200;
        Bytes p = to_bytes(payload(e.proof()).first(96));
        // Rebuilds the signed message without signalling: 16 id bytes, the 32 bytes after the
        // signature, and the destination's 32-byte Ed25519 key, 80 bytes in all.
        std::array<std::uint8_t, 80> signed_data;
        std::copy_n(e.initiator.link_id.data(), 16, signed_data.begin());
        std::copy_n(p.begin() + 64, 32, signed_data.begin() + 16);
        std::copy_n(e.destination.ed25519_public().begin(), 32, signed_data.begin() + 48);
        const Signature sig = *e.destination.sign(signed_data);
        std::copy(sig.begin(), sig.end(), p.begin());
        ASSERT_TRUE(e.initiator.validate_link_proof(p));
        EXPECT_EQ(e.initiator.mtu, 500u);
    }
    // Failures after the signature verified spend the key: a later proof cannot complete.
    {
        Ends e;
        e.request_and_accept();
        // MTU 83 fails after the signature verified, so the key is spent here.
        auto r = e.initiator.validate_link_proof(payload(e.proof(83)));
        ASSERT_FALSE(r);
        // A second responder record for the same request signs a proof that would pass.
        e.request_and_accept();
        ASSERT_EQ(e.initiator.state, LinkState::Pending);
        // Rebuilding the request keeps the state Pending. The proof is now valid, yet completion
        // fails with KeyExchangeFailed because no private key is left.
        auto again = e.initiator.validate_link_proof(payload(e.proof(500)));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), KeyExchangeFailed);
    }
    {
        Ends e;
        e.request_and_accept();
        // Mode 2 is refused even with a good signature, and the key is spent as in the MTU case.
        auto r = e.initiator.validate_link_proof(payload(e.proof(500, 2)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), InvalidProof) << "a signed proof of another mode";
        EXPECT_FALSE(e.initiator.has_own_x25519_private());
    }
    // Without the destination's key there is nothing to verify against.
    {
        Ends e;
        e.request = e.initiator.build_link_request(std::nullopt, 0, std::nullopt);
        // No signing key was set, so even a 99-byte payload is refused before any parsing.
        auto r = e.initiator.validate_link_proof(Bytes(99));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), NoDestination);
        // A default-constructed key is refused, and no signing key is stored.
        EXPECT_EQ(e.initiator.set_peer_signing_key(Ed25519PublicKey{}).error(), KeyExchangeFailed);
        EXPECT_FALSE(e.initiator.peer_signing_key());
    }
}

TEST(LinkHandshake, ResponderProofRefusals) {
    Ends e;
    e.request_and_accept();
    // The initiator's record never proves.
    auto r = e.initiator.build_link_proof(e.destination, 500, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InvalidState);

    // An identity without its private keys signs nothing; the key stays derived.
    auto public_only = *Identity::from_public_key(e.destination.public_key_bytes());
    r = e.responder->build_link_proof(public_only, 500, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NoIdentity);
    // A refusal for missing private keys keeps the state Pending. The link key was already derived
    // when the request was accepted.
    EXPECT_EQ(e.responder->state, LinkState::Pending);
    EXPECT_TRUE(e.responder->link_key());

    ASSERT_TRUE(e.responder->build_link_proof(e.destination, 500, 1));
    // The first proof moved the record to Handshake, so a second one is refused.
    r = e.responder->build_link_proof(e.destination, 500, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InvalidState);

    // A request whose X25519 key is all zero yields no secret.
    Bytes data = to_bytes(request_data(e.request));
    std::fill_n(data.begin(), 32, 0);
    auto zero = Link::new_incoming(data, e.initiator.link_id, e.destination_hash, e.rng, 500);
    ASSERT_TRUE(zero);
    const Snapshot before(*zero);
    // The failed exchange leaves every captured field as it was.
    r = zero->build_link_proof(e.destination, zero->mtu, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), KeyExchangeFailed);
    EXPECT_TRUE(Snapshot(*zero) == before);
}

// Renewal redraws both keys while keeping the id, the hop count and first_hop_ms. It restores a
// private key, so the handshake can run again; the new request then gives a new id.
TEST(LinkRenewal, FreshKeysSameRecordNewIdAfterRequest) {
    Ends e;
    const Bytes first = e.initiator.build_link_request(std::nullopt, 0, std::nullopt);
    const LinkId old_id = e.initiator.link_id;
    const X25519PublicKey old_x = e.initiator.own_x25519_public();
    const Ed25519PublicKey old_ed = e.initiator.own_verifying_key();
    e.initiator.hops = 2;
    e.initiator.first_hop_ms = 700;

    e.initiator.renew_keys(e.rng);
    EXPECT_NE(e.initiator.own_x25519_public(), old_x);
    EXPECT_NE(e.initiator.own_verifying_key(), old_ed);
    EXPECT_EQ(e.initiator.link_id, old_id);
    EXPECT_EQ(e.initiator.hops, 2);
    EXPECT_EQ(e.initiator.first_hop_ms, 700u);
    EXPECT_TRUE(e.initiator.has_own_x25519_private());
    EXPECT_EQ(e.initiator.own_verifying_key(), e.initiator.own_signing_key()->verifying_key());

    // The retry completes under its new id; the old request's responder cannot finish it.
    auto stale =
        Link::new_incoming(request_data(first), old_id, e.destination_hash, e.rng, std::nullopt);
    // This record is built from the old request under old_id. It is never used after this, since
    // establish works from the new request.
    ASSERT_TRUE(stale);
    e.establish();
    EXPECT_NE(e.initiator.link_id, old_id);
    EXPECT_EQ(e.responder->link_id, e.initiator.link_id);
    EXPECT_EQ(e.initiator.state, LinkState::Active);
    EXPECT_EQ(e.responder->state, LinkState::Active);
}

// rtt_ms is 500 without a measurement. Otherwise it is whole milliseconds, but at least 1: 999 µs
// gives 1, while 3333999 µs gives 3333. The resend interval is the larger of 10000 and three RTTs:
// 3334 gives 10002.
TEST(LinkTimers, RttFigures) {
    struct Case {
        std::optional<std::uint64_t> rtt_us;
        std::uint64_t rtt_ms, resend_ms;
    };
    const Case cases[] = {
        {std::nullopt, 500, 10'000},
        {1, 1, 10'000},
        {999, 1, 10'000},
        {3'333'999, 3333, 10'000},
        {3'334'000, 3334, 10'002},
        {4'000'000, 4000, 12'000},
    };
    Ends e;
    for (const auto& c : cases) {
        e.initiator.rtt_us = c.rtt_us;
        EXPECT_EQ(e.initiator.rtt_ms(), c.rtt_ms);
        EXPECT_EQ(e.initiator.rtt_resend_interval_ms(), c.resend_ms);
    }
}

// The margin multiplies the base by 1000 plus the margin, over 1000. On the responder, 72000 with
// 250 gives 90000 and 60000 with 1 gives 60060. A maximal first_hop_ms must give the maximum
// rather than wrap. The responder's base is 60000 for zero or one hop and 72000 for three.
TEST(LinkTimers, EstablishmentTimeout) {
    Ends e;
    e.request_and_accept();
    struct Case {
        Link* link;
        std::uint8_t hops;
        std::uint64_t first_hop_ms;
        std::uint16_t margin;
        std::uint64_t timeout_ms;
    };
    const Case cases[] = {
        {&e.initiator, 3, 1200, 100, 27'720},
        {&e.initiator, 0, 0, 0, 12'000},
        {&e.initiator, 1, 0, 250, 15'000},
        {&e.initiator, 1, std::numeric_limits<std::uint64_t>::max(), 250,
         std::numeric_limits<std::uint64_t>::max()},
        {&*e.responder, 0, 0, 0, 60'000},
        {&*e.responder, 1, 0, 0, 60'000},
        {&*e.responder, 3, 0, 0, 72'000},
        {&*e.responder, 3, 0, 250, 90'000},
        {&*e.responder, 1, 0, 1, 60'060},
    };
    for (const auto& c : cases) {
        c.link->hops = c.hops;
        c.link->first_hop_ms = c.first_hop_ms;
        c.link->timeout_margin_permille = c.margin;
        EXPECT_EQ(c.link->establishment_timeout_ms(), c.timeout_ms)
            << int(c.hops) << " hops, margin " << c.margin;
    }
}

// A fresh record starts at 360 s keepalive and 720 s stale. From the RTT, 0.35 gives 72. Tiny,
// zero, negative and NaN values give the 5 s minimum, while 2, 3 and infinity give 360. Stale
// always follows at twice the keepalive.
TEST(LinkTimers, Keepalive) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, std::uint64_t> by_rtt[] = {
        {0.35, 72}, {0.01, 5}, {0.0, 5}, {-1.0, 5}, {2.0, 360}, {3.0, 360}, {nan, 5}, {inf, 360},
    };
    Ends e;
    Link& l = e.initiator;
    EXPECT_EQ(l.keepalive_s, 360u);
    EXPECT_EQ(l.stale_s, 720u);
    for (auto [rtt, keepalive] : by_rtt) {
        l.update_keepalive(rtt);
        EXPECT_EQ(l.keepalive_s, keepalive) << rtt;
        EXPECT_EQ(l.stale_s, 2 * keepalive) << rtt;
    }

    // An override below 5 is raised to 5, but one of 600 may exceed the RTT maximum. While set,
    // update_keepalive leaves the keepalive alone.
    const std::pair<std::uint64_t, std::uint64_t> overrides[] = {{2, 5}, {600, 600}, {5, 5}};
    for (auto [seconds, keepalive] : overrides) {
        l.set_keepalive_override(seconds);
        EXPECT_EQ(l.keepalive_s, keepalive);
        EXPECT_EQ(l.stale_s, 2 * keepalive);
        l.update_keepalive(0.35);
        EXPECT_EQ(l.keepalive_s, keepalive) << "the override holds whatever the RTT";
    }
    // Twice the maximum cannot be represented, so stale must hold at the maximum instead of
    // wrapping.
    l.set_keepalive_override(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(l.stale_s, std::numeric_limits<std::uint64_t>::max());
    // Clearing the override lets the RTT rule apply again: 0.35 gives 72.
    l.set_keepalive_override(std::nullopt);
    EXPECT_FALSE(l.keepalive_override_s);
    l.update_keepalive(0.35);
    EXPECT_EQ(l.keepalive_s, 72u);

    // Both delays only rise: 40 then 10 leaves 40.
    l.raise_part_delay(40);
    l.raise_part_delay(10);
    l.raise_path_delay(7);
    EXPECT_EQ(l.part_delay_ms, 40u);
    EXPECT_EQ(l.path_delay_ms, 7u);
}

// Packet size grows in 16-byte steps: plaintexts of 0 and 15 bytes both give 83, 16 gives 99, and
// the 431-byte MDU for MTU 500 gives 499. Bytes 2 to 17 always carry the link id.
TEST(LinkPackets, EncryptedPacketSizesAndFlags) {
    Ends e;
    e.establish();
    const std::pair<std::size_t, std::size_t> sizes[] = {{0, 83}, {15, 83}, {16, 99}, {431, 499}};
    for (auto [n, size] : sizes) {
        auto p = e.initiator.build_encrypted_packet(Bytes(n, 0x5A), PacketContext::None, e.rng);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->size(), size) << n;
        EXPECT_EQ((*p)[0], 0x0C);
        EXPECT_EQ(Bytes(p->begin() + 2, p->begin() + 18), to_bytes(e.initiator.link_id.view()));
    }
    const Bytes text = H("0102030405");
    auto a = e.initiator.build_encrypted_packet(text, PacketContext::Channel, e.rng);
    auto b = e.initiator.build_encrypted_packet(text, PacketContext::Channel, e.rng);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)[0], 0x2C);
    EXPECT_EQ((*a)[18], 0x0E);
    // Equal plaintexts must encrypt differently, yet both decrypt to the same text into a 16-byte
    // buffer.
    EXPECT_NE(*a, *b) << "a fresh IV each time";
    for (const Bytes* p : {&*a, &*b}) {
        std::array<std::uint8_t, 16> out;
        auto n = e.responder->decrypt(payload(*p), out);
        ASSERT_TRUE(n);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), text);
    }

    // An unlisted context value is still built. Data and proof packets carry the payload
    // unencrypted right after the id and the context byte.
    auto unknown = e.initiator.build_data_packet(H("aa"), static_cast<PacketContext>(0xF0));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, concat({H("2c00"), e.initiator.link_id.view(), H("f0aa")}));
    auto data = e.initiator.build_data_packet(H("bb"), PacketContext::None);
    EXPECT_EQ(*data, concat({H("0c00"), e.initiator.link_id.view(), H("00bb")}));
    auto proof = e.initiator.build_proof_packet(H("cc"), PacketContext::ResourcePrf);
    EXPECT_EQ(*proof, concat({H("2f00"), e.initiator.link_id.view(), H("05cc")}));
    proof = e.initiator.build_proof_packet(H("cc"), PacketContext::None);
    EXPECT_EQ((*proof)[0], 0x0F);

    // The two ends' keepalives differ only in the last byte.
    EXPECT_EQ(*e.initiator.build_keepalive_packet(),
              concat({H("0c00"), e.initiator.link_id.view(), H("faff")}));
    EXPECT_EQ(*e.responder->build_keepalive_packet(),
              concat({H("0c00"), e.initiator.link_id.view(), H("fafe")}));
    auto close = e.initiator.build_close_packet(e.rng);
    ASSERT_TRUE(close);
    // The close packet encrypts the 16-byte link id, so it has the size of the 16-byte plaintext
    // above.
    EXPECT_EQ(close->size(), 99u);
    EXPECT_EQ((*close)[18], 0xFC);
}

// Every builder runs in every state. All of them work when Active; in Stale only keepalive and
// close still build. Every refusal is InvalidState.
TEST(LinkPackets, BuildersByState) {
    Ends e;
    e.establish();
    Link& l = e.initiator;
    const crypto::Sha256Digest hash{};
    struct Builder {
        const char* name;
        bool in_stale;
        std::function<std::expected<Bytes, LinkError>()> build;
    };
    const Builder builders[] = {
        {"encrypted", false,
         [&] { return l.build_encrypted_packet(H("01"), PacketContext::None, e.rng); }},
        {"data", false, [&] { return l.build_data_packet(H("01"), PacketContext::None); }},
        {"proof", false, [&] { return l.build_proof_packet(H("01"), PacketContext::None); }},
        {"packet proof", false, [&] { return l.build_packet_proof(hash, *l.own_signing_key()); }},
        {"rtt", false, [&] { return l.build_rtt_packet(e.rng, 0.5); }},
        {"keepalive", true, [&] { return l.build_keepalive_packet(); }},
        {"close", true, [&] { return l.build_close_packet(e.rng); }},
    };
    for (LinkState s : {LinkState::Pending, LinkState::Handshake, LinkState::Active,
                        LinkState::Stale, LinkState::Closed}) {
        l.state = s;
        for (const auto& b : builders) {
            // A builder is allowed only in Active, or in Stale when it is marked for Stale.
            const bool allowed = s == LinkState::Active || (s == LinkState::Stale && b.in_stale);
            auto r = b.build();
            EXPECT_EQ(r.has_value(), allowed) << b.name << " in " << debug_string(s);
            if (!r) {
                EXPECT_EQ(r.error(), InvalidState);
            }
        }
    }

    // Without a link key nothing encrypted can be built, whatever the state says.
    Ends bare;
    // Active is forced without a handshake, so the missing key alone causes each refusal.
    bare.initiator.state = LinkState::Active;
    for (auto r : {bare.initiator.build_encrypted_packet({}, PacketContext::None, bare.rng),
                   bare.initiator.build_rtt_packet(bare.rng, 1.0),
                   bare.initiator.build_close_packet(bare.rng)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), InvalidState);
    }
    std::array<std::uint8_t, 64> out;
    EXPECT_EQ(bare.initiator.decrypt(Bytes(64), out).error(), InvalidState);
}

// Flipping any single bit of a 64-byte token must fail authentication, so every byte is covered. A
// short token or a buffer too small for the output fails with KeyExchangeFailed instead.
TEST(LinkPackets, DecryptFailureKinds) {
    Ends e;
    e.establish();
    const Bytes token = e.token_of(H("00"));
    ASSERT_EQ(token.size(), 64u);
    std::array<std::uint8_t, 64> out;
    for (std::size_t bit = 0; bit < token.size() * 8; ++bit) {
        Bytes t = token;
        t[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        auto r = e.responder->decrypt(t, out);
        ASSERT_FALSE(r) << bit;
        ASSERT_EQ(r.error(), InvalidProof) << bit;
    }
    EXPECT_EQ(e.responder->decrypt(ByteView(token).first(63), out).error(), KeyExchangeFailed);
    EXPECT_EQ(e.responder->decrypt(token, MutByteView(out).first(15)).error(), KeyExchangeFailed);

    // An authentic token whose ciphertext does not decrypt: 20 bytes, and bad padding.
    const ByteView key = e.responder->link_key()->view();
    // Appends an HMAC-SHA256 over the body, keyed by the first 32 key bytes, so a token passes
    // authentication whatever its body holds.
    auto sealed = [&](Bytes body) {
        auto tag = crypto::hmac_sha256(key.first(32), body);
        body.insert(body.end(), tag.begin(), tag.end());
        return body;
    };
    // 36 bytes leave 20 after a 16-byte IV, which is not a whole block, so decryption fails even
    // though the tag is right.
    EXPECT_EQ(e.responder->decrypt(sealed(Bytes(36, 0x11)), out).error(), KeyExchangeFailed);
    // A 15-byte plaintext fills one block with a single padding byte.
    Bytes bad_padding(crypto::token_length(15));
    ASSERT_TRUE(crypto::Token::encrypt(key, Bytes(16, 1), Bytes(15, 0x40), bad_padding));
    // CBC: flipping the IV's last byte changes the padding byte the ciphertext decrypts to.
    bad_padding[15] ^= 0x01 ^ 0x40;
    // Drops the old 32-byte tag, which no longer matches, so sealed can add a fresh one and only
    // the padding is wrong.
    bad_padding.resize(bad_padding.size() - 32);
    EXPECT_EQ(e.responder->decrypt(sealed(bad_padding), out).error(), KeyExchangeFailed);
}

// Each bad RTT body is refused with InvalidRtt and changes nothing, not even the pending proof.
// The bad bodies are zero, negative, NaN, infinite, the 0xCA form, a wrong marker, short and
// empty. Good values are clamped at 3600 s, may carry trailing bytes, and are truncated to whole
// microseconds: 1e-9 s gives 0.
TEST(LinkPackets, RttPacketHandling) {
    auto rtt_token = [](Ends& e, Bytes plaintext) { return e.token_of(plaintext); };
    // A marker byte followed by the double's bits big-endian, 9 bytes in all.
    auto f64 = [](double v, std::uint8_t marker = 0xCB) {
        Bytes b{marker};
        auto bits = std::bit_cast<std::uint64_t>(v);
        for (int s = 56; s >= 0; s -= 8)
            b.push_back(static_cast<std::uint8_t>(bits >> s));
        return b;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const Bytes& bad : {f64(0.0), f64(-0.5), f64(nan), f64(inf), f64(-inf), H("ca3e800000"),
                             f64(1.0, 0xCA), to_bytes(ByteView(f64(1.0)).first(8)), Bytes{}}) {
        Ends e;
        e.request_and_accept();
        // The result is not checked; this call only gives the initiator the link key that token_of
        // needs.
        e.initiator.validate_link_proof(payload(e.proof()));
        e.responder->set_pending_proof_packet(H("01"));
        const Snapshot before(*e.responder);
        auto r = e.responder->handle_rtt_packet(rtt_token(e, bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), InvalidRtt);
        EXPECT_TRUE(Snapshot(*e.responder) == before);
    }
    const std::tuple<Bytes, double, std::uint64_t> good[] = {
        {f64(5000.0), 3600.0, 3'600'000'000},
        {f64(0.25), 0.25, 250'000},
        {concat({f64(0.001), H("ffff")}), 0.001, 1000},
        {f64(1e-9), 1e-9, 0},
    };
    for (const auto& [plain, seconds, us] : good) {
        Ends e;
        e.request_and_accept();
        e.initiator.validate_link_proof(payload(e.proof()));
        auto r = e.responder->handle_rtt_packet(rtt_token(e, plain));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, seconds);
        EXPECT_EQ(e.responder->rtt_us, us);
        EXPECT_EQ(e.responder->state, LinkState::Active);

        // Once Active, or on the initiator's record, an RTT packet is out of place.
        Bytes again = rtt_token(e, plain);
        // After Active, a second RTT packet is refused. Forcing the initiator to Handshake shows
        // the initiator never accepts one.
        EXPECT_EQ(e.responder->handle_rtt_packet(again).error(), InvalidState);
        e.initiator.state = LinkState::Handshake;
        EXPECT_EQ(e.initiator.handle_rtt_packet(again).error(), InvalidState);
    }
}

TEST(LinkPackets, CloseHandling) {
    Ends e;
    e.establish();
    Bytes other_id(16, 0x77);
    // The plaintext must be exactly the link id: another id, one extra byte or one missing byte
    // each fail, and the link stays Active.
    for (const Bytes& bad :
         {other_id, concat({e.initiator.link_id.view(), H("00")}),
          Bytes(e.initiator.link_id.bytes.begin(), e.initiator.link_id.bytes.end() - 1)}) {
        auto r = e.responder->handle_close_packet(e.token_of(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), InvalidProof);
        EXPECT_EQ(e.responder->state, LinkState::Active);
    }
    // A flipped bit inside the token fails authentication the same way.
    Bytes forged = e.token_of(e.initiator.link_id.view());
    forged[20] ^= 1;
    EXPECT_EQ(e.responder->handle_close_packet(forged).error(), InvalidProof);

    auto close = e.initiator.build_close_packet(e.rng);
    // A close is refused during Handshake but accepted from Stale. Once Closed, a repeat is
    // refused.
    e.responder->state = LinkState::Handshake;
    EXPECT_EQ(e.responder->handle_close_packet(payload(*close)).error(), InvalidState);
    e.responder->state = LinkState::Stale;
    ASSERT_TRUE(e.responder->handle_close_packet(payload(*close)));
    EXPECT_EQ(e.responder->state, LinkState::Closed);
    EXPECT_EQ(e.responder->handle_close_packet(payload(*close)).error(), InvalidState);
}

TEST(LinkPackets, PacketProofs) {
    Ends e;
    e.establish();
    e.responder->set_proof_signing_key(*e.destination.signing_key());
    const crypto::Sha256Digest hash = crypto::sha256(H("0102"));
    const crypto::Sha256Digest other = crypto::sha256(H("0103"));

    // The responder proves with the destination's key, the initiator with its ephemeral key.
    auto from_responder = e.responder->build_packet_proof(hash, *e.responder->proof_signing_key());
    auto from_initiator = e.initiator.build_packet_proof(hash, *e.initiator.own_signing_key());
    ASSERT_TRUE(from_responder && from_initiator);
    // Both ends' proofs share the layout; 115 bytes with the context byte 0x00.
    ASSERT_EQ(from_responder->size(), 115u);
    EXPECT_EQ((*from_responder)[0], 0x0F);
    EXPECT_EQ((*from_responder)[18], 0x00);
    EXPECT_TRUE(e.initiator.validate_packet_proof(payload(*from_responder), hash));
    EXPECT_TRUE(e.responder->validate_packet_proof(payload(*from_initiator), hash));

    // The proof checks fail for another hash, for the initiator's own proof, for an extra byte,
    // and on a record that was never given the peer's key.
    EXPECT_FALSE(e.initiator.validate_packet_proof(payload(*from_responder), other));
    EXPECT_FALSE(e.initiator.validate_packet_proof(payload(*from_initiator), hash))
        << "signed by the wrong key";
    Bytes longer = concat({payload(*from_responder), H("00")});
    EXPECT_FALSE(e.initiator.validate_packet_proof(longer, hash));
    Ends unkeyed;
    EXPECT_FALSE(unkeyed.initiator.validate_packet_proof(payload(*from_responder), hash));
}

TEST(LinkRecord, ProofCacheAndSlots) {
    Ends e;
    const crypto::Sha256Digest h = crypto::sha256(H("01"));
    // A second entry for the same hash replaces the first rather than adding one.
    e.initiator.cache_proof_packet(h, H("aa"));
    e.initiator.cache_proof_packet(h, H("bb"));
    ASSERT_TRUE(e.initiator.cached_proof_packet(h));
    EXPECT_EQ(*e.initiator.cached_proof_packet(h), H("bb"));
    EXPECT_EQ(e.initiator.resource_proof_cache.size(), 1u);
    EXPECT_FALSE(e.initiator.cached_proof_packet(crypto::sha256(H("02"))));

    // Bounded: the newest 16 stay; re-caching an entry makes it the newest.
    for (std::uint8_t i = 2; i <= 16; ++i)
        e.initiator.cache_proof_packet(crypto::sha256(Bytes{i}), Bytes{i});
    // Hashes 2 to 16 fill the cache to 16 entries with h the oldest. Re-caching h makes it newest,
    // so adding 17 evicts hash 2 and keeps hash 3.
    e.initiator.cache_proof_packet(h, H("cc"));
    e.initiator.cache_proof_packet(crypto::sha256(Bytes{17}), Bytes{17});
    EXPECT_EQ(e.initiator.resource_proof_cache.size(), kResourceProofCacheEntries);
    EXPECT_FALSE(e.initiator.cached_proof_packet(crypto::sha256(Bytes{2})));
    EXPECT_EQ(*e.initiator.cached_proof_packet(h), H("cc"));
    EXPECT_EQ(*e.initiator.cached_proof_packet(crypto::sha256(Bytes{3})), Bytes{3});

    EXPECT_FALSE(e.initiator.channel);
    // The channel is created on first use with RTT 40. Later calls return it unchanged, ignoring
    // 900.
    e.initiator.channel_mut(40).next_tx_sequence = 7;
    EXPECT_EQ(e.initiator.channel_mut(900).next_tx_sequence, 7) << "created once";
    EXPECT_EQ(e.initiator.channel->eff_rtt(1), 40u);

    e.initiator.set_remote_identity(e.destination);
    ASSERT_TRUE(e.initiator.remote_identity);
    EXPECT_EQ(e.initiator.remote_identity->hash(), e.destination.hash());

    // Moving a record keeps everything the node reads.
    e.establish();
    // The record is established first, so the move carries a link key and peer keys.
    const Snapshot before(e.initiator);
    Link moved = std::move(e.initiator);
    EXPECT_TRUE(Snapshot(moved) == before);
}

TEST(LinkRecord, ResourceSlots) {
    Ends e;
    e.establish();
    Link& l = e.initiator;
    const ResourceLinkParams params = l.resource_params();
    EXPECT_TRUE(params.active);
    EXPECT_EQ(params.mtu, l.mtu);
    ASSERT_TRUE(params.link_key);
    EXPECT_EQ(to_bytes(params.link_key->view()), to_bytes(l.link_key()->view()));
    l.state = LinkState::Stale;
    // resource_params follows the state: Stale gives an inactive set.
    EXPECT_FALSE(l.resource_params().active);
    l.state = LinkState::Active;

    auto out = OutgoingResource::create(H("0102"), std::nullopt, std::nullopt, params, false, 0,
                                        false, std::nullopt, {}, e.rng);
    ASSERT_TRUE(out);
    auto adv = ResourceAdvertisement::unpack(out->advertisement);
    ASSERT_TRUE(adv);
    auto in = IncomingResource::accept(*adv, Link::mdu(l.mtu), l.mtu - 36, 0, 1 << 20, 1);
    ASSERT_TRUE(in);
    l.set_outgoing_resource(*out);
    l.set_outgoing_resource_context(SegmentPlan{});
    l.set_incoming_resource(in->resource);
    l.set_pending_advertisement(*adv);
    // Clearing the incoming resource keeps a pending advertisement. Clearing the outgoing one also
    // drops its segment plan.
    l.clear_incoming_resource();
    EXPECT_FALSE(l.incoming_resource);
    EXPECT_TRUE(l.pending_advertisement) << "an offer outlives the incoming slot";
    Link moved = std::move(l);
    ASSERT_TRUE(moved.outgoing_resource);
    EXPECT_EQ(moved.outgoing_resource->hash, out->hash);
    moved.clear_outgoing_resource();
    EXPECT_FALSE(moved.outgoing_resource);
    EXPECT_FALSE(moved.outgoing_resource_context) << "the plan goes with the resource";
}

// Moves 200 × 464 random bytes from initiator to responder, at most 10 packets per request and at
// most 1000 rounds. Hashmap updates arrive encrypted and are decrypted before use. Parts go
// straight to receive_part. The latest outcome's request drives the next round.
TEST(LinkRecord, ResourceMovesBetweenTheTwoEnds) {
    Ends e;
    e.establish();
    // The initiator sends 200 parts' worth; the responder receives, with hashmap updates
    // travelling encrypted under the link key.
    Bytes data(200 * 464, 0);
    e.rng.fill(data);
    auto sender =
        OutgoingResource::create(data, std::nullopt, std::nullopt, e.initiator.resource_params(),
                                 false, 0, false, std::nullopt, {}, e.rng);
    ASSERT_TRUE(sender);
    Link& rx = *e.responder;
    auto accepted = IncomingResource::accept(*ResourceAdvertisement::unpack(sender->advertisement),
                                             Link::mdu(rx.mtu), rx.mtu - 36, 0, 1 << 30, 1);
    ASSERT_TRUE(accepted);
    IncomingResource receiver = std::move(accepted->resource);
    // Builds packets through the initiator's record, so every packet carries its link id and uses
    // its key.
    LinkResourcePackets packets(e.initiator, e.rng);
    Bytes request = accepted->request;
    bool complete = false;
    for (int round = 0; round < 1000 && !complete; ++round) {
        auto served = sender->handle_request(request, packets, 10);
        ASSERT_TRUE(served);
        std::optional<Bytes> next;
        for (const Bytes& p : *served) {
            ASSERT_EQ(ByteView(p).subspan(2, 16).size(), 16u);
            EXPECT_TRUE(std::equal(p.begin() + 2, p.begin() + 18, rx.link_id.bytes.begin()));
            // Hashmap updates are the only encrypted packets here. The update is decrypted into a
            // buffer the size of the packet and cut to the plaintext length.
            if (static_cast<PacketContext>(p[18]) == PacketContext::ResourceHmu) {
                Bytes plain(p.size());
                auto n = rx.decrypt(payload(p), plain);
                ASSERT_TRUE(n);
                plain.resize(*n);
                next = *receiver.handle_hashmap_update(20, plain);
                continue;
            }
            EXPECT_EQ(p[0], 0x2C) << "a prepared DATA packet with a context";
            auto outcome = receiver.receive_part(payload(p), 20);
            if (outcome.kind == PartOutcome::Kind::RequestNext) next = outcome.request;
            complete |= outcome.kind == PartOutcome::Kind::Complete;
        }
        // An incomplete round must always yield a next request, or the loop would resend the old
        // one forever.
        if (!complete) {
            ASSERT_TRUE(next);
            request = *next;
        }
    }
    ASSERT_TRUE(complete);
    auto assembled = receiver.assemble(rx.resource_params());
    ASSERT_TRUE(assembled);
    EXPECT_TRUE(assembled->data == data);
    // The receiver's proof must complete the sender, which closes the transfer end to end.
    EXPECT_EQ(sender->handle_proof(*receiver.proof_payload()), ResourceState::Complete);

    // Nothing goes out on a link that is not Active.
    e.initiator.state = LinkState::Stale;
    // The packet source checks the link state on every call, so a Stale link builds nothing.
    EXPECT_FALSE(packets.data_packet(H("01"), PacketContext::Resource));
    EXPECT_FALSE(packets.encrypted_packet(H("01"), PacketContext::ResourceHmu));
}

TEST(LinkError, TextsAndDebugForms) {
    struct Case {
        LinkError e;
        const char* text;
        const char* debug;
    };
    const Case cases[] = {
        {InvalidState, "invalid state for operation", "InvalidState"},
        {InvalidProof, "invalid proof received", "InvalidProof"},
        {KeyExchangeFailed, "key exchange failed", "KeyExchangeFailed"},
        {NoDestination, "no destination", "NoDestination"},
        {InvalidRequest, "invalid link request data", "InvalidRequest"},
        {NoIdentity, "no identity to sign with", "NoIdentity"},
        {InvalidRtt, "invalid RTT packet", "InvalidRtt"},
        {NotFound, "link not found", "NotFound"},
        {UnsupportedMode, "unsupported link encryption mode", "UnsupportedMode"},
        {LinkError::mtu_below_floor(80), "link MTU 80 is below the floor of 84",
         "MtuBelowFloor { mtu: 80 }"},
        {Busy, "busy", "Busy"},
        {LinkError::pacing_delay(1500), "pacing delay until 1500ms",
         "PacingDelay { ready_at_ms: 1500 }"},
        {DestinationNotRegistered, "destination not registered on this node",
         "DestinationNotRegistered"},
        {LinkError::table_full(8), "link table at its configured cap of 8", "TableFull { max: 8 }"},
    };
    std::uint8_t code = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("{}", c.e), c.text);
        EXPECT_EQ(fmt::format("{:?}", c.e), c.debug);
        // code() must match each error's position in this list, from 0 to 13, so the list order
        // pins the numeric codes.
        EXPECT_EQ(c.e.code(), code++);
    }
    EXPECT_EQ(debug_string(LinkState::Stale), "Stale");
    EXPECT_EQ(debug_string(LinkPhase{link_phase::PendingOutgoing{5}}),
              "PendingOutgoing { created_at_ms: 5 }");
    EXPECT_EQ(debug_string(LinkPhase{link_phase::PendingIncoming{7}}),
              "PendingIncoming { proof_sent_at_ms: 7 }");
    // A default LinkPhase is PendingOutgoing with created_at_ms 0.
    EXPECT_EQ(debug_string(LinkPhase{}), "PendingOutgoing { created_at_ms: 0 }");
    EXPECT_EQ(debug_string(LinkPhase{link_phase::Established{}}), "Established");
}
