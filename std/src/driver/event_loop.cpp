/*
 * Runs the node driver's single-threaded event loop as an Asio coroutine. LoopState gathers the
 * inputs, fills in defaults and owns the retry state, deadlines and doorbell. Each turn polls
 * fifteen sources once, starting from a random branch, handles the first one that is ready and
 * then yields to the executor. When nothing is ready, the doorbell is parked on every open source
 * and a timer is set for the earliest deadline, so either a message or the clock wakes the loop. A
 * shutdown signal ends the loop; queued commands are then dispatched, frames and backlogged
 * messages get a bounded wait, and a running storage flush is awaited.
 */
#include "std/src/driver/event_loop.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/driver/log_targets.hpp"
#include "std/src/driver/loop_state.hpp"

namespace vorlane_std::driver {

namespace {

using vorlane_core::MonotonicInstant;

// Must equal the number of cases in poll, because the random start and each step are taken modulo
// this count.
constexpr std::size_t kBranchCount = 15;
// Bounds for the tick wait: an overdue deadline still waits 1 ms, and a batch with no deadline
// waits 1 s.
constexpr std::uint64_t kTickFloorMs = 1;
constexpr std::uint64_t kTickCeilingMs = 1000;
// At shutdown, frames and messages get at most 250 ms, checked every 1 ms, followed by a 25 ms
// grace once all of them are gone.
constexpr std::uint64_t kShutdownFlushBoundMs = 250;
constexpr std::uint64_t kShutdownFlushStepMs = 1;
constexpr std::uint64_t kShutdownGraceMs = 25;

// The platform's clocks, with an Asio timer on the loop's executor for the wake-up.
class SystemLoopClock final : public LoopClock {
public:
    explicit SystemLoopClock(const asio::any_io_executor& executor) : timer_(executor) {}

