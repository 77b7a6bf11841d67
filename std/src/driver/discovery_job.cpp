// The event loop's discovery job, once a second while auto-connect is on: one auto-connect pass
// over the last loaded records, the teardown of what it gives up, and the bootstrap-only
// interfaces torn down once enough discovered interfaces are up, rebuilt when none is.
//
// The node thread never waits on files or resolvers here: the records are loaded on the
// blocking pool (the pass uses the last load completed), discovered interfaces look their
// host up in their own task, and bootstrap-only interfaces are rebuilt on the pool and reach
// the loop over the new-interface channel.
#include <algorithm>
#include <utility>

#include "core/src/log.hpp"
#include "std/src/autoconnect/address_policy.hpp"
#include "std/src/driver/log_targets.hpp"
#include "std/src/driver/loop_state.hpp"

namespace vorlane_std::driver::loop {

namespace {

using vorlane_core::InterfaceId;
using vorlane_core::MonotonicInstant;

constexpr std::uint64_t kDiscoveryJobPeriodMs = 1000;

double job_wall_secs(const vorlane_core::TimeSource& time) {
    const auto wall = time.wall();
    if (!wall) return 0.0;
    return static_cast<double>(wall->first) + static_cast<double>(wall->second) / 1e9;
}

// Runs `job` on the loop's blocking pool, or here when the loop has none (tests).
void run_pooled(LoopState& s, BlockingJob job) {
    if (s.spawn_blocking)
        s.spawn_blocking(std::move(job));
    else
        job();
}

// What the pass asks of the driver.
class LoopAutoconnectContext final : public autoconnect::AutoconnectContext {
public:
    LoopAutoconnectContext(LoopState& s, AttachContext* attach) : s_(s), attach_(attach) {}

    bool is_interface_online(InterfaceId handle) override {
        auto registry = sync_ext::lock_or_recover(*s_.statistics);
        const auto it = registry->find(handle);
        return it != registry->end() && it->second &&
               it->second->online.load(std::memory_order_acquire);
    }
    void queue_detach(InterfaceId handle) override { detach.push_back(handle); }
    std::optional<InterfaceId> attach_discovered_interface(
        const std::string& name, const std::string& host, std::uint16_t port,
        const discovery::DiscoveredInterface& record) override {
        if (!attach_) return std::nullopt;
        return driver::attach_discovered_interface(*attach_, name, host, port, record);
    }

