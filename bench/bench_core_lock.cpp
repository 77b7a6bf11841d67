// The node-core lock while a propagation node works: how long each holder keeps it, and what
// that costs the clients the node serves. Node A is the engine in a real driver loop, serving
// the shared instance the others join:
//
//   SyncWhileClientsSend/1: a sync of 10 MB (10 stored messages of 1 MB, random bytes like the
//     encrypted messages they stand for; 10 resource segments) goes out to a peer (B, another
//     engine) while 4 clients (C, a third driver) each send a packet upload every 20 ms and
//     wait for its proof. Each iteration is one sync, after one unmeasured sync that warms the
//     process up.
//   SyncWhileClientsSend/0: the same clients for 4 s with no sync: their proof times without it.
//   SyncWhileClientsSend/2: the same clients, with no sync, while a transfer's bare work (below)
//     runs beside them once, its receiving end's decryption and hash on a thread of its own:
//     what the transfer's processor time alone does to their proofs.
//   PurgesInGetWhileWriterBusy: a client fetches 100 of its messages one /get at a time, each
//     request naming the message fetched before so that it is deleted, while 4 other links
//     upload 900 kB messages one after another and keep the store's writer busy (with smaller
//     ones its syncs are too short to hold a deletion up), after uploads alone that warm the
//     process up. The holds of that intake count too; get_hook_* is the /get path alone.
//   BareCompressEncrypt10MB: what a transfer of the same 10 MB cannot do without: each
//     segment's bzip2 attempt (the bytes do not shrink, so they go plain) and its encryption
//     under a link key.
//
// Counters: the lock's hold times over the measured windows, every holder (hold_p50_us,
// hold_p99_us, hold_max_us) and the most processor time any one hold took (hold_cpu_max_us: a
// hold far longer than that waited for a processor, not for work); the clients' packet proof
// times (proof_p50_ms, proof_p99_ms), split into the way to the engine's hook (proof_in_p99_ms),
// the node's own part up to the proof in a hook's output (proof_node_p50_ms, proof_node_p99_ms:
// the store's write and sync, then the commit) and the way back (proof_back_p99_ms); the
// transfer's own time from the offer's answer to the last segment's proof (transfer_s), beside
// the bare work (bare_s, transfer_vs_bare); for the purges, the engine's time for each /get
// (get_hook_p99_us, get_hook_max_us) and the client's wait for its answer (get_p50_ms,
// get_p99_ms); in the sync case also the peer's own lock while it receives (peer_hold_*). The
// holders that kept the lock longest are printed to standard error by the place they took it, with
// what each place's longest hold took besides work: page faults (memory the kernel first hands
// out), waits (the holder blocked, on another lock or a file) and preemptions (another thread's
// turn on the processor); then the engine's slowest events by kind.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.hpp"
#include "core/src/crypto/sha256.hpp"
#include "core/src/crypto/token.hpp"
#include "core/src/destination.hpp"
#include "core/src/identity.hpp"
#include "core/src/packet.hpp"
#include "core/src/resource/bz2.hpp"
#include "core/src/resource/outgoing.hpp"
#include "daemon/src/engine/engine.hpp"
#include "daemon/src/engine/peering.hpp"
#include "std/src/allocator.hpp"
#include "std/src/driver/builder.hpp"
#include "std/src/driver/node.hpp"
#include "std/src/file_propagation_store.hpp"
#include "std/src/sync_ext.hpp"
#include "std/tests/two_drivers.hpp"
#include "umbel/src/propagation_node/transfer.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::DestinationHash;
using vorlane_core::Hash16;
using vorlane_core::Hash32;
using vorlane_core::Identity;
using vorlane_core::LinkId;
using vorlane_core::NodeCore;
using vorlane_core::NodeOutput;
using vorlane_std::test::Side;
namespace driver = vorlane_std::driver;
namespace ev = vorlane_core::node_event;

constexpr std::size_t kSyncMessages = 10;
// Stored size, stamp included: ten of them and their envelopes stay under a 10,240 kB sync
// limit, and one is within what a download answer carries.
constexpr std::size_t kSyncMessageSize = 1'000'000;
constexpr std::size_t kPacketClients = 4;
constexpr auto kPacketPace = 20ms;
constexpr std::size_t kPacketData = 150;
constexpr std::size_t kPurges = 100;
constexpr std::size_t kPurgedData = 300;
constexpr std::size_t kUploadLinks = 4;
// Uploads of the purge case before its measured rounds: about what two rounds take in.
constexpr std::size_t kWarmUpUploads = 250;
constexpr std::size_t kUploadData = 900'000;
constexpr std::size_t kStampSize = 32;
constexpr auto kQuietWindow = 4s;
constexpr auto kBound = 120s;

double us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}
double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The value at or below which a share `p` of `v` lies; 0 for none.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank > 0 ? rank - 1 : 0)];
}

DestinationHash delivery_hash_of(const Identity& identity) {
    return vorlane_core::destination_hash_from_name_and_identity(
        vorlane_core::name_hash("umbel", {"delivery"}), identity.hash());
}
DestinationHash propagation_hash_of(const Identity& identity) {
    return vorlane_core::destination_hash_from_name_and_identity(
        vorlane_core::name_hash("umbel", {"propagation"}), identity.hash());
}

// A message's data (umbel data, before its stamp) for `mailbox`, random past the hash.
Bytes umbel_data(std::size_t size, const DestinationHash& mailbox, std::mt19937_64& rng) {
    Bytes d(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t w = rng();
        std::memcpy(d.data() + i, &w, std::min<std::size_t>(8, size - i));
    }
    std::copy(mailbox.bytes.begin(), mailbox.bytes.end(), d.begin());
    return d;
}

// A message as the store keeps it: its data, then an empty stamp.
struct Stored {
    Hash32 id;
    Bytes content;
};
Stored stored_message(std::size_t size, const DestinationHash& mailbox, std::mt19937_64& rng) {
    Bytes content = umbel_data(size - kStampSize, mailbox, rng);
    const Hash32 id = vorlane_umbel::transient_id(content).bytes;
    content.resize(size);
    return {id, std::move(content)};
}

// The allocator as both daemons set it at start.
[[maybe_unused]] const bool kLargeBlocksInHeap = vorlane_std::keep_large_blocks_in_heap();

// ---- the lock's holders -----------------------------------------------------------------------

