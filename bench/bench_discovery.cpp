// Interface discovery: the stamp search an advertised interface pays once at start, the check
// every received announce pays, and the load of the stored records the RPC and the discovery
// job make.
//
//   StampSearch/16 against BareStampCandidates: candidates per second of generate_stamp at cost
//     16 over 20 rounds (workblock included; candidates from the stream an announce uses, a
//     copy of the workblock's digest state per candidate) and of the bare loop that copies the
//     same state, adds 32 bytes and finishes, on candidates from memory.
//   DecodeAnnounce against BareWorkblockAndHash: one plain announce decoded at cost 14, and its
//     bare cost: the 20-round workblock (HKDF on the floor's HMAC) plus one SHA-256 over the
//     workblock and the stamp.
//   LoadRecords/1000: the directory of 1000 record files read, decoded and ranked; the heap
//     the loaded list holds per record, in a fresh process.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "bench/bench_util.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/discovery.hpp"
#include "core/src/msgpack.hpp"
#include "core/src/stamp.hpp"
#include "std/src/discovery/discovery.hpp"
#include "std/tests/temp_dir.hpp"

using namespace vorlane_core;
namespace floors = vorlane_core::bench::floors;

namespace {

// Counts the candidates a search draws (it draws them 32 bytes each) from the stream an
// announce's stamp is searched with: seeded once from the secure source.
class CountingRandom final : public RandomSource {
public:
    void fill(MutByteView out) override {
        inner_.fill(out);
        bytes += out.size();
    }
    std::uint64_t bytes = 0;

private:
    SeededRandom inner_{secure_random().next_u64()};
};

discovery::AdvertisedInterface tcp_server() {
    discovery::AdvertisedInterface a;
    a.type = "TCPServerInterface";
    a.name = "Uplink";
    a.reachable_on = "192.0.2.10";
    a.port = 4242;
    return a;
}

const Bytes& packed_map() {
    static const Bytes m = *discovery::encode_discovery_announce(tcp_server(), TransportId{}, true);
    return m;
}

void BM_StampSearch(benchmark::State& state) {
    const auto material = crypto::sha256(packed_map());
    CountingRandom random;
    for (auto _ : state) {
        auto found = generate_stamp(material, static_cast<unsigned>(state.range(0)),
                                    discovery::kStampRounds, random);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(random.bytes / 32));
}
BENCHMARK(BM_StampSearch)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_BareStampCandidates(benchmark::State& state) {
    // The state's content does not change the work; only its length does.
    Bytes wb(discovery::kStampRounds * kStampWorkblockRound);
    SHA256_CTX ws;
    SHA256_Init(&ws);
    SHA256_Update(&ws, wb.data(), wb.size());
    std::array<std::uint8_t, 32> candidate{};
    std::uint64_t n = 0;
    for (auto _ : state) {
        std::memcpy(candidate.data(), &n, sizeof n);
        ++n;
        SHA256_CTX c = ws;
        SHA256_Update(&c, candidate.data(), candidate.size());
        floors::Digest d;
        SHA256_Final(d.data(), &c);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareStampCandidates);

const Bytes& plain_app_data() {
    static const Bytes a = [] {
        SecureRandom random;
        return *discovery::build_discovery_app_data(tcp_server(), TransportId{}, true, nullptr,
                                                    random);
    }();
    return a;
}

void BM_DecodeAnnounce(benchmark::State& state) {
    const Bytes& app = plain_app_data();
    const IdentityHash network_id{};
    for (auto _ : state) {
        auto r = discovery::decode(app, network_id, discovery::kRequiredStampCost);
        if (!r) std::abort();
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAnnounce);

void BM_BareWorkblockAndHash(benchmark::State& state) {
    const Bytes& app = plain_app_data();
    const ByteView packed = ByteView(app).subspan(1, app.size() - 33);
    const ByteView stamp = ByteView(app).last(32);
    Bytes wb(discovery::kStampRounds * kStampWorkblockRound);
    for (auto _ : state) {
        const auto material = floors::sha256(packed);
        for (std::size_t r = 0; r < discovery::kStampRounds; ++r) {
            Bytes index;
            msgpack::write_uint(index, r);
            const auto salt = floors::sha256({ByteView(material), ByteView(index)});
            floors::hkdf_sha256(material, salt, wb.data() + r * kStampWorkblockRound,
                                kStampWorkblockRound);
        }
        auto d = floors::sha256({ByteView(wb), stamp});
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWorkblockAndHash);

std::uint64_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

void BM_LoadRecords(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    vorlane_std::test::TempDir dir;
    const double now = 1'800'000'000;
    for (std::size_t i = 0; i < n; ++i) {
        discovery::DiscoveryAnnounce a;
        a.type = "TCPServerInterface";
        a.transport = true;
        a.name = "Node " + std::to_string(i);
        a.transport_id = bench::key_from<TransportId>(i);
        a.reachable_on = "192.0.2.10";
        a.port = 4242;
        a.value = 14 + static_cast<std::uint32_t>(i % 5);
        a.discovery_hash = discovery::compute_discovery_hash(a.transport_id, a.name);
        if (!vorlane_std::discovery::store_discovered_interface(dir.path(), a, 1,
                                                                now - static_cast<double>(i)))
            std::abort();
    }
    double bytes_per_record = 0;
    for (auto _ : state) {
        const std::uint64_t before = heap_in_use();
        auto records = vorlane_std::discovery::load_discovered_interfaces(dir.path(), now);
        state.PauseTiming();
        bytes_per_record =
            static_cast<double>(heap_in_use() - before) / static_cast<double>(records.size());
        if (records.size() != n) std::abort();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.counters["heap_bytes_per_record"] = bytes_per_record;
    state.counters["sizeof_record"] = sizeof(vorlane_std::discovery::DiscoveredInterface);
}
BENCHMARK(BM_LoadRecords)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
