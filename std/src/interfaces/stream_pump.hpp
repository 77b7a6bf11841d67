// The frame pump of the stream interfaces (TCP connections and the shared instance's local
// connections): HDLC frames both ways over one connected stream until the stream or one of
// the interface's channels ends.
//
// The two directions run side by side in one task. Each waits first and only then takes
// without blocking: the reader waits for the socket to become readable and then drains it
// until it would block; the writer waits for a frame, which leaves the frame in the channel
// when the wait is cancelled. So when one direction ends the connection, the other is
// cancelled in a wait, never with bytes or a frame half taken. A reader held by a full inbound
// channel stops reading the socket (backpressure reaches the peer) without holding up the
// writer, so two peers that both send more than their socket buffers hold cannot block each
// other.
//
// Only included by .cpp files: it brings in Asio.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/src/framing/hdlc.hpp"
#include "core/src/log.hpp"
#include "std/src/await_tuple.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/task_log.hpp"
#include "std/src/platform_io_error.hpp"

namespace vorlane_std::interfaces {

// Bytes taken from the socket per read.
inline constexpr std::size_t kStreamReadLen = 2000;
// What a reader decodes before it hands the frames over even though the socket has more: the
// frames' bytes, and their number (tiny frames must not grow the list of held frames without
// bound).
inline constexpr std::size_t kStreamMaxHeldInbound = 64 * 1024;
inline constexpr std::size_t kStreamMaxHeldFrames = 256;
// The encode buffer is kept for the next frame only while it stays within what a frame of the
// largest stream MTU needs; a bigger one is released after its frame.
inline constexpr std::size_t kStreamInitialEncodeCapacity = 1000;

// The test knob that damages outgoing stream bytes: a 64-bit xorshift whose state runs on from
// frame to frame.
class ByteCorrupter {
public:
    // `one_in` 0 corrupts nothing; `seed` gets its lowest bit forced to 1.
    ByteCorrupter(std::uint64_t one_in, std::uint64_t seed) : one_in_(one_in), state_(seed | 1) {}

