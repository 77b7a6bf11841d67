/*
 * Runs one serial port as a coroutine loop. A FairWait picks among four sources: port reads,
 * outbound frames, firmware requests, and a partial-frame timer. Each woken source is handled to
 * completion before the next wait. Read bytes pass through the HDLC decoder, and each frame is
 * offered first to the board-notice classifier and the direct-ingress drop filter before going to
 * the inbound channel. Outbound and reset/announce frames are HDLC-encoded into one reused buffer,
 * then written and flushed. Media silence and restore run a nested write-then-wait exchange that
 * keeps delivering unrelated inbound frames, and they share the process-wide remembered-profile
 * table across requests.
 */
#include "std/src/interfaces/serial/port_loop.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "core/src/ermo/board.hpp"
#include "core/src/framing/hdlc.hpp"
#include "core/src/log.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/direct_ingress.hpp"
#include "std/src/interfaces/fair_wait.hpp"

namespace vorlane_std::interfaces::serial {

namespace board = vorlane_core::board;
using vorlane_core::ByteView;
using vorlane_core::framing::HdlcDecoder;
using vorlane_core::framing::HdlcEvent;

namespace {

using Clock = std::chrono::steady_clock;

// Buffer size handed to the ReadSource; each completed read's bytes are decoded in a single pass.
constexpr std::size_t kReadBuffer = 1024;
// Only bounds the idle wait so the loop wakes at all. kTimer is ready only while a partial frame
// is overdue, so an expiry with no frame in progress does nothing but re-enter the wait.
constexpr std::chrono::seconds kIdleWait{3600};

// The four sources of the loop's wait, in their cyclic order.
enum Source : std::size_t { kRead, kOutbound, kFirmware, kTimer, kCount };

// in_ is declared before port_ and stats_, which are bound from in_ after it has been moved into
// place. Reordering these fields would make them read the moved-from inputs. The port, stats and
// channels are owned by the caller and must outlive the loop.
class PortLoop {
public:
    // Subscribes to the firmware broadcast as the loop is built, so only requests sent after
    // construction reach this port. The decoder is capped at kSerialHwMtu, so longer frames
    // surface as FrameTooLong events rather than frames.
    PortLoop(LoopInputs in, const asio::any_io_executor& executor)
        : in_(std::move(in)),
          port_(*in_.port),
          stats_(*in_.stats),
          executor_(executor),
          decoder_(kSerialHwMtu),
          wait_(executor, in_.random),
          read_(kReadBuffer),
          firmware_(in_.firmware->subscribe()) {}

    // Returns when the port is to be treated as lost. This happens on a read error, EOF, a closed
    // inbound or outbound channel, or a firmware or transmit step that reports failure.
    asio::awaitable<void> run();

private:
    // Consumed means the frame was taken as a board notice or dropped by the test filter and never
    // reached the driver. Closed means the inbound channel refused it, which ends the loop.
    enum class Delivery : std::uint8_t { Delivered, Consumed, Closed };

    asio::awaitable<Delivery> deliver_inbound_frame(Bytes frame);
    // Decodes one read's bytes and delivers its frames: false when the driver has gone.
    asio::awaitable<bool> take_bytes(ByteView bytes);
    asio::awaitable<bool> transmit(OutboundFrame frame);
    // Returns false to end the loop; a request value outside the four handled cases falls through
    // and keeps the loop running.
    asio::awaitable<bool> carry_out(FirmwareRequest request);
    asio::awaitable<bool> send_firmware_frame(FirmwareRequest request);
    asio::awaitable<bool> media_silence();
    asio::awaitable<bool> media_restore();
    asio::awaitable<MediaSetResult> set_media_profile(MediaProfile profile);
    asio::awaitable<ExchangeResult> media_exchange(Bytes message, std::uint8_t command);