// The calling thread's processor time.
Clock::duration thread_cpu_time() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// What the calling thread has taken so far: page faults, and the times it gave up its
// processor to wait (for a lock, a file) or was made to (another thread's turn).
struct ThreadCounts {
    long faults = 0;
    long waits = 0;
    long preempted = 0;
};
ThreadCounts thread_counts() noexcept {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return {u.ru_minflt + u.ru_majflt, u.ru_nvcsw, u.ru_nivcsw};
}

// Every hold of the node-core lock: when it ended, how long it was, how much of that its holder
// spent on a processor (the rest it waited for one, on a busy host), how many pages it faulted
// in, and where it was taken.
class HoldLog final : public vorlane_std::sync_ext::HoldObserver {
public:
    struct Hold {
        Clock::time_point end;
        Clock::duration held;
        Clock::duration cpu;
        long faults;
        long waits;
        long preempted;
        const char* file;
        const char* function;
        std::uint32_t line;
    };

    HoldLog() { holds_.reserve(kCapacity); }

    void acquired(std::source_location) noexcept override {
        cpu_at_acquisition_ = thread_cpu_time();
        counts_at_acquisition_ = thread_counts();
    }

    void released(std::source_location site, Clock::duration held) noexcept override {
        const auto end = Clock::now();
        const auto cpu = thread_cpu_time() - cpu_at_acquisition_;
        const ThreadCounts now = thread_counts();
        const ThreadCounts& at = counts_at_acquisition_;
        std::lock_guard lock(mutex_);
        if (holds_.size() == holds_.capacity()) return;
        holds_.push_back({end, held, cpu, now.faults - at.faults, now.waits - at.waits,
                          now.preempted - at.preempted, site.file_name(), site.function_name(),
                          site.line()});
    }

    // The holds that ended from `from` to `to`.
    std::vector<Hold> between(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(mutex_);
        std::vector<Hold> out;
        for (const Hold& h : holds_)
            if (h.end >= from && h.end <= to) out.push_back(h);
        return out;
    }

private:
    static constexpr std::size_t kCapacity = 1 << 21;
    // The lock is not taken twice by one thread, so one value per thread is enough.
    static inline thread_local Clock::duration cpu_at_acquisition_{};
    static inline thread_local ThreadCounts counts_at_acquisition_{};
    mutable std::mutex mutex_;
    std::vector<Hold> holds_;
};

// "file.cpp:123 function" for a site, the function without its scope and parameters.
std::string site_name(const HoldLog::Hold& h) {
    std::string_view f = h.function;
    f = f.substr(0, f.find('('));
    if (const auto at = f.rfind("::"); at != std::string_view::npos) f.remove_prefix(at + 2);
    std::string_view file = h.file;
    if (const auto at = file.rfind('/'); at != std::string_view::npos) file.remove_prefix(at + 1);
    return fmt::format("{}:{} {}", file, h.line, f);
}

void print_sites(std::string_view title, const std::vector<HoldLog::Hold>& holds) {
    struct Site {
        std::uint64_t count = 0;
        std::uint64_t over_1ms = 0;
        double max_us = 0;
        double max_cpu_us = 0;
        // Of the longest hold.
        long max_faults = 0;
        long max_waits = 0;
        long max_preempted = 0;
        double total_us = 0;
    };
    std::map<std::string, Site> sites;
    for (const auto& h : holds) {
        Site& s = sites[site_name(h)];
        const double t = us(h.held);
        ++s.count;
        s.over_1ms += t > 1000;
        if (t > s.max_us) {
            s.max_faults = h.faults;
            s.max_waits = h.waits;
            s.max_preempted = h.preempted;
        }
        s.max_us = std::max(s.max_us, t);
        s.max_cpu_us = std::max(s.max_cpu_us, us(h.cpu));
        s.total_us += t;
    }
    std::vector<std::pair<std::string, Site>> ranked(sites.begin(), sites.end());
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return a.second.max_us > b.second.max_us; });
    fmt::print(stderr, "{}: node-core lock holders by longest hold\n", title);
    fmt::print(stderr, "  {:>10} {:>11} {:>7} {:>6} {:>9} {:>10} {:>8} {:>8}  site\n", "max_us",
               "max_cpu_us", "faults", "waits", "preempted", "total_ms", "count", ">1ms");
    for (std::size_t i = 0; i < ranked.size() && i < 8; ++i) {
        const auto& [name, s] = ranked[i];
        fmt::print(stderr, "  {:>10.0f} {:>11.0f} {:>7} {:>6} {:>9} {:>10.1f} {:>8} {:>8}  {}\n",
                   s.max_us, s.max_cpu_us, s.max_faults, s.max_waits, s.max_preempted,
                   s.total_us / 1000, s.count, s.over_1ms, name);
    }
}

struct HoldFigures {
    std::vector<double> values_us;
    double max_cpu_us = 0;
    void add(const std::vector<HoldLog::Hold>& holds) {
        for (const auto& h : holds) {
            values_us.push_back(us(h.held));
            max_cpu_us = std::max(max_cpu_us, us(h.cpu));
        }
    }
    void report(benchmark::State& state, const std::string& prefix = "") const {
        const auto& v = values_us;
        state.counters[prefix + "hold_p50_us"] = percentile(v, 0.50);
        state.counters[prefix + "hold_p99_us"] = percentile(v, 0.99);
        state.counters[prefix + "hold_max_us"] =
            v.empty() ? 0 : *std::max_element(v.begin(), v.end());
        state.counters[prefix + "hold_cpu_max_us"] = max_cpu_us;
        state.counters[prefix + "holds"] = static_cast<double>(v.size());
    }
};

// ---- the engine, watched ------------------------------------------------------------------------

// What the engine on A did, as its wrapper saw it.
struct EngineWatch {
    std::mutex mutex;
    std::condition_variable changed;
    // The sync under way: from the hook that answered its offer to its last segment's proof.
    std::optional<LinkId> sync_link;
    std::optional<Clock::time_point> sync_start;
    std::optional<Clock::time_point> sync_end;
    bool sync_failed = false;
    std::size_t sync_messages = 0;
    // While recording: the engine's time per event kind, and for each /get.
    bool recording = false;
    std::map<std::string, double> event_max_us;
    double tick_max_us = 0;
    std::vector<double> get_us;
    // While recording, by link: when a packet reached the engine, and when a proof left it in a
    // hook's output. With the clients' send and proof times they split a proof's time into the
    // way in, the node's own part (the store's write and sync, then the commit) and the way back.
    std::vector<std::pair<LinkId, Clock::time_point>> arrivals;
    std::vector<std::pair<LinkId, Clock::time_point>> proofs_out;

