// The radio bring-up exchange of the serial board (declared in serial.hpp).
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "core/src/ermo/board.hpp"
#include "core/src/framing/hdlc.hpp"
#include "core/src/log.hpp"
#include "std/src/interfaces/serial/serial.hpp"

namespace vorlane_std::interfaces::serial {

namespace board = vorlane_core::board;
using vorlane_core::framing::HdlcDecoder;
using vorlane_core::framing::HdlcEvent;

namespace {

using Clock = std::chrono::steady_clock;

// The radio config is sent at most this many times before the bring-up moves on to the radio
// query.
constexpr unsigned kAttempts = 3;
constexpr std::size_t kDrainRead = 1032;
constexpr std::size_t kAckRead = 64;
constexpr std::size_t kReplyRead = 1024;

// Decoded frames of the board's replies, read with a deadline.
class ReplyReader {
public:
    // Frame carries one decoded frame; Failed carries the read error. TimedOut and Eof carry
    // nothing.
    struct Next {
        enum class Kind : std::uint8_t { Frame, TimedOut, Eof, Failed };
        Kind kind = Kind::TimedOut;
        Bytes frame;
        std::error_code error;
    };

    // One decoder serves every wait of a bring-up, so begin() drops queued frames but keeps any
    // partly received frame, which can complete during the next wait.
    explicit ReplyReader(ByteStream& port) : port_(port), decoder_(kSerialHwMtu) {}

    // Starts a new wait: frames left over from the last one are not its answer.
    void begin(std::size_t read_size) {
        // Frames queued from an earlier wait are discarded, so an old reply cannot be taken as the
        // answer to the new request.
        pending_.clear();
        buffer_.assign(read_size, 0);
    }