    // Stamping last_read_ restarts the partial-frame timeout on every read. Clearing events_ first
    // keeps the result to this read's events only.
    void decode(ByteView bytes) {
        last_read_ = Clock::now();
        events_.clear();
        decoder_.push_into(bytes, events_);
    }
    // With a partial_frame timing of 100 ms and a last read at t, this turns true at t+100 ms, but
    // only while the decoder sits inside an unfinished frame.
    bool partial_frame_due(Clock::time_point now) const {
        return decoder_.in_frame() && now >= last_read_ + in_.timings.partial_frame;
    }
    // Yields time_point::max() when no frame is in progress, so std::min in media_exchange then
    // picks the answer deadline alone.
    Clock::time_point partial_frame_deadline() const {
        return decoder_.in_frame() ? last_read_ + in_.timings.partial_frame
                                   : Clock::time_point::max();
    }
    // Resetting the decoder throws away the bytes of the unfinished frame; the next byte read
    // starts a fresh frame.
    void drop_partial_frame() {
        VORLANE_LOG(kSerialTarget, Trace, "Serial {}: frame timeout, discarding partial frame",
                    in_.name);
        decoder_.reset();
    }
    void log_too_long() {
        VORLANE_LOG(kSerialTarget, Warn, "Serial {}: frame exceeds HW_MTU, discarded", in_.name);
    }
    // Encodes into encoded_, then writes and flushes. in_flush reports which of the two steps
    // failed, so the caller can name it in its log.
    asio::awaitable<std::optional<std::error_code>> write_frame(ByteView message, bool& in_flush);