    void reset_sync() {
        sync_link.reset();
        sync_start.reset();
        sync_end.reset();
        sync_failed = false;
        sync_messages = 0;
    }
};

// The engine as A's processor, with a watch around its hooks.
class WatchedEngine final : public driver::CoreProcessor {
public:
    WatchedEngine(std::unique_ptr<pelmard::PropagationEngine> engine,
                  std::shared_ptr<EngineWatch> watch)
        : engine_(std::move(engine)), watch_(std::move(watch)) {}

    pelmard::PropagationEngine& engine() { return *engine_; }

    void on_attach(driver::ProcessorWake wake) override { engine_->on_attach(std::move(wake)); }

    NodeOutput on_event(NodeCore& core, const driver::NodeEvent& event) override {
        // The answer to the offer, on the link of the sync under way, starts the transfer,
        // however the engine then goes about it.
        bool offer_answer = false;
        if (const auto* r = std::get_if<ev::ResponseReceived>(&event)) {
            const auto* ps = pending_sync();
            offer_answer = ps && ps->link_id == r->link_id && ps->request == r->request_id;
        }
        const auto t0 = Clock::now();
        NodeOutput out = engine_->on_event(core, event);
        const auto t1 = Clock::now();
        std::lock_guard lock(watch_->mutex);
        EngineWatch& w = *watch_;
        if (w.recording) {
            double& max = w.event_max_us[std::string(driver::event_kind_name(event))];
            max = std::max(max, us(t1 - t0));
            if (const auto* r = std::get_if<ev::RequestReceived>(&event); r && r->path == "/get")
                w.get_us.push_back(us(t1 - t0));
            if (const auto* d = std::get_if<ev::LinkDataReceived>(&event))
                w.arrivals.emplace_back(d->link_id, t0);
        }
        if (offer_answer && !w.sync_start) {
            w.sync_link = std::get<ev::ResponseReceived>(event).link_id;
            w.sync_start = t0;
        }
        if (const auto* done = std::get_if<ev::ResourceCompleted>(&event);
            done && done->outgoing && w.sync_link == done->link_id &&
            done->segment_index == done->segment_count && !w.sync_end)
            w.sync_end = t1;
        if (w.recording) note_proofs(w, out, t1);
        note_sync(w);
        return out;
    }

    NodeOutput on_tick(NodeCore& core, std::uint64_t now_ms) override {
        const auto t0 = Clock::now();
        NodeOutput out = engine_->on_tick(core, now_ms);
        const auto t1 = Clock::now();
        std::lock_guard lock(watch_->mutex);
        if (watch_->recording) {
            watch_->tick_max_us = std::max(watch_->tick_max_us, us(t1 - t0));
            note_proofs(*watch_, out, t1);
        }
        note_sync(*watch_);
        return out;
    }

private:
    // A proof over a link is addressed to the link's id.
    static void note_proofs(EngineWatch& w, const NodeOutput& out, Clock::time_point at) {
        for (const auto& action : out.actions) {
            const auto* send = std::get_if<vorlane_core::transmit::SendOnInterface>(&action);
            if (!send) continue;
            const auto packet = vorlane_core::Packet::unpack(send->data);
            if (!packet || packet->packet_type != vorlane_core::PacketType::Proof) continue;
            LinkId link;
            std::copy(packet->destination_hash.bytes.begin(), packet->destination_hash.bytes.end(),
                      link.bytes.begin());
            w.proofs_out.emplace_back(link, at);
        }
    }

    const pelmard::PendingSync* pending_sync() const {
        const auto* st = engine_->state();
        return st && st->peering.pending_sync ? &*st->peering.pending_sync : nullptr;
    }

    // What the engine's sync has come to after a hook; the caller holds the watch's mutex.
    void note_sync(EngineWatch& w) {
        if (w.sync_start && !w.sync_end) {
            const auto* ps = pending_sync();
            if (ps && ps->link_id == *w.sync_link)
                w.sync_messages = std::max<std::size_t>(w.sync_messages, ps->transferred);
            else if (!w.sync_failed)
                w.sync_failed = true;
        }
        if (w.sync_end || w.sync_failed) w.changed.notify_all();
    }

    std::unique_ptr<pelmard::PropagationEngine> engine_;
    std::shared_ptr<EngineWatch> watch_;
};

std::unique_ptr<pelmard::PropagationEngine> make_engine(
    const Identity& identity, const std::string& dir,
    const std::function<void(pelmard::EngineSettings&)>& tweak) {
    auto store = vorlane_std::FilePropagationStore::open(dir, 1ull << 40);
    if (!store) std::abort();
    pelmard::EngineSettings s{identity,
                              pelmard::PropagationNode{.message_store = std::move(*store)}};
    s.node.stamp_cost = 0;
    s.node.stamp_cost_flexibility = 0;
    s.store_limit = 1ull << 40;
    s.first_announce_delay_secs = 0;
    tweak(s);
    auto engine = std::make_unique<pelmard::PropagationEngine>(std::move(s));
    (void)engine->take_console_receiver();
    return engine;
}

// ---- the clients ------------------------------------------------------------------------------

// Links of one client driver, each in a role: a packet upload every kPacketPace, proven before
// the next; 900 kB uploads one after another; or /get requests, each fetching the next message
// of `get_ids` and naming the one before, which the node then deletes. Everything runs in the
// hooks, on the driver's thread; the benchmark's thread reads the figures under the mutex.
struct ClientState {
    enum class Role : std::uint8_t { Packet, Upload, Get };
    struct Lane {
        Role role = Role::Packet;
        bool busy = false;
        bool closed = false;
        Clock::time_point sent{};
        Clock::time_point next{};
        std::optional<Hash32> receipt;
        std::optional<Hash16> request;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::set<LinkId> up;
    std::map<LinkId, Lane> lanes;
    bool packets = false;
    bool uploads = false;
    bool gets = false;
    DestinationHash upload_mailbox;
    std::vector<Hash32> get_ids;
    std::size_t get_next = 0;
    struct Proof {
        LinkId link;
        Clock::time_point sent;
        double ms;
    };
    // Each packet proven.
    std::vector<Proof> proofs_ms;
    std::uint64_t packets_lost = 0;
    std::uint64_t uploads_proven = 0;
    std::uint64_t uploads_failed = 0;
    std::vector<double> gets_ms;

