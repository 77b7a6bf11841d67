// Frames into a node core's inbound entry and the drain, next to the primitive that bounds
// each. Compare the items/s of each pair:
//   NodeInboundLinkData/links (link DATA from the far end of an established link, 431 bytes,
//   delivered as LinkDataReceived) vs BareTokenDecrypt (the token floor's decrypt of the same
//   tokens under the link key, keyed once as the link's key is fixed, one output buffer
//   reused);
//   NodeInboundSingle/links (Single DATA sealed to the destination's identity key, 300 bytes,
//   delivered as PacketReceived) vs BareIdentityDecrypt (X25519, HKDF and the token decrypt of
//   the same ciphertexts).
// Each node runs with 1 and with 1000 established links in its table: the rate must not fall
// with the table's size, since nothing per frame may pass over every link.
// The frames are 4096 distinct packets, fed in turn; the duplicate filter holds 1024, so a
// frame has been forgotten by the time it comes round again.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "bench/bench_util.hpp"
#include "core/src/crypto/hkdf_impl.hpp"
#include "core/src/crypto/token.hpp"
#include "core/src/node/node.hpp"
#include "core/tests/far_end_link.hpp"

using namespace vorlane_core;

namespace {

constexpr std::size_t kFrames = 4096;
constexpr std::uint64_t kFilterCapacity = 1024;
constexpr std::size_t kLinkPayload = 431;
constexpr std::size_t kSinglePayload = 300;

struct Receiver {
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    std::unique_ptr<NodeCore> core;
    SeededRandom peer_rng{77};
    Identity identity = Identity::from_rng(peer_rng);
    Destination links;
    Destination single;
    std::vector<Link> far_ends;

    explicit Receiver(std::size_t link_count) {
        auto rng = std::make_unique<SeededRandom>(5);
        TableCapacities caps = TableCapacities::default_profile();
        Storage storage(caps, kFilterCapacity, *rng);
        core = std::make_unique<NodeCore>(NodeCoreConfig{}, Clock(MonotonicInstant{}, time),
                                          std::move(storage), std::move(rng));
        core->transport.register_interface(1, "one");
        links = *Destination::create(identity, Direction::In, DestinationType::Single, "bench",
                                     {"links"});
        single = *Destination::create(identity, Direction::In, DestinationType::Single, "bench",
                                      {"single"});
        core->register_destination(links);
        core->register_destination(single);
        far_ends.reserve(link_count);
        for (std::size_t i = 0; i < link_count; ++i)
            establish();
    }

    void establish() {
        Link& peer = far_ends.emplace_back(Link::new_outgoing(links.hash, peer_rng));
        if (!test::accept_far_link(*core, peer, identity.ed25519_public(), peer_rng)) std::abort();
    }

    std::vector<Bytes> link_frames() {
        const Bytes message = bench::random_bytes(kLinkPayload, 3);
        std::vector<Bytes> frames;
        for (std::size_t i = 0; i < kFrames; ++i)
            frames.push_back(
                *far_ends.front().build_encrypted_packet(message, PacketContext::None, peer_rng));
        return frames;
    }

    std::vector<Bytes> single_frames() {
        const Destination out =
            *Destination::create(*Identity::from_public_key(identity.public_key_bytes()),
                                 Direction::Out, DestinationType::Single, "bench", {"single"});
        const Bytes message = bench::random_bytes(kSinglePayload, 4);
        std::vector<Bytes> frames;
        for (std::size_t i = 0; i < kFrames; ++i) {
            Packet p;
            p.destination_hash = single.hash;
            p.payload_data = PacketPayload(*out.encrypt(message, std::nullopt, peer_rng));
            frames.push_back(*p.pack());
        }
        return frames;
    }
};

void feed(benchmark::State& state, Receiver& r, const std::vector<Bytes>& frames,
          NodeEventKind expected) {
    std::size_t i = 0;
    std::uint64_t delivered = 0;
    for (auto _ : state) {
        NodeOutput out = r.core->handle_inbound(1, frames[i]);
        i = (i + 1) % frames.size();
        for (const auto& e : out.events)
            if (kind_of(e) == expected) ++delivered;
    }
    if (delivered != static_cast<std::uint64_t>(state.iterations())) std::abort();
    state.SetItemsProcessed(state.iterations());
}

void BM_NodeInboundLinkData(benchmark::State& state) {
    Receiver r(static_cast<std::size_t>(state.range(0)));
    feed(state, r, r.link_frames(), NodeEventKind::LinkDataReceived);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLinkPayload));
}
BENCHMARK(BM_NodeInboundLinkData)->ArgName("links")->Arg(1)->Arg(1000);

void BM_BareTokenDecrypt(benchmark::State& state) {
    Receiver r(1);
    const std::vector<Bytes> frames = r.link_frames();
    const ByteView key = r.core->get_link(r.far_ends.front().link_id)->link_key()->view();
    bench::floors::TokenCipher token(key, false);
    Bytes out(kMtu);
    std::size_t i = 0;
    for (auto _ : state) {
        auto n = token.decrypt(ByteView(frames[i]).subspan(kHeader1Size), out.data());
        if (n != kLinkPayload) std::abort();
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % frames.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLinkPayload));
}
BENCHMARK(BM_BareTokenDecrypt);

void BM_NodeInboundSingle(benchmark::State& state) {
    Receiver r(static_cast<std::size_t>(state.range(0)));
    feed(state, r, r.single_frames(), NodeEventKind::PacketReceived);
}
BENCHMARK(BM_NodeInboundSingle)->ArgName("links")->Arg(1)->Arg(1000);

void BM_BareIdentityDecrypt(benchmark::State& state) {
    if (sodium_init() < 0) std::abort();
    Receiver r(1);
    const std::vector<Bytes> frames = r.single_frames();
    const auto private_key = *r.identity.private_key_bytes();
    const ByteView salt = r.identity.hash().view();
    std::array<std::uint8_t, 32> shared;
    std::array<std::uint8_t, crypto::kTokenKeyLength> key;
    Bytes out(kMtu);
    std::size_t i = 0;
    for (auto _ : state) {
        const ByteView ciphertext = ByteView(frames[i]).subspan(kHeader1Size);
        if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), ciphertext.data()) != 0)
            std::abort();
        crypto::hkdf_sha256(shared, salt, std::nullopt, key);
        auto n = crypto::Token::decrypt_into(key, ciphertext.subspan(32), out);
        if (n != kSinglePayload) std::abort();
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % frames.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareIdentityDecrypt);

}  // namespace

BENCHMARK_MAIN();
