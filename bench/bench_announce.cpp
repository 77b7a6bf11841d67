// Announce validation next to the Ed25519 verification that bounds it. Compare the items/s of
// BM_AnnounceValidate (two SHA-256 for the destination hash, the signed data rebuilt, one
// verify) and BM_AnnounceRecordFromPacket (the driver's check: parse, copy of the app data, then
// validate) with BM_BareEd25519Verify of the same signed data under the same key, at each app
// data size. BM_Ed25519KeyCheck is the point-and-subgroup check of a public key, which
// validation runs only after a failed verify.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "core/src/announce.hpp"

using namespace vorlane_core;

namespace {

struct Fixture {
    Packet packet;
    Announce announce;
    Bytes signed_data;
    std::array<std::uint8_t, 32> ed25519_public{};

    explicit Fixture(std::size_t app_len) {
        if (sodium_init() < 0) std::abort();
        SeededRandom rng(42);
        auto d = *Destination::create(Identity::from_rng(rng), Direction::In,
                                      DestinationType::Single, "bench", {"announce"});
        Bytes app(app_len, 0x5A);
        packet = *d.announce(app, rng, 0, 1'800'000'000);
        announce = *Announce::parse(packet);
        const ByteView pl = packet.payload();
        signed_data = concat({d.hash.view(), pl.first(84), app});
        std::copy_n(pl.begin() + 32, 32, ed25519_public.begin());
    }
};

void BM_AnnounceValidate(benchmark::State& state) {
    Fixture f(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto r = f.announce.validate();
        if (!r) state.SkipWithError("valid announce refused");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnnounceValidate)->Arg(0)->Arg(100)->Arg(332);

void BM_AnnounceRecordFromPacket(benchmark::State& state) {
    Fixture f(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        bool ok = announce_record_from_packet(f.packet);
        if (!ok) state.SkipWithError("valid announce refused");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnnounceRecordFromPacket)->Arg(0)->Arg(100)->Arg(332);

void BM_BareEd25519Verify(benchmark::State& state) {
    Fixture f(static_cast<std::size_t>(state.range(0)));
    const Signature& sig = f.announce.signature;
    for (auto _ : state) {
        int r = crypto_sign_ed25519_verify_detached(sig.data(), f.signed_data.data(),
                                                    f.signed_data.size(), f.ed25519_public.data());
        if (r != 0) state.SkipWithError("signed data rebuilt wrongly");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEd25519Verify)->Arg(0)->Arg(100)->Arg(332);

void BM_Ed25519KeyCheck(benchmark::State& state) {
    Fixture f(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto_core_ed25519_is_valid_point(f.ed25519_public.data()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519KeyCheck);

}  // namespace

BENCHMARK_MAIN();