    bool gets_done() const { return get_next > get_ids.size(); }
    std::size_t packets_in_flight() const {
        std::size_t n = 0;
        for (const auto& [link, lane] : lanes)
            n += lane.role == Role::Packet && lane.busy && !lane.closed;
        return n;
    }
};

class Clients final : public driver::CoreProcessor {
public:
    explicit Clients(std::shared_ptr<ClientState> state) : s_(std::move(state)) {}

    NodeOutput on_event(NodeCore& core, const driver::NodeEvent& event) override {
        const auto now = Clock::now();
        std::lock_guard lock(s_->mutex);
        ClientState& s = *s_;
        if (const auto* e = std::get_if<ev::LinkEstablished>(&event)) {
            s.up.insert(e->link_id);
        } else if (const auto* c = std::get_if<ev::LinkClosed>(&event)) {
            if (auto it = s.lanes.find(c->link_id); it != s.lanes.end()) it->second.closed = true;
        } else if (const auto* d = std::get_if<ev::LinkDeliveryConfirmed>(&event)) {
            if (auto* lane = lane_of(d->link_id); lane && lane->receipt == d->packet_hash) {
                s.proofs_ms.push_back({d->link_id, lane->sent, ms(now - lane->sent)});
                lane->busy = false;
                lane->receipt.reset();
                lane->next = lane->sent + kPacketPace;
            }
        } else if (const auto* f = std::get_if<ev::LinkDeliveryFailed>(&event)) {
            if (auto* lane = lane_of(f->link_id); lane && lane->receipt == f->packet_hash) {
                ++s.packets_lost;
                lane->busy = false;
                lane->receipt.reset();
            }
        } else if (const auto* r = std::get_if<ev::ResourceCompleted>(&event)) {
            if (auto* lane = lane_of(r->link_id);
                r->outgoing && lane && lane->role == ClientState::Role::Upload) {
                ++s.uploads_proven;
                lane->busy = false;
            }
        } else if (const auto* rf = std::get_if<ev::ResourceFailed>(&event)) {
            if (auto* lane = lane_of(rf->link_id);
                rf->outgoing && lane && lane->role == ClientState::Role::Upload) {
                ++s.uploads_failed;
                lane->busy = false;
            }
        } else if (const auto* resp = std::get_if<ev::ResponseReceived>(&event)) {
            if (auto* lane = lane_of(resp->link_id); lane && lane->request == resp->request_id) {
                s.gets_ms.push_back(ms(now - lane->sent));
                lane->busy = false;
                lane->request.reset();
                ++s.get_next;
            }
        } else {
            return {};
        }
        NodeOutput out = pump(core, now);
        s.changed.notify_all();
        return out;
    }

    NodeOutput on_tick(NodeCore& core, std::uint64_t now_ms) override {
        std::lock_guard lock(s_->mutex);
        NodeOutput out = pump(core, Clock::now());
        if (s_->packets || s_->uploads || s_->gets) out.next_deadline_ms = now_ms + 2;
        return out;
    }

private:
    ClientState::Lane* lane_of(const LinkId& link) {
        auto it = s_->lanes.find(link);
        return it == s_->lanes.end() ? nullptr : &it->second;
    }

    // Starts what each idle lane has to send; the caller holds the state's mutex.
    NodeOutput pump(NodeCore& core, Clock::time_point now) {
        ClientState& s = *s_;
        NodeOutput out;
        for (auto& [link, lane] : s.lanes) {
            if (lane.busy || lane.closed) continue;
            switch (lane.role) {
                case ClientState::Role::Packet: {
                    if (!s.packets || now < lane.next) break;
                    const Bytes body = vorlane_umbel::encode_upload(
                        umbel_data(kPacketData, s.upload_mailbox, rng_), {}, 1.8e9);
                    if (auto sent = core.send_on_link(link, body)) {
                        lane.busy = true;
                        lane.sent = now;
                        lane.receipt = sent->receipt;
                        out.merge(std::move(sent->output));
                    }
                    break;
                }
                case ClientState::Role::Upload: {
                    if (!s.uploads) break;
                    const Bytes body = vorlane_umbel::encode_upload(
                        umbel_data(kUploadData, s.upload_mailbox, rng_), {}, 1.8e9);
                    if (auto sent = core.send_resource(link, body, std::nullopt, false)) {
                        lane.busy = true;
                        lane.sent = now;
                        out.merge(std::move(sent->output));
                    }
                    break;
                }
                case ClientState::Role::Get: {
                    if (!s.gets || s.gets_done()) break;
                    vorlane_umbel::GetRequest request;
                    if (s.get_next < s.get_ids.size())
                        request.wants.emplace(1, vorlane_umbel::TransientId(s.get_ids[s.get_next]));
                    if (s.get_next > 0)
                        request.haves.emplace(
                            1, vorlane_umbel::TransientId(s.get_ids[s.get_next - 1]));
                    const Bytes body = vorlane_umbel::encode_get_request(request);
                    if (auto sent = core.send_request(link, "/get", ByteView(body))) {
                        lane.busy = true;
                        lane.sent = now;
                        lane.request = sent->request_id;
                        out.merge(std::move(sent->output));
                    }
                    break;
                }
            }
        }
        return out;
    }

