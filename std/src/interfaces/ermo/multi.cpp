/*
 * Builds and runs a multi-port Ermo. spawn_ermo_multi makes one handle per vport and one forwarder
 * per vport, which tags outbound frames with the vport's position and pushes them into one shared
 * channel; it then starts the device task. The device task loops: open the port, configure every
 * vport, run ermo_multi_io until the link ends, pause, and try again, stopping once the driver has
 * let go of every vport. ermo_multi_io waits fairly on four sources (port reads, the merged
 * outbound channel and two timers kept by ErmoMultiIo), hands each event to ErmoMultiIo, and
 * writes whatever it asks for. Throughout, a position is an index into the vports vector, fixed by
 * the order in which spawn_ermo_multi builds it.
 */
#include "std/src/interfaces/ermo/multi.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "core/src/ermo/commands.hpp"
#include "core/src/ermo/timing.hpp"
#include "core/src/framing/kiss.hpp"
#include "core/src/log.hpp"
#include "core/src/random.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/ermo/log_targets.hpp"
#include "std/src/interfaces/ermo/multi_io.hpp"
#include "std/src/interfaces/ermo/port.hpp"
#include "std/src/interfaces/ermo/supervisor.hpp"
#include "std/src/interfaces/fair_wait.hpp"
#include "std/src/interfaces/task_log.hpp"

