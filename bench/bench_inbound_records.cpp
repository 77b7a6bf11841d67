// The driver's inbound record builders next to the cryptography that bounds them, on the same
// bytes in the same run. Compare items/s:
//   BM_AnnounceInboundRecord (packet hash, header, announce fields, destination hash, Ed25519
//   verify) with BM_BareEd25519Verify of the same announces' signed data;
//   BM_DecryptedInboundRecord (packet hash, header, X25519, HKDF, HMAC, AES, the plaintext
//   copy) with BM_BareIdentityDecrypt of the same packets' payloads.
// Each set holds many distinct senders or destinations, so no key stays hot.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>
#include <vector>

#include "core/src/announce.hpp"
#include "core/src/destination.hpp"
#include "core/src/packet.hpp"
#include "core/src/random.hpp"
#include "std/src/driver/inbound_records.hpp"

using namespace vorlane_core;
using namespace vorlane_std::driver;

namespace {

constexpr std::size_t kDistinct = 256;

struct Announces {
    std::vector<Bytes> frames;
    // For the bare verify: what each signature covers, its signature and key.
    std::vector<Bytes> signed_data;
    std::vector<Signature> signatures;
    std::vector<std::array<std::uint8_t, 32>> keys;

    Announces() {
        if (sodium_init() < 0) std::abort();
        SeededRandom rng(42);
        const Bytes app(64, 0x5A);
        for (std::size_t i = 0; i < kDistinct; ++i) {
            auto d = *Destination::create(Identity::from_rng(rng), Direction::In,
                                          DestinationType::Single, "bench", {"inbound"});
            Packet p = *d.announce(app, rng, 0, 1'800'000'000);
            frames.push_back(*p.pack());
            const ByteView pl = p.payload();
            signed_data.push_back(concat({d.hash.view(), pl.first(84), app}));
            Signature sig{};
            std::copy_n(pl.begin() + 84, 64, sig.begin());
            signatures.push_back(sig);
            std::array<std::uint8_t, 32> key{};
            std::copy_n(pl.begin() + 32, 32, key.begin());
            keys.push_back(key);
        }
    }
};

struct Sealed {
    std::vector<Bytes> frames;
    std::vector<Bytes> payloads;
    std::vector<DestinationHash> hashes;
    std::vector<SharedDecryptionKeys> keys;
    std::vector<Identity> identities;

    Sealed() {
        SeededRandom rng(7);
        const Bytes plain(200, 0x33);
        for (std::size_t i = 0; i < kDistinct; ++i) {
            Identity id = Identity::from_rng(rng);
            auto d = *Destination::create(id, Direction::In, DestinationType::Single, "bench",
                                          {"sealed"});
            Identity sender = *Identity::from_public_key(id.public_key_bytes());
            Packet p;
            p.destination_hash = d.hash;
            p.payload_data =
                PacketPayload(*sender.encrypt(rng.bytes<32>(), plain, rng.bytes<16>()));
            frames.push_back(*p.pack());
            payloads.emplace_back(p.payload().begin(), p.payload().end());
            hashes.push_back(d.hash);
            keys.push_back(std::make_shared<const DecryptionKeys>(*d.decryption_keys()));
            identities.push_back(std::move(id));
        }
    }
};

// Runs `one` on item 0, 1, ... of a set, round and round.
template <class F>
void rotate(benchmark::State& state, F&& one) {
    std::size_t i = 0;
    for (auto _ : state) {
        one(i);
        i = (i + 1) % kDistinct;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_AnnounceInboundRecord(benchmark::State& state) {
    Announces a;
    rotate(state, [&](std::size_t i) {
        InboundRecord r = announce_inbound_record(1, std::move(a.frames[i]));
        if (!r.announce_verified) state.SkipWithError("valid announce refused");
        benchmark::DoNotOptimize(r.packet_hash);
        a.frames[i] = std::move(r.frame);
    });
}
BENCHMARK(BM_AnnounceInboundRecord);

void BM_BareEd25519Verify(benchmark::State& state) {
    Announces a;
    rotate(state, [&](std::size_t i) {
        const Bytes& m = a.signed_data[i];
        int r = crypto_sign_ed25519_verify_detached(a.signatures[i].data(), m.data(), m.size(),
                                                    a.keys[i].data());
        if (r != 0) state.SkipWithError("signed data rebuilt wrongly");
        benchmark::DoNotOptimize(r);
    });
}
BENCHMARK(BM_BareEd25519Verify);

void BM_DecryptedInboundRecord(benchmark::State& state) {
    Sealed s;
    rotate(state, [&](std::size_t i) {
        InboundRecord r =
            decrypted_inbound_record(1, std::move(s.frames[i]), s.hashes[i], s.keys[i]);
        if (!r.decrypted) state.SkipWithError("sealed packet not opened");
        benchmark::DoNotOptimize(r.decrypted);
        s.frames[i] = std::move(r.frame);
    });
}
BENCHMARK(BM_DecryptedInboundRecord);

void BM_BareIdentityDecrypt(benchmark::State& state) {
    Sealed s;
    rotate(state, [&](std::size_t i) {
        auto plain = s.identities[i].decrypt(s.payloads[i]);
        if (!plain) state.SkipWithError("sealed payload not opened");
        benchmark::DoNotOptimize(plain);
    });
}
BENCHMARK(BM_BareIdentityDecrypt);

}  // namespace

BENCHMARK_MAIN();