    std::shared_ptr<ClientState> s_;
    std::mt19937_64 rng_{20'261'216};
};

// ---- the world --------------------------------------------------------------------------------

bool send_to(driver::GaldenNode& node, NodeOutput out) {
    return node.command_tx &&
           node.command_tx->send(std::move(out)) == vorlane_std::channel::SendResult::Sent;
}

template <class F>
decltype(auto) with_core(driver::GaldenNode& node, F&& f) {
    auto core = vorlane_std::sync_ext::lock_or_recover(*node.node_core);
    return std::forward<F>(f)(*core);
}

// A driver joined to `instance`, with `processor` as its hooks.
driver::GaldenNode joined_driver(const std::string& dir, const std::string& instance,
                                 driver::ProcessorSlot processor) {
    driver::GaldenNodeBuilder b = driver::GaldenNodeBuilder{}.storage_path(dir);
    b.config.emplace();
    b.event_channels = false;
    b.processor = std::move(processor);
    auto node = std::move(b).connect_to_shared_instance(instance).build();
    if (!node) std::abort();
    return std::move(*node);
}

// A (the engine), a peer engine (B) when `with_peer`, and the clients: on a third driver with
// a peer, else on B.
struct World {
    vorlane_std::test::TempDir dir;
    // The peer's store stands for another machine's disk: on a file system of its own, so that
    // its writes and syncs do not share A's journal (a sync on one file system waits for all
    // that is dirty in it).
    vorlane_std::test::TempDir peer_dir{std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                                  : "/tmp"};
    // Declared before the drivers: they outlive every hold they are told of. The peer's, for
    // what receiving the sync holds its own lock for.
    HoldLog holds;
    HoldLog peer_holds;
    std::shared_ptr<EngineWatch> watch = std::make_shared<EngineWatch>();
    std::shared_ptr<ClientState> clients = std::make_shared<ClientState>();
    vorlane_std::test::TwoDrivers pair;
    std::optional<driver::GaldenNode> third;
    WatchedEngine* a = nullptr;
    pelmard::PropagationEngine* peer = nullptr;
    DestinationHash a_propagation;
    DestinationHash b_propagation;

    explicit World(bool with_peer) {
        a_propagation = propagation_hash_of(pair.a_identity);
        b_propagation = propagation_hash_of(pair.b_identity);
        auto engine =
            std::make_unique<WatchedEngine>(make_engine(pair.a_identity, dir / "a-store",
                                                        [](pelmard::EngineSettings& s) {
                                                            s.peering.autopeer = true;
                                                            s.peering.remote_peering_cost_max = 26;
                                                        }),
                                            watch);
        a = engine.get();
        pair.set_processor(Side::A, std::move(engine));
        if (with_peer) {
            auto b =
                make_engine(pair.b_identity, peer_dir / "b-store", [](pelmard::EngineSettings& s) {
                    // A message of 1 MB is one the peer takes; it needs a peering key, cheap to
                    // mine.
                    s.node.transfer_limit_kb = 1048;
                    s.node.peering_cost = 1;
                    s.peering.autopeer = false;
                });
            peer = b.get();
            pair.set_processor(Side::B, std::move(b));
            third.emplace(
                joined_driver(dir / "c", pair.instance(), std::make_unique<Clients>(clients)));
        } else {
            pair.set_processor(Side::B, std::make_unique<Clients>(clients));
        }
    }
    ~World() {
        if (third) (void)third->stop();
        (void)pair.stop();
    }

    driver::GaldenNode& client_node() { return third ? *third : pair.b(); }

    bool start() {
        if (!pair.start()) return false;
        if (third && !vorlane_std::test::wait_until([&] { return third->start().has_value(); },
                                                    vorlane_std::test::kTwoDriversBound))
            return false;
        // The engine's first hook registers its destinations.
        return vorlane_std::test::wait_until(
            [&] { return pair.with_core(Side::A, [&](auto&) { return a->engine().state(); }); },
            vorlane_std::test::kTwoDriversBound);
    }

    // Until A holds the peer with a key for it and nothing under way. A round mines the key
    // only for a peer it would sync with, so one is asked for.
    bool wait_peered() {
        const bool peered = vorlane_std::test::wait_until(
            [&] {
                return pair.with_core(Side::A, [&](auto&) {
                    auto& ctx = a->engine().state()->peering;
                    const auto* p = ctx.table.get(b_propagation);
                    if (p && !p->peering_key && !ctx.mining && !ctx.sync_requested)
                        (void)pelmard::request_sync(ctx, b_propagation);
                    return p && p->peering_key && p->state == vorlane_umbel::PeerState::Idle &&
                           !ctx.pending_sync && !ctx.mining;
                });
            },
            60s);
        if (!peered)
            pair.with_core(Side::A, [&](NodeCore& core) {
                const auto& ctx = a->engine().state()->peering;
                const auto* p = ctx.table.get(b_propagation);
                fmt::print(stderr,
                           "A: path to B {}, peers {}, B a peer {}, key {}, state {}, pending {}, "
                           "mining {}\n",
                           core.transport.has_path(b_propagation), ctx.table.peers.size(),
                           p != nullptr, p && p->peering_key.has_value(),
                           p ? static_cast<int>(p->state) : -1, ctx.pending_sync.has_value(),
                           ctx.mining.has_value());
            });
        return peered;
    }

    // No round of A's own starts a sync, and the peer has what A holds: the clients' messages
    // are not the peer's business here, and only the syncs a case asks for run.
    void hold_rounds() {
        pair.with_core(Side::A, [&](auto&) {
            auto& st = *a->engine().state();
            st.peering.table.get(b_propagation)->sync_cursor =
                st.node.message_store.highest_sequence_number();
            st.peering.next_sync_round_ms = UINT64_MAX;
        });
    }

