// The BLE link table's data path: a 500-byte frame cut into fragments (into fragment buffers
// reused from frame to frame) and put back together through a link's on_fragment, at the
// smallest, a common and the largest ATT MTU, next to the bare byte movement the job needs
// (each fragment-sized piece copied into a fragment and out again, into buffers kept from
// frame to frame). Then the transmit plan of one frame over four links, which cuts fresh
// fragments for the queues it fills.
//
// Figures in the issue note come from: taskset -c 0 build/release/bench/bench_ble
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_util.hpp"
#include "core/src/framing/ble.hpp"
#include "core/src/packet.hpp"
#include "std/src/interfaces/ble/links/links.hpp"

namespace {

using namespace vorlane_std::interfaces::ble;
using vorlane_core::Bytes;
namespace fr = vorlane_core::framing;

constexpr std::size_t kFrame = vorlane_core::kMtu;

BleIdentity identity(std::uint8_t n) {
    BleIdentity id{};
    id[0] = n;
    return id;
}

// The floor: the bytes of one frame copied, a fragment's worth at a time, into a fragment
// after its header and back out into the message.
void BM_MemcpyPieces(benchmark::State& state) {
    const std::size_t mtu = static_cast<std::size_t>(state.range(0));
    const std::size_t piece = fr::ble_fragment_payload(mtu);
    const Bytes frame = vorlane_core::bench::random_bytes(kFrame, 1);
    Bytes fragment(mtu);
    Bytes message(kFrame);
    for (auto _ : state) {
        for (std::size_t at = 0; at < frame.size(); at += piece) {
            const std::size_t n = std::min(piece, frame.size() - at);
            std::memcpy(fragment.data() + fr::kBleHeaderSize, frame.data() + at, n);
            benchmark::DoNotOptimize(fragment.data());
            std::memcpy(message.data() + at, fragment.data() + fr::kBleHeaderSize, n);
        }
        benchmark::DoNotOptimize(message.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_MemcpyPieces)->Arg(23)->Arg(185)->Arg(517);

// A table of four links, the frame arriving on the third.
struct Links {
    BleLinkTable table{identity(0xEE), {}, 4};
    BleAddress at = address_from_key(3);
    Links() {
        table.insert_link(identity(1), address_from_key(1), BleRole::Peripheral, 185, 0);
        table.insert_link(identity(2), address_from_key(2), BleRole::Peripheral, 23, 0);
        table.insert_link(identity(3), at, BleRole::Peripheral, 247, 0);
        table.insert_link(identity(4), address_from_key(4), BleRole::Central, 517, 0);
    }
};

void BM_FragmentAndReassemble(benchmark::State& state) {
    const std::size_t mtu = static_cast<std::size_t>(state.range(0));
    const Bytes frame = vorlane_core::bench::random_bytes(kFrame, 1);
    Links l;
    std::uint64_t now = 0;
    std::vector<Bytes> fragments;
    for (auto _ : state) {
        if (!fr::ble_fragment_into(frame, mtu, fragments)) state.SkipWithError("cut");
        for (const Bytes& f : fragments) {
            CentralWriteOutcome o = l.table.on_fragment(l.at, BleRole::Peripheral, f, ++now);
            benchmark::DoNotOptimize(o);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_FragmentAndReassemble)->Arg(23)->Arg(185)->Arg(517);

// The receive half alone, fragments cut once.
void BM_Reassemble(benchmark::State& state) {
    const std::size_t mtu = static_cast<std::size_t>(state.range(0));
    const Bytes frame = vorlane_core::bench::random_bytes(kFrame, 1);
    const auto fragments = *fr::ble_fragment(frame, mtu);
    Links l;
    std::uint64_t now = 0;
    for (auto _ : state) {
        for (const Bytes& f : fragments) {
            CentralWriteOutcome o = l.table.on_fragment(l.at, BleRole::Peripheral, f, ++now);
            benchmark::DoNotOptimize(o);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_Reassemble)->Arg(23)->Arg(185)->Arg(517);

// The link's reassembler alone, for the share of the table's work around it.
void BM_ReassemblerPush(benchmark::State& state) {
    const std::size_t mtu = static_cast<std::size_t>(state.range(0));
    const Bytes frame = vorlane_core::bench::random_bytes(kFrame, 1);
    const auto fragments = *fr::ble_fragment(frame, mtu);
    fr::BleReassembler r(fr::BleMtuRange{}, kFrame);
    std::uint64_t now = 0;
    for (auto _ : state) {
        for (const Bytes& f : fragments) {
            fr::BleReassembly o = r.push(f, ++now);
            benchmark::DoNotOptimize(o);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_ReassemblerPush)->Arg(23)->Arg(185)->Arg(517);

// One frame planned over four links (three peripheral-role, one central-role): flooded, and
// routed to the central-role link.
void BM_PlanTx(benchmark::State& state) {
    const Bytes frame = vorlane_core::bench::random_bytes(kFrame, 2);
    Links l;
    std::optional<BleIdentity> dest;
    if (state.range(0) == 1) dest = identity(4);
    for (auto _ : state) {
        TxPlan p = l.table.plan_tx(frame, dest);
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_PlanTx)->ArgName("routed")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