    // Damages roughly one byte in `one_in` of `bytes`, flags included; the number damaged.
    std::size_t apply(std::span<std::uint8_t> bytes);

private:
    std::uint64_t one_in_;
    std::uint64_t state_;
};

// The log lines of a pump's ends, each formatted with the kind word and the interface name,
// then the error or the frame's length where it has one.
struct StreamPumpTexts {
    std::string_view eof = "{} interface {} disconnected (EOF)";
    std::string_view readability_error = "{} interface {} readability error: {}";
    std::string_view read_error = "{} interface {} read error: {}";
    std::string_view outgoing_closed = "{} interface {} outgoing channel closed";
    std::string_view write_error = "{} interface {} write error: {}";
    // Each frame written, at debug level; empty: not logged.
    std::string_view frame_written = {};
};

// How one kind of stream interface speaks in its logs and what it bounds.
struct StreamPumpSettings {
    // The kind word of the log lines ("TCP", "Local").
    std::string_view kind;
    const vorlane_core::log::Target* log = nullptr;
    // The longest frame delivered; longer ones are dropped whole.
    std::size_t max_frame_len = 0;
    // The encode buffer's capacity kept between frames.
    std::size_t max_kept_encode_capacity = 0;
    // Test setting: corrupt one outgoing byte in N (absent or 0: never).
    std::optional<std::uint64_t> corrupt_one_in{};
    // Seed of the corruption's xorshift state.
    std::uint64_t corrupt_seed = 1;
    StreamPumpTexts texts{};
    // What rx_bytes counts: every byte read, or only the bytes of the frames delivered.
    bool count_frame_bytes = false;
    // Called after every read that brought bytes (an interface that watches for silence).
    std::function<void()> on_read{};
};

namespace detail {

template <class... Args>
void pump_log(const StreamPumpSettings& s, vorlane_core::log::Level level,
              fmt::format_string<Args...> format, Args&&... args) {
    if (s.log) write_log(*s.log, level, format, std::forward<Args>(args)...);
}

// One of the kind's own lines (StreamPumpTexts).
template <class... Args>
void pump_text(const StreamPumpSettings& s, vorlane_core::log::Level level, std::string_view text,
               Args&&... args) {
    if (!text.empty() && s.log && s.log->enabled(level))
        s.log->write(level, fmt::format(fmt::runtime(text), std::forward<Args>(args)...));
}

// The frames a reader decoded since its last hand-over go over together: one lock and at most
// one wake-up of the loop per drain of the socket rather than per read. A full channel holds
// the reading; false: the channel is closed (the loop has gone).
inline asio::awaitable<bool> hand_over(channel::Sender<Bytes>& inbound,
                                       std::vector<Bytes>& frames) {
    if (frames.empty()) co_return true;
    const auto sent = co_await channel::async_send_batch(inbound, std::span<Bytes>(frames));
    frames.clear();
    co_return sent != channel::SendResult::Closed;
}

template <class Stream>
asio::awaitable<void> pump_inbound(Stream& stream, const std::string& name,
                                   const StreamPumpSettings& s, InterfaceStats& stats,
                                   channel::Sender<Bytes>& inbound) {
    using vorlane_core::log::Level;
    vorlane_core::framing::HdlcDecoder decoder(s.max_frame_len);
    std::array<std::uint8_t, kStreamReadLen> buffer;
    // The decoder's output, and the frames decoded since the last hand-over, kept between
    // reads.
    std::vector<vorlane_core::framing::HdlcEvent> events;
    std::vector<Bytes> frames;
    std::size_t held_bytes = 0;
    for (;;) {
        auto [waited] = co_await stream.async_wait(Stream::wait_read, kAwaitTuple);
        if (waited == asio::error::operation_aborted) co_return;
        if (waited) {
            pump_text(s, Level::Debug, s.texts.readability_error, s.kind, name,
                      PlatformIoError::from_error_code(waited));
            co_return;
        }
        for (;;) {
            std::error_code ec;
            const std::size_t n = stream.read_some(asio::buffer(buffer), ec);
            if (ec == asio::error::interrupted) continue;
            // Whatever ends the drain, the frames already read go over first.
            if (ec) {
                const bool open = co_await hand_over(inbound, frames);
                held_bytes = 0;
                if (!open) co_return;
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec == asio::error::eof) {
                pump_text(s, Level::Debug, s.texts.eof, s.kind, name);
                co_return;
            }
            if (ec) {
                pump_text(s, Level::Debug, s.texts.read_error, s.kind, name,
                          PlatformIoError::from_error_code(ec));
                co_return;
            }
            if (s.on_read) s.on_read();
            if (!s.count_frame_bytes) stats.rx_bytes.fetch_add(n, std::memory_order_relaxed);
            events.clear();
            decoder.push_into(vorlane_core::ByteView(buffer.data(), n), events);
            for (auto& event : events) {
                if (event.kind == vorlane_core::framing::HdlcEvent::Kind::FrameTooLong) {
                    pump_log(s, Level::Trace, "{} {}: frame exceeds HW_MTU, discarded", s.kind,
                             name);
                    continue;
                }
                if (s.count_frame_bytes)
                    stats.rx_bytes.fetch_add(event.frame.size(), std::memory_order_relaxed);
                held_bytes += event.frame.size();
                frames.push_back(std::move(event.frame));
            }
            if (held_bytes >= kStreamMaxHeldInbound || frames.size() >= kStreamMaxHeldFrames) {
                const bool open = co_await hand_over(inbound, frames);
                if (!open) co_return;
                held_bytes = 0;
            }
        }
    }
}

template <class Stream>
asio::awaitable<void> pump_outbound(Stream& stream, const std::string& name,
                                    const StreamPumpSettings& s, InterfaceStats& stats,
                                    channel::Receiver<OutboundFrame>& outbound) {
    using vorlane_core::log::Level;
    std::optional<ByteCorrupter> corrupter;
    if (s.corrupt_one_in && *s.corrupt_one_in != 0)
        corrupter.emplace(*s.corrupt_one_in, s.corrupt_seed);
    Bytes encoded;
    encoded.reserve(kStreamInitialEncodeCapacity);
    // The frames of one write, taken from the channel together.
    std::vector<OutboundFrame> batch;
    for (;;) {
        std::optional<OutboundFrame> first = co_await channel::async_receive(outbound);
        if (!first) {
            pump_text(s, Level::Debug, s.texts.outgoing_closed, s.kind, name);
            co_return;
        }
        std::size_t framed = vorlane_core::framing::hdlc_encoded_len(first->data);
        batch.push_back(std::move(*first));
        first.reset();
        // Every frame already queued goes out in the same write, up to the kept capacity: one
        // system call and one wake-up for a burst instead of one per frame. They are taken
        // under one lock, and only those that fit, so none is taken and left unwritten.
        outbound.try_receive_while(batch, [&](const OutboundFrame& next) {
            if (framed + 2 * next.data.size() + 2 > s.max_kept_encode_capacity) return false;
            framed += vorlane_core::framing::hdlc_encoded_len(next.data);
            return true;
        });
        // Encoded back to back into one buffer, grown at most once.
        encoded.clear();
        encoded.reserve(framed);
        for (const OutboundFrame& frame : batch) {
            const std::size_t start = encoded.size();
            pump_text(s, Level::Debug, s.texts.frame_written, s.kind, name, frame.data.size());
            vorlane_core::framing::hdlc_encode_append(frame.data, encoded);
            const std::span<std::uint8_t> out = std::span(encoded).subspan(start);
            if (corrupter) {
                if (const std::size_t damaged = corrupter->apply(out); damaged > 0)
                    pump_log(s, Level::Trace, "{} {} corrupted {} byte(s) in {} byte frame", s.kind,
                             name, damaged, out.size());
            }
            // Counted before the write, so a failed write still counts.
            stats.tx_bytes.fetch_add(out.size(), std::memory_order_relaxed);
        }
        batch.clear();
        auto [ec, written] = co_await asio::async_write(stream, asio::buffer(encoded), kAwaitTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            pump_text(s, Level::Debug, s.texts.write_error, s.kind, name,
                      PlatformIoError::from_error_code(ec));
            co_return;
        }
        if (encoded.capacity() > s.max_kept_encode_capacity) {
            encoded = Bytes();
            encoded.reserve(kStreamInitialEncodeCapacity);
        }
    }
}

}  // namespace detail

// Moves frames over `stream` both ways until either direction ends (end of stream, an I/O
// error, the outbound channel closed, the inbound channel's receiver gone), then closes the
// stream. The channels stay the caller's: a frame still queued in `outbound` waits there.
template <class Stream>
asio::awaitable<void> pump_stream_frames(Stream& stream, const std::string& name,
                                         const StreamPumpSettings& settings, InterfaceStats& stats,
                                         channel::Receiver<OutboundFrame>& outbound,
                                         channel::Sender<Bytes>& inbound) {
    using asio::experimental::awaitable_operators::operator||;
    std::error_code ignored;
    stream.non_blocking(true, ignored);
    co_await (detail::pump_inbound(stream, name, settings, stats, inbound) ||
              detail::pump_outbound(stream, name, settings, stats, outbound));
    stream.close(ignored);
}

}  // namespace vorlane_std::interfaces
