/*
 * Builds an Ermo interface's handle and spawns one task that keeps the modem up. spawn derives
 * timing figures from the radio settings, makes the handle and its channel ends, and moves the
 * task's ends and the settings into ErmoTaskInputs. run_ermo_session fills in a default clock and
 * random source, then runs the attempts loop, raced against the stop receiver when one is given.
 * Each attempt opens the port, configures the modem, marks the interface online and ready, runs
 * one session, and takes the outbound receiver back so the next session can reuse it. Between
 * attempts it stops if the driver closed either channel, and otherwise sleeps the reconnect pause.
 */
#include "std/src/interfaces/ermo/supervisor.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "core/src/log.hpp"
#include "core/src/random.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/ermo/log_targets.hpp"
#include "std/src/interfaces/ermo/port.hpp"
#include "std/src/interfaces/ermo/session.hpp"
#include "std/src/interfaces/task_log.hpp"

namespace vorlane_std::interfaces::ermo {

namespace {

namespace core_ermo = vorlane_core::ermo;

// Every call draws a fresh value from the secure source.
std::function<std::uint32_t()> secure_u32() {
    return [] { return vorlane_core::secure_random().next_u32(); };
}

// A driver that dropped either end of the handle will never use the interface again.
bool driver_gone(const ErmoTaskInputs& in) {
    // Checked only between attempts. During a session, the closed channel itself ends the session.
    return in.inbound.is_closed() || in.outbound.is_closed();
}

// Every attempt of the task, until the driver has let go of either channel.
asio::awaitable<void> attempts(ErmoTaskInputs& in) {
    const std::string& name = in.name;
    const ErmoRadioConfig& radio = in.radio;
    // Computed here only for the log line that follows.
    const auto timing = core_ermo::ErmoTiming::compute(radio.bandwidth, radio.sf, radio.cr);
    VORLANE_LOG(kErmoTarget, Debug,
                "{}: bitrate={} bps, tx_hold(mtu)<={}ms (airtime {}ms + DIFS {}ms + cw {}ms + "
                "spread 0..{}ms), jitter_max={}ms (DIFS + contention window), jitter_arm={}",
                name, timing.bitrate, timing.tx_hold_bound_ms(), timing.airtime_ms, timing.difs_ms,
                timing.cw_ms, timing.spread_ms, timing.jitter_max_ms, in.jitter_arm + 1);

    // The reconnect notice goes out only from the second successful configuration on, so the first
    // bring-up is not reported as a reconnection.
    bool was_configured = false;
    for (;;) {
        // The interface reads offline from the start of each attempt until configuration succeeds.
        in.stats->online.store(false, std::memory_order_release);
        auto opened = co_await in.opener();
        // Plain statements around each co_await: g++ 12 mishandles temporaries of a
        // conditional expression that awaits in one branch.
        std::expected<ErmoDetectInfo, ErmoError> configured =
            std::unexpected(ErmoError::not_detected());
        // A failed open becomes a serial error carrying the opener's message. Otherwise the
        // configuration result replaces the placeholder.
        if (opened)
            configured = co_await ermo_configure(**opened, name, radio, in.timings);
        else
            configured = std::unexpected(ErmoError::serial(opened.error()));
        if (!configured) {
            VORLANE_LOG(kErmoTarget, Warn, "{}: configuration failed: {}", name,
                        to_string(configured.error()));
        } else {
            in.stats->online.store(true, std::memory_order_release);
            // The latch is set after every successful configuration, not only the first.
            in.ready->set_ready();
            VORLANE_LOG(kErmoTarget, Info,
                        "{}: configured (FW {}.{}, freq={} Hz, bw={} Hz, sf={}, cr={}, txp={} dBm)",
                        name, configured->firmware_major, configured->firmware_minor,
                        radio.frequency, radio.bandwidth, radio.sf, radio.cr, radio.txpower);
            if (was_configured && in.reconnected_notice)
                notify_reconnected(*in.reconnected_notice, in.interface_id, name);
            was_configured = true;

            // The CSMA slot for these radio parameters, the unit of the session's transmit jitter.
            const std::uint64_t slot = core_ermo::csma_slot_ms(radio.bandwidth, radio.sf, radio.cr);
            // The session borrows the raw port, which opened keeps alive until the reset below.
            // Outbound is moved in, so the receiver is back in `in` only after run_session
            // returns. The jitter seed never starts at 0.
            SessionInputs session{.port = opened->get(),
                                  .inbound = in.inbound,
                                  .outbound = std::move(in.outbound),
                                  .stats = in.stats,
                                  .radio = {.name = name,
                                            .bandwidth = radio.bandwidth,
                                            .spreading_factor = radio.sf,
                                            .coding_rate = radio.cr,
                                            .st_lock = effective_airtime_lock(radio.st_alock),
                                            .lt_lock = effective_airtime_lock(radio.lt_alock),
                                            .ready_flow_control = in.flow_control,
                                            .jitter_arm = in.jitter_arm,
                                            .slot_choice = in.slot_choice},
                                  .jitter = {.slot_ms = slot,
                                             .remaining_ms = 0,
                                             .rng = jitter_seed(in.random()),
                                             .redraw = true,
                                             .fresh = false},
                                  .test_drop_direct_ingress = in.test_drop_direct_ingress,
                                  .timings = in.timings,
                                  .random = in.random};
            // Taking the receiver back keeps frames queued during the session for the next
            // attempt.
            in.outbound = co_await run_session(std::move(session));
            in.stats->online.store(false, std::memory_order_release);
            // A session the driver ended by letting go is no fault of the modem.
            write_log(
                ermo_log(),
                driver_gone(in) ? vorlane_core::log::Level::Debug : vorlane_core::log::Level::Warn,
                "{}: disconnected", name);
        }
        // Replacing the value destroys the opened port, so it is closed during the pause and
        // before the next open.
        opened = std::unexpected(std::string());  // the port closes here
        // Reopening the modem every 5 s for a driver that has gone would only toggle the radio
        // for nothing.
        if (driver_gone(in)) {
            VORLANE_LOG(kErmoTarget, Debug, "{}: event loop shut down, stopping reconnect", name);
            co_return;
        }
        // The pause runs on the injected clock, which tests may replace.
        co_await in.clock->sleep(kErmoReconnectPause);
    }
}

}  // namespace

asio::awaitable<void> run_ermo_session(ErmoTaskInputs in) {
    // A null clock or random source falls back to the steady clock and the secure random source.
    if (!in.clock) in.clock = steady_reconnect_clock();
    if (!in.random) in.random = secure_u32();
    // Without a stop receiver, the task runs until the driver lets go.
    if (!in.stop) {
        co_await attempts(in);
        co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    // Whichever comes first: a stop (sent, or its sender gone) abandons the attempt at once.
    auto stop = std::move(*in.stop);
    // The receiver is moved out first so that attempts() can hold `in` by reference while the stop
    // is awaited separately. `in` lives in this frame for the whole race. The || operator cancels
    // whichever side has not finished.
    in.stop.reset();
    co_await (attempts(in) || channel::async_receive(stop));
}

namespace {

// Example: a bit rate of 5000000000 is reported as 4294967295.
std::uint32_t saturate_u32(std::uint64_t v) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

InterfaceHandle spawn(const asio::any_io_executor& executor, ErmoSettings s, PortOpener opener,
                      std::optional<channel::OneShotReceiver<bool>> stop) {
    // The slot choice depends only on the transport hash and the name.
    const auto slot_choice = core_ermo::ermo_slot_choice(s.transport_hash, s.name);
    const auto timing =
        core_ermo::ErmoTiming::compute(s.bandwidth, s.spreading_factor, s.coding_rate);
    auto [handle, in_tx, out_rx] =
        make_ermo_handle(s.name, s.interface_id, s.channel_capacity, timing, false);
    ErmoRadioStatus::init_if_absent(handle.stats->radio_status);
    // make_ermo_handle leaves the jitter policy unset; it is filled in here from the arm and the
    // radio parameters.
    handle.info.jitter_policy = core_ermo::jitter_policy_for_arm(s.jitter_arm, s.spreading_factor,
                                                                 s.coding_rate, s.bandwidth);

    // The task owns the inbound sender and the outbound receiver. The stats and ready latch are
    // shared with the returned handle.
    ErmoTaskInputs in{.stop = std::move(stop),
                      .name = s.name,
                      .interface_id = s.interface_id,
                      .reconnected_notice = std::move(s.reconnected_notice),
                      .radio = radio_config_of(s),
                      .flow_control = s.flow_control,
                      .test_drop_direct_ingress = s.test_drop_direct_ingress,
                      .jitter_arm = s.jitter_arm,
                      .slot_choice = slot_choice,
                      .opener = std::move(opener),
                      .inbound = std::move(in_tx),
                      .outbound = std::move(out_rx),
                      .stats = handle.stats,
                      .ready = handle.ready,
                      .timings = s.timings,
                      .clock = std::move(s.clock),
                      .random = std::move(s.random)};
    // The task runs detached. A failure is only logged, and the handle is returned at once,
    // offline and not ready.
    asio::co_spawn(executor, run_ermo_session(std::move(in)),
                   task_failure_logger(ermo_log(), "Ermo task"));
    return std::move(handle);
}

}  // namespace

void notify_reconnected(channel::Sender<InterfaceId>& notice, InterfaceId id,
                        std::string_view name) {
    // The send never waits. A full or closed notice channel is logged and otherwise ignored.
    switch (notice.try_send(std::move(id))) {
        case channel::SendResult::Full:
            VORLANE_LOG(kErmoTarget, Warn, "{}: reconnect notify failed: {}", name,
                        "no available capacity");
            break;
        case channel::SendResult::Closed:
            VORLANE_LOG(kErmoTarget, Warn, "{}: reconnect notify failed: {}", name,
                        "channel closed");
            break;
        case channel::SendResult::Sent:
            break;
    }
}

InterfaceEnds make_ermo_handle(std::string name, InterfaceId id, std::size_t capacity,
                               const core_ermo::ErmoTiming& timing, bool up) {
    // `up` sets both ready and online, so a handle is either fully up or fully down from the
    // start.
    InterfaceEnds e = make_interface_handle({.name = std::move(name),
                                             .interface_id = id,
                                             .kind = InterfaceKind::Ermo,
                                             .hw_mtu = core_ermo::kErmoMtu,
                                             .capacity = capacity,
                                             .ready = up,
                                             .online = up});
    InterfaceInfo& info = e.handle.info;
    info.tx_jitter_max_ms = timing.tx_jitter_max_ms();
    info.tx_hold_spread_max_ms = timing.spread_ms;
    info.tx_hold_max_ms = timing.tx_hold_bound_ms();
    info.bitrate = saturate_u32(timing.bitrate);
    // A zero effective bit rate leaves the field as make_interface_handle set it.
    if (timing.effective_bitrate != 0)
        info.effective_bitrate = saturate_u32(timing.effective_bitrate);
    return e;
}

InterfaceHandle spawn_ermo(const asio::any_io_executor& executor, ErmoSettings settings) {
    // Captures the path and timings by value; each attempt opens the port anew.
    PortOpener opener = [path = settings.port, timings = settings.timings] {
        return open_port(path, timings);
    };
    return spawn(executor, std::move(settings), std::move(opener), std::nullopt);
}

InterfaceHandle spawn_channel_ermo(const asio::any_io_executor& executor, ErmoSettings settings,
                                   PortOpener opener,
                                   std::optional<channel::OneShotReceiver<bool>> stop) {
    // Channel-backed modems are not configured from a section: no default TX power request and
    // no test knob.
    settings.txpower_is_default = false;
    // Both fields are cleared whatever the caller set, before spawn reads them.
    settings.test_drop_direct_ingress = false;
    return spawn(executor, std::move(settings), std::move(opener), std::move(stop));
}

}  // namespace vorlane_std::interfaces::ermo
