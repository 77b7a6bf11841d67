// Frames per second through the inbound dispatch, next to the primitive that bounds each kind:
//   duplicates, data for a local destination, data to forward  vs  BM_FloorSha256PerFrame
//       (the packet hash every frame costs, over the same frames, on the floor of
//       bench/floors.hpp);
//   announces the driver already verified  (no primitive goal: hashing and the tables);
//   announces needing verification  vs  BM_BareEd25519Verify of the same signed data.
// Packet logging is off, as in production. Data frames carry a counter in their payload so
// that each one is new to the duplicate filter; the bare loop writes the same counter.
// Data benchmarks take (payload bytes, table profile, batch): 100 or 465 bytes (a full
// packet); the compact (0) or default (1) capacities; frames one call each (1) or 32 to a
// handle_inbound_batch call. Every table a frame touches starts full, so with the default
// capacities the duplicate filter and the reverse table outgrow the caches and each frame pays
// memory misses on top. The duplicates replay frames the filter holds, in scattered order
// over all of it, so their slots are not in cache either. Frames are handed over as a driver
// hands its received buffers, so a forwarded frame goes out in its own buffer; the sent buffer
// receives the next frame (a copy of its bytes, paid in the loop). allocs_per_frame counts the
// heap allocations made per frame: none is the goal.
#include "bench/floors.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "bench/bench_util.hpp"
#include "core/src/random.hpp"
#include "core/src/transport/transport.hpp"

// Every allocation through operator new, counted (aligned forms keep the library's own).
std::atomic<std::uint64_t> g_allocations{0};

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Replacing both halves pairs them again; the compiler, seeing free() inlined where the
// library's operator new was called, cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

using namespace vorlane_core;
using vorlane_core::bench::key_from;
namespace floors = vorlane_core::bench::floors;

namespace {

constexpr InterfaceId kIn = 1;
constexpr InterfaceId kOut = 2;
constexpr std::uint64_t kWall = 1'800'000'000;
constexpr std::size_t kBatch = 32;

struct Node {
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    SeededRandom rng{11};
    TableCapacities caps;
    std::unique_ptr<Transport> t;

