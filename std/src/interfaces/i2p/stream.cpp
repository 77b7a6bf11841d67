// One established I2P stream: frames both ways, the keepalive and the silence check.
#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/src/framing/hdlc.hpp"
#include "core/src/log.hpp"
#include "std/src/await_tuple.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/i2p/i2p.hpp"
#include "std/src/interfaces/stream_pump.hpp"
#include "std/src/interfaces/task_log.hpp"

namespace vorlane_std::interfaces {

namespace {

namespace log = vorlane_core::log;
using Clock = std::chrono::steady_clock;
using asio::experimental::awaitable_operators::operator||;

// The last receive, shared by the reader that moves it and the check that reads it.
using LastReceive = std::atomic<Clock::rep>;

// Returns the error alone, so callers check one value; a write that ended without error but moved
// fewer bytes than asked is reported as eof.
asio::awaitable<std::error_code> write_whole(SamStream& stream, ByteView bytes) {
    auto [ec, put] =
        co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kAwaitTuple);
    if (!ec && put != bytes.size()) ec = asio::error::eof;
    co_return ec;
}

// Frames from the driver and, between them, the keepalive: one writer, so the two never
// interleave on the stream.
asio::awaitable<void> write_loop(SamStream& stream, const std::string& name,
                                 channel::Receiver<OutboundFrame>& outbound, InterfaceStats& stats,
                                 ReconnectClock& clock) {
    // The keepalive is these two fixed bytes, written as they are rather than through the HDLC
    // encoder used for frames.
    static constexpr std::array<std::uint8_t, 2> kKeepalive{0x7E, 0x7E};
    Bytes encoded;
    // The buffer is reused for every frame, so a steady run of frames reserves memory once; it is
    // shrunk again below when a frame grew it too far.
    encoded.reserve(kStreamInitialEncodeCapacity);
    // The first tick is taken at the start: the first keepalive goes one period later.
    Clock::time_point next_keepalive = clock.now() + kI2pKeepalive;
    for (;;) {
        const Clock::time_point now = clock.now();
        if (now >= next_keepalive) {
            // When the loop fell more than a period behind, the next keepalive counts from now
            // rather than firing a burst: with a 10 s period, due at 10 and now 35, 10 + 10 = 20
            // is still past, so the next is due at 45.
            next_keepalive += kI2pKeepalive;
            if (next_keepalive <= now) next_keepalive = now + kI2pKeepalive;
            // Not counted in tx_bytes: it carries no packet.
            if (auto ec = co_await write_whole(stream, kKeepalive); ec) {
                if (ec != asio::error::operation_aborted)
                    write_log(i2p_log(), log::Level::Debug,
                              "I2P interface {} keepalive write error: {}", name,
                              PlatformIoError::from_error_code(ec));
                co_return;
            }
            // Going round again re-reads the clock, so a frame already queued waits only for this
            // keepalive's write.
            continue;
        }
        // A receive that loses the race takes nothing: the frame stays queued.
        auto next =
            co_await (channel::async_receive(outbound) || clock.sleep(next_keepalive - now));
        // Index 1 is the sleep ending: the keepalive is due.
        if (next.index() == 1) continue;
        std::optional<OutboundFrame> frame = std::move(std::get<0>(next));
        // An empty optional means the outbound channel has closed.
        if (!frame) {
            write_log(i2p_log(), log::Level::Debug, "I2P interface {} outgoing channel closed",
                      name);
            co_return;
        }
        vorlane_core::framing::hdlc_encode_into(frame->data, encoded);
        if (auto ec = co_await write_whole(stream, encoded); ec) {
            if (ec != asio::error::operation_aborted)
                write_log(i2p_log(), log::Level::Debug, "I2P interface {} write error: {}", name,
                          PlatformIoError::from_error_code(ec));
            co_return;
        }
        // Counted only once written whole.
        stats.tx_bytes.fetch_add(encoded.size(), std::memory_order_relaxed);
        // The limit is the same figure the inbound pump is given as max_kept_encode_capacity; one
        // outsized frame does not keep a large buffer for the rest of the stream.
        if (encoded.capacity() > 2 * std::size_t{kI2pHwMtu} + 2) {
            encoded = Bytes();
            encoded.reserve(kStreamInitialEncodeCapacity);
        }
    }
}

// Ends when nothing has been received for `idle`, checked every silence period from the start.
asio::awaitable<void> silence_watch(const std::string& name, const LastReceive& last,
                                    std::chrono::nanoseconds idle, ReconnectClock& clock) {
    // The check period is a tenth of `idle`, held between 1 ms and 1 s: idle 30 s gives 3 s,
    // clamped to 1 s; idle 5 ms gives 0.5 ms, raised to 1 ms.
    const auto period = i2p_silence_period(idle);
    Clock::time_point next_check = clock.now() + period;
    for (;;) {
        const Clock::time_point now = clock.now();
        if (now < next_check) {
            co_await clock.sleep(next_check - now);
            continue;
        }
        next_check += std::chrono::duration_cast<Clock::duration>(period);
        if (next_check <= now) next_check = now + period;
        // `last` holds a raw steady-clock count, turned back into a time point here; teardown can
        // come up to one period after `idle` has run out.
        const auto quiet = now - Clock::time_point(Clock::duration(last.load()));
        if (quiet >= idle) {
            write_log(i2p_log(), log::Level::Warn,
                      "I2P interface {}: nothing received for {}, tearing down the stream so the "
                      "tunnel is rebuilt",
                      name, seconds_text(quiet));
            co_return;
        }
    }
}

}  // namespace

const vorlane_core::log::Target& i2p_log() {
    // The target is looked up once, on the first call; function-local static initialisation is
    // thread-safe.
    static const vorlane_core::log::Target& t = vorlane_core::log::target(kI2pTarget);
    return t;
}

std::chrono::nanoseconds i2p_silence_period(std::chrono::nanoseconds idle) {
    return std::clamp<std::chrono::nanoseconds>(idle / 10, std::chrono::milliseconds(1),
                                                std::chrono::seconds(1));
}

asio::awaitable<void> run_i2p_stream(SamStream& stream, const std::string& name,
                                     channel::Sender<Bytes>& inbound,
                                     channel::Receiver<OutboundFrame>& outbound,
                                     InterfaceStats& stats, std::chrono::nanoseconds idle_timeout,
                                     ReconnectClock& clock) {
    // Starting at now gives the peer a full idle timeout to send its first bytes.
    LastReceive last{clock.now().time_since_epoch().count()};
    StreamPumpSettings reading{
        .kind = "I2P",
        .log = &i2p_log(),
        .max_frame_len = kI2pHwMtu,
        .max_kept_encode_capacity = 2 * std::size_t{kI2pHwMtu} + 2,
        .on_read = [&] { last.store(clock.now().time_since_epoch().count()); },
    };
    std::error_code ignored;
    // A failure to switch to non-blocking is ignored; the stream runs on regardless.
    stream.non_blocking(true, ignored);
    // The three run together and, once any finishes, the others are cancelled: a read end, a write
    // failure, the outbound channel closing or silence each end the stream, and the stream is then
    // closed.
    co_await (detail::pump_inbound(stream, name, reading, stats, inbound) ||
              write_loop(stream, name, outbound, stats, clock) ||
              silence_watch(name, last, idle_timeout, clock));
    stream.close(ignored);
}

}  // namespace vorlane_std::interfaces
