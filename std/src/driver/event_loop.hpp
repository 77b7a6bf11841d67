// The driver's event loop: the one place the node core is driven once the node runs.
//
// Each turn the loop looks at its sources from a random start and handles exactly one that is
// ready: a retry wake-up, an inbound frame or disconnect, a command output from the accessors,
// the tick, the shutdown signal, interface lifecycle messages and the storage flush timer and
// write. When none is ready it sleeps until the earliest of its timers (tick, flush, retry) or
// until one of its channels rings its doorbell. The tick follows the node core's next deadline,
// clamped to 1–1000 ms and pulled earlier by dispatch delays, so an idle node wakes once a
// second and a busy one exactly when it must.
//
// The node-core lock is held only around node-core calls; inbound cryptography, dispatch and
// every wait run without it. The loop ends only on a shutdown request: it drains its command
// channel; gives the interfaces up to 250 ms to empty their outbound buffers and take the
// frames still held for them in the retry queues, and the application as long to take the
// delivered messages waiting for room in the data channel; waits for a running storage write;
// and releases its state, which closes the completions table and marks the loop ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "std/src/discovery/advertise.hpp"
#include "std/src/discovery/receive.hpp"
#include "std/src/driver/completions.hpp"
#include "std/src/driver/event_sender.hpp"
#include "std/src/driver/interface_list.hpp"
#include "std/src/driver/loop_clock.hpp"
#include "std/src/driver/loop_handle.hpp"
#include "std/src/driver/peer_announce.hpp"
#include "std/src/driver/processor.hpp"
#include "std/src/driver/remote_status.hpp"
#include "std/src/driver/storage_flush.hpp"
#include "std/src/driver/watchdog.hpp"

namespace vorlane_std::driver {

struct AutoconnectSetup;

// Released with the loop's state, or with the inputs of a loop that never started: closes the
// completions table (every waiter still registered is answered NodeStopped), then marks the
// loop ended.
struct LoopEnd {
    std::shared_ptr<LoopCompletion> completion;
    std::shared_ptr<Completions> closer;

    LoopEnd() = default;
    LoopEnd(LoopEnd&& other) noexcept = default;
    LoopEnd& operator=(LoopEnd&& other) noexcept {
        std::swap(completion, other.completion);
        std::swap(closer, other.closer);
        return *this;
    }
    LoopEnd(const LoopEnd&) = delete;
    ~LoopEnd() {
        if (closer) closer->close();
        if (completion) completion->mark_ended();
    }
};

// Everything start hands the loop; the loop owns it from then on (its state is built on it).
struct LoopInputs {
    // Set by spawn_event_loop when left empty. First, so that it is released last.
    LoopEnd end;
    SharedNodeCore node;
    // The interfaces attached at start, in id order.
    InterfaceList interfaces;
    std::shared_ptr<StatisticsRegistry> statistics;
    std::shared_ptr<InterfaceRegistry> interface_registry;
    // Connected local clients.
    std::shared_ptr<std::atomic<std::uint64_t>> local_clients;
    std::uint64_t flush_interval_secs = 3600;
    std::filesystem::path storage_dir;
    // Runs the storage writes off the node thread.
    SpawnBlocking spawn_blocking;
    std::shared_ptr<Completions> completions;
    ProcessorSlot processor;
    // Absent when the node has no event channels.
    std::optional<EventSender> events;
    // Required; a loop given none has only closed channels.
    std::optional<LoopReceivers> receivers;
    // The platform's clocks and an Asio timer on the loop's executor when absent.
    std::shared_ptr<LoopClock> clock;
    // Starts the core watchdog; start_core_watchdog on the platform clock when empty.
    std::function<CoreWatchdog(const SharedNodeCore&)> start_watchdog;
    // The node core's re-announce towards a peer that came up; reannounce_own_destinations
    // when empty.
    Reannounce reannounce;
    // Seeds the choice of the branch each turn starts with; drawn from the platform when absent.
    std::optional<std::uint64_t> branch_seed;
    // Present while the node core has remote management on (prepare_remote_status): full
    // dispatches then answer "/status" on the management destination.
    std::optional<RemoteStatusContext> remote;
    // Present while the node keeps what other transport instances announce of their
    // interfaces: full dispatches decode and store each announce on the discovery name.
    std::shared_ptr<discovery::DiscoveryReceiver> discovery;
    // Present when this node advertises interfaces of its own: the self-advertise branch
    // announces one of them every `job_interval_secs`.
    std::optional<discovery::DiscoveryAdvertiser> advertiser;
    // Present when the node auto-connects discovered interfaces (a limit above 0) or has
    // bootstrap-only interfaces: what the discovery job works with. Its branch fires only with
    // a limit and a discovery store.
    std::shared_ptr<AutoconnectSetup> autoconnect_setup;
};

// Runs until a shutdown request has been carried out. Must run on a single-threaded executor.
asio::awaitable<void> run_event_loop(LoopInputs inputs);

// Spawns run_event_loop on `executor` as a detached task and returns the loop's completion
// (made here when the inputs have none); the completions table is closed when the loop ends.
std::shared_ptr<LoopCompletion> spawn_event_loop(const asio::any_io_executor& executor,
                                                 LoopInputs inputs);

}  // namespace vorlane_std::driver