    const vorlane_core::TimeSource& time() const override { return time_; }
    void wake_at(MonotonicInstant at, std::function<void()> wake) override {
        const MonotonicInstant now = time_.monotonic();
        std::chrono::nanoseconds delay{0};
        // The whole-second and nanosecond differences are summed, and the nanosecond part may be
        // negative: from 5 s 900 ms to 6 s 100 ms gives 1 s minus 800 ms, which is 200 ms. An
        // instant not after now fires at once.
        if (before(now, at))
            delay = std::chrono::seconds(at.secs - now.secs) +
                    std::chrono::nanoseconds(static_cast<std::int64_t>(at.nanos) - now.nanos);
        timer_.expires_after(delay);  // cancels the earlier request
        // A cancelled or replaced wait completes with an error code and does not ring.
        timer_.async_wait([wake = std::move(wake)](const std::error_code& ec) {
            if (!ec) wake();
        });
    }
    void cancel_wake() override { timer_.cancel(); }

private:
    vorlane_core::SystemTime time_;
    asio::steady_timer timer_;
};

// Seconds since the Unix epoch as a float; 0.0 before it.
double wall_secs(const vorlane_core::TimeSource& time) {
    const auto wall = time.wall();
    // With no wall clock reading, 0.0 is returned rather than failing.
    if (!wall) return 0.0;
    return static_cast<double>(wall->first) + static_cast<double>(wall->second) / 1e9;
}

std::uint64_t next_random(std::uint64_t& state) {
    // xorshift64*: enough to start each wait at an unpredictable branch.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

MonotonicInstant instant_of_ms(std::uint64_t ms) {
    // Counts milliseconds from the zero instant; compute_retry_wake converts its monotonic_ms
    // deadlines this way.
    return instant_after(MonotonicInstant{}, ms);
}

}  // namespace

namespace loop {

// ---- doorbell --------------------------------------------------------------------------------

Doorbell::Doorbell(std::pair<channel::Sender<Unit>, channel::Receiver<Unit>> ends)
    : bell_(std::make_shared<Bell>(std::move(ends.first))), rx_(std::move(ends.second)) {}

void Doorbell::unwatch_all() {
    // Each parked source drops this bell before the list is cleared, so later messages on those
    // sources stop ringing it.
    for (auto& core : parked_)
        core->unpark(bell_.get());
    parked_.clear();
}

void Doorbell::clear() {
    // Drains every pending ring, so the next wait blocks until a fresh one arrives.
    while (rx_.try_receive()) {
    }
}

asio::awaitable<void> Doorbell::wait() {
    co_await channel::async_receive(rx_);
}

std::function<void()> Doorbell::ringer() const {
    // The ringer holds only a weak reference, so a ring after the bell is gone does nothing.
    return [bell = std::weak_ptr<Bell>(bell_)] {
        if (auto b = bell.lock()) b->wake();
    };
}

// ---- state -----------------------------------------------------------------------------------

LoopState::LoopState(LoopInputs&& in) : LoopInputs(std::move(in)) {
    // Each missing input gets a default, so the rest of the loop uses these members without
    // checking them.
    if (!receivers) receivers.emplace(make_loop_channels().receivers);
    if (!statistics) statistics = std::make_shared<StatisticsRegistry>();
    if (!interface_registry) interface_registry = std::make_shared<InterfaceRegistry>();
    if (!local_clients) local_clients = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (!reannounce) reannounce = reannounce_own_destinations;
    if (!end.closer) end.closer = completions;
    if (end.completion) end.completion->set_loop_thread(std::this_thread::get_id());
    // A given seed makes the branch order repeatable. A zero state is replaced because xorshift
    // never leaves zero.
    branch_rng = branch_seed ? *branch_seed : std::random_device{}();
    if (branch_rng == 0) branch_rng = 0x9E3779B97F4A7C15ULL;

    watchdog = start_watchdog ? start_watchdog(node) : start_core_watchdog(node);
    const MonotonicInstant start = now();
    // The tick is due at once, so the first turn that reaches case 3 runs a tick.
    tick_deadline = start;
    flush_deadline = instant_after(start, vorlane_core::sat_mul(flush_interval_secs, 1000));
    if (advertiser)
        self_advertise_deadline =
            instant_after(start, vorlane_core::sat_mul(advertiser->job_interval_secs, 1000));
    {
        // The access settings are copied from the core once under a short lock, and dispatch
        // contexts pass this copy to the framing.
        auto g = lock();
        for (const auto& [id, settings] : g->transport.ifac_settings)
            ifac.insert_or_assign(id, settings);
    }
    loop::start_discovery_job(*this);
    if (spawn_blocking) {
        // Resource jobs run through spawn_blocking and ring the doorbell when they finish. The
        // core uses them to prepare segments and assemble resources, and case 14 of poll collects
        // their results.
        resource_jobs = std::make_unique<PoolResourceJobs>(spawn_blocking, doorbell.ringer());
        auto core = lock();
        core->set_segment_preparer(resource_jobs.get());
        core->set_resource_assembler(resource_jobs.get());
    }
    if (processor)
        processor->on_attach([flag = processor_wake, ring = doorbell.ringer()] {
            // The flag is stored before the ring, so the turn the ring causes sees it in case 3
            // and runs a tick.
            flag->store(true, std::memory_order_release);
            ring();
        });
}

LoopState::~LoopState() {
    // The core may outlive the loop; what is handed out from now on the core does itself.
    if (resource_jobs) {
        auto core = lock();
        core->set_segment_preparer(nullptr);
        core->set_resource_assembler(nullptr);
    }
    // A record still being stored is given a moment; the files are replaced whole, so one cut
    // short leaves the old record in place.
    if (discovery) discovery->writer->wait_idle(std::chrono::milliseconds(500));
    // Rebuilds start interfaces on this loop's executor, which must outlive them.
    loop::wait_discovery_pool(*this, std::chrono::milliseconds(500));
    // Interface handles are dropped after the discovery rebuilds have been waited for, and before
    // the receivers.
    interfaces.handles.clear();
    receivers.reset();
    // The watchdog is only asked to stop here.
    if (watchdog) watchdog->stop.store(true);
}

DispatchContext LoopState::context(bool of_hooks) {
    // Hook output gets the LinkEnds view and no remote or discovery context, the same narrowing
    // that dispatch_output applies to its nested calls.
    return DispatchContext{interfaces,
                           *node,
                           retry,
                           ifac,
                           time(),
                           events ? &*events : nullptr,
                           completions.get(),
                           &processor,
                           &budget_lines,
                           of_hooks ? HookView::LinkEnds : HookView::Every,
                           !of_hooks && remote ? &*remote : nullptr,
                           of_hooks ? nullptr : discovery.get()};
}

std::optional<std::chrono::milliseconds> LoopState::dispatch(Output output) {
    DispatchContext ctx = context(false);
    const auto delay = dispatch_output(std::move(output), ctx);
    // A backlog or hook delay pulls the tick deadline earlier; it never pushes it later.
    lower_wake_deadline(tick_deadline, delay, time());
    return delay;
}

void LoopState::dispatch_hook_output(Output output) {
    DispatchContext ctx = context(true);
    // No wake delay is taken from hook output dispatched this way.
    dispatch_output(std::move(output), ctx);
}

LockedTick tick_locked(StdNodeCore& core, ProcessorSlot& processor,
                       const vorlane_core::TimeSource& time, BudgetLines* budget_lines) {
    // Runs entirely under the caller's core lock, so the tick, the expiries and the tick hook all
    // see one state.
    LockedTick out;
    out.node = Output(core.tick());
    core.transport.expire_blackholes(wall_secs(time));
    core.transport.expire_tunnels();
    out.now_ms = core.now_ms();
    if (processor) out.hook = run_on_tick_hook(processor, core, out.now_ms, time, budget_lines);
    return out;
}

namespace {

enum class Turn : std::uint8_t { Idle, Handled, Shutdown };

void compute_retry_wake(LoopState& s) {
    // Cleared on every turn, so a set of queues that has become empty leaves no stale wake behind.
    s.retry_wake.reset();
    if (s.retry.queues.empty()) return;
    const std::uint64_t now_ms = monotonic_ms(s.time());
    const auto t = earliest_retry_deadline(s.retry.queues, s.interfaces.handles, now_ms);
    if (t && *t >= now_ms) s.retry_wake = instant_of_ms(*t);
}

void on_retry_wake(LoopState& s) {
    // Frames released by their budgets leave first, then the core's pacing is refreshed from the
    // new send times.
    flush_retry_queues(s.retry.queues, s.interfaces.handles, monotonic_ms(s.time()), s.time());
    publish_interface_state(s.interfaces.handles, *s.node, s.time());
}

void on_tick(LoopState& s) {
    // The core is locked only for tick_locked; the temporary guard ends with the statement, before
    // any dispatch starts.
    LockedTick locked = tick_locked(*s.lock(), s.processor, s.time(), &s.budget_lines);
    Output& o1 = locked.node;
    std::optional<Output>& o2 = locked.hook;
    const std::uint64_t now_ms = locked.now_ms;
    const auto d = earliest_deadline(o1.next_deadline_ms, o2 ? o2->next_deadline_ms : std::nullopt);
    DispatchContext ctx = s.context(false);
    const auto delay = dispatch_output(std::move(o1), ctx);
    // Its events reach the completions and the event channels, and on_event only its link ends.
    if (o2 && !o2->empty()) s.dispatch_hook_output(std::move(*o2));

    std::uint64_t wait = kTickCeilingMs;
    // An overdue deadline waits 1 ms. At node time 10000, a deadline of 10250 gives 250 ms, and no
    // deadline gives 1000 ms; a dispatch delay can then only shorten the wait.
    if (d) wait = *d <= now_ms ? kTickFloorMs : std::min(*d - now_ms, kTickCeilingMs);
    s.tick_deadline = instant_after(s.now(), wait);
    lower_wake_deadline(s.tick_deadline, delay, s.time());
}

// Segments built and resources assembled on the pool go to their transfers.
void on_finished_resource_jobs(LoopState& s, PoolResourceJobs::Finished ready) {
    vorlane_core::NodeOutput out;
    {
        // All commits run under one lock and their outputs are merged, so everything is dispatched
        // as a single batch after the lock is released.
        auto node = s.lock();
        for (auto& segment : ready.segments)
            out.merge(node->commit_segment(std::move(segment)));
        for (auto& assembled : ready.assemblies)
            out.merge(node->commit_assembly(std::move(assembled)));
    }
    s.dispatch(std::move(out));
}

void on_flush_timer(LoopState& s) {
    s.flush.on_timer(*s.node, s.storage_dir, s.spawn_blocking);
    // An interval of 0 (a builder override below the configuration's floor) would fire on
    // every turn and keep the loop from ever sleeping.
    const std::uint64_t secs = std::max<std::uint64_t>(s.flush_interval_secs, 1);
    s.flush_deadline = instant_after(s.now(), vorlane_core::sat_mul(secs, 1000));
}

// Announces the advertised interface that has waited longest among those due, at most one per
// run.
void on_self_advertise(LoopState& s) {
    auto& adv = *s.advertiser;
    const std::uint64_t now_ms = monotonic_ms(s.time());
    if (auto chosen = discovery::choose_self_advertise(adv.entries, now_ms)) {
        auto& entry = adv.entries[*chosen];
        // Stamped before the announce, so an entry whose announce fails also waits its full turn
        // again.
        entry.last_sent_ms = now_ms;
        const vorlane_core::Bytes app_data = entry.app_data;
        auto result = s.lock()->announce(adv.destination_hash, vorlane_core::ByteView(app_data));
        if (!result) {
            VORLANE_LOG(kDriverTarget, Warn,
                        "discovery: self-advertise announce for \"{}\" failed: {}", entry.name,
                        result.error());
        } else {
            VORLANE_LOG(kDriverTarget, Debug, "discovery: self-advertised interface \"{}\" ({}B)",
                        entry.name, app_data.size());
            s.dispatch(std::move(*result));
        }
    }
    // Rescheduled a full interval ahead whether or not any entry was due.
    s.self_advertise_deadline =
        instant_after(s.now(), vorlane_core::sat_mul(adv.job_interval_secs, 1000));
}

// Tries the branches once each from a random start and handles the first that is ready.
Turn poll(LoopState& s) {
    LoopReceivers& rx = *s.receivers;
    const MonotonicInstant now = s.now();
    // A random start keeps a busy early branch from starving the branches after it.
    const std::size_t first = next_random(s.branch_rng) % kBranchCount;
    for (std::size_t k = 0; k < kBranchCount; ++k) {
        switch ((first + k) % kBranchCount) {
            case 0:
                if (s.retry_wake && !before(now, *s.retry_wake)) {
                    on_retry_wake(s);
                    return Turn::Handled;
                }
                break;
            case 1:
                if (auto input = take_interface_input(s)) {
                    if (input->frame)
                        handle_frame(s, input->interface, std::move(*input->frame));
                    else
                        handle_disconnect(s, input->interface);
                    return Turn::Handled;
                }
                break;
            case 2:
                if (auto output = rx.commands.try_receive()) {
                    s.dispatch(std::move(*output));
                    return Turn::Handled;
                }
                break;
            case 3:
                // The flag is cleared as it is read, so one processor attach produces one extra
                // tick.
                if (s.processor_wake->exchange(false, std::memory_order_acq_rel) ||
                    !before(now, s.tick_deadline)) {
                    on_tick(s);
                    return Turn::Handled;
                }
                break;
            case 4:
                // A closed watch that saw no new value yields nothing, like a closed channel.
                if (rx.shutdown.try_changed().value_or(false))
                    return rx.shutdown.get() ? Turn::Shutdown : Turn::Handled;
                break;
            case 5:
                if (auto entry = rx.new_interfaces.try_receive()) {
                    handle_new_interface(s, std::move(*entry));
                    return Turn::Handled;
                }
                break;
            case 6:
                if (auto id = rx.reconnected.try_receive()) {
                    handle_reconnected(s, *id);
                    return Turn::Handled;
                }
                break;
            case 7:
                if (auto id = rx.shared_instance_lost.try_receive()) {
                    handle_shared_instance_lost(s, *id);
                    return Turn::Handled;
                }
                break;
            case 8:
                if (auto event = rx.peer_events.try_receive()) {
                    handle_peer_event(s, *event);
                    return Turn::Handled;
                }
                break;
            case 9:
                if (auto id = rx.synthesize_tunnel.try_receive()) {
                    handle_synthesize_tunnel(s, *id);
                    return Turn::Handled;
                }
                break;
            case 10:
                if (!before(now, s.flush_deadline)) {
                    on_flush_timer(s);
                    return Turn::Handled;
                }
                break;
            case 11:
                // Only a running flush task is checked; its finished result is applied to the node
                // core.
                if (StorageFlushTask* task = s.flush.running()) {
                    if (auto result = task->try_result()) {
                        s.flush.on_done(*s.node, std::move(*result));
                        return Turn::Handled;
                    }
                }
                break;
            case 12:
                if (s.discovery_job_deadline && !before(now, *s.discovery_job_deadline)) {
                    on_discovery_job(s);
                    return Turn::Handled;
                }
                break;
            case 13:
                if (s.self_advertise_deadline && !before(now, *s.self_advertise_deadline)) {
                    on_self_advertise(s);
                    return Turn::Handled;
                }
                break;
            case 14:
                if (s.resource_jobs) {
                    auto ready = s.resource_jobs->take_finished();
                    if (!ready.empty()) {
                        on_finished_resource_jobs(s, std::move(ready));
                        return Turn::Handled;
                    }
                }
                break;
            default:
                break;
        }
    }
    // Idle means no branch was ready, so the caller parks the doorbell and sleeps.
    return Turn::Idle;
}

template <class Rx>
void watch_open(Doorbell& bell, Rx& rx) {
    if (!rx.is_closed()) bell.watch(rx);
}

// Parks the doorbell on every source that can still bring something.
void watch_sources(LoopState& s) {
    LoopReceivers& rx = *s.receivers;
    watch_open(s.doorbell, rx.disconnected);
    for (auto& h : s.interfaces.handles)
        watch_open(s.doorbell, h.inbound);
    watch_open(s.doorbell, rx.commands);
    watch_open(s.doorbell, rx.shutdown);
    watch_open(s.doorbell, rx.new_interfaces);
    watch_open(s.doorbell, rx.reconnected);
    watch_open(s.doorbell, rx.shared_instance_lost);
    watch_open(s.doorbell, rx.peer_events);
    watch_open(s.doorbell, rx.synthesize_tunnel);
    // A running flush task's result channel is watched as well, so its completion wakes the loop.
    if (StorageFlushTask* task = s.flush.running()) s.doorbell.watch(task->receiver());
}

MonotonicInstant earliest_timer(const LoopState& s) {
    // The tick and flush deadlines always take part; the other deadlines take part only when they
    // are set.
    MonotonicInstant at = s.tick_deadline;
    if (before(s.flush_deadline, at)) at = s.flush_deadline;
    if (s.retry_wake && before(*s.retry_wake, at)) at = *s.retry_wake;
    if (s.self_advertise_deadline && before(*s.self_advertise_deadline, at))
        at = *s.self_advertise_deadline;
    if (s.discovery_job_deadline && before(*s.discovery_job_deadline, at))
        at = *s.discovery_job_deadline;
    return at;
}

// Sleeps until the clock reads `at`; rings from elsewhere do not cut it short.
asio::awaitable<void> sleep_until(LoopState& s, MonotonicInstant at) {
    while (before(s.now(), at)) {
        // Stale rings are dropped and the timer is re-armed on each pass, so a ring from a source
        // only causes another check of the clock.
        s.doorbell.clear();
        s.clock->wake_at(at, s.doorbell.ringer());
        co_await s.doorbell.wait();
    }
    s.clock->cancel_wake();
}

// Frames still to leave: those in the interfaces' outbound channels and those held for them
// in the retry queues, which get each place that comes free first.
std::uint64_t frames_to_leave(LoopState& s) {
    // The retry queues are flushed first, so held frames can take free places before the frames
    // are counted.
    flush_retry_queues(s.retry.queues, s.interfaces.handles, monotonic_ms(s.time()), s.time());
    std::uint64_t held = 0;
    for (const auto& [id, queue] : s.retry.queues)
        held += queue.size();
    return queued_outbound_frames(s.interfaces.handles) + held;
}

// Delivered messages still waiting for room in the data channel. The node core will not
// deliver them again, so they get the same bounded wait as the frames.
std::uint64_t messages_waiting(LoopState& s) {
    if (!s.events) return 0;
    drain_event_backlog(*s.events);
    return s.events->backlog.size();
}

asio::awaitable<void> shut_down(LoopState& s) {
    VORLANE_LOG(kDriverTarget, Info, "Node shutdown requested");
    // Outputs the accessors sent before the request; later ones are not dispatched.
    while (auto output = s.receivers->commands.try_receive()) {
        DispatchContext ctx = s.context(false);
        dispatch_output(std::move(*output), ctx);
    }

    // When nothing is left to send or deliver, the bounded wait is skipped entirely.
    if (frames_to_leave(s) + messages_waiting(s) > 0) {
        const MonotonicInstant bound = instant_after(s.now(), kShutdownFlushBoundMs);
        for (;;) {
            const std::uint64_t n = frames_to_leave(s);
            const std::uint64_t m = messages_waiting(s);
            if (n + m == 0) {
                // Once every frame and message is gone, a 25 ms grace follows before the wait
                // ends.
                co_await sleep_until(s, instant_after(s.now(), kShutdownGraceMs));
                break;
            }
            // When 250 ms have passed, each remaining kind is logged once and the wait ends with
            // frames still queued.
            if (!before(s.now(), bound)) {
                if (n > 0)
                    VORLANE_LOG(kDriverTarget, Warn,
                                "shutdown flush bound ({} ms) reached with {} packet(s) still "
                                "queued",
                                kShutdownFlushBoundMs, n);
                if (m > 0)
                    VORLANE_LOG(kDriverTarget, Warn,
                                "shutdown flush bound ({} ms) reached with {} message event(s) "
                                "still waiting for room in the data channel",
                                kShutdownFlushBoundMs, m);
                break;
            }
            co_await sleep_until(s, instant_after(s.now(), kShutdownFlushStepMs));
        }
    }

    if (StorageFlushTask* task = s.flush.running()) {
        // A running storage flush is awaited without a time bound, unlike the frames and messages
        // above.
        auto received = co_await channel::async_receive(task->receiver());
        s.flush.on_done(*s.node, StorageFlushTask::result_of(std::move(received)));
    }
}

}  // namespace

}  // namespace loop

// At -O2 the compiler pairs the coroutine frame's class-specific delete with the global new it
// inlined elsewhere and warns; the frame's own new and delete do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_event_loop(LoopInputs inputs) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Without an injected clock, the system clocks are used with a timer on this coroutine's
    // executor.
    if (!inputs.clock) inputs.clock = std::make_shared<SystemLoopClock>(executor);
    loop::LoopState s(std::move(inputs));

