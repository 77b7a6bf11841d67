// The event loop's state and its branches, shared by event_loop.cpp (the turn, the tick, the
// flush, the shutdown), loop_branches.cpp (inbound frames and interface lifecycle) and
// discovery_job.cpp (auto-connect and bootstrap-only interfaces). Private to the loop: include
// event_loop.hpp elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/ifac.hpp"
#include "nrf/announce-policy/src/announce_policy.hpp"
#include "std/src/autoconnect/autoconnect.hpp"
#include "std/src/driver/autoconnect_attach.hpp"
#include "std/src/driver/dispatch.hpp"
#include "std/src/driver/event_loop.hpp"
#include "std/src/driver/inbound_records.hpp"
#include "std/src/driver/resource_jobs.hpp"
#include "std/src/shared_instance/line_throttle.hpp"

namespace vorlane_std::driver::loop {

// What rings the loop awake: its channels, through a waiter parked on each while the loop
// sleeps, and its clock's wake-up. A ring that comes after the loop woke is harmless: the loop
// looks at every source each turn and sleeps again when none is ready.
class Doorbell {
    struct Unit {};

public:
    Doorbell() : Doorbell(channel::bounded<Unit>(1)) {}

    void ring() { bell_->wake(); }
    // Parks the bell on a channel end that has nothing for the loop yet; rings at once when
    // it has something after all (it came in meanwhile).
    template <class End>
    void watch(End& end) {
        if (end.park(bell_))
            parked_.push_back(end.core());
        else
            ring();
    }
    // Takes the bell off every channel it was parked on.
    void unwatch_all();
    // Forgets rings that came while the loop was awake.
    void clear();
    asio::awaitable<void> wait();
    // A ring for the clock's wake-up, safe to call after the doorbell is gone.
    std::function<void()> ringer() const;

private:
    explicit Doorbell(std::pair<channel::Sender<Unit>, channel::Receiver<Unit>> ends);

    class Bell final : public channel::detail::AsyncWaiter {
    public:
        explicit Bell(channel::Sender<Unit> tx) : tx_(std::move(tx)) {}
        void wake() noexcept override { (void)tx_.try_send(Unit{}); }

    private:
        channel::Sender<Unit> tx_;
    };

    std::shared_ptr<Bell> bell_;
    channel::Receiver<Unit> rx_;
    std::vector<std::shared_ptr<channel::detail::Core>> parked_;
};

// The discovery job's work on the blocking pool: record loads (the job passes over the last
// one completed) and rebuilds of bootstrap-only interfaces (their builders may resolve).
struct DiscoveryPoolWork {
    std::mutex mu;
    std::condition_variable idle;
    bool loading = false;
    std::shared_ptr<const std::vector<discovery::DiscoveredInterface>> latest;
    std::size_t rebuilding = 0;
    // Bootstrap record index and the ids its rebuild handed to the loop.
    std::vector<std::pair<std::size_t, std::vector<vorlane_core::InterfaceId>>> rebuilt;
};

// The inputs start gave, released last (`end` first among them), and what the loop makes of
// them.
struct LoopState : LoopInputs {
    explicit LoopState(LoopInputs&& inputs);
    // Releases the interfaces and the receivers and stops the watchdog; `end` then closes the
    // completions table and marks the loop ended.
    ~LoopState();
    LoopState(const LoopState&) = delete;
    LoopState& operator=(const LoopState&) = delete;

    const vorlane_core::TimeSource& time() const { return clock->time(); }
    vorlane_core::MonotonicInstant now() const { return time().monotonic(); }
    // The caller's place is the site a hold observer sees.
    sync_ext::TrackedGuard<StdNodeCore> lock(
        std::source_location site = std::source_location::current()) {
        return sync_ext::lock_or_recover(*node, site);
    }

    // The common output step: dispatch with the full context and pull the tick in by the
    // delay the dispatch asks for; the delay, for callers that apply it later.
    std::optional<std::chrono::milliseconds> dispatch(Output output);
    std::optional<std::chrono::milliseconds> dispatch(vorlane_core::NodeOutput output) {
        return dispatch(Output(std::move(output)));
    }
    // An output the hooks gave: they are shown only its link ends, and the delay is ignored.
    void dispatch_hook_output(Output output);
    // `of_hooks`: for an output the hooks gave, without remote management and discovery.
    DispatchContext context(bool of_hooks);

