/*
 * Runs a KISS interface over a serial-like port. spawn_kiss builds the handle and spawns
 * kiss_supervisor, which opens the port, runs one session on it and reopens after the reconnect
 * delay, until the driver lets go of either channel. A session first writes the TNC configuration
 * frames, then waits on three sources in turn: port reads, which kiss_receive turns into packets
 * for the inbound channel; outbound frames, kept in a bounded queue; and a timer for partial
 * frames and flow-control unlock. After each event the queue is drained while flow control allows.
 */
#include "std/src/interfaces/kiss/kiss.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "core/src/log.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/fair_wait.hpp"
#include "std/src/interfaces/serial/serial.hpp"
#include "std/src/interfaces/task_log.hpp"

namespace vorlane_std::interfaces::kiss {

using vorlane_core::ByteView;
using vorlane_core::framing::KissDecoder;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 1024;
constexpr std::size_t kEncodeBuffer = 1000;
// The deadline when neither timeout applies, so every wait still has one.
constexpr std::chrono::seconds kIdleWait{3600};

std::uint8_t clamp_byte(std::uint32_t v) {
    // Values above 255 are sent as 255: a slottime of 3000 gives 300, sent as 255.
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
}

// Owns the settings and the task's channel ends; each session borrows it, so they outlive
// reconnects.
struct Supervisor {
    KissSettings settings;
    channel::Sender<Bytes> inbound;
    channel::Receiver<OutboundFrame> outbound;
    std::shared_ptr<InterfaceStats> stats;
};

// The three sources of the session's wait, in their cyclic order.
enum Source : std::size_t { kRead, kOutbound, kTimer, kCount };

// One session on an open port. Returns when the port or a channel fails; the packets still
// queued are dropped with it.
asio::awaitable<void> run_session(Supervisor& sv, ByteStream& port) {
    const KissSettings& s = sv.settings;
    InterfaceStats& stats = *sv.stats;
    const auto executor = co_await asio::this_coro::executor;

    // The configuration is written on every session start, so a reopened port is configured again;
    // any failed write or flush ends the session.
    for (const Bytes& frame : tnc_config_frames(s)) {
        std::error_code ec = co_await write_all(port, frame);
        if (!ec) ec = co_await flush(port);
        if (ec) {
            VORLANE_LOG(kKissTarget, Warn, "KISS interface {}: TNC config write failed: {}",
                        s.label, ec.message());
            co_return;
        }
    }
    VORLANE_LOG(kKissTarget, Info, "KISS interface {} configured on {}", s.label, s.port);

    // A fresh decoder per session, so bytes of a partial frame from a lost port are not carried
    // over.
    KissDecoder decoder(kiss_max_frame(s.ax25.has_value()));
    FairWait wait(executor, s.random);
    ReadSource read(kReadBuffer);
    ChannelSource<OutboundFrame> outbound_source;
    std::deque<Bytes> queue;
    Bytes encoded;
    encoded.reserve(kEncodeBuffer);
    Bytes framed;
    std::vector<KissItem> items;
    // Starts true: the first packet may go before the TNC reports ready.
    bool ready_flag = true;
    Clock::time_point last_write = Clock::now();
    Clock::time_point last_read = Clock::now();

    auto waiting_for_ready = [&] { return s.flow_control && !ready_flag; };
    // The earliest of the idle wait, the partial-frame timeout (only while the decoder is inside a
    // frame) and the flow unlock (only while waiting for ready): mid-frame with partial_frame 100
    // ms, it is last_read + 100 ms.
    auto deadline = [&] {
        Clock::time_point at = Clock::now() + kIdleWait;
        if (decoder.in_frame()) at = std::min(at, last_read + s.timings.partial_frame);
        if (waiting_for_ready()) at = std::min(at, last_write + s.timings.flow_unlock);
        return at;
    };
    // Tells the wait whether a source has something now; the timer counts as ready once the
    // deadline has passed.
    auto ready = [&](std::size_t source) {
        switch (source) {
            case kRead:
                return read.ready();
            case kOutbound:
                return ChannelSource<OutboundFrame>::ready(sv.outbound);
            case kTimer:
                return Clock::now() >= deadline();
            default:
                return false;
        }
    };
    auto arm = [&] {
        // Both sources are handed the wait's ringer on each arm.
        read.arm(port, wait.ringer());
        outbound_source.arm(sv.outbound, executor, wait.ringer());
    };
    // Hands queued packets to the TNC while it may take them: false on a write failure.
    auto send_step = [&]() -> asio::awaitable<bool> {
        // With flow control on, at most one packet goes per pass, since each write clears
        // ready_flag.
        while (!queue.empty() && (!s.flow_control || ready_flag)) {
            Bytes packet = std::move(queue.front());
            queue.pop_front();
            ByteView payload = packet;
            if (s.ax25) {
                // `framed` is reused across packets; payload then points into it.
                framed = s.ax25->encapsulate(packet);
                payload = framed;
            }
            vorlane_core::framing::kiss_encode_into(kCmdData, payload, encoded);
            // Counts the packet's own length, not its AX.25 or KISS framing.
            stats.tx_bytes.fetch_add(packet.size(), std::memory_order_relaxed);
            std::error_code ec = co_await write_all(port, encoded);
            if (!ec) ec = co_await flush(port);
            if (ec) {
                VORLANE_LOG(kKissTarget, Debug, "KISS interface {}: write error: {}", s.label,
                            ec.message());
                co_return false;
            }
            VORLANE_LOG(kKissTarget, Debug, "KISS interface {} TX {} bytes", s.label,
                        packet.size());
            if (s.flow_control) {
                ready_flag = false;
                last_write = Clock::now();
            }
        }
        co_return true;
    };

    bool go_on = true;
    while (go_on) {
        // The deadline bounds the wait, so the timer source becomes ready when a timeout is due.
        const std::size_t source = co_await wait.next(kCount, ready, arm, deadline());
        switch (source) {
            case kRead: {
                // An empty read without an error is end of file.
                const auto [error, bytes] = read.take();
                if (error) {
                    VORLANE_LOG(kKissTarget, Debug, "KISS interface {} read error: {}", s.label,
                                error.message());
                    go_on = false;
                    break;
                }
                if (bytes.empty()) {
                    VORLANE_LOG(kKissTarget, Debug, "KISS interface {} EOF", s.label);
                    go_on = false;
                    break;
                }
                last_read = Clock::now();
                items.clear();
                kiss_receive(decoder, bytes, s.ax25.has_value(), items);
                for (auto& item : items) {
                    if (item.kind == KissItem::Kind::Ready) {
                        if (s.flow_control) ready_flag = true;
                        continue;
                    }
                    if (item.kind == KissItem::Kind::Ignored) {
                        VORLANE_LOG(kKissTarget, Trace,
                                    "KISS interface {}: ignoring non-data cmd 0x{:02X}", s.label,
                                    item.command);
                        continue;
                    }
                    stats.rx_bytes.fetch_add(item.packet.size(), std::memory_order_relaxed);
                    // Awaited, so the session reads nothing further until the inbound channel
                    // takes the packet.
                    const auto sent =
                        co_await channel::async_send(sv.inbound, std::move(item.packet));
                    // This break leaves only the item loop; go_on stops the session loop.
                    if (sent == channel::SendResult::Closed) {
                        go_on = false;
                        break;
                    }
                }
                break;
            }
            case kOutbound: {
                // The receive may find nothing; only a closed channel ends the session.
                auto item = sv.outbound.try_receive();
                if (!item) {
                    if (item.error() == channel::ReceiveError::Closed) {
                        VORLANE_LOG(kKissTarget, Debug, "KISS interface {} outgoing channel closed",
                                    s.label);
                        go_on = false;
                    }
                    break;
                }
                // The queue never exceeds kKissSendQueue: the oldest packet gives way to the
                // newest.
                if (queue.size() >= kKissSendQueue) {
                    VORLANE_LOG(kKissTarget, Warn,
                                "KISS interface {}: send queue full, dropping oldest", s.label);
                    queue.pop_front();
                }
                queue.push_back(std::move(item->data));
                break;
            }
            case kTimer: {
                const auto now = Clock::now();
                // A frame with no new bytes for partial_frame is discarded, so the next start
                // begins clean.
                if (decoder.in_frame() && now >= last_read + s.timings.partial_frame) {
                    VORLANE_LOG(kKissTarget, Trace,
                                "KISS interface {}: frame timeout, discarding partial", s.label);
                    decoder.reset();
                }
                // Without this, a TNC that never reports ready would stop transmission for good.
                if (waiting_for_ready() && now >= last_write + s.timings.flow_unlock) {
                    VORLANE_LOG(kKissTarget, Warn,
                                "KISS interface {}: flow-control unlock on timeout (TNC missed "
                                "CMD_READY?)",
                                s.label);
                    ready_flag = true;
                }
                break;
            }
            default:
                break;
        }
        // Stopping skips the send step, so queued packets are dropped.
        if (!go_on) break;
        const bool sent = co_await send_step();
        go_on = sent;
    }
    // A read still outstanding on the port is cancelled before the session's state goes out of
    // scope.
    if (read.pending()) port.cancel();
}

bool driver_gone(const Supervisor& sv) {
    // Either channel closing means the driver has let go of the handle.
    return sv.inbound.is_closed() || sv.outbound.is_closed();
}

asio::awaitable<void> kiss_supervisor(Supervisor sv) {
    KissSettings& s = sv.settings;
    bool opened_before = false;
    for (;;) {
        // Its outcome does not matter: a port that cannot be tuned still carries frames.
        (void)co_await serial::set_low_latency(s.port, s.stty_program);
        auto opened = co_await s.opener();
        if (!opened) {
            VORLANE_LOG(kKissTarget, Warn, "KISS interface {}: open {} failed: {}", s.label, s.port,
                        opened.error());
        } else {
            VORLANE_LOG(kKissTarget, Info, "KISS interface {} online on {}", s.label, s.port);
            // The lifecycle channel hears only of reopens after a first success, not of the first
            // open.
            if (opened_before && s.lifecycle)
                (void)s.lifecycle->try_send(InterfaceId{s.interface_id});
            opened_before = true;
            co_await run_session(sv, **opened);
            // The port is released before the reconnect delay.
            opened->reset();
            // A session the driver ended by letting go lost no port and is not reconnected.
            if (!driver_gone(sv))
                VORLANE_LOG(kKissTarget, Warn, "KISS interface {}: port lost, will reconnect",
                            s.label);
        }
        if (driver_gone(sv)) {
            VORLANE_LOG(kKissTarget, Debug, "KISS interface {}: event loop shut down", s.label);
            co_return;
        }
        VORLANE_LOG(kKissTarget, Info, "KISS interface {}: reconnecting in {}s", s.label,
                    std::chrono::duration_cast<std::chrono::seconds>(s.timings.reconnect).count());
        co_await s.clock->sleep(s.timings.reconnect);
    }
}

}  // namespace

