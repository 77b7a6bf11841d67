// One node tick of the transport (run_jobs, maintain, next_deadline) with every table filled to
// its default capacity. With nothing due (BM_TransportTick) each tick changes nothing and no
// pass should scan a table. A busy tick (BM_TransportTickBusy) has one entry due in every
// table that expires: a path expiring and a new one evicting the oldest, a receipt timing
// out, an unproven link request expiring (which asks for its path again), an announce due for
// retransmission and a discovery request lapsing, so every pass runs in full. Entries per
// second count the table entries held; next to it, the bare primitive that bounds a tick that
// scans everything: one linear pass over as many flat 64-byte records, plus the key sort the
// announce table's ordered pass needs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "bench/bench_util.hpp"
#include "bench/full_tables.hpp"
#include "core/src/random.hpp"
#include "core/src/transport/transport.hpp"

using namespace vorlane_core;
using vorlane_core::bench::key_from;

namespace {

constexpr std::uint64_t kStart = 1'000'000'000;
// Far beyond any clock value a run reaches: nothing expires and nothing is due.
constexpr std::uint64_t kFar = 2'000'000'000'000;

struct FullTransport {
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    SeededRandom rng{11};
    TableCapacities caps = TableCapacities::default_profile();
    std::unique_ptr<Transport> t;
    std::uint64_t entries = 0;
    std::uint64_t due_rounds = 0;

    FullTransport() {
        time->set_monotonic_ms(kStart);
        TransportConfig config;
        config.transport_enabled = true;
        t = std::make_unique<Transport>(config, Clock(MonotonicInstant{}, time),
                                        Storage(caps, caps.packet_hashes, rng),
                                        Identity::from_rng(rng));
        for (InterfaceId id = 1; id <= 8; ++id) {
            t->register_interface(id, "if");
            if (id <= 4) t->set_interface_bitrate(id, 9600);
        }
        entries = bench::fill_tables(t->storage, caps, kFar);
    }

    // One entry due now in every table that expires, as traffic since the last tick would
    // have left them.
    void make_due() {
        const std::uint64_t now = t->now_ms();
        const std::uint64_t k = 1'000'000'000 + due_rounds++;
        Storage& s = t->storage;
        PathEntry p;
        p.random_blobs = {key_from<RandomBlob>(k)};
        p.expires = now - 1;
        p.interface = 1;
        p.hops = 2;
        s.insert_path(key_from<DestinationHash>(k), p);
        auto r = PacketReceipt::create(key_from<Hash32>(k), key_from<DestinationHash>(k),
                                       now - 2000, 1000);
        s.insert_receipt(r.truncated_hash, r);
        LinkEntry l;
        l.destination_hash = key_from<DestinationHash>(k + 1);
        l.timestamp = now - 2000;
        l.proof_timeout = now - 1;
        l.next_hop_interface = 1;
        l.receiving_interface = 2;
        s.insert_link_entry(key_from<LinkId>(k), l);
        AnnounceEntry e;
        e.retransmit_timeout = now;
        e.packet = Bytes(200, 0x5A);
        e.timestamp = now;
        s.insert_announce_entry(key_from<DestinationHash>(k), e);
        s.insert_discovery_path_request(key_from<DestinationHash>(k), 5, now);
    }

    void tick() {
        time->advance_ms(1000);
        t->run_jobs();
        t->maintain(rng);
        benchmark::DoNotOptimize(t->next_deadline());
        t->take_events();
        t->take_transmit();
    }
};

FullTransport& full() {
    static FullTransport f;
    return f;
}

void BM_TransportTick(benchmark::State& state) {
    FullTransport& f = full();
    for (auto _ : state)
        f.tick();
    state.counters["entries"] = static_cast<double>(f.entries);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.entries));
}
BENCHMARK(BM_TransportTick)->Unit(benchmark::kMicrosecond);

void BM_TransportTickBusy(benchmark::State& state) {
    // A transport of its own: the ticks here leave work behind that the quiet ticks above
    // must not find.
    static FullTransport f;
    for (auto _ : state) {
        state.PauseTiming();
        f.time->advance_ms(1000);
        f.make_due();
        state.ResumeTiming();
        f.t->run_jobs();
        f.t->maintain(f.rng);
        benchmark::DoNotOptimize(f.t->next_deadline());
        f.t->take_events();
        f.t->take_transmit();
    }
    state.counters["entries"] = static_cast<double>(f.entries);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.entries));
}
BENCHMARK(BM_TransportTickBusy)->Unit(benchmark::kMicrosecond);

void BM_RunJobs(benchmark::State& state) {
    FullTransport& f = full();
    for (auto _ : state) {
        f.time->advance_ms(1000);
        f.t->run_jobs();
        f.t->take_events();
    }
}
BENCHMARK(BM_RunJobs)->Unit(benchmark::kMicrosecond);

void BM_Maintain(benchmark::State& state) {
    FullTransport& f = full();
    for (auto _ : state) {
        // Every call is past the maintenance interval; no requester's mode retries, so the
        // withheld requests are counted without a pass.
        f.time->advance_ms(5000);
        f.t->maintain(f.rng);
    }
}
BENCHMARK(BM_Maintain)->Unit(benchmark::kMicrosecond);

void BM_NextDeadline(benchmark::State& state) {
    FullTransport& f = full();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.t->next_deadline());
}
BENCHMARK(BM_NextDeadline)->Unit(benchmark::kMicrosecond);

// The floor: one pass over as many 64-byte records as the tables hold, and one sort of the
// announce table's keys.
void BM_BareScanAndSort(benchmark::State& state) {
    struct Record {
        DestinationHash key;
        std::uint64_t deadline;
        std::uint8_t rest[40];
    };
    const FullTransport& f = full();
    std::vector<Record> records(f.entries);
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].key = key_from<DestinationHash>(i);
        records[i].deadline = kFar + i;
    }
    std::vector<DestinationHash> keys(f.caps.announce_table);
    for (std::size_t i = 0; i < keys.size(); ++i)
        keys[i] = key_from<DestinationHash>(i);
    for (auto _ : state) {
        std::uint64_t earliest = ~std::uint64_t{0};
        for (const Record& r : records)
            earliest = std::min(earliest, r.deadline);
        benchmark::DoNotOptimize(earliest);
        std::vector<DestinationHash> sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        benchmark::DoNotOptimize(sorted.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.entries));
}
BENCHMARK(BM_BareScanAndSort)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
