// The storage directory at full tables.
//  - write_snapshot of a full packet hash list (100,000 hashes) next to a bare write + fsync
//    of the same bytes (what the safe replacement costs over the write the disk needs anyway),
//    and next to the bare durable replacement of the same bytes (what our own code adds).
//  - The start-up over full tables (50,000 known destinations with app data, 100,000 packet
//    hashes, 1,000 ratchet files) next to a bare Identity::from_public_key loop over the same
//    50,000 keys, which the start-up cannot avoid.
//  - The flush at full tables (50,000 known destinations with app data and their announces
//    cached, a full duplicate filter), with 1, 1,000, 10,000 and 50,000 destinations heard
//    again with new app data since the last flush: how long it holds the node-core lock
//    (taking what changed, then keeping what the write folded), and the whole flush of the
//    known destinations (the taking, the fold straight into the file's bytes, the merge with
//    the file, the durable replacement, and letting go of what it replaced) next to the bare
//    durable replacement of the same bytes.
//  - A destination heard again, with the records the flush takes kept as it happens, next to
//    the bare tables.
//  - Heap per known destination in a fresh process: flushed, with every destination heard
//    again since the flush, and with every destination's app data changed since the flush.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "bench/bench_util.hpp"
#include "core/src/destination.hpp"
#include "core/src/random.hpp"
#include "std/src/storage/storage.hpp"
#include "std/src/storage/table_files.hpp"
#include "std/tests/temp_dir.hpp"

using namespace vorlane_core;
using namespace vorlane_std;
using vorlane_core::bench::key_from;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDestinations = 50000;
constexpr std::size_t kHashes = 100000;
constexpr std::size_t kRatchets = 1000;

std::vector<PacketHash> hashes() {
    std::vector<PacketHash> out;
    for (std::size_t i = 0; i < kHashes; ++i)
        out.push_back(key_from<PacketHash>(i));
    return out;
}

// Public keys that make identities, each made once.
const std::vector<PublicKeyBytes>& public_keys() {
    static const std::vector<PublicKeyBytes> keys = [] {
        SeededRandom rng(5);
        std::vector<PublicKeyBytes> out;
        for (std::size_t i = 0; i < kDestinations; ++i)
            out.push_back(Identity::from_rng(rng).public_key_bytes());
        return out;
    }();
    return keys;
}

void BM_WriteSnapshotHashes(benchmark::State& state) {
    vorlane_std::test::TempDir dir;
    const std::vector<PacketHash> list = hashes();
    const std::size_t bytes = encode_packet_hashlist(list).size();
    for (auto _ : state) {
        // The snapshot is taken under the node-core lock and measured with the flush; this
        // times what runs outside it.
        state.PauseTiming();
        StorageSnapshot snapshot;
        snapshot.storage_dir = dir.path();
        snapshot.packet_hashes = StorageSnapshot::PacketHashes{1, list};
        state.ResumeTiming();
        auto outcome = FileStorage::write_snapshot(std::move(snapshot));
        if (!outcome.packet_hashes_saved) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteSnapshotHashes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same bytes, written and synced in place.
void BM_BareWriteFsync(benchmark::State& state) {
    vorlane_std::test::TempDir dir;
    const Bytes bytes = encode_packet_hashlist(hashes());
    const fs::path path = fs::path(dir.path()) / "packet_hashlist";
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 ||
            ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::fsync(fd) != 0)
            state.SkipWithError("write failed");
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BareWriteFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes replaced the crash-safe way with nothing else: temporary file, fsync,
// rename, directory fsync. Against this, what write_snapshot adds is its own work (encoding,
// names, checks); against the in-place write above, what the safe replacement costs.
void durable_replace(benchmark::State& state, const fs::path& dir, const Bytes& bytes) {
    const fs::path path = dir / "table";
    const fs::path tmp = dir / "table.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0)
        state.SkipWithError("write failed");
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) state.SkipWithError("rename failed");
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) state.SkipWithError("directory sync failed");
    ::close(dfd);
}