    std::vector<InterfaceId> detach;

private:
    LoopState& s_;
    AttachContext* attach_;
};

// Starts a load unless one runs; the hashes of records it deletes leave the hearing map.
void start_load(LoopState& s, double now) {
    auto pool = s.discovery_pool;
    {
        std::lock_guard lock(pool->mu);
        if (pool->loading) return;
        pool->loading = true;
    }
    run_pooled(s, [pool, dir = s.discovery->storage_dir, hearing = s.discovery->hearing_ifac,
                   now]() mutable {
        std::vector<vorlane_core::Hash32> deleted;
        auto records = std::make_shared<const std::vector<discovery::DiscoveredInterface>>(
            discovery::load_discovered_interfaces(dir, now, &deleted));
        if (hearing && !deleted.empty()) {
            auto map = sync_ext::lock_or_recover(*hearing);
            for (const auto& hash : deleted)
                map->erase(hash);
        }
        std::lock_guard lock(pool->mu);
        pool->latest = std::move(records);
        pool->loading = false;
        pool->idle.notify_all();
    });
}

// Rebuilds of bootstrap-only interfaces that have reported since the last run.
void collect_rebuilt(LoopState& s) {
    std::vector<std::pair<std::size_t, std::vector<InterfaceId>>> rebuilt;
    {
        std::lock_guard lock(s.discovery_pool->mu);
        rebuilt.swap(s.discovery_pool->rebuilt);
    }
    auto& records = s.autoconnect_setup->bootstrap;
    for (auto& [index, ids] : rebuilt) {
        if (index >= records.size()) continue;
        records[index].attached_ids = std::move(ids);
        records[index].reattaching = false;
    }
}

void start_rebuilds(LoopState& s) {
    AutoconnectSetup& setup = *s.autoconnect_setup;
    if (!setup.reattach) return;
    auto pool = s.discovery_pool;
    for (std::size_t i = 0; i < setup.bootstrap.size(); ++i) {
        BootstrapRecord& r = setup.bootstrap[i];
        if (!r.attached_ids.empty() || r.reattaching) continue;
        r.reattaching = true;
        {
            std::lock_guard lock(pool->mu);
            ++pool->rebuilding;
        }
        run_pooled(s, [pool, i, config = r.config, id = r.interface_id,
                       context = *setup.reattach]() mutable {
            auto ids = reattach_bootstrap_interface(config, id, context);
            std::lock_guard lock(pool->mu);
            pool->rebuilt.emplace_back(i, std::move(ids));
            --pool->rebuilding;
            pool->idle.notify_all();
        });
    }
    // Without a pool the rebuilds have reported already.
    if (!s.spawn_blocking) collect_rebuilt(s);
}

bool has_bootstrap_ids(const BootstrapRecord& r) {
    return !r.attached_ids.empty() || r.reattaching;
}

}  // namespace

void start_discovery_job(LoopState& s) {
    s.discovery_pool = std::make_shared<DiscoveryPoolWork>();
    if (!s.autoconnect_setup || s.autoconnect_setup->limit == 0) return;
    if (!s.discovery || s.discovery->storage_dir.empty()) return;
    s.autoconnect_state.emplace(s.autoconnect_setup->limit);
    s.discovery_job_deadline = instant_after(s.now(), kDiscoveryJobPeriodMs);
}

void on_discovery_job(LoopState& s) {
    AutoconnectSetup& setup = *s.autoconnect_setup;
    collect_rebuilt(s);
    const double now = job_wall_secs(s.time());
    start_load(s, now);
    std::shared_ptr<const std::vector<discovery::DiscoveredInterface>> records;
    {
        std::lock_guard lock(s.discovery_pool->mu);
        records = s.discovery_pool->latest;
    }

    std::vector<std::pair<InterfaceId, std::string_view>> teardown;
    if (records) {
        const bool runs_ifac = std::ranges::any_of(
            s.ifac, [&](const auto& kv) { return !s.autoconnected_ids.contains(kv.first); });
        const bool transport_enabled = s.lock()->transport.config.transport_enabled;
        std::optional<AttachContext> attach;
        if (setup.reattach)
            attach.emplace(AttachContext{setup.reattach->build, s.discovery->hearing_ifac,
                                         s.refused_records, s.autoconnected_ids, setup.policy,
                                         runs_ifac, transport_enabled, setup.lookup});
        LoopAutoconnectContext context(s, attach ? &*attach : nullptr);
        autoconnect::autoconnect_discovered(*s.autoconnect_state, *records, context, now);
        for (InterfaceId id : context.detach)
            teardown.emplace_back(id, "auto-connected");
    }

    if (!setup.bootstrap.empty()) {
        const auto attached = std::ranges::count_if(setup.bootstrap, has_bootstrap_ids);
        const std::uint64_t connected = s.autoconnect_state->online_count;
        if (attached > 0 && connected >= setup.limit) {
            for (BootstrapRecord& r : setup.bootstrap) {
                for (InterfaceId id : r.attached_ids)
                    teardown.emplace_back(id, "bootstrap-only");
                r.attached_ids.clear();
            }
        } else if (attached == 0 && connected == 0) {
            start_rebuilds(s);
        }
    }

    for (const auto& [id, reason] : teardown)
        tear_down_interface(s, id, reason);
    s.discovery_job_deadline = instant_after(s.now(), kDiscoveryJobPeriodMs);
}

void tear_down_interface(LoopState& s, InterfaceId id, std::string_view reason) {
    VORLANE_LOG(kDriverTarget, Info, "discovery: tearing down {} interface {} ({})", reason, id,
                interface_name(s.interfaces, id));
    s.peer_counts.erase(id);
    vorlane_core::NodeOutput down = s.lock()->handle_interface_down(id);
    s.dispatch(std::move(down));
    // Frames held for it go with it, without a warning: the job chose to let it go.
    (void)forget_interface_retry_state(id, s.retry);
    remove_interface_handles(s.interfaces, id);
    retire_interface(*s.interface_registry, *s.statistics, *s.local_clients, id);
    sync_ext::lock_or_recover(*s.statistics)->erase(id);
    forget_discovery_interface(s, id);
}

void forget_discovery_interface(LoopState& s, InterfaceId id) {
    if (s.autoconnect_state) autoconnect::remove_interface_entries(*s.autoconnect_state, id);
    // An auto-connected id never comes back: its access code would only make the node look as
    // if it ran one of its own.
    if (s.autoconnected_ids.erase(id) > 0) s.ifac.erase(id);
}

const InterfaceConfig* bootstrap_config(const LoopState& s, InterfaceId id) {
    if (!s.autoconnect_setup) return nullptr;
    for (const BootstrapRecord& r : s.autoconnect_setup->bootstrap) {
        if (std::ranges::find(r.attached_ids, id) != r.attached_ids.end()) return &r.config;
        if (r.reattaching && r.interface_id == id) return &r.config;
    }
    return nullptr;
}

void wait_discovery_pool(LoopState& s, std::chrono::milliseconds load_bound) {
    if (!s.discovery_pool) return;
    auto& pool = *s.discovery_pool;
    std::unique_lock lock(pool.mu);
    pool.idle.wait(lock, [&] { return pool.rebuilding == 0; });
    pool.idle.wait_for(lock, load_bound, [&] { return !pool.loading; });
}

}  // namespace vorlane_std::driver::loop