    // Opens a link of the clients to A in each role; true once all are up.
    bool open_lanes(const std::vector<ClientState::Role>& roles) {
        driver::GaldenNode& node = client_node();
        const bool path = vorlane_std::test::wait_until(
            [&] {
                if (node.has_path(a_propagation)) return true;
                (void)node.request_path(a_propagation);
                return vorlane_std::test::wait_until([&] { return node.has_path(a_propagation); },
                                                     1s);
            },
            30s);
        if (!path) return false;
        std::vector<LinkId> links;
        NodeOutput out;
        with_core(node, [&](NodeCore& core) {
            core.transport.storage.insert_known_identity(a_propagation, pair.a_identity);
            std::lock_guard lock(clients->mutex);
            for (const auto role : roles) {
                auto opened = core.open_link(a_propagation, pair.a_identity.ed25519_public());
                if (!opened) return;
                links.push_back(opened->link_id);
                clients->lanes[opened->link_id].role = role;
                out.merge(std::move(opened->output));
            }
        });
        if (links.size() != roles.size() || !send_to(node, std::move(out))) return false;
        std::unique_lock lock(clients->mutex);
        return clients->changed.wait_for(lock, 30s, [&] {
            return std::all_of(links.begin(), links.end(),
                               [&](const LinkId& l) { return clients->up.contains(l); });
        });
    }
};

// Stores `messages` in A's store, under A's lock, and returns what they were stored as.
std::vector<Stored> store_on_a(World& w, std::size_t count, std::size_t size,
                               const DestinationHash& mailbox, std::mt19937_64& rng) {
    std::vector<Stored> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(stored_message(size, mailbox, rng));
    w.pair.with_core(Side::A, [&](auto&) {
        auto& store = w.a->engine().state()->node.message_store;
        for (const auto& m : out)
            if (!store.write(m.id, pelmard::unix_now(), 0, m.content)) std::abort();
    });
    return out;
}

// ---- the bare work of a transfer ----------------------------------------------------------------

// The sync payload of `messages`, as the engine builds it for the peer.
Bytes sync_payload(const std::vector<Stored>& messages) {
    std::vector<Bytes> contents;
    for (const auto& m : messages)
        contents.push_back(m.content);
    return vorlane_umbel::encode_sync_payload(1.8e9, contents);
}

const Bytes& link_key() {
    static const Bytes key = vorlane_core::bench::random_bytes(64, 7);
    return key;
}

// Each segment's bzip2 attempt and its encryption under a link key, each encrypted segment
// handed to `sink`; what the encryption wrote, so that nothing is optimised away.
template <class Sink>
std::size_t compress_and_encrypt(ByteView payload, Sink&& sink) {
    static const Bytes iv = vorlane_core::bench::random_bytes(16, 8);
    auto token = vorlane_core::crypto::Token::create(link_key());
    if (!token) std::abort();
    Bytes out;
    std::size_t written = 0;
    for (std::size_t at = 0; at < payload.size(); at += vorlane_core::kMaxSegmentSize) {
        const ByteView segment = payload.subspan(
            at, std::min<std::size_t>(vorlane_core::kMaxSegmentSize, payload.size() - at));
        auto compressed = vorlane_core::bz2_compress(segment);
        if (!compressed) std::abort();
        // Random bytes do not shrink: the segment goes as it is.
        const ByteView plain =
            compressed->size() < segment.size() ? ByteView(*compressed) : segment;
        out.resize(vorlane_core::crypto::token_length(plain.size()));
        auto n = token->encrypt(iv, plain, out);
        if (!n) std::abort();
        written += *n;
        sink(ByteView(out).first(*n));
    }
    return written;
}
std::size_t compress_and_encrypt(ByteView payload) {
    return compress_and_encrypt(payload, [](ByteView) {});
}

const Bytes& bare_payload() {
    static const Bytes payload = [] {
        std::mt19937_64 rng(99);
        std::vector<Stored> messages;
        for (std::size_t i = 0; i < kSyncMessages; ++i)
            messages.push_back(stored_message(kSyncMessageSize, DestinationHash{}, rng));
        return sync_payload(messages);
    }();
    return payload;
}

// The best of three runs, in seconds.
double bare_seconds() {
    static const double best = [] {
        double b = 1e9;
        for (int i = 0; i < 3; ++i) {
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(compress_and_encrypt(bare_payload()));
            b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count());
        }
        return b;
    }();
    return best;
}

// A transfer's bare work, once, as its two ends split it: the sender's compression and
// encryption of each segment on the calling thread, the receiver's decryption and hash of each
// on another as it comes.
void bare_transfer() {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Bytes> segments;
    bool sent = false;
    std::thread receiver([&] {
        auto token = vorlane_core::crypto::Token::create(link_key());
        if (!token) std::abort();
        Bytes plain;
        for (;;) {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return sent || !segments.empty(); });
            if (segments.empty()) return;
            const Bytes segment = std::move(segments.front());
            segments.pop_front();
            lock.unlock();
            plain.resize(segment.size());
            const auto n = token->decrypt_into(segment, plain);
            if (!n) std::abort();
            benchmark::DoNotOptimize(vorlane_core::crypto::sha256(ByteView(plain).first(*n)));
        }
    });
    compress_and_encrypt(bare_payload(), [&](ByteView segment) {
        {
            std::lock_guard lock(mutex);
            segments.emplace_back(segment.begin(), segment.end());
        }
        ready.notify_one();
    });
    {
        std::lock_guard lock(mutex);
        sent = true;
    }
    ready.notify_one();
    receiver.join();
}

void BM_BareCompressEncrypt10MB(benchmark::State& state) {
    const Bytes& payload = bare_payload();
    for (auto _ : state)
        benchmark::DoNotOptimize(compress_and_encrypt(payload));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(payload.size()));
    state.counters["segments"] = std::ceil(static_cast<double>(payload.size()) /
                                           static_cast<double>(vorlane_core::kMaxSegmentSize));
}
BENCHMARK(BM_BareCompressEncrypt10MB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the cases
// ------------------------------------------------------------------------------------

// A proof's time in three: from the client's send to the engine's hook, from there to the proof in
// a hook's output, and from there back to the client.
struct ProofParts {
    std::vector<double> in_ms, node_ms, back_ms;
    void report(benchmark::State& state) const {
        state.counters["proof_in_p99_ms"] = percentile(in_ms, 0.99);
        state.counters["proof_node_p50_ms"] = percentile(node_ms, 0.50);
        state.counters["proof_node_p99_ms"] = percentile(node_ms, 0.99);
        state.counters["proof_back_p99_ms"] = percentile(back_ms, 0.99);
    }
};

// With one packet in flight a link, a proof's arrival and departure are the ones on its link
// between its send and its proof.
void split_proof(const ClientState::Proof& p, const EngineWatch& watch, ProofParts& parts) {
    const auto proven = p.sent + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double, std::milli>(p.ms));
    const auto within = [&](const auto& e) {
        return e.first == p.link && e.second >= p.sent && e.second <= proven;
    };
    const auto in = std::find_if(watch.arrivals.begin(), watch.arrivals.end(), within);
    const auto out = std::find_if(watch.proofs_out.begin(), watch.proofs_out.end(), within);
    if (in == watch.arrivals.end() || out == watch.proofs_out.end() || out->second < in->second)
        return;
    parts.in_ms.push_back(ms(in->second - p.sent));
    parts.node_ms.push_back(ms(out->second - in->second));
    parts.back_ms.push_back(ms(proven - out->second));
}

void report_proofs(benchmark::State& state, const std::vector<double>& proofs) {
    state.counters["proof_p50_ms"] = percentile(proofs, 0.50);
    state.counters["proof_p99_ms"] = percentile(proofs, 0.99);
    state.counters["proof_max_ms"] =
        proofs.empty() ? 0 : *std::max_element(proofs.begin(), proofs.end());
    state.counters["proofs"] = static_cast<double>(proofs.size());
}

