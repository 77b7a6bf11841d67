/*
 * Receives discovery announces on the node thread and stores them off it. store_discovery_announce
 * filters by the discovery name hash, decodes the record, remembers the hearing interface's
 * access-code settings in HearingIfac, reads the path's hop count under the core lock, then hands
 * the store to DiscoveryWriter as a job. The writer keeps at most one drain loop going: submit
 * queues a job and starts a drain only when none runs. A DrainTicket empties the queue if the
 * spawner drops that drain unrun. Hashes the store evicts are erased from HearingIfac, so the two
 * shrink together.
 */
#include "std/src/discovery/receive.hpp"

#include <bit>

#include "core/src/destination.hpp"
#include "core/src/log.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::discovery {

namespace {

using driver::kDriverTarget;

// Computed once, on first use, by a function-local static, then compared against every announce.
const vorlane_core::NameHash& discovery_name_hash() {
    static const vorlane_core::NameHash h = vorlane_core::name_hash(
        vorlane_core::discovery::kAppName,
        {vorlane_core::discovery::kAspectDiscovery, vorlane_core::discovery::kAspectInterface});
    return h;
}

}  // namespace

// ---- hearing_ifac ----------------------------------------------------------------------------

void HearingIfac::insert(const Hash32& hash, vorlane_core::IfacSettings settings) {
    // The counter advances even on a replace, and the old order key is erased, so a re-inserted
    // hash becomes the newest.
    const std::uint64_t order = next_order_++;
    if (auto it = entries_.find(hash); it != entries_.end()) {
        by_order_.erase(it->second.order);
        it->second.settings = std::move(settings);
        it->second.order = order;
    } else {
        entries_.emplace(hash, Entry{std::move(settings), order});
    }
    by_order_.emplace(order, hash);
    // Evicts the smallest order, the least recently inserted or replaced: with cap 2, inserting A,
    // B, C removes A (order 0).
    while (entries_.size() > cap_) {
        auto oldest = by_order_.begin();
        entries_.erase(oldest->second);
        by_order_.erase(oldest);
    }
}

void HearingIfac::erase(const Hash32& hash) {
    auto it = entries_.find(hash);
    if (it == entries_.end()) return;
    by_order_.erase(it->second.order);
    entries_.erase(it);
}

// Returns a copy, so the caller can use the settings after the lock is released.
std::optional<vorlane_core::IfacSettings> HearingIfac::find(const Hash32& hash) const {
    auto it = entries_.find(hash);
    if (it == entries_.end()) return std::nullopt;
    return it->second.settings;
}

// ---- writer ----------------------------------------------------------------------------------

std::shared_ptr<DiscoveryWriter> DiscoveryWriter::create(driver::SpawnBlocking spawn,
                                                         std::size_t max_pending) {
    // The constructor is private and the writer must live in a shared_ptr, because submit calls
    // shared_from_this.
    return std::shared_ptr<DiscoveryWriter>(new DiscoveryWriter(std::move(spawn), max_pending));
}

namespace {

// Carried by the job handed to the spawner: when the spawner drops the job unrun, the writer
// is told, so that later jobs are not left waiting for a drain that never comes.
struct DrainTicket {
    std::shared_ptr<DiscoveryWriter> writer;
    std::function<void(DiscoveryWriter&)> on_drop;
    bool ran = false;
    DrainTicket(std::shared_ptr<DiscoveryWriter> w, std::function<void(DiscoveryWriter&)> f)
        : writer(std::move(w)), on_drop(std::move(f)) {}
    DrainTicket(DrainTicket&& o) noexcept
        : writer(std::move(o.writer)), on_drop(std::move(o.on_drop)), ran(o.ran) {}
    DrainTicket(const DrainTicket&) = delete;
    // A moved-from ticket has a null writer, so moving the ticket into the job does not fire
    // on_drop; only the last holder reports a drop.
    ~DrainTicket() {
        if (writer && !ran) on_drop(*writer);
    }
};

}  // namespace

bool DiscoveryWriter::submit(driver::BlockingJob job) {
    {
        std::lock_guard lock(mutex_);
        // A full queue refuses the job unrun; the caller counts and logs the drop.
        if (jobs_.size() >= max_pending_) return false;
        jobs_.push_back(std::move(job));
        // A running drain will reach this job in the queue, so jobs run one at a time in submit
        // order.
        if (running_) return true;
        running_ = true;
    }
    // With no spawner the whole queue is drained here, on the submitting thread, before submit
    // returns.
    if (!spawn_) {
        drain();
        return true;
    }
    DrainTicket ticket(shared_from_this(), [](DiscoveryWriter& w) { w.stopped_without_running(); });
    spawn_([t = std::move(ticket)]() mutable {
        // Set before draining, so destroying the lambda after it ran does not clear the queue.
        t.ran = true;
        t.writer->drain();
    });
    return true;
}

