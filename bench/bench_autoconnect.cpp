// Auto-connect: the pass the discovery job runs once a second on the node thread, and what its
// state holds per entry and per back-off record.
//
//   AutoconnectPass/1000: one pass over 1000 loaded records (distinct hosts) with 32 entries
//     up and the limit reached, against BareEndpointKeys/1000: the SHA-256 floor over the same
//     1000 "host:port" texts, the one hash per record the pass cannot avoid.
//   AutoconnectMemory/1000: heap held per entry and per back-off record, in states of 1000.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "std/src/autoconnect/autoconnect.hpp"

namespace floors = vorlane_core::bench::floors;
using namespace vorlane_std::autoconnect;

namespace {

// The state's entry limit: the first pass attaches this many interfaces, and the pass benchmark
// aborts unless it did.
constexpr std::size_t kEntries = 32;

// Each record gets a distinct name and host but the same port; its discovery hash is keyed on the
// name with no port.
std::vector<DiscoveredInterface> records(std::size_t n) {
    std::vector<DiscoveredInterface> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        DiscoveredInterface& r = out[i];
        r.type = "TCPServerInterface";
        r.transport = true;
        r.name = fmt::format("Node {}", i);
        r.reachable_on = fmt::format("node{}.example.net", i);
        r.port = 4242;
        r.discovery_hash = endpoint_key(r.name, std::nullopt);
    }
    return out;
}

// Every interface it attached is up.
class UpDriver final : public AutoconnectContext {
public:
    // Each interface reports online and each attach succeeds, so once the limit is reached no
    // entry ever goes down and later passes attach nothing new.
    bool is_interface_online(InterfaceId) override { return true; }
    void queue_detach(InterfaceId) override {}
    std::optional<InterfaceId> attach_discovered_interface(const std::string&, const std::string&,
                                                           std::uint16_t,
                                                           const DiscoveredInterface&) override {
        // Ids count up from 0, so no two attached entries share one.
        return next_++;
    }

private:
    InterfaceId next_ = 0;
};

void BM_AutoconnectPass(benchmark::State& state) {
    const auto list = records(static_cast<std::size_t>(state.range(0)));
    AutoconnectState s(kEntries);
    UpDriver driver;
    double now = 1'800'000'000;
    // This untimed first pass fills the entries, so that the timed passes all see the limit
    // reached.
    autoconnect_discovered(s, list, driver, now);
    if (s.entries.size() != kEntries) std::abort();
    for (auto _ : state) {
        // Each timed pass advances one second, at the pace the discovery job runs it.
        now += 1;
        autoconnect_discovered(s, list, driver, now);
        benchmark::DoNotOptimize(s.online_count);
    }
    // Items are records, so items/s is records scanned per second: one iteration over 1000 records
    // counts 1000.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AutoconnectPass)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_BareEndpointKeys(benchmark::State& state) {
    const auto list = records(static_cast<std::size_t>(state.range(0)));
    std::vector<std::string> texts;
    // The texts are built before the loop, so only the hashing is timed, for example
    // "node7.example.net:4242".
    for (const auto& r : list)
        texts.push_back(fmt::format("{}:{}", *r.reachable_on, *r.port));
    for (auto _ : state) {
        for (const auto& t : texts) {
            auto d = floors::sha256(
                vorlane_core::ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
            benchmark::DoNotOptimize(d);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareEndpointKeys)->Arg(1000)->Unit(benchmark::kMicrosecond);

// In glibc, uordblks counts bytes in use in the arena and hblkhd the bytes in mmapped blocks; the
// sum also covers large allocations that bypass the arena.
std::uint64_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

void BM_AutoconnectMemory(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    double per_entry = 0;
    double per_backoff = 0;
    for (auto _ : state) {
        // Taken before the state is built, so whatever its constructor allocates is charged to the
        // entries.
        const std::uint64_t start = heap_in_use();
        AutoconnectState s(n);
        for (std::size_t i = 0; i < n; ++i)
            s.entries.push_back(AutoconnectEntry{
                std::nullopt, i, endpoint_key("h", static_cast<std::uint16_t>(i)), false});
        const std::uint64_t with_entries = heap_in_use();
        for (std::size_t i = 0; i < n; ++i)
            s.backoff[endpoint_key("b", static_cast<std::uint16_t>(i))] = AutoconnectBackoff{1, 1};
        const std::uint64_t with_backoff = heap_in_use();
        // If, say, the entries added 64,000 bytes for 1000 of them, this is 64.
        per_entry = static_cast<double>(with_entries - start) / static_cast<double>(n);
        per_backoff = static_cast<double>(with_backoff - with_entries) / static_cast<double>(n);
        benchmark::DoNotOptimize(s);
    }
    state.counters["heap_bytes_per_entry"] = per_entry;
    state.counters["heap_bytes_per_backoff"] = per_backoff;
    // The entry's inline size, without the heap it points to.
    state.counters["sizeof_entry"] = sizeof(AutoconnectEntry);
}
BENCHMARK(BM_AutoconnectMemory)->Arg(1000)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