    for (;;) {
        // Recomputed before every poll, since the previous turn may have changed the queues or the
        // budgets.
        loop::compute_retry_wake(s);
        // Clearing before the poll means a ring that arrives during the poll stays pending and
        // ends the later wait at once, so no wake-up is lost.
        s.doorbell.clear();
        loop::Turn turn = loop::Turn::Idle;
        try {
            turn = loop::poll(s);
        } catch (const std::exception& e) {
            // Nothing a branch meets ends the loop; the failing step is lost.
            VORLANE_LOG(kDriverTarget, Error, "driver loop step failed: {}", e.what());
            // A failed step counts as handled, so the loop yields and polls again instead of
            // sleeping.
            turn = loop::Turn::Handled;
        }
        if (turn == loop::Turn::Shutdown) break;
        if (turn == loop::Turn::Handled) {
            // Lets the interface tasks on this thread run between turns.
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        loop::watch_sources(s);
        // Either a watched source or the earliest deadline rings the doorbell.
        s.clock->wake_at(loop::earliest_timer(s), s.doorbell.ringer());
        co_await s.doorbell.wait();
        s.clock->cancel_wake();
        // Sources are unparked after each wake and parked again on the next idle turn, which also
        // picks up interfaces added in the meantime.
        s.doorbell.unwatch_all();
    }
    co_await loop::shut_down(s);
}
#pragma GCC diagnostic pop

std::shared_ptr<LoopCompletion> spawn_event_loop(const asio::any_io_executor& executor,
                                                 LoopInputs inputs) {
    // The completion is created before spawning, so the caller holds it even though the coroutine
    // runs detached.
    if (!inputs.end.completion) inputs.end.completion = std::make_shared<LoopCompletion>();
    if (!inputs.end.closer) inputs.end.closer = inputs.completions;
    auto completion = inputs.end.completion;
    // With asio::detached, an exception that escapes the coroutine is discarded rather than
    // reported to the caller.
    asio::co_spawn(executor, run_event_loop(std::move(inputs)), asio::detached);
    return completion;
}

}  // namespace vorlane_std::driver
