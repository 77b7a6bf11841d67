// Event records per second through the event log, next to the plain way of writing the same
// line: formatting it with fmt into a reused buffer and appending it with one buffered write.
//   BM_EventLogThreaded      the layer and the threaded sink into a file in a temporary
//                            directory. Its rate counts the lines written (those the writer
//                            thread put in the file, over the run and the wait for the writer
//                            to finish the queue); the lines dropped when the queue was full
//                            are reported on their own. Goal: written lines at least half the
//                            rate of
//   BM_FmtLineBufferedWrite  the same line from the same values, fwrite per line.
//   BM_EventLineBuild        the line builder alone, for where the time goes.
// The record is the reference PKT_RX event; its values are rendered once, as an emitter hands
// them over, and its interface name holds a space, as most do.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "std/src/event_log/event_log.hpp"

using namespace vorlane_core;
using namespace vorlane_std;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        std::string tmpl = "/tmp/vorlane-bench-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::vector<log::Field>& pkt_rx_fields() {
    static const std::vector<log::Field> fields = {
        log::kv("iface", "tcp 0"), log::kv("hops", 2),    log::kv("dst", "ab12"),
        log::kv("len", 60),        log::kv("ph", "cd34"), log::kv("type", "Data")};
    return fields;
}

log::EventRecord pkt_rx_record() {
    return log::EventRecord{"vorlane_core::pkt", "PKT_RX", pkt_rx_fields(),
                            std::source_location::current()};
}

void BM_EventLogThreaded(benchmark::State& state) {
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<EventLogSink> sink =
        EventLogSink::open({dir.path + "/events", std::nullopt}, start);
    if (sink->mode() != EventLogMode::Threaded) std::abort();
    EventLogLayer layer(std::make_shared<EventLogCaptures>(), start, sink);
    const log::EventRecord record = pkt_rx_record();
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state)
        layer.on_event(record);
    const std::uint64_t enqueued = sink->counters()->enqueued;
    const std::uint64_t dropped = sink->counters()->dropped;
    sink.reset();  // the writer finishes the queue before it ends
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Every line queued is written by the time the writer ends.
    state.counters["written_per_second"] = static_cast<double>(enqueued) / seconds;
    state.counters["written"] = static_cast<double>(enqueued);
    state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_EventLogThreaded)->UseRealTime();

void BM_FmtLineBufferedWrite(benchmark::State& state) {
    TempDir dir;
    std::FILE* f = std::fopen((dir.path + "/plain").c_str(), "a");
    if (f == nullptr) std::abort();
    const auto& v = pkt_rx_fields();
    fmt::memory_buffer line;
    std::uint64_t t = 1234;
    for (auto _ : state) {
        line.clear();
        fmt::format_to(std::back_inserter(line),
                       "PKT_RX node={} dst={} hops={} iface={} len={} ph={} type={} t={}\n",
                       "local", v[2].value, v[1].value, "tcp_0", v[3].value, v[4].value, v[5].value,
                       t);
        fwrite_unlocked(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FmtLineBufferedWrite)->UseRealTime();

void BM_EventLineBuild(benchmark::State& state) {
    const log::EventRecord record = pkt_rx_record();
    for (auto _ : state) {
        auto lines = build_event_lines(record, "local", 1234);
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLineBuild);

}  // namespace

BENCHMARK_MAIN();