void DiscoveryWriter::drain() {
    for (;;) {
        driver::BlockingJob job;
        {
            std::lock_guard lock(mutex_);
            // running_ is cleared under the same lock that saw the queue empty, so a racing submit
            // either finds running_ true and its job is drained here, or finds it false and starts
            // a new drain.
            if (jobs_.empty()) {
                running_ = false;
                idle_.notify_all();
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs outside the lock so submit can keep queueing while a store touches the disk.
        job();
    }
}

void DiscoveryWriter::stopped_without_running() {
    std::lock_guard lock(mutex_);
    // No drain will run these jobs, so they are discarded and the next submit starts a fresh
    // drain.
    jobs_.clear();
    running_ = false;
    idle_.notify_all();
}

bool DiscoveryWriter::wait_idle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, bound, [&] { return !running_ && jobs_.empty(); });
}

// ---- receiving -------------------------------------------------------------------------------

DiscoveryReceiver::DiscoveryReceiver(std::filesystem::path dir,
                                     std::optional<vorlane_core::Identity> identity,
                                     driver::SpawnBlocking spawn, std::function<double()> wall)
    : storage_dir(std::move(dir)),
      network_identity(std::move(identity)),
      hearing_ifac(std::make_shared<sync_ext::TrackedMutex<HearingIfac>>()),
      writer(DiscoveryWriter::create(std::move(spawn))),
      wall_secs(std::move(wall)) {}

void store_discovery_announce(
    DiscoveryReceiver& r, const vorlane_core::node_event::AnnounceReceived& announce,
    sync_ext::TrackedMutex<vorlane_core::NodeCore>& core,
    const std::map<vorlane_core::InterfaceId, vorlane_core::IfacSettings>& interface_ifac) {
    if (announce.name_hash != discovery_name_hash()) return;
    // The public key's first and second 32 bytes give the announcing identity's hash, which
    // decode_record receives as the network id.
    const vorlane_core::ByteView keys(announce.public_key);
    const auto network_id =
        vorlane_core::identity_hash_from_public_keys(keys.first(32), keys.subspan(32, 32));
    auto decoded = vorlane_core::discovery::decode_record(
        announce.app_data, network_id, vorlane_core::discovery::kRequiredStampCost,
        r.network_identity ? &*r.network_identity : nullptr);
    if (!decoded) {
        VORLANE_LOG(kDriverTarget, Debug,
                    "discovery: announce on discovery destination failed validation dest={} "
                    "app_data_len={} iface={}",
                    announce.destination_hash, announce.app_data.size(), announce.interface);
        return;
    }
    if (auto it = interface_ifac.find(announce.interface); it != interface_ifac.end())
        sync_ext::lock_or_recover(*r.hearing_ifac)->insert(decoded->discovery_hash, it->second);
    // Stays 1 when the transport holds no path to the announcing destination.
    std::uint32_t hops = 1;
    {
        auto g = sync_ext::lock_or_recover(core);
        if (auto path = g->transport.path_entry(announce.destination_hash)) hops = path->hops;
    }
    // Read on the node thread so the stored time is the hearing, not the later write.
    const double now = r.wall_secs ? r.wall_secs() : 0.0;
    // Copied before the record is moved into the job, for the drop warning below.
    const std::string name = decoded->name;

    // The job owns everything it uses, including the shared hearing map, so it may run after this
    // call returns.
    auto job = [dir = r.storage_dir, record = std::move(*decoded), hops, now,
                hearing = r.hearing_ifac]() {
        auto stored = store_discovered_interface(dir, record, hops, now);
        if (!stored) {
            VORLANE_LOG(kDriverTarget, Warn,
                        "discovery: failed to persist discovered interface: {}", stored.error());
            return;
        }
        // Records evicted from a full store lose their remembered settings as well.
        if (!stored->deleted.empty()) {
            auto h = sync_ext::lock_or_recover(*hearing);
            for (const auto& hash : stored->deleted)
                h->erase(hash);
        }
        VORLANE_LOG(kDriverTarget, Debug, "discovery: stored {} \"{}\" ({} hop(s), stamp value {})",
                    log_text(record.type), log_text(record.name), hops, record.value);
    };
    if (r.writer->submit(std::move(job))) return;
    // A flood can go on for long: the first three drops are told, then every power of two.
    ++r.dropped;
    // Drops 1, 2, 3, 4, 8, 16 and so on are logged; 5 to 7 and 9 to 15 are not.
    if (r.dropped <= 3 || std::has_single_bit(r.dropped))
        VORLANE_LOG(kDriverTarget, Warn,
                    "discovery: too many discovered interfaces waiting to be stored, dropping "
                    "\"{}\" ({} dropped)",
                    log_text(name), r.dropped);
}

}  // namespace vorlane_std::discovery