    // Made at the start.
    CoreWatchdog watchdog;
    std::set<vorlane_core::InterfaceId> early_disconnects;
    vorlane_core::MonotonicInstant tick_deadline;
    vorlane_core::MonotonicInstant flush_deadline;
    StorageFlushSlot flush;
    RetryState retry;
    std::map<vorlane_core::InterfaceId, std::uint64_t> peer_counts;
    announce_policy::AnnouncePolicy announce_policy;
    std::map<vorlane_core::InterfaceId, vorlane_core::IfacSettings> ifac;
    DecryptionKeyCache keys;
    std::optional<vorlane_core::MonotonicInstant> retry_wake;
    // Absent without an advertiser.
    std::optional<vorlane_core::MonotonicInstant> self_advertise_deadline;
    Doorbell doorbell;
    // Set by the processor's wake (from any thread): the next turn ticks.
    std::shared_ptr<std::atomic<bool>> processor_wake = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t branch_rng;
    // A hook that overruns its budget on every call (a slow disk) must not flood the log.
    BudgetLines budget_lines;
    // Local clients come and go at any local program's will, the connections servers accept
    // at any remote peer's: their lines are rate-limited, each kind on a budget of its own.
    shared_instance::LineThrottle local_client_lines;
    shared_instance::LineThrottle accepted_connection_lines;

    // The discovery job (discovery_job.cpp): present with an autoconnect limit and a discovery
    // store.
    std::optional<autoconnect::AutoconnectState> autoconnect_state;
    // Interfaces attached from discovered records and still here; their ids never return.
    std::set<vorlane_core::InterfaceId> autoconnected_ids;
    // Records refused fail-closed, logged once each.
    autoconnect::BoundedKeySet refused_records;
    std::optional<vorlane_core::MonotonicInstant> discovery_job_deadline;
    std::shared_ptr<DiscoveryPoolWork> discovery_pool;
    // Builds the later segments of split transfers on the blocking pool; absent without one
    // (the node core then builds them itself).
    std::unique_ptr<PoolResourceJobs> resource_jobs;
};

// The tick's work under the node-core lock: the node tick, blackhole and tunnel expiry, and
// the on_tick hook when there is a processor.
struct LockedTick {
    Output node;
    std::optional<Output> hook;
    // The node clock after the tick.
    std::uint64_t now_ms = 0;
};
// `budget_lines`: as in run_on_tick_hook.
LockedTick tick_locked(StdNodeCore& core, ProcessorSlot& processor,
                       const vorlane_core::TimeSource& time, BudgetLines* budget_lines = nullptr);

// ---- interface branches (loop_branches.cpp) -------------------------------------------------

// An inbound frame's work under the node-core lock: the data-event room, then the node core's
// inbound handling with the record's hints and its frame, which it takes; the output and the
// node clock after it.
std::pair<Output, std::uint64_t> inbound_locked(StdNodeCore& core, InboundRecord& record,
                                                std::optional<std::uint64_t> data_event_room);

// A disconnect notice, else the next frame of the interfaces in rotation (a closed inbound
// channel counting as that interface's disconnect); none when nothing is there.
struct InterfaceInput {
    vorlane_core::InterfaceId interface = 0;
    // None: a disconnect notice.
    std::optional<vorlane_core::Bytes> frame;
};
std::optional<InterfaceInput> take_interface_input(LoopState& s);

void handle_frame(LoopState& s, vorlane_core::InterfaceId id, vorlane_core::Bytes frame);
void handle_disconnect(LoopState& s, vorlane_core::InterfaceId id);
void handle_new_interface(LoopState& s, interfaces::InterfaceHandle entry);
void handle_reconnected(LoopState& s, vorlane_core::InterfaceId id);
void handle_shared_instance_lost(LoopState& s, vorlane_core::InterfaceId id);
void handle_peer_event(LoopState& s, const PeerEvent& event);
void handle_synthesize_tunnel(LoopState& s, vorlane_core::InterfaceId id);

// ---- discovery job (discovery_job.cpp) ------------------------------------------------------

// Creates the autoconnect state and the job's deadline when the loop has a limit and a store.
void start_discovery_job(LoopState& s);
void on_discovery_job(LoopState& s);
// Detaches an interface the job gives up, logged with the reason.
void tear_down_interface(LoopState& s, vorlane_core::InterfaceId id, std::string_view reason);
// An interface went away: it leaves the autoconnect state, and an auto-connected one takes its
// access code with it.
void forget_discovery_interface(LoopState& s, vorlane_core::InterfaceId id);
// The configuration of the bootstrap-only interface `id` is (or is being rebuilt) from.
const InterfaceConfig* bootstrap_config(const LoopState& s, vorlane_core::InterfaceId id);
// Waits for rebuilds still running on the pool (they spawn on the loop's executor) and, at
// most `load_bound`, for a running load.
void wait_discovery_pool(LoopState& s, std::chrono::milliseconds load_bound);

// Whether a peer-up may announce: the transport has a time anchor, or the wall clock reads
// from 2026-10-07 18:20:16 to 2200-01-01 00:00:00 UTC.
bool clock_usable(std::uint8_t anchor_state,
                  std::optional<std::pair<std::uint64_t, std::uint32_t>> wall);

}  // namespace vorlane_std::driver::loop