void print_engine(std::string_view title, EngineWatch& watch) {
    std::lock_guard lock(watch.mutex);
    std::vector<std::pair<double, std::string>> kinds;
    for (const auto& [kind, max] : watch.event_max_us)
        kinds.emplace_back(max, kind);
    std::sort(kinds.rbegin(), kinds.rend());
    fmt::print(stderr, "{}: engine hooks, longest call: on_tick {:.0f} us", title,
               watch.tick_max_us);
    for (std::size_t i = 0; i < kinds.size() && i < 5; ++i)
        fmt::print(stderr, ", {} {:.0f} us", kinds[i].second, kinds[i].first);
    fmt::print(stderr, "\n");
}

// Arg 1: a sync of 10 MB goes out while the clients send; arg 0: the clients alone; arg 2: the
// clients while the transfer's bare work runs beside them, with no sync.
void BM_SyncWhileClientsSend(benchmark::State& state) {
    const bool sync = state.range(0) == 1;
    const bool beside = state.range(0) == 2;
    World w(true);
    if (!w.start() || !w.wait_peered()) {
        state.SkipWithError("the nodes did not start or peer");
        return;
    }
    if (!w.open_lanes(std::vector(kPacketClients, ClientState::Role::Packet))) {
        state.SkipWithError("the clients' links did not come up");
        return;
    }
    w.hold_rounds();
    w.pair.a().node_core->set_hold_observer(&w.holds);
    w.pair.b().node_core->set_hold_observer(&w.peer_holds);
    std::mt19937_64 rng(2026);
    const DestinationHash mailbox = delivery_hash_of(Identity::create());
    w.clients->upload_mailbox = delivery_hash_of(Identity::create());
    HoldFigures holds, peer_holds;
    std::vector<HoldLog::Hold> all_holds, all_peer_holds;
    std::vector<double> proofs, transfers;
    ProofParts proof_parts;
    std::size_t synced = 0;

    // Above the peer's cursor and nothing else: the next round offers these ten.
    auto start_sync = [&] {
        std::vector<Stored> messages = store_on_a(w, kSyncMessages, kSyncMessageSize, mailbox, rng);
        w.pair.with_core(Side::A, [&](auto&) {
            auto& st = *w.a->engine().state();
            const std::uint64_t top = st.node.message_store.highest_sequence_number();
            st.peering.table.get(w.b_propagation)->sync_cursor = top - kSyncMessages;
            std::lock_guard lock(w.watch->mutex);
            w.watch->reset_sync();
            if (!pelmard::request_sync(st.peering, w.b_propagation)) std::abort();
        });
        return messages;
    };
    auto peer_stored = [&](const std::vector<Stored>& messages) {
        return vorlane_std::test::wait_until(
            [&] {
                return w.pair.with_core(Side::B, [&](auto&) {
                    const auto& store = w.peer->state()->node.message_store;
                    return std::all_of(messages.begin(), messages.end(),
                                       [&](const Stored& m) { return store.contains(m.id); });
                });
            },
            kBound);
    };
    if (sync) {
        // One sync before the measured ones: the first transfer of a process is where the
        // kernel first hands its threads the memory that part packets and streams come from
        // (each page faulted in on first touch, some milliseconds a MiB on this machine's
        // virtual processors), once; the figures are those of a node that has run.
        const auto warm = start_sync();
        std::unique_lock lock(w.watch->mutex);
        const bool ended = w.watch->changed.wait_for(lock, kBound, [&] {
            return w.watch->sync_end || w.watch->sync_failed;
        }) && !w.watch->sync_failed;
        lock.unlock();
        if (!ended || !peer_stored(warm)) {
            state.SkipWithError("the warm-up sync did not end well");
            return;
        }
        w.hold_rounds();
    }

    for (auto _ : state) {
        std::vector<Stored> messages;
        if (sync) messages = start_sync();
        const auto from = Clock::now();
        {
            std::lock_guard lock(w.watch->mutex);
            w.watch->recording = true;
        }
        {
            std::lock_guard lock(w.clients->mutex);
            w.clients->packets = true;
        }
        Clock::time_point to;
        if (sync) {
            std::unique_lock lock(w.watch->mutex);
            const bool ended = w.watch->changed.wait_for(
                lock, kBound, [&] { return w.watch->sync_end || w.watch->sync_failed; });
            if (!ended || w.watch->sync_failed) {
                state.SkipWithError("the sync did not end well");
                break;
            }
            to = *w.watch->sync_end;
            transfers.push_back(
                std::chrono::duration<double>(*w.watch->sync_end - *w.watch->sync_start).count());
            synced = w.watch->sync_messages;
        } else if (beside) {
            bare_transfer();
            to = Clock::now();
        } else {
            std::this_thread::sleep_for(kQuietWindow);
            to = Clock::now();
        }
        {
            std::lock_guard lock(w.watch->mutex);
            w.watch->recording = false;
        }
        {
            std::unique_lock lock(w.clients->mutex);
            w.clients->packets = false;
            w.clients->changed.wait_for(lock, 10s,
                                        [&] { return w.clients->packets_in_flight() == 0; });
            std::lock_guard watch_lock(w.watch->mutex);
            for (const auto& p : w.clients->proofs_ms) {
                if (p.sent < from || p.sent > to) continue;
                proofs.push_back(p.ms);
                split_proof(p, *w.watch, proof_parts);
            }
            w.clients->proofs_ms.clear();
            w.watch->arrivals.clear();
            w.watch->proofs_out.clear();
        }
        state.SetIterationTime(std::chrono::duration<double>(to - from).count());
        const auto window = w.holds.between(from, to);
        holds.add(window);
        all_holds.insert(all_holds.end(), window.begin(), window.end());
        const auto peer_window = w.peer_holds.between(from, to);
        peer_holds.add(peer_window);
        all_peer_holds.insert(all_peer_holds.end(), peer_window.begin(), peer_window.end());
        // The peer has written all of it before the next round.
        if (sync && !peer_stored(messages)) {
            state.SkipWithError("the peer did not store the sync");
            break;
        }
        w.hold_rounds();
    }
    w.pair.a().node_core->set_hold_observer(nullptr);
    w.pair.b().node_core->set_hold_observer(nullptr);
    holds.report(state);
    if (sync) peer_holds.report(state, "peer_");
    report_proofs(state, proofs);
    proof_parts.report(state);
    if (sync && !transfers.empty()) {
        const double mean = std::accumulate(transfers.begin(), transfers.end(), 0.0) /
                            static_cast<double>(transfers.size());
        state.counters["transfer_s"] = mean;
        state.counters["bare_s"] = bare_seconds();
        state.counters["transfer_vs_bare"] = mean / bare_seconds();
        state.counters["messages"] = static_cast<double>(synced);
    }
    const std::string title = sync     ? "sync of 10 MB"
                              : beside ? "no sync, a transfer's bare work beside"
                                       : "no sync";
    print_sites(title, all_holds);
    if (sync) print_sites("the peer receiving it", all_peer_holds);
    print_engine(title, *w.watch);
}
BENCHMARK(BM_SyncWhileClientsSend)
    ->Arg(0)
    ->Arg(2)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PurgesInGetWhileWriterBusy(benchmark::State& state) {
    World w(false);
    if (!w.start()) {
        state.SkipWithError("the nodes did not start");
        return;
    }
    std::vector<ClientState::Role> roles(kUploadLinks, ClientState::Role::Upload);
    roles.push_back(ClientState::Role::Get);
    if (!w.open_lanes(roles)) {
        state.SkipWithError("the clients' links did not come up");
        return;
    }
    const Identity owner = Identity::create();
    w.clients->upload_mailbox = delivery_hash_of(Identity::create());
    // The fetching client proves who it is on its link: it names the mailbox it asks for.
    {
        NodeOutput out;
        with_core(w.client_node(), [&](NodeCore& core) {
            std::lock_guard lock(w.clients->mutex);
            for (const auto& [link, lane] : w.clients->lanes)
                if (lane.role == ClientState::Role::Get)
                    if (auto identified = core.identify_on_link(link, owner))
                        out.merge(std::move(*identified));
        });
        if (!send_to(w.client_node(), std::move(out))) std::abort();
    }
    std::mt19937_64 rng(2027);
    HoldFigures holds;
    std::vector<HoldLog::Hold> all_holds;
    std::vector<double> gets_ms, get_hook_us;
    std::uint64_t uploads = 0;

    // Uploads before the measured rounds, as many as two rounds take in: the heap the node
    // receives into grows to what the uploads hold at once, each new page faulted in on first
    // touch (some milliseconds a MiB on this machine's virtual processors), once.
    {
        std::unique_lock lock(w.clients->mutex);
        w.clients->uploads_proven = 0;
        w.clients->uploads = true;
        const bool warm = w.clients->changed.wait_for(
            lock, kBound, [&] { return w.clients->uploads_proven >= kWarmUpUploads; });
        w.clients->uploads = false;
        w.clients->changed.wait_for(lock, 30s, [&] {
            return std::none_of(w.clients->lanes.begin(), w.clients->lanes.end(),
                                [](const auto& l) { return l.second.busy; });
        });
        if (!warm) {
            state.SkipWithError("the warm-up uploads were not proven");
            return;
        }
    }

    for (auto _ : state) {
        const auto purged =
            store_on_a(w, kPurges, kPurgedData + kStampSize, delivery_hash_of(owner), rng);
        {
            std::lock_guard lock(w.clients->mutex);
            w.clients->get_ids.clear();
            for (const auto& m : purged)
                w.clients->get_ids.push_back(m.id);
            w.clients->get_next = 0;
            w.clients->gets_ms.clear();
            w.clients->uploads_proven = 0;
            w.clients->uploads = true;
        }
        // The writer gets busy first.
        {
            std::unique_lock lock(w.clients->mutex);
            w.clients->changed.wait_for(lock, 30s, [&] { return w.clients->uploads_proven >= 4; });
        }
        w.pair.a().node_core->set_hold_observer(&w.holds);
        {
            std::lock_guard lock(w.watch->mutex);
            w.watch->recording = true;
            w.watch->get_us.clear();
        }
        const auto from = Clock::now();
        bool done = false;
        {
            std::unique_lock lock(w.clients->mutex);
            w.clients->gets = true;
            done =
                w.clients->changed.wait_for(lock, kBound, [&] { return w.clients->gets_done(); });
            w.clients->gets = false;
            w.clients->uploads = false;
            gets_ms.insert(gets_ms.end(), w.clients->gets_ms.begin(), w.clients->gets_ms.end());
            uploads += w.clients->uploads_proven;
        }
        const auto to = Clock::now();
        w.pair.a().node_core->set_hold_observer(nullptr);
        {
            std::lock_guard lock(w.watch->mutex);
            w.watch->recording = false;
            get_hook_us.insert(get_hook_us.end(), w.watch->get_us.begin(), w.watch->get_us.end());
        }
        state.SetIterationTime(std::chrono::duration<double>(to - from).count());
        if (!done) {
            state.SkipWithError("the /get requests were not all answered");
            break;
        }
        const auto window = w.holds.between(from, to);
        holds.add(window);
        all_holds.insert(all_holds.end(), window.begin(), window.end());
        const bool all_purged = w.pair.with_core(Side::A, [&](auto&) {
            const auto& store = w.a->engine().state()->node.message_store;
            return std::none_of(purged.begin(), purged.end(),
                                [&](const Stored& m) { return store.contains(m.id); });
        });
        if (!all_purged) {
            state.SkipWithError("a named message was not deleted");
            break;
        }
        // What was uploaded settles before the next round.
        std::unique_lock lock(w.clients->mutex);
        w.clients->changed.wait_for(lock, 30s, [&] {
            return std::none_of(w.clients->lanes.begin(), w.clients->lanes.end(),
                                [](const auto& l) { return l.second.busy; });
        });
    }
    holds.report(state);
    state.counters["get_hook_p99_us"] = percentile(get_hook_us, 0.99);
    state.counters["get_hook_max_us"] =
        get_hook_us.empty() ? 0 : *std::max_element(get_hook_us.begin(), get_hook_us.end());
    state.counters["get_p50_ms"] = percentile(gets_ms, 0.50);
    state.counters["get_p99_ms"] = percentile(gets_ms, 0.99);
    state.counters["uploads"] = static_cast<double>(uploads);
    print_sites("purges in /get", all_holds);
    print_engine("purges in /get", *w.watch);
}
BENCHMARK(BM_PurgesInGetWhileWriterBusy)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