    explicit Node(bool transport_enabled, bool default_tables = true)
        : caps(default_tables ? TableCapacities::default_profile()
                              : TableCapacities::compact_profile()) {
        if (sodium_init() < 0) std::abort();
        time->set_wall_secs(kWall);
        TransportConfig config;
        config.transport_enabled = transport_enabled;
        Storage storage(caps, caps.packet_hashes, rng);
        t = std::make_unique<Transport>(config, Clock(MonotonicInstant{}, time), std::move(storage),
                                        Identity::from_rng(rng));
        t->register_interface(kIn, "in");
        t->register_interface(kOut, "out");
        t->set_interface_ingress_control(kIn, false);
    }
    // The duplicate filter one short of turning over, with hashes of nothing the benchmark
    // sends.
    void fill_filter() {
        for (std::uint64_t n = 0; n < caps.packet_hashes + 1; ++n)
            t->storage.add_packet_hash(key_from<Hash32>(n + (1ULL << 40)));
    }
    void fill_reverse_table() {
        for (std::uint64_t n = 0; n < caps.reverse_table; ++n)
            t->storage.insert_reverse_entry(key_from<Hash16>(n + (1ULL << 41)), {0, 1, 2});
    }
    // The node core takes the queues after each call; keep their capacity.
    void drain() {
        t->events.clear();
        t->transmit_queue.clear();
    }
    // A buffer sent on goes back to the frames that were handed over and left empty, as a
    // driver that receives into the buffers it has sent would do, and takes the received
    // bytes of `frame` again.
    void recycle(std::vector<Bytes>& frames, const Bytes& frame) {
        auto slot = frames.begin();
        for (TransmitAction& action : t->transmit_queue) {
            auto* sent = std::get_if<transmit::SendOnInterface>(&action);
            if (!sent) continue;
            slot = std::find_if(slot, frames.end(), [](const Bytes& f) { return f.empty(); });
            if (slot == frames.end()) break;
            *slot = std::move(sent->data);
            slot->assign(frame.begin(), frame.end());
        }
    }
};

DestinationHash hash_of(std::uint8_t fill) {
    DestinationHash h;
    h.bytes.fill(fill);
    return h;
}

Bytes data_frame(const DestinationHash& to, std::optional<TransportId> via,
                 std::size_t payload = 100) {
    Packet p;
    p.destination_hash = to;
    if (via) {
        p.header_type = HeaderType::Header2;
        p.transport_type = TransportType::Transport;
        p.transport_id = via;
    }
    p.payload_data = PacketPayload(Bytes(payload, 0x5A));
    return *p.pack();
}

// Makes the frame new: a counter in the last 8 payload bytes.
void stamp(Bytes& frame, std::uint64_t n) {
    std::memcpy(frame.data() + frame.size() - 8, &n, 8);
}

std::size_t payload_of(const benchmark::State& state) {
    return static_cast<std::size_t>(state.range(0));
}
bool default_tables(const benchmark::State& state) {
    return state.range(1) != 0;
}
bool batched(const benchmark::State& state) {
    return state.range(2) != 1;
}
void data_args(benchmark::internal::Benchmark* b) {
    for (long payload : {100, 465})
        for (long profile : {0, 1})
            for (long batch : {1L, static_cast<long>(kBatch)})
                b->Args({payload, profile, batch});
}

// Feeds frames stamped with the counters `next()` gives, one call each or in batches.
template <class Next>
void run_data(benchmark::State& state, Node& node, const Bytes& frame, Next&& next) {
    std::vector<Bytes> frames(batched(state) ? kBatch : 1, frame);
    const std::uint64_t allocations = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        for (Bytes& f : frames)
            stamp(f, next());
        if (frames.size() == 1) {
            std::optional<Hash32> slot;
            if (!node.t->handle_inbound_owned(kIn, frames[0], slot, false))
                state.SkipWithError("refused");
        } else {
            node.t->handle_inbound_batch_owned(kIn, frames);
        }
        node.recycle(frames, frame);
        node.drain();
    }
    const auto handled = static_cast<double>(state.iterations() * frames.size());
    state.counters["allocs_per_frame"] =
        static_cast<double>(g_allocations.load(std::memory_order_relaxed) - allocations) / handled;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames.size()));
}

// Frames with counters 0..count-1 entered into the filter as a first arrival would; the
// replay then walks them in a scattered order that visits each once per round.
struct Replay {
    std::uint64_t count;
    std::uint64_t i = 0;
    std::uint64_t operator()() {
        // A stride coprime with the count, far from any small step.
        constexpr std::uint64_t kStride = 2'654'435'761;
        i = (i + kStride) % count;
        return i;
    }
};

void BM_InboundDuplicate(benchmark::State& state) {
    Node node(true, default_tables(state));
    node.t->local_destinations.insert(hash_of(1));
    Bytes frame = data_frame(hash_of(1), std::nullopt, payload_of(state));
    // Exactly as many as the filter holds without turning over: every one stays remembered.
    const std::uint64_t count = node.caps.packet_hashes + 1;
    for (std::uint64_t n = 0; n < count; ++n) {
        stamp(frame, n);
        node.t->storage.add_packet_hash(packet_hash(frame));
    }
    run_data(state, node, frame, Replay{count});
    const auto drops = node.t->counters.drops[static_cast<std::size_t>(DropReason::Duplicate)];
    if (drops != node.t->counters.packets_received) state.SkipWithError("not all duplicates");
}
BENCHMARK(BM_InboundDuplicate)->Apply(data_args);

void BM_InboundLocalData(benchmark::State& state) {
    Node node(false, default_tables(state));
    node.t->local_destinations.insert(hash_of(1));
    node.fill_filter();
    std::uint64_t n = 0;
    run_data(state, node, data_frame(hash_of(1), std::nullopt, payload_of(state)),
             [&] { return ++n; });
}
BENCHMARK(BM_InboundLocalData)->Apply(data_args);

