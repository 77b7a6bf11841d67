// The BLE main loop's receive path: each fragment of a 500-byte frame at ATT MTU 185 arriving
// as a PeripheralData event (its bytes copied into the event, as the write-socket reader
// hands them over), handled by the loop (identified central, reassembly, the received-byte
// counter, the abandon drain) and the whole frame put on the inbound channel, from which the
// driver's side takes it. The BlueZ steps are carried out in memory. Next to it the floor: a
// bare reassembly of the same fragments, each one's header read and its payload copied into
// its place in a buffer allocated once, the frame complete at its last fragment.
//
// Figures in the issue note come from: taskset -c 1 build/release/bench/bench_ble_loop
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_util.hpp"
#include "core/src/framing/ble.hpp"
#include "core/src/packet.hpp"
#include "std/src/interfaces/ble/main_loop.hpp"

namespace {

using namespace vorlane_std::interfaces::ble;
using vorlane_core::Bytes;
namespace fr = vorlane_core::framing;
namespace channel = vorlane_std::channel;

constexpr std::size_t kFrame = 500;
constexpr std::size_t kMtu = 185;

BleIdentity identity(std::uint8_t n) {
    BleIdentity id{};
    id[0] = n;
    return id;
}

const BleAddress kCentral = address_from_key(0xC00000000003);

void BM_BareReassembly(benchmark::State& state) {
    const Bytes frame = vorlane_core::bench::random_bytes(kFrame, 1);
    const auto fragments = *fr::ble_fragment(frame, kMtu);
    const std::size_t payload = fr::ble_fragment_payload(kMtu);
    Bytes buffer(kFrame);
    std::size_t frames = 0;
    for (auto _ : state) {
        for (const Bytes& f : fragments) {
            const std::size_t sequence = (std::size_t{f[1]} << 8) | f[2];
            const std::size_t total = (std::size_t{f[3]} << 8) | f[4];
            const std::size_t len = f.size() - fr::kBleHeaderSize;
            std::memcpy(buffer.data() + sequence * payload, f.data() + fr::kBleHeaderSize, len);
            if (sequence + 1 == total) {
                ++frames;
                benchmark::DoNotOptimize(buffer.data());
            }
        }
    }
    if (static_cast<benchmark::IterationCount>(frames) != state.iterations())
        state.SkipWithError("a frame was lost");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_BareReassembly);

void BM_LoopReceive(benchmark::State& state) {
    const Bytes frame = vorlane_core::bench::random_bytes(kFrame, 1);
    const auto fragments = *fr::ble_fragment(frame, kMtu);
    auto stats = std::make_shared<vorlane_std::interfaces::InterfaceStats>();
    BleLoop loop("ble_0", BleSettings{}, identity(0xEE), address_from_key(1), 1, stats);
    LoopSteps steps;
    const BleIdentity peer = identity(3);
    loop.on_event(BleEvent{BleEvent::PeripheralData{kCentral, kMtu, Bytes{1}}}, 0, steps);
    loop.on_event(
        BleEvent{BleEvent::PeripheralData{kCentral, kMtu, Bytes(peer.begin(), peer.end())}}, 0,
        steps);
    steps.clear();
    auto [tx, rx] = channel::bounded<Bytes>(256);
    std::uint64_t now = 0;
    std::size_t frames = 0;
    // The event's buffer is filled anew for each fragment, as the write-socket reader fills
    // its datagram buffer.
    BleEvent event{BleEvent::PeripheralData{kCentral, kMtu, Bytes(kMtu)}};
    auto& data = std::get<BleEvent::PeripheralData>(event.value);
    for (auto _ : state) {
        for (const Bytes& f : fragments) {
            data.bytes.assign(f.begin(), f.end());
            loop.on_event(event, ++now, steps);
            for (LoopStep& step : steps)
                if (auto* d = std::get_if<LoopStep::Deliver>(&step.value))
                    (void)tx.try_send(std::move(d->frame));
            steps.clear();
        }
        if (auto got = rx.try_receive()) {
            ++frames;
            benchmark::DoNotOptimize(got->data());
        }
    }
    if (static_cast<benchmark::IterationCount>(frames) != state.iterations())
        state.SkipWithError("a frame was lost");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_LoopReceive);

}  // namespace

BENCHMARK_MAIN();
