/*
 * Runs one Ermo session as a coroutine over one opened, configured port. Each pass asks FairWait
 * for the next ready source: the port read, the outbound channel, three scheduler timers or the
 * heartbeat. It handles that source, then lets the scheduler write any pending frames. Received
 * bytes go through the KISS decoder to ErmoReplies, which delivers a packet to the driver, ends
 * the session, or asks for nothing more. Deadlines are milliseconds since the session started, on
 * the steady clock. Once a reason is set, the loop stops, a goodbye is sent if the driver let go,
 * the queue is flushed with that reason, and the outbound receiver is handed back.
 */
#include "std/src/interfaces/ermo/session.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>

#include <asio/this_coro.hpp>

#include "core/src/ermo/commands.hpp"
#include "core/src/framing/kiss.hpp"
#include "core/src/log.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/direct_ingress.hpp"
#include "std/src/interfaces/ermo/log_targets.hpp"
#include "std/src/interfaces/ermo/port.hpp"
#include "std/src/interfaces/ermo/replies.hpp"
#include "std/src/interfaces/fair_wait.hpp"

namespace vorlane_std::interfaces::ermo {

namespace {

using Clock = std::chrono::steady_clock;

// The six sources of the wait, in their cyclic order.
enum Source : std::size_t {
    kRead,
    kOutbound,
    kTxTimer,
    kGateTimer,
    kReadyTimer,
    kHeartbeat,
    kCount
};

// A clock set before the epoch gives a negative count, which is clamped to 0.
std::uint64_t wall_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

asio::awaitable<channel::Receiver<OutboundFrame>> run_session(SessionInputs in) {
    const auto executor = co_await asio::this_coro::executor;
    ByteStream& port = *in.port;
    InterfaceStats& stats = *in.stats;
    const std::string name = in.radio.name;
    log_direct_ingress_filter_armed(in.test_drop_direct_ingress, name);

    const Clock::time_point start = Clock::now();
    // Every deadline the scheduler reports and the heartbeat deadline use this base, so they
    // compare directly with now_ms().
    auto now_ms = [start] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    };
    TxScheduler scheduler(in.radio, stats, in.jitter, in.random);
    ErmoReplies replies(name, stats, scheduler, in.test_drop_direct_ingress);
    vorlane_core::framing::KissDecoder decoder(vorlane_core::ermo::kErmoMtu);
    FairWait wait(executor, in.random);
    ReadSource read(kPortReadBuffer);
    ChannelSource<OutboundFrame> outbound;
    const auto heartbeat_every = static_cast<std::uint64_t>(in.timings.heartbeat.count());
    // The first heartbeat is due one period after the session starts: with the default timings, at
    // 300000 ms.
    std::uint64_t heartbeat_at = heartbeat_every;
    // Built once and shared by every session in the process.
    static const Bytes kHeartbeatFrame = vorlane_core::ermo::heartbeat_frame();

    // Only the timer sources have deadlines. The read and outbound sources return nullopt, so they
    // never bound the sleep.
    auto deadline_of = [&](std::size_t source) -> std::optional<std::uint64_t> {
        switch (source) {
            case kTxTimer:
                return scheduler.tx_deadline();
            case kGateTimer:
                return scheduler.gate_deadline();
            case kReadyTimer:
                return scheduler.ready_deadline();
            case kHeartbeat:
                return heartbeat_at;
            default:
                return std::nullopt;
        }
    };
    // Read and outbound are ready when a result or item waits, or when the channel is closed. A
    // timer is ready once now_ms() reaches its deadline. A timer without a deadline is never
    // ready.
    auto ready = [&](std::size_t source) {
        switch (source) {
            case kRead:
                return read.ready();
            case kOutbound:
                return ChannelSource<OutboundFrame>::ready(in.outbound);
            default: {
                const auto at = deadline_of(source);
                return at && now_ms() >= *at;
            }
        }
    };
    // Both arm calls do nothing while their operation is still pending, so calling this on every
    // pass starts at most one of each.
    auto arm = [&] {
        read.arm(port, wait.ringer());
        outbound.arm(in.outbound, executor, wait.ringer());
    };
    // Carries out the scheduler's writes: each written whole, then flushed.
    auto pump = [&] {
        return write_pending(port, scheduler, [&] { scheduler.write_done(now_ms(), wall_ms()); });
    };

