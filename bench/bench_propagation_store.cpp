// The message store.
//  - Opening a store of 100,000 numbered files, next to the reads no opening can avoid: the
//    listing, and per file an open, its metadata, its first 16 bytes and a close (the goal is
//    at most 1.2 times that); and next to the listing with one metadata call per file.
//  - Memory per indexed message: 100,000 files opened in a fresh process, its heap before
//    and after.
//  - write of a 1,000-byte message next to the bare durable write of the same bytes (the goal
//    is at least 0.9 of its rate).
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_util.hpp"
#include "std/src/file_propagation_store.hpp"
#include "std/tests/temp_dir.hpp"

using namespace vorlane_core;
using namespace vorlane_std;
using vorlane_core::bench::key_from;
namespace files = vorlane_core::bench::floors::files;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFiles = 100000;

// A directory of kFiles numbered message files of 100 bytes, made once.
const std::string& full_store() {
    static vorlane_std::test::TempDir dir;
    static const bool made = [] {
        const Bytes content = vorlane_core::bench::random_bytes(100, 1);
        for (std::size_t i = 0; i < kFiles; ++i) {
            const auto id = key_from<std::array<std::uint8_t, 32>>(i);
            std::ofstream out(fs::path(dir.path()) /
                                  format_message_file_name(id, 1'700'000'000 + i % 5000,
                                                           static_cast<std::uint8_t>(i), i + 1),
                              std::ios::binary);
            out.write(reinterpret_cast<const char*>(content.data()),
                      static_cast<std::streamsize>(content.size()));
        }
        // The files' write-back must not fall into the timed runs.
        ::sync();
        return true;
    }();
    (void)made;
    return dir.path();
}

void BM_OpenStore(benchmark::State& state) {
    const std::string& dir = full_store();
    for (auto _ : state) {
        auto store = FilePropagationStore::open(dir, UINT64_MAX);
        if (!store || store->size() != kFiles) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(store);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareReadHeads(benchmark::State& state) {
    const std::string& dir = full_store();
    for (auto _ : state)
        if (files::read_heads(dir.c_str()) != kFiles) state.SkipWithError("read failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_BareReadHeads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareStatEntries(benchmark::State& state) {
    const std::string& dir = full_store();
    for (auto _ : state)
        if (files::stat_entries(dir.c_str()) != kFiles) state.SkipWithError("stat failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_BareStatEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

// The heap an opened store of kFiles messages holds, per message, measured in a child that
// does nothing else.
void BM_MemoryPerMessage(benchmark::State& state) {
    const std::string& dir = full_store();
    double per_message = 0;
    for (auto _ : state) {
        auto measured = vorlane_core::bench::in_fresh_process<double>([&] {
            const std::uint64_t before = vorlane_core::bench::heap_in_use();
            auto store = FilePropagationStore::open(dir, UINT64_MAX);
            const std::uint64_t after = vorlane_core::bench::heap_in_use();
            if (!store || store->size() != kFiles) return -1.0;
            return static_cast<double>(after - before) / static_cast<double>(kFiles);
        });
        if (!measured || *measured < 0) state.SkipWithError("child failed");
        per_message = measured.value_or(0);
    }
    state.counters["bytes_per_message"] = per_message;
}
BENCHMARK(BM_MemoryPerMessage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const Bytes& message_bytes() {
    static const Bytes bytes = vorlane_core::bench::random_bytes(1000, 2);
    return bytes;
}

void BM_StoreWrite(benchmark::State& state) {
    vorlane_std::test::TempDir dir;
    auto store = FilePropagationStore::open(dir.path(), UINT64_MAX);
    if (!store) state.SkipWithError("open failed");
    std::uint64_t n = 0;
    for (auto _ : state) {
        const auto id = key_from<std::array<std::uint8_t, 32>>(n++);
        if (!store->write(id, 1'700'000'000, 8, message_bytes())) state.SkipWithError("write");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_bytes().size()));
}
BENCHMARK(BM_StoreWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same bytes, each to a file of its own name, the crash-safe way and nothing else.
void BM_BareDurableWrite(benchmark::State& state) {
    vorlane_std::test::TempDir dir;
    std::uint64_t n = 0;
    for (auto _ : state) {
        const auto id = key_from<std::array<std::uint8_t, 32>>(n);
        const std::string path =
            (fs::path(dir.path()) / format_message_file_name(id, 1'700'000'000, 8, ++n)).string();
        const std::string tmp = path + ".tmp";
        if (!files::durable_write(dir.path().c_str(), tmp.c_str(), path.c_str(), message_bytes()))
            state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_bytes().size()));
}
BENCHMARK(BM_BareDurableWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