std::vector<Bytes> tnc_config_frames(const KissSettings& s) {
    // Four timing values, each clamped to a byte, then the ready command with value 1; e.g. a
    // preamble of 350 is sent as 35.
    const std::pair<std::uint8_t, std::uint8_t> params[] = {
        {kCmdTxDelay, clamp_byte(s.preamble / 10)},
        {kCmdTxTail, clamp_byte(s.txtail / 10)},
        {kCmdPersistence, clamp_byte(s.persistence)},
        {kCmdSlotTime, clamp_byte(s.slottime / 10)},
        {kCmdReady, 0x01},
    };
    std::vector<Bytes> frames;
    for (const auto& [command, value] : params) {
        Bytes frame;
        const std::uint8_t data[] = {value};
        vorlane_core::framing::kiss_encode_into(command, data, frame);
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Sorts decoded frames into ready reports, ignored commands and data packets; with AX.25, a frame
// for which ax25_strip_header reports false is dropped.
void kiss_receive(KissDecoder& decoder, ByteView bytes, bool ax25, std::vector<KissItem>& out) {
    for (auto& frame : decoder.push(bytes)) {
        if (frame.command == kCmdReady) {
            out.push_back(KissItem{KissItem::Kind::Ready, {}, frame.command});
            continue;
        }
        if (frame.command != kCmdData) {
            out.push_back(KissItem{KissItem::Kind::Ignored, {}, frame.command});
            continue;
        }
        if (!ax25) {
            out.push_back(KissItem{KissItem::Kind::Packet, std::move(frame.data), kCmdData});
            continue;
        }
        // The header's content is not checked: the TNC delivers what it heard on its channel.
        // The packet is the frame's own buffer less the header: no second allocation.
        if (!vorlane_core::framing::ax25_strip_header(frame.data)) continue;
        frame.data.erase(frame.data.begin(),
                         frame.data.begin() + vorlane_core::framing::kAx25HeaderSize);
        out.push_back(KissItem{KissItem::Kind::Packet, std::move(frame.data), kCmdData});
    }
}

InterfaceHandle spawn_kiss(const asio::any_io_executor& executor, KissSettings settings) {
    // Is handed the settings' opener, clock and random before the settings move into the
    // supervisor.
    serial::fill_line_seams(executor, settings.port,
                            {settings.speed, settings.databits, settings.parity, settings.stopbits},
                            settings.opener, settings.clock, settings.random);
    // The handle reports ready and online from the start, before any port is open.
    auto [handle, in_tx, out_rx] = make_interface_handle({.name = settings.label,
                                                          .interface_id = settings.interface_id,
                                                          .kind = InterfaceKind::Kiss,
                                                          .hw_mtu = kKissHwMtu,
                                                          .capacity = settings.channel_capacity,
                                                          .ready = true,
                                                          .online = true});
    // The handle and the supervisor share one stats record.
    Supervisor sv{std::move(settings), std::move(in_tx), std::move(out_rx), handle.stats};
    asio::co_spawn(executor, kiss_supervisor(std::move(sv)),
                   task_failure_logger(vorlane_core::log::target(kKissTarget), "KISS task"));
    return std::move(handle);
}

}  // namespace vorlane_std::interfaces::kiss
