// Frames per second through the inbound dispatch, next to the primitive that bounds each kind:
//   duplicates, data for a local destination  vs  BM_FloorSha256AndReads/reads:1 (the packet
//       hash every frame costs, on the floor of bench/floors.hpp, then one random read that
//       depends on it over an array the size of the duplicate filter: the filter's lookup);
//   data to forward  vs  BM_FloorSha256AndReads/reads:2 (the hash, the filter's read and the
//       path table's);
//   batched frames  vs  the same floors and BM_PacketHashMany (the two-lane packet hash a
//       batch uses, over the same frames, 32 at a time);
//   announces the driver already verified  (no primitive goal: hashing and the tables);
//   announces needing verification  vs  BM_BareEd25519Verify of the same signed data.
// The single-frame goal at the default capacities: duplicates and local data at least half
// the rate of the one-read floor, forwarding at least half that of the two-read floor, all in
// one run.
// Packet logging is off, as in production. Data frames carry a counter in their payload so
// that each one is new to the duplicate filter; the floors hash the same counter.
// Data benchmarks take (payload bytes, table profile, batch): 100 or 465 bytes (a full
// packet); the compact (0) or default (1) capacities; frames one call each (1) or 32 to a
// handle_inbound_batch call. Every table a frame touches starts full, so with the default
// capacities the duplicate filter and the reverse table outgrow the caches and each frame pays
// memory misses on top. The duplicates replay frames the filter holds, in scattered order
// over all of it, so their slots are not in cache either. Forwarded frames go to the
// destinations of a full path table, in scattered order. Frames are handed over as a driver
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
#include "core/src/duplicate_filter.hpp"
#include "core/src/packet.hpp"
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

// Feeds frames stamped with the counters `next()` gives, one call each or in batches;
// `address(frame, counter)` may readdress each.
template <class Next, class Address>
void run_data(benchmark::State& state, Node& node, const Bytes& frame, Next&& next,
              Address&& address) {
    std::vector<Bytes> frames(batched(state) ? kBatch : 1, frame);
    const std::uint64_t allocations = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        for (Bytes& f : frames) {
            const std::uint64_t n = next();
            stamp(f, n);
            address(f, n);
        }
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

template <class Next>
void run_data(benchmark::State& state, Node& node, const Bytes& frame, Next&& next) {
    run_data(state, node, frame, next, [](Bytes&, std::uint64_t) {});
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
    const std::uint64_t paths = node.caps.path_table;
    for (std::uint64_t i = 0; i < paths; ++i)
        node.t->storage.insert_path(key_from<DestinationHash>(i), path);
    node.fill_filter();
    node.fill_reverse_table();
    // The destination hash of a frame with a transport id: after the flags, the hops and the id.
    constexpr std::size_t kDestinationAt = 2 + 16;
    Replay scatter{paths};
    std::uint64_t n = 0;
    run_data(
        state, node, data_frame(hash_of(2), node.t->identity.hash(), payload_of(state)),
        [&] { return ++n; },
        [&](Bytes& frame, std::uint64_t) {
            const DestinationHash to = key_from<DestinationHash>(scatter());
            std::memcpy(frame.data() + kDestinationAt, to.data(), to.size);
        });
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

// One random cycle through an array of the duplicate filter's size at the default capacities
// (Sattolo's shuffle): a read at a place the hash picks, then each next read at the place the
// one before gives, none of them known before the one before arrives.
class RandomReads {
public:
    RandomReads() {
        SeededRandom rng(3);
        const DuplicateFilter filter(TableCapacities::default_profile().packet_hashes, rng);
        const std::size_t bytes = filter.positions() * (2 * sizeof(PacketHash) + 2);
        next_.resize(bytes / sizeof(std::uint32_t));
        for (std::uint32_t i = 0; i < next_.size(); ++i)
            next_[i] = i;
        for (std::size_t i = next_.size() - 1; i > 0; --i)
            std::swap(next_[i], next_[detail::mix64(i) % i]);
    }
    std::size_t bytes() const { return next_.size() * sizeof(std::uint32_t); }
    std::uint32_t read(const floors::Digest& from, int reads) const {
        std::uint32_t at;
        std::memcpy(&at, from.data(), sizeof at);
        at %= static_cast<std::uint32_t>(next_.size());
        for (int i = 0; i < reads; ++i)
            at = next_[at];
        return at;
    }

private:
    std::vector<std::uint32_t> next_;
};

const RandomReads& random_reads() {
    static const RandomReads reads;
    return reads;
}

// The floors of the single-frame goal: the packet hash and one or two dependent reads.
void BM_FloorSha256AndReads(benchmark::State& state) {
    const RandomReads& reads = random_reads();
    const int count = static_cast<int>(state.range(1));
    Bytes frame = data_frame(hash_of(1), std::nullopt, payload_of(state));
    std::uint64_t n = 0;
    for (auto _ : state) {
        stamp(frame, ++n);
        benchmark::DoNotOptimize(reads.read(floors::sha256(frame), count));
    }
    state.counters["array_mb"] = static_cast<double>(reads.bytes()) / (1 << 20);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorSha256AndReads)->ArgNames({"bytes", "reads"})->ArgsProduct({{100, 465}, {1, 2}});

// The two-lane packet hash the batched dispatch uses, over batches of the same frames.
void BM_PacketHashMany(benchmark::State& state) {
    std::vector<Bytes> frames(kBatch, data_frame(hash_of(1), std::nullopt, payload_of(state)));
    std::vector<ByteView> views(frames.begin(), frames.end());
    std::vector<crypto::Sha256Digest> out(kBatch);
    std::uint64_t n = 0;
    for (auto _ : state) {
        for (Bytes& f : frames)
            stamp(f, ++n);
        packet_hash_many(views, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
}
BENCHMARK(BM_PacketHashMany)->Arg(100)->Arg(465);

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