void BM_InboundForward(benchmark::State& state) {
    Node node(true, default_tables(state));
    PathEntry path;
    path.interface = kOut;
    path.hops = 3;
    path.next_hop = TransportId(hash_of(9).bytes);
    path.expires = 1'000'000;
    for (std::uint8_t i = 0; i < 4; ++i)
        path.random_blobs.push_back(RandomBlob{i});
    node.t->storage.insert_path(hash_of(2), path);
    node.fill_filter();
    node.fill_reverse_table();
    std::uint64_t n = 0;
    run_data(state, node, data_frame(hash_of(2), node.t->identity.hash(), payload_of(state)),
             [&] { return ++n; });
    if (node.t->counters.packets_forwarded != node.t->counters.packets_received)
        state.SkipWithError("not forwarded");
}
BENCHMARK(BM_InboundForward)->Apply(data_args);

void BM_FloorSha256PerFrame(benchmark::State& state) {
    Bytes frame = data_frame(hash_of(1), std::nullopt, payload_of(state));
    std::uint64_t n = 0;
    for (auto _ : state) {
        stamp(frame, ++n);
        benchmark::DoNotOptimize(floors::sha256(frame));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorSha256PerFrame)->Arg(100)->Arg(465);

// Announces of many destinations, each a newer emission than the last one of its destination.
struct AnnounceSet {
    std::vector<Bytes> frames;
    std::vector<Bytes> signed_data;
    std::vector<std::array<std::uint8_t, 32>> keys;

    AnnounceSet(std::size_t destinations, std::size_t rounds) {
        SeededRandom rng(5);
        std::vector<Destination> ds;
        for (std::size_t i = 0; i < destinations; ++i)
            ds.push_back(*Destination::create(Identity::from_rng(rng), Direction::In,
                                              DestinationType::Single, "bench", {"inbound"}));
        for (std::size_t r = 0; r < rounds; ++r)
            for (auto& d : ds) {
                Packet p = *d.announce(std::nullopt, rng, 0, kWall + r);
                const ByteView pl = p.payload();
                frames.push_back(*p.pack());
                signed_data.push_back(concat({d.hash.view(), pl.first(84), pl.subspan(148)}));
                keys.push_back(d.identity->ed25519_public());
            }
    }
};

void BM_InboundAnnounceVerified(benchmark::State& state) {
    Node node(false);
    AnnounceSet set(1024, 1);
    // The driver verified the signature; each round gets a new random hash and emission.
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        Bytes& frame = set.frames[i];
        if (++i == set.frames.size()) {
            i = 0;
            ++n;
        }
        const std::size_t random_at = kHeader1Size + 64 + 10;
        std::memcpy(frame.data() + random_at, &n, 5);
        const std::uint64_t emission = kWall + n;
        for (std::size_t b = 0; b < 5; ++b)
            frame[random_at + 5 + b] = static_cast<std::uint8_t>(emission >> (8 * (4 - b)));
        std::optional<Hash32> slot;
        auto r = node.t->handle_inbound(kIn, frame, slot, true);
        if (!r) state.SkipWithError("refused");
        node.drain();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["accepted"] = static_cast<double>(node.t->counters.announces_accepted);
}
BENCHMARK(BM_InboundAnnounceVerified);

const AnnounceSet& signed_set() {
    static const AnnounceSet set(2000, 5);
    return set;
}

void BM_InboundAnnounceUnverified(benchmark::State& state) {
    Node node(false);
    const auto& set = signed_set();
    std::size_t i = 0;
    for (auto _ : state) {
        std::optional<Hash32> slot;
        auto r = node.t->handle_inbound(kIn, set.frames[i], slot, false);
        if (!r) state.SkipWithError("refused");
        if (++i == set.frames.size()) i = 0;
        node.drain();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["accepted"] = static_cast<double>(node.t->counters.announces_accepted);
}
BENCHMARK(BM_InboundAnnounceUnverified)->Iterations(10'000);

void BM_BareEd25519Verify(benchmark::State& state) {
    const auto& set = signed_set();
    std::size_t i = 0;
    for (auto _ : state) {
        const ByteView frame = set.frames[i];
        const std::uint8_t* sig = frame.data() + kHeader1Size + 84;
        int r = crypto_sign_ed25519_verify_detached(sig, set.signed_data[i].data(),
                                                    set.signed_data[i].size(), set.keys[i].data());
        if (r != 0) state.SkipWithError("signed data rebuilt wrongly");
        if (++i == set.frames.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEd25519Verify)->Iterations(10'000);

}  // namespace

BENCHMARK_MAIN();
