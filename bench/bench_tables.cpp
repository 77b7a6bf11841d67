// The node's tables under load. Inserts with eviction at the default capacities; duplicate-
// filter lookups next to the SHA-256 of a 100-byte packet that every inbound packet pays
// anyway (the packet hash the filter is asked about); resident bytes per entry at capacity,
// each measured in a fresh process.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bench/bench_util.hpp"
#include "core/src/duplicate_filter.hpp"
#include "core/src/memory_storage.hpp"
#include "core/src/random.hpp"

using namespace vorlane_core;
using vorlane_core::bench::key_from;
namespace floors = vorlane_core::bench::floors;

namespace {

PathEntry path_entry(std::uint64_t n) {
    PathEntry e;
    e.random_blobs.push_back(key_from<RandomBlob>(n));
    e.expires = n + 1000;
    e.interface = n % 8;
    e.next_hop = key_from<TransportId>(n ^ 0xABCD);
    e.hops = 3;
    return e;
}

// Allocated heap bytes (small chunks and mmapped blocks) and resident set size.
struct MemorySnapshot {
    std::uint64_t heap = 0;
    std::uint64_t resident = 0;

    static MemorySnapshot take() {
        MemorySnapshot m;
        struct mallinfo2 mi = mallinfo2();
        m.heap = mi.uordblks + mi.hblkhd;
        long pages = 0, resident = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
            std::fclose(f);
        }
        m.resident = static_cast<std::uint64_t>(resident) *
                     static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        return m;
    }
};

// Bytes of transparent huge pages mapped by the process.
std::uint64_t anon_huge_bytes() {
    std::uint64_t kb = 0;
    if (std::FILE* f = std::fopen("/proc/self/smaps_rollup", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "AnonHugePages: %lu kB", &kb) == 1) break;
        std::fclose(f);
    }
    return kb * 1024;
}

const TableCapacities kDefault = TableCapacities::default_profile();

// --- inserts into full tables: every insert evicts the oldest entry -----------------------

void BM_PathTableInsertEvicting(benchmark::State& state) {
    MemoryStorage s(kDefault);
    std::uint64_t n = 0;
    for (; n < kDefault.path_table; ++n)
        s.insert_path(key_from<DestinationHash>(n), path_entry(n));
    for (auto _ : state) {
        s.insert_path(key_from<DestinationHash>(n), path_entry(n));
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PathTableInsertEvicting);

void BM_PathTableLookup(benchmark::State& state) {
    MemoryStorage s(kDefault);
    for (std::uint64_t n = 0; n < kDefault.path_table; ++n)
        s.insert_path(key_from<DestinationHash>(n), path_entry(n));
    std::uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.get_path(key_from<DestinationHash>(n % kDefault.path_table)));
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PathTableLookup);