    // An empty reason means the session runs on; any reason ends the loop. goodbye is set only
    // when one of the driver's channels closed.
    std::string_view reason;
    bool goodbye = false;
    while (reason.empty()) {
        std::uint64_t wake = std::numeric_limits<std::uint64_t>::max();
        for (std::size_t s = kTxTimer; s < kCount; ++s)
            if (const auto at = deadline_of(s)) wake = std::min(wake, *at);
        // Far beyond any timer (some 35 years): no deadline at all.
        constexpr std::uint64_t kFar = std::uint64_t{1} << 40;
        // Example: the heartbeat is due at 300000 and no scheduler timer is set, so the wait wakes
        // at start + 300 s. With no deadline at all, wake stays at the maximum, and the kFar test
        // also keeps start + milliseconds(wake) from overflowing.
        const Clock::time_point wake_at =
            wake >= kFar ? Clock::time_point::max() : start + std::chrono::milliseconds(wake);
        const std::size_t source = co_await wait.next(kCount, ready, arm, wake_at);

        // False skips this pass's writing step. Outbound sets it from enqueue_outbound's result.
        bool end_pass = true;
        switch (source) {
            case kRead: {
                // The byte view lasts until the next arm(), which comes only with the next wait,
                // so the whole read is decoded first.
                const auto [error, bytes] = read.take();
                if (const auto end = read_end_reason(name, error, bytes.empty())) {
                    reason = *end;
                    break;
                }
                // One read can yield several frames or none. A break inside this loop only leaves
                // the frame loop; the set reason then stops the outer loop.
                for (auto& frame : decoder.push(bytes)) {
                    auto outcome = replies.on_frame(frame, now_ms(), wall_ms());
                    if (outcome.kind == ErmoReplies::Outcome::Kind::End) {
                        reason = outcome.reason;
                        break;
                    }
                    if (outcome.kind != ErmoReplies::Outcome::Kind::Deliver) continue;
                    // The driver paces reception: nothing else is handled while it is full.
                    if (co_await channel::async_send(in.inbound, std::move(outcome.packet)) ==
                        channel::SendResult::Closed) {
                        goodbye = true;
                        reason = "incoming_closed";
                        break;
                    }
                }
                break;
            }
            case kOutbound: {
                auto item = in.outbound.try_receive();
                if (!item) {
                    if (item.error() == channel::ReceiveError::Closed) {
                        goodbye = true;
                        reason = "outgoing_closed";
                    }
                    end_pass = false;
                    break;
                }
                end_pass = scheduler.enqueue_outbound(*item, now_ms());
                break;
            }
            case kTxTimer:
                scheduler.on_tx_timer(now_ms());
                break;
            case kGateTimer:
                scheduler.on_gate_timer(now_ms());
                break;
            case kReadyTimer:
                scheduler.on_ready_wait_timer(now_ms());
                break;
            case kHeartbeat: {
                // The heartbeat is written straight to the port, outside the scheduler's queue.
                if (const std::error_code ec = co_await write_all(port, kHeartbeatFrame)) {
                    VORLANE_LOG(kErmoTarget, Warn, "{}: heartbeat write error: {}", name,
                                ec.message());
                    reason = "heartbeat_write_error";
                    break;
                }
                replies.heartbeat_sent();
                // The next heartbeat is measured from the end of this write, not from the old
                // deadline.
                heartbeat_at = now_ms() + heartbeat_every;
                break;
            }
            default:
                break;
        }
        // On an end, or when the pass is not ended, nothing is written this pass.
        if (!reason.empty() || !end_pass) continue;
        // The first pump writes what this event queued. end_of_pass may queue more, and the second
        // pump writes that.
        if (auto failed = co_await pump()) {
            reason = *failed;
            continue;
        }
        scheduler.end_of_pass(now_ms());
        if (auto failed = co_await pump()) reason = *failed;
    }

    // The goodbye is sent only when the driver closed a channel, not on a port error.
    if (goodbye) co_await send_goodbye(port, name);
    flush_queue_on_exit(name, stats, scheduler.queue(), reason);
    VORLANE_LOG(kErmoTarget, Debug, "{}: session ended: {}", name, reason);
    // The read's handler keeps its own shared state, so it may still complete after this coroutine
    // returns.
    if (read.pending()) port.cancel();
    // Frames the driver queued during the session remain in this receiver for the next session.
    co_return std::move(in.outbound);
}

}  // namespace vorlane_std::interfaces::ermo