namespace vorlane_std::interfaces::ermo {

namespace {

namespace core_ermo = vorlane_core::ermo;

using Clock = std::chrono::steady_clock;

// Source indices for FairWait. The two armed sources come first and the two timers after them,
// which the deadline loop relies on by starting at kHoldTimer; kMultiCount is the number of
// sources.
enum MultiSource : std::size_t { kPortRead, kMerged, kHoldTimer, kVportReadyTimer, kMultiCount };

// True for an empty list, so a device with no vports counts as gone.
bool all_inbound_closed(const std::vector<ErmoVportConfig>& vports) {
    return std::all_of(vports.begin(), vports.end(),
                       [](const ErmoVportConfig& v) { return v.inbound.is_closed(); });
}

// Every vport's driver end gone, either way round: nobody will use the device again.
bool all_vports_gone(const ErmoMultiTaskInputs& in) {
    // The merged stream closes only once every forwarder has ended, that is, once each vport's
    // outbound channel (or the shared channel) has closed.
    return all_inbound_closed(in.vports) || in.merged.is_closed();
}

}  // namespace

asio::awaitable<void> ermo_vport_forwarder(channel::Receiver<OutboundFrame> vport,
                                           channel::Sender<VportFrame> shared,
                                           std::size_t position) {
    while (auto item = co_await channel::async_receive(vport)) {
        // Named, not a braced temporary inside the co_await: g++ 12 may destroy such a
        // temporary's members twice.
        VportFrame tagged{std::move(*item), position};
        // A closed shared channel means the device task has ended, so this forwarder stops too.
        if (co_await channel::async_send(shared, std::move(tagged)) == channel::SendResult::Closed)
            co_return;
    }
}

asio::awaitable<std::optional<std::string_view>> ermo_multi_io(
    ByteStream& port, const std::string& name, std::vector<ErmoVportConfig>& vports,
    channel::Receiver<VportFrame>& merged, bool flow_control,
    std::function<std::uint32_t()> random) {
    // A snapshot of the vports whose driver end is already closed, so a reconnect starts with them
    // deregistered and takes no traffic for them.
    std::vector<bool> closed;
    for (const ErmoVportConfig& v : vports)
        closed.push_back(v.inbound.is_closed());
    ErmoMultiIo io(name, vports, closed, flow_control, random);
    // With no vports, or all of them already closed, the run returns before reading or writing the
    // port.
    if (!io.any_live()) {
        VORLANE_LOG(kErmoTarget, Debug, "{}: no live vport left, io task not starting", name);
        co_return std::nullopt;
    }
    const auto executor = co_await asio::this_coro::executor;
    // Every time handed to ErmoMultiIo is milliseconds since this run started, so deadlines
    // restart from zero on each connection.
    const Clock::time_point start = Clock::now();
    auto now_ms = [start] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    vorlane_core::framing::KissDecoder decoder(core_ermo::kErmoMtu);
    FairWait wait(executor, random);
    ReadSource read(kPortReadBuffer);
    ChannelSource<VportFrame> merged_source;

    // Only the two timer sources have deadlines; ErmoMultiIo owns them and clears them when they
    // fire or are no longer wanted.
    auto deadline_of = [&](std::size_t s) -> std::optional<std::uint64_t> {
        if (s == kHoldTimer) return io.hold_deadline();
        if (s == kVportReadyTimer) return io.ready_deadline();
        return std::nullopt;
    };
    auto ready = [&](std::size_t s) {
        if (s == kPortRead) return read.ready();
        if (s == kMerged) return ChannelSource<VportFrame>::ready(merged);
        const auto at = deadline_of(s);
        return at && now_ms() >= *at;
    };
    // Only the port read and the merged channel are armed; the timers are served through wake_at
    // below.
    auto arm = [&] {
        read.arm(port, wait.ringer());
        merged_source.arm(merged, executor, wait.ringer());
    };
    // Writes whatever ErmoMultiIo has pending (a frame or a ready query) and calls write_done
    // after each completed write; its result becomes the run's end reason.
    auto pump = [&] { return write_pending(port, io, [&] { io.write_done(now_ms()); }); };

    std::optional<std::string_view> reason;
    bool last_gone = false;
    while (!reason && !last_gone) {
        // Wake at the earliest timer deadline; with none set, wake stays at the maximum and the
        // wait has no time limit.
        std::uint64_t wake = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t s = kHoldTimer; s < kMultiCount; ++s)
            if (const auto at = deadline_of(s)) wake = std::min(wake, *at);
        // Deadlines at or beyond 2^40 ms count as never, which also keeps start +
        // milliseconds(wake) from overflowing the clock.
        constexpr std::uint64_t kFar = std::uint64_t{1} << 40;
        const Clock::time_point wake_at =
            wake >= kFar ? Clock::time_point::max() : start + std::chrono::milliseconds(wake);
        const std::size_t source = co_await wait.next(kMultiCount, ready, arm, wake_at);

        bool pass = true;
        switch (source) {
            case kPortRead: {
                // read_end_reason decides whether the read error, or an empty read, ends the run.
                const auto [error, bytes] = read.take();
                if ((reason = read_end_reason(name, error, bytes.empty()))) break;
                for (auto& frame : decoder.push(bytes)) {
                    auto outcome = io.on_frame(frame);
                    // A device reset or a fatal device error ends the run; any frames left over
                    // from this read are not handled.
                    if (outcome.kind == ErmoMultiIo::Outcome::Kind::End) {
                        reason = outcome.reason;
                        break;
                    }
                    if (outcome.kind != ErmoMultiIo::Outcome::Kind::Deliver) continue;
                    // The driver paces reception: nothing else is handled while it is full.
                    const auto sent = co_await channel::async_send(vports[outcome.position].inbound,
                                                                   std::move(outcome.packet));
                    // A closed inbound channel deregisters that vport and drops its queued frames.
                    // The run ends only if that vport was the last live one; otherwise decoding
                    // carries on with the rest of the read.
                    if (sent == channel::SendResult::Closed && io.deregister(outcome.position)) {
                        last_gone = true;
                        break;
                    }
                }
                break;
            }
            case kMerged: {
                // An empty channel just skips the pass; a closed one ends the run, since every
                // forwarder has gone.
                auto item = merged.try_receive();
                if (!item) {
                    if (item.error() == channel::ReceiveError::Closed) reason = "outgoing_closed";
                    pass = false;
                    break;
                }
                // A frame that was refused or deduplicated skips the writing steps below.
                pass = io.on_outbound(item->position, item->frame, now_ms());
                break;
            }
            case kHoldTimer:
                io.on_hold_timer();
                break;
            case kVportReadyTimer:
                io.on_ready_timer(now_ms());
                break;
            default:
                break;
        }
        if (reason || last_gone || !pass) continue;
        // The order matters: the first pump sends anything already pending (such as a query the
        // ready timer just asked for), end_of_pass may then pick the next frame, and the second
        // pump writes it.
        if ((reason = co_await pump())) continue;
        io.end_of_pass(now_ms());
        reason = co_await pump();
    }
    // Cancels the outstanding read so it does not outlive this run on a port the caller is about
    // to close.
    if (read.pending()) port.cancel();
    // The last vport gone: nobody is left to report dropped frames to.
    if (last_gone) co_return std::nullopt;
    // Frames still queued are counted as dropped against their vports and reported with the end
    // reason.
    io.flush_on_exit(*reason);
    co_return reason;
}