    asio::awaitable<Next> next(Clock::time_point deadline) {
        // Reads until at least one whole frame is queued. One read may complete several frames;
        // these are returned one per call. The caller's single deadline bounds the whole wait,
        // however many reads it takes.
        while (pending_.empty()) {
            const ReadOutcome r = co_await read_with_timeout(port_, buffer_, deadline);
            if (r.kind == ReadOutcome::Kind::TimedOut) co_return Next{Next::Kind::TimedOut, {}, {}};
            if (r.kind == ReadOutcome::Kind::Failed)
                co_return Next{Next::Kind::Failed, {}, r.error};
            // A read of zero bytes is end of file.
            if (r.bytes == 0) co_return Next{Next::Kind::Eof, {}, {}};
            events_.clear();
            decoder_.push_into(vorlane_core::ByteView(buffer_.data(), r.bytes), events_);
            // Only complete frames are kept; other decoder events are dropped.
            for (auto& e : events_)
                if (e.kind == HdlcEvent::Kind::Frame) pending_.push_back(std::move(e.frame));
        }
        Bytes frame = std::move(pending_.front());
        pending_.pop_front();
        co_return Next{Next::Kind::Frame, std::move(frame), {}};
    }

private:
    ByteStream& port_;
    HdlcDecoder decoder_;
    std::vector<std::uint8_t> buffer_;
    std::vector<HdlcEvent> events_;
    std::deque<Bytes> pending_;
};

// Writes one board message HDLC-framed and flushes: the error and whether the flush failed.
struct WriteFailure {
    std::error_code error;
    bool in_flush = false;
};

// Returns nullopt on success. A failure says whether it came from the write or from the flush that
// follows it.
asio::awaitable<std::optional<WriteFailure>> send_frame(ByteStream& port,
                                                        vorlane_core::ByteView message) {
    Bytes frame;
    vorlane_core::framing::hdlc_encode_into(message, frame);
    if (const std::error_code ec = co_await write_all(port, frame))
        co_return WriteFailure{ec, false};
    if (const std::error_code ec = co_await flush(port)) co_return WriteFailure{ec, true};
    co_return std::nullopt;
}

// Reads and discards whatever the board has already written, so that nothing queued before the
// config goes out is mistaken for its ACK. It reads in slices until one slice is quiet or the
// drain budget runs out.
asio::awaitable<void> drain(ByteStream& port, std::string_view name, const SerialTimings& timings) {
    std::vector<std::uint8_t> buffer(kDrainRead);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + timings.drain_budget;
    std::uint64_t dropped = 0;
    bool writing = false;  // the last read brought bytes
    for (;;) {
        const Clock::time_point now = Clock::now();
        // True when less than one slice of budget remains; that read then waits only until the end
        // of the budget.
        const bool slice_is_budget = end <= now + timings.drain_slice;
        const ReadOutcome r = co_await read_with_timeout(
            port, buffer, slice_is_budget ? end : now + timings.drain_slice);
        if (r.kind == ReadOutcome::Kind::Failed) {
            VORLANE_LOG(kSerialTarget, Warn,
                        "Serial {}: read failed while draining the port: {} —"
                        "                      the radio config goes out on an undrained port",
                        name, r.error.message());
            break;
        }
        // A quiet slice ends the drain; one cut short by the budget says nothing of the port,
        // which was writing up to then.
        const bool quiet = r.kind == ReadOutcome::Kind::TimedOut && (!slice_is_budget || !writing);
        // Example: with 30 ms of budget left and a longer slice, bytes arrived on the previous
        // read and this one times out. That is not counted as quiet, so the budget check below
        // logs the warning. A zero-byte read is end of file and also ends the drain.
        if (quiet || (r.kind == ReadOutcome::Kind::Read && r.bytes == 0)) break;
        // Records whether this read brought data, for the quiet test on the next, possibly
        // shortened, slice.
        writing = r.kind == ReadOutcome::Kind::Read;
        dropped += r.bytes;
        // Checked after each read, so the drain never starts a read past its budget.
        if (Clock::now() >= end) {
            VORLANE_LOG(kSerialTarget, Warn,
                        "Serial {}: the port was still writing after {} ms of draining;"
                        "                  {} stale bytes dropped and the radio config goes out "
                        "anyway",
                        name, timings.drain_budget.count(), dropped);
            break;
        }
    }
    if (dropped > 0)
        VORLANE_LOG(kSerialTarget, Info,
                    "Serial {}: dropped {} bytes the board had written before the radio"
                    "              config went out; none of them could have been an answer to it",
                    name, dropped);
}

// One config attempt: whether the board acknowledged it.
asio::awaitable<bool> config_attempt(ByteStream& port, ReplyReader& reader, std::string_view name,
                                     const RadioConfig& requested, unsigned attempt,
                                     const SerialTimings& timings) {
    VORLANE_LOG(kSerialTarget, Info,
                "Serial {}: sending radio config (attempt {}/{}): freq={} sf={} bw={} cr={} txp={}",
                name, attempt, kAttempts, requested.frequency, requested.spreading_factor,
                requested.bandwidth, requested.coding_rate, requested.tx_power);
    // A failed write or flush ends this attempt at once, without waiting for an ACK.
    if (auto failed = co_await send_frame(port, board::encode_radio_config(requested))) {
        VORLANE_LOG(kSerialTarget, Warn, "Serial {}: config {} failed: {}", name,
                    failed->in_flush ? "flush" : "write", failed->error.message());
        co_return false;
    }
    // The ACK wait uses the small read buffer.
    reader.begin(kAckRead);
    // One deadline covers the whole attempt; frames that are not the ACK are consumed without
    // extending it.
    const Clock::time_point deadline = Clock::now() + timings.ack_wait;
    for (;;) {
        auto next = co_await reader.next(deadline);
        switch (next.kind) {
            case ReplyReader::Next::Kind::Frame:
                if (board::is_config_ack(next.frame)) {
                    VORLANE_LOG(kSerialTarget, Info, "Serial {}: radio config ACK received", name);
                    co_return true;
                }
                continue;
            case ReplyReader::Next::Kind::TimedOut:
                VORLANE_LOG(kSerialTarget, Warn, "Serial {}: config ACK timeout (attempt {})", name,
                            attempt);
                co_return false;
            case ReplyReader::Next::Kind::Eof:
                VORLANE_LOG(kSerialTarget, Warn, "Serial {}: config ACK read error: {}", name,
                            "end of file");
                co_return false;
            case ReplyReader::Next::Kind::Failed:
                VORLANE_LOG(kSerialTarget, Warn, "Serial {}: config ACK read error: {}", name,
                            next.error.message());
                co_return false;
        }
    }
}

// The media query after a refused radio query: the carriers, when the board names them.
asio::awaitable<std::optional<MediaReport>> media_query(ByteStream& port, ReplyReader& reader,
                                                        std::string_view name,
                                                        const SerialTimings& timings) {
    // A failed send gives no report, and nothing is logged here.
    if (co_await send_frame(port, board::query_frame())) co_return std::nullopt;
    reader.begin(kReplyRead);
    const Clock::time_point deadline = Clock::now() + timings.query_wait;
    for (;;) {
        auto next = co_await reader.next(deadline);
        if (next.kind == ReplyReader::Next::Kind::TimedOut) {
            VORLANE_LOG(kSerialTarget, Info,
                        "Serial {}: no media report within {} of the media query, so the "
                        "dead-radio diagnosis cannot name the carriers",
                        name, format_wait(timings.query_wait));
            co_return std::nullopt;
        }
        if (next.kind != ReplyReader::Next::Kind::Frame) co_return std::nullopt;
        const auto frame = board::decode_frame(next.frame);
        // Frames that do not decode are skipped, and the wait goes on until the deadline.
        if (!frame) continue;
        if (frame->command == board::kMediaReport)
            co_return board::decode_media_report(frame->payload);
        if (frame->command == board::kRefusal) {
            const auto refusal = board::decode_refusal(frame->payload);
            // Only a refusal of the query itself ends the wait; refusals of other commands are
            // ignored.
            if (refusal && refusal->command == board::kQuery) co_return std::nullopt;
        }
    }
}

}  // namespace

// Runs the steps in a fixed order: drain, up to kAttempts config sends, a radio query and, only if
// the board refuses that query, a media query. The outcome is Reported, DeadRadio, Acked or
// Refused.
asio::awaitable<BringupOutcome> radio_bringup(ByteStream& port, std::string name,
                                              RadioConfig requested, SerialTimings timings) {
    co_await drain(port, name, timings);
    ReplyReader reader(port);

    bool acked = false;
    // The loop stops at the first ACK, so later attempts are sent only after a failed one.
    for (unsigned attempt = 1; attempt <= kAttempts && !acked; ++attempt)
        acked = co_await config_attempt(port, reader, name, requested, attempt, timings);
    if (acked)
        VORLANE_LOG(kSerialTarget, Debug,
                    "Serial {}: radio config acknowledged — asking the board what it is running, "
                    "because the legacy ACK is sent for a config that only reached the flash page",
                    name);
    else
        VORLANE_LOG(kSerialTarget, Warn,
                    "Serial {}: radio config not acknowledged after {} attempts — asking the board "
                    "what it is running",
                    name, kAttempts);

    BringupOutcome outcome;
    bool refused = false;
    // The radio query is sent whether or not the config was acknowledged; a failure to send it
    // leaves neither a report nor a refusal.
    if (auto failed = co_await send_frame(port, board::radio_query_frame())) {
        VORLANE_LOG(kSerialTarget, Warn, "Serial {}: radio query {} failed: {}", name,
                    failed->in_flush ? "flush" : "write", failed->error.message());
    } else {
        reader.begin(kReplyRead);
        const Clock::time_point deadline = Clock::now() + timings.query_wait;
        bool waiting = true;
        while (waiting) {
            auto next = co_await reader.next(deadline);
            switch (next.kind) {
                case ReplyReader::Next::Kind::TimedOut:
                    VORLANE_LOG(kSerialTarget, Info,
                                "Serial {}: no radio report within {} of the radio query", name,
                                format_wait(timings.query_wait));
                    waiting = false;
                    break;
                case ReplyReader::Next::Kind::Eof:
                    VORLANE_LOG(kSerialTarget, Warn,
                                "Serial {}: EOF while waiting for the radio report", name);
                    waiting = false;
                    break;
                case ReplyReader::Next::Kind::Failed:
                    VORLANE_LOG(kSerialTarget, Warn, "Serial {}: radio report read error: {}", name,
                                next.error.message());
                    waiting = false;
                    break;
                case ReplyReader::Next::Kind::Frame: {
                    const auto frame = board::decode_frame(next.frame);
                    // break only leaves the switch, so an undecodable frame keeps the wait going.
                    if (!frame) break;
                    if (frame->command == board::kRadioReport) {
                        if (auto config = board::decode_radio_config(frame->payload)) {
                            outcome.kind = BringupOutcome::Kind::Reported;
                            outcome.reported = *config;
                            co_return outcome;
                        }
                        VORLANE_LOG(kSerialTarget, Warn,
                                    "Serial {}: radio report payload is not a radio config block",
                                    name);
                        // A malformed report ends the wait without setting `refused`, so the
                        // outcome falls through to Acked or Refused.
                        waiting = false;
                        break;
                    }
                    if (frame->command == board::kRefusal) {
                        const auto refusal = board::decode_refusal(frame->payload);
                        // A refusal of any other command is ignored, and the wait continues until
                        // the deadline.
                        if (refusal && refusal->command == board::kRadioQuery) {
                            VORLANE_LOG(kSerialTarget, Info,
                                        "Serial {}: board refused the radio query, reason "
                                        "0x{:02x}",
                                        name, refusal->reason);
                            refused = true;
                            waiting = false;
                        }
                    }
                    break;
                }
            }
        }
    }

    // A refused radio query takes precedence over an ACK: the outcome is DeadRadio even when the
    // config was acknowledged.
    if (refused) {
        outcome.kind = BringupOutcome::Kind::DeadRadio;
        outcome.media = co_await media_query(port, reader, name, timings);
        co_return outcome;
    }
    if (acked) {
        VORLANE_LOG(kSerialTarget, Debug,
                    "Serial {}: the board acked the radio config but its running profile could "
                    "not be read (no radio report); coming up on the requested profile",
                    name);
        outcome.kind = BringupOutcome::Kind::Acked;
        co_return outcome;
    }
    // Reached when no attempt was acknowledged and no usable report or refusal arrived.
    outcome.kind = BringupOutcome::Kind::Refused;
    co_return outcome;
}

}  // namespace vorlane_std::interfaces::serial