void BM_BareDurableReplace(benchmark::State& state) {
    vorlane_std::test::TempDir dir;
    const Bytes bytes = encode_packet_hashlist(hashes());
    for (auto _ : state)
        durable_replace(state, dir.path(), bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BareDurableReplace)->Unit(benchmark::kMillisecond)->UseRealTime();

// A storage directory with full tables.
class FullDirectory {
public:
    FullDirectory() {
        const fs::path d = dir_.path();
        KnownDestinationMap map;
        const auto& keys = public_keys();
        for (std::size_t i = 0; i < kDestinations; ++i) {
            KnownDestination& e = map[key_from<DestinationHash>(i)];
            e.time = 1.7e9 + static_cast<double>(i);
            e.packet_hash = to_bytes(key_from<PacketHash>(i + 7));
            e.public_key = keys[i];
            e.app_data = vorlane_core::bench::random_bytes(40, static_cast<unsigned>(i));
        }
        if (!save_known_destinations(d / "known_destinations", map) ||
            !save_packet_hashlist(d / "packet_hashlist", hashes()))
            throw std::runtime_error("table files");
        FileRatchetStore store = FileRatchetStore::in(d);
        for (std::size_t i = 0; i < kRatchets; ++i)
            if (!store.write_known_ratchet(key_from<DestinationHash>(i),
                                           key_from<RatchetPublicKey>(i), 1.7e9))
                throw std::runtime_error("ratchet files");
        SeededRandom rng(1);
        if (!write_file_atomic(d / "transport_identity", Identity::from_rng(rng)))
            throw std::runtime_error("identity");
    }
    fs::path path() const { return dir_.path(); }

private:
    vorlane_std::test::TempDir dir_;
};

void BM_StartupFullTables(benchmark::State& state) {
    FullDirectory dir;
    SeededRandom rng(2);
    for (auto _ : state) {
        auto opened =
            FileStorage::open({dir.path(), TableCapacities::default_profile(), {}, {}}, rng);
        if (!opened || opened->storage.known_destinations().size() != kDestinations ||
            opened->storage.known_ratchets().size() != kRatchets)
            state.SkipWithError("start-up failed");
        benchmark::DoNotOptimize(opened);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDestinations));
}
BENCHMARK(BM_StartupFullTables)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: an identity from each stored public key.
void BM_FromPublicKeyLoop(benchmark::State& state) {
    const auto& keys = public_keys();
    for (auto _ : state) {
        for (const auto& key : keys) {
            auto identity = Identity::from_public_key(key);
            benchmark::DoNotOptimize(identity);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDestinations));
}
BENCHMARK(BM_FromPublicKeyLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The destinations of a busy node, made once: each one's public key and a cached announce with
// 40 bytes of app data. `announce(i, round)` is that announce with the last app-data byte
// flipped on odd rounds, so that every round differs from the one before: what the storage
// sees when a destination is heard again with new app data (its signature is not checked
// there).
struct Heard {
    struct Destination {
        DestinationHash hash;
        // As the node core makes it from the announce's public key.
        Identity identity;
        Bytes announce;
    };
    std::vector<Destination> all;

    Heard() {
        SeededRandom rng(3);
        all.reserve(kDestinations);
        for (std::size_t i = 0; i < kDestinations; ++i) {
            auto d = *vorlane_core::Destination::create(Identity::from_rng(rng), Direction::In,
                                                        DestinationType::Single, "bench",
                                                        {std::to_string(i)});
            const Bytes app = vorlane_core::bench::random_bytes(40, static_cast<unsigned>(i));
            all.push_back({d.hash, *Identity::from_public_key(d.identity->public_key_bytes()),
                           *d.announce(app, rng, 0, 1700000000)->pack()});
        }
    }
    Bytes announce(std::size_t i, std::uint64_t round) const {
        Bytes a = all[i].announce;
        a.back() ^= static_cast<std::uint8_t>(round & 1);
        return a;
    }
    // Destination i heard again in `round`: its announce cached anew and its identity entered
    // again, as the node core does for an announce it accepts.
    template <class Tables>
    void hear(Tables& s, std::size_t i, std::uint64_t round) const {
        s.insert_cached_announce(all[i].hash, announce(i, round));
        s.insert_known_identity(all[i].hash, all[i].identity);
    }
};
const Heard& heard() {
    static const Heard h;
    return h;
}

// A running node's storage at full tables: every known identity with its announce cached, a
// full duplicate filter, and a first flush behind it. Built once: google benchmark calls a
// benchmark function several times while it settles the iteration count.
struct FullStorage {
    Storage storage;
    vorlane_std::test::TempDir dir;
    std::uint64_t round = 0;

    // `n` destinations, spread over the whole table, heard again with new app data, and, with
    // `packet`, one packet seen: both parts dirty, as between two flushes of a busy node.
    void change(std::size_t n, bool packet) {
        ++round;
        if (packet) storage.add_packet_hash(PacketHash{});
        const std::size_t step = kDestinations / n;
        for (std::size_t k = 0; k < n; ++k)
            heard().hear(storage, k * step, round);
    }
    void flush() {
        auto snapshot = FileStorage::take_snapshot(storage, dir.path());
        if (!snapshot) std::abort();
        FileStorage::finish_flush(storage, FileStorage::write_snapshot(std::move(*snapshot)));
    }
};
FullStorage& full_storage() {
    // Destroyed at exit, which removes its directory.
    static std::unique_ptr<FullStorage> full = [] {
        SeededRandom rng(3);
        auto* f = new FullStorage{
            Storage(TableCapacities::default_profile(), kStoragePacketHashCapacity, rng), {}, 0};
        for (std::size_t i = 0; i < kDestinations; ++i)
            heard().hear(f->storage, i, 0);
        for (const PacketHash& h : hashes())
            f->storage.add_packet_hash(h);
        f->flush();
        return std::unique_ptr<FullStorage>(f);
    }();
    return *full;
}

// The two turns of the flush under the node-core lock, with `changed` destinations heard again
// since the last flush: taking what changed (with the copy of the full duplicate filter's
// 100,000 hashes), and, once the write is back, keeping what it folded and clearing the marks;
// each turn's mean is also given on its own (take_us, finish_us). The write between them is not
// timed, nor is letting go of what the flush held, which the driver does once the lock is
// released.
void BM_FlushLockHold(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    FullStorage& full = full_storage();
    const auto changed = static_cast<std::size_t>(state.range(0));
    Clock::duration take{}, finish{};
    for (auto _ : state) {
        state.PauseTiming();
        full.change(changed, true);
        state.ResumeTiming();
        const auto taking = Clock::now();
        auto snapshot = FileStorage::take_snapshot(full.storage, full.dir.path());
        take += Clock::now() - taking;
        if (!snapshot || !snapshot->known_destinations || !snapshot->packet_hashes)
            state.SkipWithError("flush failed");
        state.PauseTiming();
        SnapshotOutcome outcome = FileStorage::write_snapshot(std::move(*snapshot));
        if (!outcome.known_destinations_saved) state.SkipWithError("write failed");
        state.ResumeTiming();
        const auto finishing = Clock::now();
        FileStorage::finish_flush(full.storage, outcome);
        finish += Clock::now() - finishing;
        state.PauseTiming();
        outcome = {};
        state.ResumeTiming();
    }
    const auto mean_us = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() /
               static_cast<double>(state.iterations());
    };
    state.counters["changed"] = static_cast<double>(changed);
    state.counters["take_us"] = mean_us(take);
    state.counters["finish_us"] = mean_us(finish);
}
// A fixed count: each timed turn is short beside the untimed changes and write around it.
BENCHMARK(BM_FlushLockHold)
    ->Arg(1)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->ArgName("changed")
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole flush of the known destinations, `changed` destinations heard again since the last:
// the taking, the fold, the merge with the file, the encoding, the durable replacement and the
// keeping of what the write folded.
void BM_FlushKnownDestinations(benchmark::State& state) {
    FullStorage& full = full_storage();
    const auto changed = static_cast<std::size_t>(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        full.change(changed, false);
        state.ResumeTiming();
        full.flush();
        if (full.storage.known_destinations_dirty() || full.storage.packet_hashes_dirty())
            state.SkipWithError("write failed");
        bytes = full.storage.known_destinations_file().size;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FlushKnownDestinations)
    ->Arg(1)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->ArgName("changed")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One destination of 50,000 heard again, under the node-core lock as the node core does it:
// its announce cached anew (the copy of its bytes included) and its identity entered again,
// with the same app data (0) or new app data (1). Against the storage that records what the
// next flush needs (storage:1), the bare tables without records (storage:0), which is what
// hearing cost when the flush did that work under the lock instead.
template <class Tables>
Tables& heard_tables() {
    static std::unique_ptr<Tables> tables = [] {
        SeededRandom rng(6);
        std::unique_ptr<Tables> t;
        if constexpr (std::is_same_v<Tables, Storage>)
            t = std::make_unique<Storage>(TableCapacities::default_profile(),
                                          kStoragePacketHashCapacity, rng);
        else
            t = std::make_unique<Tables>(TableCapacities::default_profile());
        for (std::size_t i = 0; i < kDestinations; ++i)
            heard().hear(*t, i, 0);
        return t;
    }();
    return *tables;
}

template <class Tables>
void hear_again(benchmark::State& state, Tables& tables) {
    const bool new_data = state.range(1) != 0;
    std::uint64_t n = 0;
    for (auto _ : state) {
        heard().hear(tables, n % kDestinations, new_data ? n / kDestinations + 1 : 0);
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HearAgain(benchmark::State& state) {
    if (state.range(0) == 0)
        hear_again(state, heard_tables<MemoryStorage>());
    else
        hear_again(state, heard_tables<Storage>());
}
BENCHMARK(BM_HearAgain)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"storage", "new_data"});

// Heap per known destination, in a fresh process: 50,000 destinations heard (identity, cached
// announce) and flushed; then all of them heard again with the same announces' data, as
// between two flushes of a busy node; then, after a flush, all of them heard again with new
// app data. Each figure is the heap above the empty storage, divided by the destinations.
void BM_KnownDestinationMemory(benchmark::State& state) {
    using vorlane_core::bench::heap_in_use;
    heard();
    std::array<double, 3> per{};
    for (auto _ : state) {
        auto measured = vorlane_core::bench::in_fresh_process<std::array<double, 3>>([] {
            vorlane_std::test::TempDir dir;
            SeededRandom rng(4);
            Storage s(TableCapacities::default_profile(), kStoragePacketHashCapacity, rng);
            auto flush = [&] {
                auto snapshot = FileStorage::take_snapshot(s, dir.path());
                if (!snapshot) std::abort();
                FileStorage::finish_flush(s, FileStorage::write_snapshot(std::move(*snapshot)));
            };
            const std::uint64_t before = heap_in_use();
            auto per_destination = [&] {
                return static_cast<double>(heap_in_use() - before) /
                       static_cast<double>(kDestinations);
            };
            std::array<double, 3> v{};
            for (std::size_t i = 0; i < kDestinations; ++i)
                heard().hear(s, i, 0);
            flush();
            v[0] = per_destination();
            for (std::size_t i = 0; i < kDestinations; ++i)
                heard().hear(s, i, 0);
            v[1] = per_destination();
            flush();
            for (std::size_t i = 0; i < kDestinations; ++i)
                heard().hear(s, i, 1);
            v[2] = per_destination();
            return v;
        });
        if (!measured) state.SkipWithError("child failed");
        per = measured.value_or(per);
    }
    state.counters["bytes_per_destination_flushed"] = per[0];
    state.counters["bytes_per_destination_heard_again"] = per[1];
    state.counters["bytes_per_destination_new_app_data"] = per[2];
}
BENCHMARK(BM_KnownDestinationMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the bytes of that file replaced durably, with nothing else.
void BM_BareDurableReplaceKnownDestinations(benchmark::State& state) {
    FullStorage& full = full_storage();
    const auto file =
        FileStorage::load_known_destinations(fs::path(full.dir.path()) / "known_destinations");
    if (!file || file->size() != kDestinations) std::abort();
    const Bytes bytes = encode_known_destinations(*file);
    vorlane_std::test::TempDir dir;
    for (auto _ : state)
        durable_replace(state, dir.path(), bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BareDurableReplaceKnownDestinations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