asio::awaitable<void> ermo_multi_task(ErmoMultiTaskInputs in) {
    // Test seams left empty fall back to the steady reconnect clock and a secure random source.
    if (!in.clock) in.clock = steady_reconnect_clock();
    if (!in.random) in.random = [] { return vorlane_core::secure_random().next_u32(); };
    const std::string& name = in.name;
    // Set after the first successful configuration, so reconnect notices go out only on later
    // successes.
    bool configured_before = false;
    for (;;) {
        auto opened = co_await in.opener();
        // Plain statements around each co_await: g++ 12 mishandles temporaries of a
        // conditional expression that awaits in one branch.
        std::expected<ErmoDetectInfo, ErmoError> configured =
            std::unexpected(ErmoError::not_detected());
        if (opened)
            configured = co_await ermo_configure_multi(**opened, name, in.vports, in.timings);
        else
            configured = std::unexpected(ErmoError::serial(opened.error()));
        if (!configured) {
            VORLANE_LOG(kErmoTarget, Warn, "{}: configuration failed: {}", name,
                        to_string(configured.error()));
        } else {
            if (configured_before && in.reconnected_notice)
                for (const ErmoVportConfig& v : in.vports)
                    notify_reconnected(*in.reconnected_notice, v.interface_id, name);
            configured_before = true;
            // Runs until the link ends; the returned reason is not used here.
            co_await ermo_multi_io(**opened, name, in.vports, in.merged, in.flow_control,
                                   in.random);
            // A device the driver let go of on every vport is no fault of the modem.
            write_log(ermo_log(),
                      all_vports_gone(in) ? vorlane_core::log::Level::Debug
                                          : vorlane_core::log::Level::Warn,
                      "{}: disconnected", name);
        }
        // Released before the check and the pause, so the device is not held open while waiting or
        // after the task ends.
        opened = std::unexpected(std::string());  // the port closes here
        // Checked after every attempt, failed or not, so a device that stays unreachable still
        // stops once its vports are gone. With no vports at all, the task makes one attempt and
        // then stops.
        if (all_vports_gone(in)) {
            VORLANE_LOG(kErmoTarget, Debug, "{}: all vports shut down, stopping reconnect", name);
            co_return;
        }
        co_await in.clock->sleep(kErmoReconnectPause);
    }
}

std::vector<InterfaceHandle> spawn_ermo_multi(const asio::any_io_executor& executor,
                                              ErmoMultiSettings s) {
    // Each per-vport channel holds at least one frame. The shared channel holds twice that, with 0
    // also counting as 1; for example, 64 gives 128.
    const std::size_t capacity = std::max<std::size_t>(s.channel_capacity, 1);
    auto [shared_tx, shared_rx] =
        channel::bounded<VportFrame>(multi_shared_capacity(s.channel_capacity));
    std::vector<InterfaceHandle> handles;
    std::vector<ErmoVportConfig> vports;
    for (std::size_t i = 0; i < s.vports.size(); ++i) {
        const ErmoVportSettings& v = s.vports[i];
        // Airtime timing from this vport's own radio settings, used for its handle and its jitter
        // policy.
        const auto timing =
            core_ermo::ErmoTiming::compute(v.bandwidth, v.spreading_factor, v.coding_rate);
        auto [h, in_tx, out_rx] = make_ermo_handle(v.name, v.interface_id, capacity, timing, true);
        // Taken before the handle moves into the list, so the device task counts into the same
        // statistics the handle exposes.
        const std::shared_ptr<InterfaceStats> stats = h.stats;
        // The device paces every vport itself: no host jitter floor, whatever the arm.
        h.info.jitter_policy = core_ermo::JitterPolicy{.floor_enabled = false,
                                                       .floor_frames = std::nullopt,
                                                       .jitter_max_ms = timing.jitter_max_ms,
                                                       .upper_ms = timing.jitter_max_ms};
        handles.push_back(std::move(h));

        // Position i is this vport's index in both handles and vports, and ErmoMultiIo indexes by
        // it.
        asio::co_spawn(executor, ermo_vport_forwarder(std::move(out_rx), shared_tx, i),
                       task_failure_logger(ermo_log(), "Ermo vport forwarder"));
        vports.push_back(ErmoVportConfig{.name = v.name,
                                         .inbound = std::move(in_tx),
                                         .stats = stats,
                                         .interface_id = v.interface_id,
                                         .radio = radio_config_of(v),
                                         .outgoing = v.outgoing,
                                         .vport_index = v.vport});
    }
    // Only the forwarders send from here on: the stream ends when the last of them goes.
    { auto drop = std::move(shared_tx); }

    // A supplied opener takes precedence; otherwise each attempt opens the serial device at the
    // configured path with these timings.
    PortOpener opener = s.opener;
    if (!opener) opener = [path = s.port, timings = s.timings] { return open_port(path, timings); };
    ErmoMultiTaskInputs in{.name = s.name,
                           .opener = std::move(opener),
                           .vports = std::move(vports),
                           .merged = std::move(shared_rx),
                           .reconnected_notice = std::move(s.reconnected_notice),
                           .flow_control = s.flow_control,
                           .timings = s.timings,
                           .clock = std::move(s.clock),
                           .random = std::move(s.random)};
    asio::co_spawn(executor, ermo_multi_task(std::move(in)),
                   task_failure_logger(ermo_log(), "Ermo multi device task"));
    return handles;
}

}  // namespace vorlane_std::interfaces::ermo