void BM_ReverseTableInsertEvicting(benchmark::State& state) {
    MemoryStorage s(kDefault);
    std::uint64_t n = 0;
    for (; n < kDefault.reverse_table; ++n)
        s.insert_reverse_entry(key_from<TruncatedHash>(n), {n, 1, 2});
    for (auto _ : state) {
        s.insert_reverse_entry(key_from<TruncatedHash>(n), {n, 1, 2});
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReverseTableInsertEvicting);

// Unconcluded victims go to the culled-receipt ring, which drops its own oldest.
void BM_ReceiptInsertEvicting(benchmark::State& state) {
    MemoryStorage s(kDefault);
    auto receipt = [](std::uint64_t n) {
        return PacketReceipt::create(key_from<Hash32>(n), key_from<DestinationHash>(n), n, 5000);
    };
    std::uint64_t n = 0;
    for (; n < kDefault.receipts * 2; ++n)
        s.insert_receipt(receipt(n).truncated_hash, receipt(n));
    for (auto _ : state) {
        PacketReceipt r = receipt(n++);
        s.insert_receipt(r.truncated_hash, r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiptInsertEvicting);

// The periodic expiry pass over a full reverse table in which nothing has expired.
void BM_ReverseTableExpiryScan(benchmark::State& state) {
    MemoryStorage s(kDefault);
    for (std::uint64_t n = 0; n < kDefault.reverse_table; ++n)
        s.insert_reverse_entry(key_from<TruncatedHash>(n), {n, 1, 2});
    for (auto _ : state)
        benchmark::DoNotOptimize(
            s.remove_expired_reverse_entries(kDefault.reverse_table, 1u << 30));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDefault.reverse_table));
}
BENCHMARK(BM_ReverseTableExpiryScan)->Unit(benchmark::kMicrosecond);

// --- duplicate filter at the default capacity ---------------------------------------------

// A filter holding a million hashes: the previous set full (half + 1) and the current set
// one short of rotating.
std::unique_ptr<DuplicateFilter> full_filter(std::uint64_t& added) {
    SeededRandom rng(11);
    auto f = std::make_unique<DuplicateFilter>(kDefault.packet_hashes, rng);
    for (added = 0; added < kDefault.packet_hashes + 1; ++added)
        f->add(key_from<PacketHash>(added));
    return f;
}

void BM_DuplicateFilterLookupHit(benchmark::State& state) {
    std::uint64_t added = 0;
    auto f = full_filter(added);
    std::uint64_t n = 0;
    std::uint64_t found = 0;
    for (auto _ : state) {
        // Spread over both sets.
        found += f->contains(key_from<PacketHash>(n % added));
        n += 7919;
    }
    if (found != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("missed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DuplicateFilterLookupHit);

void BM_DuplicateFilterLookupMiss(benchmark::State& state) {
    std::uint64_t added = 0;
    auto f = full_filter(added);
    std::uint64_t n = 1ULL << 40;
    std::uint64_t found = 0;
    for (auto _ : state)
        found += f->contains(key_from<PacketHash>(n++));
    if (found != 0) state.SkipWithError("false hit");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DuplicateFilterLookupMiss);

// Steady state: every add of a new hash, rotations included.
void BM_DuplicateFilterAdd(benchmark::State& state) {
    std::uint64_t added = 0;
    auto f = full_filter(added);
    for (auto _ : state)
        f->add(key_from<PacketHash>(added++));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DuplicateFilterAdd);

// The bare primitive: SHA-256 of a 100-byte packet, the floor of bench/floors.hpp.
void BM_BareSha256Packet100(benchmark::State& state) {
    Bytes packet(100);
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<std::uint8_t>(i * 31);
    for (auto _ : state) {
        packet[0]++;
        benchmark::DoNotOptimize(floors::sha256(packet));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSha256Packet100);

// One memory latency: a chain of dependent loads at random places in a 40 MB array, the
// size of a full duplicate filter. A lookup that misses the caches costs at least this.
void BM_BareMemoryLatency40MB(benchmark::State& state) {
    const std::size_t n = (40u << 20) / sizeof(std::uint32_t);
    std::vector<std::uint32_t> next(n);
    // One random cycle through all positions (Sattolo's shuffle).
    for (std::uint32_t i = 0; i < n; ++i)
        next[i] = i;
    for (std::size_t i = n - 1; i > 0; --i)
        std::swap(next[i], next[detail::mix64(i) % i]);
    std::uint32_t at = 0;
    for (auto _ : state) {
        at = next[at];
        benchmark::DoNotOptimize(at);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMemoryLatency40MB);

// The cost of generating the benchmark's own keys, to subtract from the rows above.
void BM_KeyGeneration(benchmark::State& state) {
    std::uint64_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(key_from<PacketHash>(n++));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyGeneration);

// --- resident bytes per entry at capacity -------------------------------------------------
//
// Each table is built in a fresh process (this program run again with --memory-probe NAME):
// memory an earlier benchmark freed would otherwise be reused and hide part of the growth.

struct ProbeResult {
    double heap_bytes_per_entry = 0;
    double resident_bytes_per_entry = 0;
    double entries = 0;
    double huge_page_bytes = 0;
};

// Builds one structure at capacity between two snapshots and prints the figures; the
// structure stays alive until they are taken.
ProbeResult probe(const MemorySnapshot& before, std::uint64_t entries) {
    MemorySnapshot after = MemorySnapshot::take();
    const auto n = static_cast<double>(entries);
    return {static_cast<double>(after.heap - before.heap) / n,
            static_cast<double>(after.resident - before.resident) / n, n,
            static_cast<double>(anon_huge_bytes())};
}

ProbeResult probe_duplicate_filter() {
    MemorySnapshot before = MemorySnapshot::take();
    std::uint64_t added = 0;
    auto f = full_filter(added);
    return probe(before, f->current().size() + f->previous().size());
}

// Path entries with one random blob (a fresh path) and with 64 (the most a path keeps).
ProbeResult probe_path_table(std::size_t blobs) {
    MemorySnapshot before = MemorySnapshot::take();
    auto s = std::make_unique<MemoryStorage>(kDefault);
    for (std::uint64_t n = 0; n < kDefault.path_table; ++n) {
        PathEntry e = path_entry(n);
        e.random_blobs.resize(blobs);
        e.random_blobs.shrink_to_fit();
        s->insert_path(key_from<DestinationHash>(n), std::move(e));
    }
    return probe(before, kDefault.path_table);
}

ProbeResult probe_reverse_table() {
    MemorySnapshot before = MemorySnapshot::take();
    auto s = std::make_unique<MemoryStorage>(kDefault);
    for (std::uint64_t n = 0; n < kDefault.reverse_table; ++n)
        s->insert_reverse_entry(key_from<TruncatedHash>(n), {n, 1, 2});
    return probe(before, kDefault.reverse_table);
}

std::optional<ProbeResult> run_probe(std::string_view name) {
    if (name == "duplicate_filter") return probe_duplicate_filter();
    if (name == "path_table_1") return probe_path_table(1);
    if (name == "path_table_64") return probe_path_table(64);
    if (name == "reverse_table") return probe_reverse_table();
    return std::nullopt;
}

// Runs the probe in a child process and reads its figures back.
std::optional<ProbeResult> probe_in_fresh_process(const std::string& name) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string self = "/proc/self/exe";
    std::string flag = "--memory-probe";
    char* argv[] = {self.data(), flag.data(), const_cast<char*>(name.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    ProbeResult r;
    if (std::sscanf(text.c_str(), "%lf %lf %lf %lf", &r.heap_bytes_per_entry,
                    &r.resident_bytes_per_entry, &r.entries, &r.huge_page_bytes) != 4)
        return std::nullopt;
    return r;
}

void BM_BytesAtCapacity(benchmark::State& state, const std::string& name) {
    std::optional<ProbeResult> r;
    for (auto _ : state)
        r = probe_in_fresh_process(name);
    if (!r) {
        state.SkipWithError("probe failed");
        return;
    }
    state.counters["entries"] = r->entries;
    state.counters["heap_bytes_per_entry"] = r->heap_bytes_per_entry;
    state.counters["resident_bytes_per_entry"] = r->resident_bytes_per_entry;
    state.counters["huge_page_bytes"] = r->huge_page_bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--memory-probe") {
        auto r = run_probe(argv[2]);
        if (!r) return 2;
        std::printf("%.3f %.3f %.0f %.0f\n", r->heap_bytes_per_entry, r->resident_bytes_per_entry,
                    r->entries, r->huge_page_bytes);
        return 0;
    }
    for (const char* name : {"duplicate_filter", "path_table_1", "path_table_64", "reverse_table"})
        benchmark::RegisterBenchmark((std::string("BM_BytesAtCapacity/") + name).c_str(),
                                     BM_BytesAtCapacity, std::string(name))
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
