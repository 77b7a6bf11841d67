// The Umbel records next to the primitives that bound them, on the same bytes:
//   Message::unpack with the signature check  vs  one bare libsodium Ed25519 verify of the
//       signed bytes plus one floor SHA-256 of the hashed bytes (the message id);
//   decode_upload with its transient id        vs  one floor SHA-256 of the same umbel_data.
// Compare the items/s of each pair (ours / floor); sizes are the message content, and the
// umbel_data length.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "core/src/crypto/sha256.hpp"
#include "core/src/destination.hpp"
#include "core/src/identity.hpp"
#include "umbel/src/message.hpp"
#include "umbel/src/propagation_node/transfer.hpp"

using namespace vorlane_core;
using namespace vorlane_umbel;
namespace floors = vorlane_core::bench::floors;

namespace {

void put(Bytes& out, ByteView b) {
    out.insert(out.end(), b.begin(), b.end());
}

// A signed message with `content_size` bytes of content, a title and two fields, as a client
// writes it; and what its signature covers.
struct SignedMessage {
    SeededRandom rng{7};
    Identity sender = Identity::from_rng(rng);
    Bytes packed;
    Bytes hashed;   // destination | source | payload
    Bytes signed_;  // hashed | message id
    std::array<std::uint8_t, 32> public_key{};

    explicit SignedMessage(std::size_t content_size) {
        if (sodium_init() < 0) std::abort();
        Bytes payload;
        vorlane_umbel::msgpack::write_array_len(payload, 4);
        vorlane_umbel::msgpack::write_f64(payload, 1700000000.25);
        vorlane_umbel::msgpack::write_bin(payload, as_bytes("A title"));
        Bytes content(content_size);
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<std::uint8_t>('a' + i % 26);
        vorlane_umbel::msgpack::write_bin(payload, content);
        vorlane_umbel::msgpack::write_map_len(payload, 2);
        vorlane_umbel::msgpack::write_uint(payload, 1);
        vorlane_umbel::msgpack::write_bool(payload, true);
        vorlane_umbel::msgpack::write_uint(payload, 2);
        vorlane_umbel::msgpack::write_str(payload, "a field value");

        const auto destination = destination_hash_from_name_and_identity(
            name_hash("umbel", {"delivery"}), Identity::from_rng(rng).hash());
        const auto source = destination_hash_from_name_and_identity(
            name_hash("umbel", {"delivery"}), sender.hash());
        put(hashed, destination.view());
        put(hashed, source.view());
        put(hashed, payload);
        signed_ = hashed;
        put(signed_, crypto::sha256(hashed));
        const auto signature = *sender.sign(signed_);
        put(packed, destination.view());
        put(packed, source.view());
        put(packed, signature);
        put(packed, payload);
        public_key = sender.ed25519_public();
    }
};

void BM_MessageUnpackVerified(benchmark::State& state) {
    SignedMessage m(static_cast<std::size_t>(state.range(0)));
    const auto sender = *Identity::from_public_key(m.sender.public_key_bytes());
    for (auto _ : state) {
        auto r = Message::unpack(m.packed, std::nullopt, &sender, DeliveryMethod::Direct);
        if (!r || r->verification != VerificationState::Valid) std::abort();
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.packed.size()));
}
BENCHMARK(BM_MessageUnpackVerified)->Arg(300)->Arg(4000);

void BM_FloorVerifyAndHash(benchmark::State& state) {
    SignedMessage m(static_cast<std::size_t>(state.range(0)));
    const ByteView signature = ByteView(m.packed).subspan(32, 64);
    for (auto _ : state) {
        const auto id = floors::sha256(m.hashed);
        benchmark::DoNotOptimize(id);
        if (crypto_sign_ed25519_verify_detached(signature.data(), m.signed_.data(),
                                                m.signed_.size(), m.public_key.data()) != 0)
            std::abort();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(m.packed.size()));
}
BENCHMARK(BM_FloorVerifyAndHash)->Arg(300)->Arg(4000);

Bytes umbel_data(std::size_t n) {
    Bytes d(n);
    for (std::size_t i = 0; i < n; ++i)
        d[i] = static_cast<std::uint8_t>(i * 131 + 17);
    return d;
}

void BM_DecodeUpload(benchmark::State& state) {
    const Bytes data = umbel_data(static_cast<std::size_t>(state.range(0)));
    PropagationStamp stamp;
    stamp.fill(0x5a);
    const Bytes wire = encode_upload(data, stamp, 1700000000.5);
    for (auto _ : state) {
        auto e = decode_upload(wire);
        if (!e) std::abort();
        benchmark::DoNotOptimize(e->transient_id);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_DecodeUpload)->Arg(400)->Arg(4000)->Arg(64000);

void BM_FloorSha256UmbelData(benchmark::State& state) {
    const Bytes data = umbel_data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(floors::sha256(data));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_FloorSha256UmbelData)->Arg(400)->Arg(4000)->Arg(64000);

}  // namespace

BENCHMARK_MAIN();