    LoopInputs in_;
    ByteStream& port_;
    InterfaceStats& stats_;
    asio::any_io_executor executor_;
    HdlcDecoder decoder_;
    std::vector<HdlcEvent> events_;
    // One encode buffer reused by every writer; safe to share because the loop handles one source
    // at a time and each write completes before the next encode.
    Bytes encoded_;
    Clock::time_point last_read_ = Clock::now();
    FairWait wait_;
    ReadSource read_;
    channel::BroadcastReceiver<FirmwareRequest> firmware_;
    ChannelSource<OutboundFrame> outbound_source_;
    ChannelSource<FirmwareRequest> firmware_source_;
    // Cleared once the broadcast reports Closed, after which the firmware source is neither armed
    // nor polled.
    bool firmware_open_ = true;
};

// Board notices are checked first, so duty-hold notices and unsolicited media reports never reach
// the driver. rx_bytes counts only frames actually passed on, by decoded size.
asio::awaitable<PortLoop::Delivery> PortLoop::deliver_inbound_frame(Bytes frame) {
    if (classify_board_frame(in_.name, stats_, frame)) co_return Delivery::Consumed;
    if (should_drop_direct_ingress(in_.test_drop_direct_ingress, in_.name, frame,
                                   stats_.direct_ingress_drops))
        co_return Delivery::Consumed;
    stats_.rx_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
    const channel::SendResult sent = co_await channel::async_send(*in_.inbound, std::move(frame));
    co_return sent == channel::SendResult::Closed ? Delivery::Closed : Delivery::Delivered;
}

asio::awaitable<bool> PortLoop::take_bytes(ByteView bytes) {
    decode(bytes);
    // The events are moved out first: delivery may wait, and nothing else decodes meanwhile.
    std::vector<HdlcEvent> events = std::move(events_);
    for (auto& e : events) {
        // Oversized frames carry no usable data and are logged and skipped; every other event
        // holds a complete frame.
        if (e.kind == HdlcEvent::Kind::FrameTooLong) {
            log_too_long();
            continue;
        }
        const Delivery delivered = co_await deliver_inbound_frame(std::move(e.frame));
        // A closed inbound channel stops delivery mid-read and ends the loop; later frames of the
        // same read are dropped.
        if (delivered == Delivery::Closed) co_return false;
    }
    co_return true;
}

asio::awaitable<std::optional<std::error_code>> PortLoop::write_frame(ByteView message,
                                                                      bool& in_flush) {
    vorlane_core::framing::hdlc_encode_into(message, encoded_);
    in_flush = false;
    if (const std::error_code ec = co_await write_all(port_, encoded_)) co_return ec;
    in_flush = true;
    if (const std::error_code ec = co_await flush(port_)) co_return ec;
    co_return std::nullopt;
}

// tx_bytes is added from the encoded size before the write, so a frame whose write or flush then
// fails is still counted. Either failure returns false and ends the loop.
asio::awaitable<bool> PortLoop::transmit(OutboundFrame frame) {
    VORLANE_LOG(kSerialTarget, Debug, "Serial interface {} TX {} bytes", in_.name,
                frame.data.size());
    vorlane_core::framing::hdlc_encode_into(frame.data, encoded_);
    stats_.tx_bytes.fetch_add(encoded_.size(), std::memory_order_relaxed);
    if (const std::error_code ec = co_await write_all(port_, encoded_)) {
        VORLANE_LOG(kSerialTarget, Warn, "Serial interface {} write error: {}", in_.name,
                    ec.message());
        co_return false;
    }
    if (const std::error_code ec = co_await flush(port_)) {
        VORLANE_LOG(kSerialTarget, Warn, "Serial interface {} flush error: {}", in_.name,
                    ec.message());
        co_return false;
    }
    co_return true;
}

asio::awaitable<bool> PortLoop::send_firmware_frame(FirmwareRequest request) {
    const std::string_view what = firmware_request_name(request);
    VORLANE_LOG(kSerialTarget, Info, "Serial {}: commanded firmware {} requested, sending frame",
                in_.name, what);
    // Reset selects the reset-request frame; any other request reaching here (only Announce, via
    // carry_out) sends the announce frame.
    const Bytes message =
        request == FirmwareRequest::Reset ? board::reset_request_frame() : board::announce_frame();
    bool in_flush = false;
    if (auto ec = co_await write_frame(message, in_flush)) {
        VORLANE_LOG(kSerialTarget, Warn, "Serial {}: {} frame {} failed: {}", in_.name, what,
                    in_flush ? "flush" : "write", ec->message());
        co_return false;
    }
    VORLANE_LOG(kSerialTarget, Info, "Serial {}: {} frame sent", in_.name, what);
    co_return true;
}

asio::awaitable<bool> PortLoop::carry_out(FirmwareRequest request) {
    switch (request) {
        case FirmwareRequest::Reset:
        case FirmwareRequest::Announce:
            co_return co_await send_firmware_frame(request);
        case FirmwareRequest::MediaSilence:
            co_return co_await media_silence();
        case FirmwareRequest::MediaRestore:
            co_return co_await media_restore();
    }
    co_return true;
}

// Writes one board command, then waits up to the matching timing for an answer: media_set_wait for
// kSetMedia, media_wait otherwise. Only the port and a deadline are waited on, so outbound frames
// and firmware requests queue until the exchange ends. A read error, EOF or closed inbound channel
// yields IoFailed.
asio::awaitable<ExchangeResult> PortLoop::media_exchange(Bytes message, std::uint8_t command) {
    bool in_flush = false;
    if (auto ec = co_await write_frame(message, in_flush)) {
        VORLANE_LOG(kSerialTarget, Warn, "Serial {}: media frame {} failed: {}", in_.name,
                    in_flush ? "flush" : "write", ec->message());
        co_return ExchangeResult{ExchangeResult::Kind::IoFailed, {}};
    }
    const auto wait_for =
        command == board::kSetMedia ? in_.timings.media_set_wait : in_.timings.media_wait;
    const Clock::time_point answer_by = Clock::now() + wait_for;
    enum { kPortRead, kDeadline };
    for (;;) {
        // Waking at the earlier deadline lets a stalled partial frame be dropped during a long
        // exchange. With answer_by at now+2 s and a partial deadline at now+100 ms, the wait
        // returns at 100 ms, the frame is dropped, and the loop waits again for the answer.
        const Clock::time_point wake = std::min(answer_by, partial_frame_deadline());
        auto ready = [&](std::size_t source) {
            if (source == kPortRead) return read_.ready();
            return Clock::now() >= wake;
        };
        auto arm = [&] { read_.arm(port_, wait_.ringer()); };
        const std::size_t source = co_await wait_.next(2, ready, arm, wake);
        if (source == kDeadline) {
            const auto now = Clock::now();
            if (partial_frame_due(now)) drop_partial_frame();
            if (now >= answer_by) {
                VORLANE_LOG(kSerialTarget, Info,
                            "Serial {}: no media report within {} of frame type 0x{:02x}", in_.name,
                            format_wait(wait_for), command);
                co_return ExchangeResult{ExchangeResult::Kind::NoAnswer, {}};
            }
            continue;
        }
        const auto [error, bytes] = read_.take();
        if (error) {
            VORLANE_LOG(kSerialTarget, Warn, "Serial interface {} read error: {}", in_.name,
                        error.message());
            co_return ExchangeResult{ExchangeResult::Kind::IoFailed, {}};
        }
        if (bytes.empty()) {
            VORLANE_LOG(kSerialTarget, Debug, "Serial interface {} EOF", in_.name);
            co_return ExchangeResult{ExchangeResult::Kind::IoFailed, {}};
        }
        decode(bytes);
        std::vector<HdlcEvent> events = std::move(events_);
        std::optional<ExchangeResult> answer;
        for (auto& e : events) {
            if (e.kind == HdlcEvent::Kind::FrameTooLong) {
                log_too_long();
                continue;
            }
            // Only the first frame that answers the command is taken. Every later frame in the
            // same read is delivered normally, where a second media report is consumed as
            // unsolicited by the classifier.
            if (!answer) {
                answer = read_media_answer(in_.name, e.frame, command);
                if (answer) continue;
            }
            // Galden traffic keeps flowing during the exchange, including what the board
            // sent after its answer in the same read.
            const Delivery delivered = co_await deliver_inbound_frame(std::move(e.frame));
            if (delivered == Delivery::Closed)
                co_return ExchangeResult{ExchangeResult::Kind::IoFailed, {}};
        }
        // The answer is returned only after the whole read has been handled, so no frame that
        // arrived with it is lost.
        if (answer) co_return *answer;
    }
}

// If the set frame is refused as not persisted, a query follows to learn what the board now
// stores, and persist_unconfirmed is set. A report to that query gives Report; no report gives
// TookWithoutPersist; an I/O failure gives Failed.
asio::awaitable<MediaSetResult> PortLoop::set_media_profile(MediaProfile profile) {
    const auto first =
        co_await media_exchange(board::media_profile_frame(profile), board::kSetMedia);
    switch (first.kind) {
        case ExchangeResult::Kind::MediaReported:
            co_return MediaSetResult{MediaSetResult::Kind::Report, first.report, false};
        case ExchangeResult::Kind::NoAnswer:
            co_return MediaSetResult{MediaSetResult::Kind::NoReport, {}, false};
        case ExchangeResult::Kind::IoFailed:
            co_return MediaSetResult{MediaSetResult::Kind::Failed, {}, false};
        case ExchangeResult::Kind::NotPersisted:
            break;
    }
    const auto second = co_await media_exchange(board::query_frame(), board::kQuery);
    switch (second.kind) {
        case ExchangeResult::Kind::MediaReported:
            co_return MediaSetResult{MediaSetResult::Kind::Report, second.report, true};
        case ExchangeResult::Kind::IoFailed:
            co_return MediaSetResult{MediaSetResult::Kind::Failed, {}, true};
        case ExchangeResult::Kind::NoAnswer:
        case ExchangeResult::Kind::NotPersisted:
            break;
    }
    co_return MediaSetResult{MediaSetResult::Kind::TookWithoutPersist, {}, true};
}

asio::awaitable<bool> PortLoop::media_silence() {
    VORLANE_LOG(kSerialTarget, Info,
                "Serial {}: commanded media silence requested, reading the board's profile",
                in_.name);
    // The board's current stored profile is read first, so it can be remembered before being
    // overwritten with all-off.
    const auto current = co_await media_exchange(board::query_frame(), board::kQuery);
    if (current.kind == ExchangeResult::Kind::IoFailed) co_return false;
    // No report or a not-persisted refusal leaves the board untouched but keeps the loop running;
    // only IoFailed ends it.
    if (current.kind != ExchangeResult::Kind::MediaReported) {
        VORLANE_LOG(kSerialTarget, Warn,
                    "MEDIA_SILENCE iface={} outcome=no-report (board did not report its profile; "
                    "nothing written)",
                    in_.name);
        co_return true;
    }
    // A board silenced before stores all-off: remembering that would lose the profile the
    // first silence put aside, and a restore could never switch the carriers back on.
    MediaProfile remembered = current.report.stored;
    const auto existing = remembered_media_get(in_.name);
    // If the board stores {lora=off, ble=off} and the table already holds {on, off}, the
    // remembered {on, off} is kept. Any profile with a carrier on replaces the entry. An all-off
    // profile is also stored when the table has no entry yet.
    if (existing && !remembered.lora && !remembered.ble)
        remembered = *existing;
    else
        remembered_media_put(in_.name, remembered);
    const MediaSetResult result = co_await set_media_profile(MediaProfile{false, false});
    const auto message = format_media_silence(in_.name, remembered, result);
    // format_media_silence yields nothing only for a Failed set, which here ends the loop.
    if (!message) co_return false;
    log_media_outcome(*message);
    co_return true;
}

asio::awaitable<bool> PortLoop::media_restore() {
    // Only a silence run earlier in this process leaves an entry; without one, restore writes
    // nothing and keeps the loop going.
    const auto remembered = remembered_media_get(in_.name);
    if (!remembered) {
        VORLANE_LOG(kSerialTarget, Info,
                    "MEDIA_RESTORE iface={} outcome=nothing-remembered (no silence from this "
                    "daemon; nothing written)",
                    in_.name);
        co_return true;
    }
    VORLANE_LOG(kSerialTarget, Info, "Serial {}: commanded media restore requested, {}", in_.name,
                format_media_profile("remembered", remembered->lora, remembered->ble));
    const MediaSetResult result = co_await set_media_profile(*remembered);
    // Forgotten only once the board stores what was written back: a report of another stored
    // profile means the restore did not take.
    if (result.kind == MediaSetResult::Kind::Report && !result.persist_unconfirmed &&
        result.report.stored == *remembered)
        remembered_media_remove(in_.name);
    const auto message = format_media_restore(in_.name, *remembered, result);
    if (!message) co_return false;
    log_media_outcome(*message);
    co_return true;
}

asio::awaitable<void> PortLoop::run() {
    log_direct_ingress_filter_armed(in_.test_drop_direct_ingress, in_.name);
    // Polled by FairWait for each source index; kFirmware stays unready once its channel has
    // closed.
    auto ready = [&](std::size_t source) {
        switch (source) {
            case kRead:
                return read_.ready();
            case kOutbound:
                return ChannelSource<OutboundFrame>::ready(*in_.outbound);
            case kFirmware:
                return firmware_open_ && firmware_.ready();
            case kTimer:
                return partial_frame_due(Clock::now());
            default:
                return false;
        }
    };
    // Arms each source to ring the shared wait; the firmware source is skipped after its channel
    // closes, so a closed broadcast cannot wake the loop.
    auto arm = [&] {
        read_.arm(port_, wait_.ringer());
        outbound_source_.arm(*in_.outbound, executor_, wait_.ringer());
        if (firmware_open_) firmware_source_.arm(firmware_, executor_, wait_.ringer());
    };
    for (;;) {
        // The partial-frame deadline bounds the wait only while a frame is in progress; otherwise
        // the long idle bound is used.
        const Clock::time_point wake =
            decoder_.in_frame() ? partial_frame_deadline() : Clock::now() + kIdleWait;
        const std::size_t source = co_await wait_.next(kCount, ready, arm, wake);
        bool go_on = true;
        switch (source) {
            case kRead: {
                // A zero-length successful read is treated as EOF and ends the loop like a read
                // error.
                const auto [error, bytes] = read_.take();
                if (error) {
                    VORLANE_LOG(kSerialTarget, Warn, "Serial interface {} read error: {}", in_.name,
                                error.message());
                    go_on = false;
                } else if (bytes.empty()) {
                    VORLANE_LOG(kSerialTarget, Debug, "Serial interface {} EOF", in_.name);
                    go_on = false;
                } else {
                    go_on = co_await take_bytes(bytes);
                }
                break;
            }
            case kOutbound: {
                auto item = in_.outbound->try_receive();
                // An empty channel that is not closed yields nothing, and the loop simply waits
                // again.
                if (item) {
                    go_on = co_await transmit(std::move(*item));
                } else if (item.error() == channel::ReceiveError::Closed) {
                    VORLANE_LOG(kSerialTarget, Debug, "Serial interface {} outgoing channel closed",
                                in_.name);
                    go_on = false;
                }
                break;
            }
            case kFirmware: {
                auto request = firmware_.try_receive();
                if (request) {
                    go_on = co_await carry_out(*request);
                } else if (request.error().kind == channel::BroadcastRecvError::Kind::Lagged) {
                    VORLANE_LOG(kSerialTarget, Warn,
                                "Serial {}: {} out-of-band firmware request(s) missed while this "
                                "port was busy; not guessing which",
                                in_.name, request.error().missed);
                } else if (request.error().kind == channel::BroadcastRecvError::Kind::Closed) {
                    VORLANE_LOG(kSerialTarget, Debug, "Serial {}: firmware request channel closed",
                                in_.name);
                    firmware_open_ = false;
                }
                break;
            }
            // Reached only when partial_frame_due held at the wait, so the discarded frame has
            // gone a full timeout without new bytes.
            case kTimer:
                drop_partial_frame();
                break;
            default:
                break;
        }
        if (!go_on) break;
    }
    // A read still outstanding is cancelled so the port holds no operation that refers to this
    // loop once it is gone.
    if (read_.pending()) port_.cancel();
}

}  // namespace

// Frames that do not decode, refusals of another command, and any other command type yield nullopt
// and are delivered like ordinary traffic. A not-persisted refusal of kSetMedia gives
// NotPersisted; any other refusal of the sent command ends the wait as NoAnswer. A media report
// answers whatever command was sent, and a malformed one also ends the wait as NoAnswer.
std::optional<ExchangeResult> read_media_answer(std::string_view name, ByteView frame,
                                                std::uint8_t command) {
    const auto decoded = board::decode_frame(frame);
    if (!decoded) return std::nullopt;
    if (decoded->command == board::kRefusal) {
        const auto refusal = board::decode_refusal(decoded->payload);
        if (!refusal || refusal->command != command) return std::nullopt;
        if (command == board::kSetMedia && refusal->reason == board::kReasonNotPersisted) {
            VORLANE_LOG(kSerialTarget, Warn,
                        "Serial {}: board applied the media profile but did not persist it", name);
            return ExchangeResult{ExchangeResult::Kind::NotPersisted, {}};
        }
        VORLANE_LOG(kSerialTarget, Info,
                    "Serial {}: board refused frame type 0x{:02x}, reason 0x{:02x}", name, command,
                    refusal->reason);
        return ExchangeResult{ExchangeResult::Kind::NoAnswer, {}};
    }
    if (decoded->command == board::kMediaReport) {
        if (const auto report = board::decode_media_report(decoded->payload))
            return ExchangeResult{ExchangeResult::Kind::MediaReported, *report};
        VORLANE_LOG(kSerialTarget, Warn,
                    "Serial {}: media report payload is not two known flag bytes", name);
        return ExchangeResult{ExchangeResult::Kind::NoAnswer, {}};
    }
    return std::nullopt;
}

asio::awaitable<void> serial_port_loop(LoopInputs in) {
    // The coroutine's own executor is passed in so the channel sources arm on the same executor
    // the loop runs on.
    const auto executor = co_await asio::this_coro::executor;
    PortLoop loop(std::move(in), executor);
    co_await loop.run();
}

}  // namespace vorlane_std::interfaces::serial
