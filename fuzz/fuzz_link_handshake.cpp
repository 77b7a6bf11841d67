// The link handshake and link decryption under hostile input. The first byte picks the path:
//   0  request data into Link::new_incoming (MTU limit from the next byte), then
//      build_link_proof when the request is accepted;
//   1  proofs into validate_link_proof: the input as it is, then a proof the responder signs
//      over an MTU and mode taken from the input, whose outcome is known in advance;
//   2  tokens into decrypt, plus a round trip of the input as plaintext;
//   3  tokens into handle_rtt_packet, as they are and sealed under the link key;
//   4  tokens into handle_close_packet, as they are and sealed under the link key.
// A refused input must leave the record untouched; the records are rebuilt when a path
// legitimately moves them on.
#include <cstdlib>

#include "core/src/link/link.hpp"

using namespace vorlane_core;

namespace {

struct LinkPair {
    Link initiator;
    Link responder;
};

struct HandshakeFixture {
    SeededRandom rng{77};
    Identity destination = Identity::from_rng(rng);
    DestinationHash destination_hash{rng.bytes<16>()};

    // An initiator with its request out and a responder that has accepted it.
    LinkPair requested() {
        Link initiator = Link::new_outgoing(destination_hash, rng);
        Bytes request = initiator.build_link_request(std::nullopt, 0, std::nullopt);
        if (!initiator.set_peer_signing_key(destination.ed25519_public())) std::abort();
        auto responder = Link::new_incoming(ByteView(request).subspan(kHeader1Size),
                                            LinkId::from_link_request(request), destination_hash,
                                            rng, std::nullopt);
        if (!responder) std::abort();
        return LinkPair{std::move(initiator), std::move(*responder)};
    }

    // Responder in Handshake, initiator Active.
    LinkPair proven() {
        LinkPair p = requested();
        auto proof = p.responder.build_link_proof(destination, p.responder.mtu, 1);
        if (!proof || !p.initiator.validate_link_proof(ByteView(*proof).subspan(kHeader1Size)))
            std::abort();
        return p;
    }

    LinkPair pending = requested();
    LinkPair handshake = proven();
    LinkPair established = [this] {
        LinkPair p = proven();
        auto rtt = p.initiator.build_rtt_packet(rng, 0.1);
        if (!rtt || !p.responder.handle_rtt_packet(ByteView(*rtt).subspan(kHeader1Size)))
            std::abort();
        return p;
    }();
};

HandshakeFixture& handshake_fixture() {
    static HandshakeFixture f;
    return f;
}

// The input sealed under the link key, as the peer would send it.
Bytes sealed(const Link& sender, ByteView plaintext, RandomSource& rng) {
    auto p = sender.build_encrypted_packet(plaintext, PacketContext::None, rng);
    if (!p) std::abort();
    return Bytes(p->begin() + kHeader1Size, p->end());
}

void requests(HandshakeFixture& f, ByteView in) {
    if (in.empty()) return;
    std::optional<std::uint32_t> limit;
    if (!(in[0] & 0x80)) limit = std::uint32_t{in[0]} * 8;
    auto link = Link::new_incoming(in.subspan(1), LinkId{}, f.destination_hash, f.rng, limit);
    if (!link) return;
    if (link->mtu < kLinkMtuFloor) std::abort();
    auto proof = link->build_link_proof(f.destination, link->mtu, 1);
    if (proof ? proof->size() != kLinkProofPacketSize
              : proof.error() != LinkErrorKind::KeyExchangeFailed)
        std::abort();
}

void proofs(HandshakeFixture& f, ByteView in) {
    Link& l = f.pending.initiator;
    if (l.validate_link_proof(in)) std::abort();  // no forged signature gets through
    if (l.state != LinkState::Pending || !l.has_own_x25519_private()) std::abort();

    if (in.size() < 3) return;
    const std::uint8_t mode = in[0] >> 5;
    const std::uint32_t mtu =
        (std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2]) & 0x1F'FFFF;
    LinkPair p = f.requested();
    auto proof = p.responder.build_link_proof(f.destination, mtu, mode);
    if (!proof) std::abort();
    auto r = p.initiator.validate_link_proof(ByteView(*proof).subspan(kHeader1Size));
    const bool expect = mode == 1 && (mtu == 0 || mtu >= kLinkMtuFloor);
    if (r.has_value() != expect) std::abort();
    if (r && p.initiator.mtu != (mtu == 0 ? kLinkDefaultMtu : mtu)) std::abort();
}

void tokens(HandshakeFixture& f, ByteView in) {
    const Link& l = f.established.responder;
    Bytes out(in.size());
    (void)l.decrypt(in, out);
    Bytes token = sealed(f.established.initiator, in, f.rng);
    out.resize(token.size());
    auto n = l.decrypt(token, out);
    if (!n || !std::equal(in.begin(), in.end(), out.begin(), out.begin() + static_cast<long>(*n)))
        std::abort();
}

void rtt_packets(HandshakeFixture& f, ByteView in) {
    Link& l = f.handshake.responder;
    for (const Bytes& token :
         {Bytes(in.begin(), in.end()), sealed(f.handshake.initiator, in, f.rng)}) {
        auto r = l.handle_rtt_packet(token);
        if (!r) {
            if (l.state != LinkState::Handshake) std::abort();
            continue;
        }
        if (!(*r > 0.0 && *r <= kLinkMaxRttSeconds) || l.state != LinkState::Active) std::abort();
        l.state = LinkState::Handshake;
    }
}

void close_packets(HandshakeFixture& f, ByteView in) {
    Link& l = f.established.responder;
    for (const Bytes& token :
         {Bytes(in.begin(), in.end()), sealed(f.established.initiator, in, f.rng)}) {
        auto r = l.handle_close_packet(token);
        if (!r) {
            if (l.state != LinkState::Active) std::abort();
            continue;
        }
        if (!std::ranges::equal(in, l.link_id.view()) || l.state != LinkState::Closed) std::abort();
        l.state = LinkState::Active;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    HandshakeFixture& f = handshake_fixture();
    ByteView in(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0:
            requests(f, in);
            break;
        case 1:
            proofs(f, in);
            break;
        case 2:
            tokens(f, in);
            break;
        case 3:
            rtt_packets(f, in);
            break;
        case 4:
            close_packets(f, in);
            break;
    }
    return 0;
}
