// AutoInterface: the duplicate check of every received frame against one SHA-256 of the same
// bytes (the check hashes each frame once, then scans a full ring), and the memory one peer
// costs with its entry, channels, statistics, handle and parked send task.
#include "bench/floors.hpp"

#include <malloc.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <asio/io_context.hpp>

#include "std/src/channel/queue.hpp"
#include "std/src/channel/watch.hpp"
#include "std/src/interfaces/auto_interface/auto_interface.hpp"

namespace {

using namespace vorlane_std;
using namespace vorlane_std::interfaces::auto_interface;
namespace floors = vorlane_core::bench::floors;

// Many distinct frames, so neither side hashes bytes it just hashed from a warm cache line
// by line in the same order every time.
std::vector<vorlane_core::Bytes> frames(std::size_t n, std::size_t len) {
    std::vector<vorlane_core::Bytes> out(n, vorlane_core::Bytes(len));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < len; ++j)
            out[i][j] = static_cast<std::uint8_t>(i * 131 + j * 7 + (i >> 8));
    return out;
}

void IsDuplicateFrameFullRing(benchmark::State& state) {
    const auto pool = frames(4096, static_cast<std::size_t>(state.range(0)));
    DuplicateRing ring;
    Clock::time_point now{};
    for (std::size_t i = 0; i < kDuplicateRingLen; ++i)
        is_duplicate_frame(ring, pool[i], now);
    std::size_t i = kDuplicateRingLen;
    for (auto _ : state) {
        benchmark::DoNotOptimize(is_duplicate_frame(ring, pool[i % pool.size()], now));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IsDuplicateFrameFullRing)->Arg(500);

void BareSha256(benchmark::State& state) {
    const auto pool = frames(4096, static_cast<std::size_t>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(floors::sha256(pool[i % pool.size()]));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareSha256)->Arg(500);

// Heap per peer in this process: 256 peers made by discovery packets, their handles held as
// the driver holds them and their send tasks started and parked on their channels.
void PeerEntryBytes(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context io;
        auto [tx, rx] = channel::bounded<interfaces::InterfaceHandle>(kMaxPeers);
        auto [count_tx, count_rx] = channel::watch<std::size_t>(0);
        AutoState s{.executor = io.get_executor(),
                    .unicast_port = 29717,
                    .instance_tag = {1, 1, 1, 1, 1, 1, 1, 1},
                    .next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(1),
                    .interface_channel = std::move(tx),
                    .peer_count = std::move(count_tx)};
        AutoNic nic;
        nic.multicast = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::v6());
        nic.unicast = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::v6());
        nic.data = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::v6());
        nic.name = "eth0";
        nic.index = 1;
        s.nics.push_back(std::move(nic));
        std::vector<vorlane_core::Bytes> packets;
        std::vector<Ipv6Bytes> sources;
        for (std::size_t i = 0; i < kMaxPeers; ++i) {
            Ipv6Bytes a{0xfe, 0x80};
            a[14] = static_cast<std::uint8_t>(i >> 8);
            a[15] = static_cast<std::uint8_t>(i + 1);
            const Token t = discovery_token("galden", ipv6_text(a));
            packets.emplace_back(t.begin(), t.end());
            sources.push_back(a);
        }
        s.peers.reserve(kMaxPeers);
        std::vector<interfaces::InterfaceHandle> held;
        held.reserve(kMaxPeers);
        io.poll();
        io.restart();
        const auto before = mallinfo2().uordblks;
        for (std::size_t i = 0; i < kMaxPeers; ++i)
            handle_discovery_packet(s, packets[i], sources[i], 0, Clock::time_point{});
        while (auto h = rx.try_receive())
            held.push_back(std::move(*h));
        io.poll();
        const auto after = mallinfo2().uordblks;
        if (held.size() != kMaxPeers) std::abort();
        state.counters["bytes_per_peer"] =
            static_cast<double>(after - before) / static_cast<double>(kMaxPeers);
    }
}
BENCHMARK(PeerEntryBytes)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
