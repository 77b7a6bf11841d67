// The Ermo session over a pseudo-terminal whose master end plays the modem: what reaches the
// driver, what the modem receives, and how each end of the session goes.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "core/src/ermo/commands.hpp"
#include "core/src/framing/kiss.hpp"
#include "std/src/interfaces/ermo/session.hpp"
#include "std/tests/ermo_modem.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/temp_dir.hpp"

namespace vorlane_std::interfaces::ermo {
namespace {

using namespace std::chrono_literals;
using testing::frame;
using testing::get_within;
using testing::IoThread;
using testing::join;
using testing::PtyModem;
using vorlane_core::log::Level;
namespace core_ermo = vorlane_core::ermo;

// The four log targets the session writes under; each LogCapture below records only messages from
// these, so counts and event lists ignore logging from anything else.
const std::vector<std::string> kSessionTargets = {
    "vorlane_std::interfaces::ermo", "vorlane_std::interfaces::ermo::rx_trace",
    "vorlane_std::interfaces::ermo::tx_trace", "vorlane_std::interfaces::ermo::csma_probe"};

// Per-test knobs copied into the SessionInputs the rig builds; the defaults give a session without
// flow control that sends each frame as it comes.
struct Options {
    bool flow_control = false;
    std::uint8_t jitter_arm = 1;  // every frame at once
    // Passed through unchanged as the session's starting jitter state, so a test can preset the
    // slot length and generator.
    core_ermo::ErmoJitterState jitter{};
    ErmoTimings timings{};
};

// A session on one end of a stream; the test holds the driver's ends of both channels.
class SessionRig {
public:
    // Over the pseudo-terminal by default, else over the given descriptor.
    explicit SessionRig(Options o = {}, int fd = -1) {
        // A caller-supplied descriptor replaces the pseudo-terminal, but the PtyModem member is
        // still constructed because members are built before this body runs.
        if (fd >= 0) {
            port_ = descriptor_stream(io.context().get_executor(), fd);
        } else {
            // Opens the terminal end of the PtyModem with default serial options, so the session
            // reads what the test writes through modem.write and the test reads what the session
            // sends.
            auto opened = open_serial_port(io.context().get_executor(), modem.path(), {});
            EXPECT_TRUE(opened.has_value());
            port_ = std::move(*opened);
        }
        // Both channels hold eight items; send() uses try_send, so a ninth frame the session has
        // not taken yet would fail that assertion.
        auto [in_tx, in_rx] = channel::bounded<Bytes>(8);
        auto [out_tx, out_rx] = channel::bounded<OutboundFrame>(8);
        inbound.emplace(std::move(in_rx));
        outbound.emplace(std::move(out_tx));
        // Keeps the outbound receiver's shared core so finish() can tell whether the session
        // returned this same receiver rather than another one.
        core_ = out_rx.core();
        // The random source counts up from zero, so backoff draws repeat identically on every run.
        SessionInputs in{.port = port_.get(),
                         .inbound = std::move(in_tx),
                         .outbound = std::move(out_rx),
                         .stats = stats,
                         .radio = {.name = "ermo0",
                                   .bandwidth = 125000,
                                   .spreading_factor = 7,
                                   .coding_rate = 5,
                                   .ready_flow_control = o.flow_control,
                                   .jitter_arm = o.jitter_arm,
                                   .slot_choice = {}},
                         .jitter = o.jitter,
                         .test_drop_direct_ingress = false,
                         .timings = o.timings,
                         .random = [n = std::uint32_t{0}]() mutable { return n++; }};
        // The future becomes ready when run_session returns; finish() and ended() both read it.
        done_ = io.spawn(run(std::move(in)));
    }
    // Dropping the sender closes the outgoing channel, which ends the session; done_ stops being
    // valid once finish() has taken its result, so a second wait happens only when the test did
    // not call finish().
    ~SessionRig() {
        outbound.reset();
        if (done_.valid()) finish();
        // The port is closed on the io thread so its destruction cannot overlap a handler running
        // there, and the destructor blocks until that has happened.
        std::promise<void> closed;
        asio::post(io.context(), [&] {
            port_.reset();
            closed.set_value();
        });
        closed.get_future().wait();
    }

    // Non-blocking: fails the test at once if the outbound channel is full or closed instead of
    // waiting.
    void send(Bytes packet) {
        ASSERT_EQ(outbound->try_send(OutboundFrame{std::move(packet), 0, {}}),
                  channel::SendResult::Sent);
    }
    // Waits up to ten seconds; on timeout it records a failure and returns empty bytes, so the
    // calling expectation also fails but the test goes on.
    Bytes receive() {
        auto r = inbound->receive_for(10s);
        EXPECT_TRUE(r.has_value());
        return r ? *r : Bytes{};
    }
    // Waits for the session's end; true when it handed back the receiver it was given.
    bool finish() {
        std::optional<channel::Receiver<OutboundFrame>> back = get_within(done_);
        // Compares core pointers, so an empty optional or a receiver on a different channel both
        // give false.
        return back && back->core() == core_;
    }
    // Polls with a zero wait, so it never blocks and only says whether the session has already
    // returned.
    bool ended() const { return done_.wait_for(0s) == std::future_status::ready; }

    PtyModem modem;
    IoThread io;
    std::shared_ptr<InterfaceStats> stats = std::make_shared<InterfaceStats>();
    std::optional<channel::Receiver<Bytes>> inbound;
    std::optional<channel::Sender<OutboundFrame>> outbound;

private:
    // A future needs a result it can default-construct.
    static asio::awaitable<std::optional<channel::Receiver<OutboundFrame>>> run(SessionInputs in) {
        // Forwards run_session's result unchanged.
        co_return co_await run_session(std::move(in));
    }

    std::unique_ptr<ByteStream> port_;
    std::shared_ptr<channel::detail::Core> core_;
    std::future<std::optional<channel::Receiver<OutboundFrame>>> done_;
};

// The third frame's leading four bytes go out in the same write as the first two frames, and the
// rest follows only after the first two packets have been checked, so the session must keep a
// partial frame between reads.
TEST(ErmoSession, FramesSplitAcrossReadsArriveInOrder) {
    LogCapture cap(kSessionTargets, Level::Debug);
    SessionRig rig;
    // 0xC0 inside the payload is escaped by frame(), just as 0xDB is in the second frame, so both
    // checks also cover unescaping.
    const Bytes third = frame(0x00, {7, 8, 9, 0xC0, 10});
    rig.modem.write(join({frame(0x00, {1, 2, 3}), frame(0x00, {4, 0xDB, 5}),
                          Bytes(third.begin(), third.begin() + 4)}));
    EXPECT_EQ(rig.receive(), (Bytes{1, 2, 3}));
    EXPECT_EQ(rig.receive(), (Bytes{4, 0xDB, 5}));
    rig.modem.write(Bytes(third.begin() + 4, third.end()));
    EXPECT_EQ(rig.receive(), (Bytes{7, 8, 9, 0xC0, 10}));
    // Payload bytes only: 3 + 3 + 5 = 11, with the frame delimiters, command bytes and escape
    // bytes left out.
    EXPECT_EQ(rig.stats->rx_bytes, 11u);
    EXPECT_EQ(cap.count("LORA_RX iface=ermo0 len="), 3u);
    // The driver goes: the modem is told goodbye, and nothing was queued to drop.
    rig.outbound.reset();
    EXPECT_EQ(rig.modem.read(8), core_ermo::goodbye_sequence());
    EXPECT_TRUE(rig.finish());
    EXPECT_EQ(cap.count("ermo0: session ended: outgoing_closed"), 1u);
    // No ERMO_TX_QUEUE_DROP event is raised when the outgoing queue is empty at the end.
    EXPECT_TRUE(cap.events().empty());
}

// Each reply below is handled without ending the session; the packet placed last shows that
// everything before it has been processed.
TEST(ErmoSession, RepliesThatDoNotEndTheSession) {
    LogCapture cap(kSessionTargets, Level::Trace);
    SessionRig rig;
    rig.modem.write(join({
        frame(0x08, {0x46}),  // no heartbeat pending: nothing
        frame(0x28, {1, 2}),  // too short for CSMA statistics
        frame(0x30, {}),      // unknown
        frame(0x90, {}),      // empty error
        frame(0x90, {0x00}),  //
        frame(0x90, {0x04}),  //
        frame(0x90, {0x07}),  //
        frame(0x55, {0xF7}),  // not a reset
        frame(0x23, {60}),    // -97 dBm
        frame(0x24, {0xF6}),  // -2.5 dB
        frame(0x25, {0x04, 0xD2, 0x01, 0xF4, 0x00, 0x07, 0x27, 0x10}),
        frame(0x00, {0x42, 0x01, 0x02}),  // a packet, carrying both readings
    }));
    EXPECT_EQ(rig.receive(), (Bytes{0x42, 0x01, 0x02}));
    // The CHTM figures are big-endian 16-bit values divided by 100: 0x04D2 = 1234 gives 12.34,
    // 0x01F4 = 500 gives 5.00, 7 gives 0.07 and 0x2710 = 10000 gives 100.00.
    const std::vector<std::string> expected = {
        "ermo0: unhandled cmd 0x28",
        "ermo0: unhandled cmd 0x30",
        "ermo0: CMD_ERROR with empty payload",
        "ermo0: unknown device error 0x00",
        "ermo0: device TX queue full",
        "ermo0: unknown device error 0x07",
        "LORA_CHTM iface=ermo0 airtime_short=12.34 airtime_long=5.00 channel_load_short=0.07 "
        "channel_load_long=100.00",
        "ermo0: RX 3 bytes from radio rssi=-97 snr=-2.5",
        "LORA_RX iface=ermo0 len=3 rssi=-97 snr=-2.5",
    };
    std::vector<std::string> got;
    // Only expected lines are kept, in the order they were captured, so extra trace output does
    // not matter but a missing or reordered line does.
    for (const auto& m : cap.messages())
        if (std::find(expected.begin(), expected.end(), m) != expected.end()) got.push_back(m);
    EXPECT_EQ(got, expected);
    // The 0x08 answer at the start arrives with no heartbeat outstanding, so it does not log
    // success.
    EXPECT_EQ(cap.count("ermo0: heartbeat OK"), 0u);
    EXPECT_FALSE(rig.ended());
    const auto status = ErmoRadioStatus::snapshot(rig.stats->radio_status);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rssi, -97);
    EXPECT_EQ(status->snr, -2.5);
    EXPECT_EQ(status->airtime_short, 12.34);
}

// Each reply here ends the session on its own; the stated reason names which reply it was.
TEST(ErmoSession, FatalRepliesEndWithoutAGoodbye) {
    struct Case {
        Bytes reply;
        std::string_view line;
        std::string_view reason;
    };
    const Case cases[] = {
        {frame(0x90, {0x01}), "ermo0: radio init failed", "error_initradio"},
        {frame(0x90, {0x02}), "ermo0: TX failed", "error_txfailed"},
        {frame(0x90, {0x06}), "ermo0: modem timeout", "error_modem_timeout"},
        {frame(0x55, {0xF8}), "ermo0: device reset (0xF8)", "device_reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        LogCapture cap(kSessionTargets, Level::Debug);
        SessionRig rig;
        // The packet after the ending reply in the same read is not delivered.
        rig.modem.write(join({c.reply, frame(0x00, {1})}));
        EXPECT_TRUE(rig.finish());
        EXPECT_EQ(cap.count(std::string(c.line)), 1u);
        EXPECT_EQ(cap.count(fmt::format("ermo0: session ended: {}", c.reason)), 1u);
        // Nothing is left for the modem to read, so no goodbye was written on these endings.
        EXPECT_TRUE(rig.modem.pending().empty());
        EXPECT_FALSE(rig.inbound->try_receive().has_value());
    }
}

TEST(ErmoSession, PhyReportWithSlotZeroKeepsTheEarlierSlot) {
    LogCapture cap(kSessionTargets, Level::Debug);
    SessionRig rig;
    auto phy = [](std::uint16_t slot, std::uint16_t difs) {
        return frame(0x26, {0x03, 0xE8, 0, 4, 0, 8, 0, 20, static_cast<std::uint8_t>(slot >> 8),
                            static_cast<std::uint8_t>(slot), static_cast<std::uint8_t>(difs >> 8),
                            static_cast<std::uint8_t>(difs)});
    };
    // The first report gives slot 30 with DIFS 0 and the second gives slot 0 with DIFS 40; a zero
    // slot must not replace the earlier nonzero one.
    rig.modem.write(join({phy(30, 0), phy(0, 40)}));
    ASSERT_TRUE(test::wait_until([&] { return cap.count("CSMA_PHY iface") == 2; }, 10s)) << [&] {
        std::string all;
        for (const auto& m : cap.messages())
            all += m + "\n";
        return all;
    }();
    // The log line shows the second report's figures as received: 0x03E8 = 1000 appears as 1.000
    // ms, and the slot appears as 0 even though the session keeps 30.
    EXPECT_EQ(cap.count("CSMA_PHY iface=ermo0 symbol_time_ms=1.000 symbol_rate=4 "
                        "preamble_symbols=8 preamble_time_ms=20 csma_slot_time_ms=0 "
                        "csma_difs_ms=40"),
              1u)
        << [&] {
               std::string all;
               for (const auto& m : cap.messages())
                   all += m + "\n";
               return all;
           }();
    // The raw line is written for the first report only, with its twelve payload bytes in decimal.
    EXPECT_EQ(cap.count("CSMA_PHY_RAW iface=ermo0 payload_len=12 bytes=[3, 232, 0, 4, 0, 8, 0, "
                        "20, 0, 30, 0, 0]"),
              1u);
    rig.send(Bytes{0x55, 0x66});
    // Five bytes: the two delimiters, command 0x00 and the two payload bytes, none of which need
    // escaping.
    EXPECT_EQ(rig.modem.read(5), frame(0x00, {0x55, 0x66}));
    ASSERT_TRUE(test::wait_until([&] { return cap.count("LORA_TX_HOLD") == 1; }, 10s));
    // Slot 30 from the first report, DIFS 40 from the second, 13 slots of contention.
    EXPECT_EQ(cap.count("LORA_TX_HOLD iface=ermo0 held_ms="), 1u);
    // cw_ms=390 equals 13 slots × 30 ms, which shows the slot from the first report was still in
    // use.
    bool found = false;
    for (const auto& m : cap.messages())
        found |=
            m.starts_with("LORA_TX_HOLD") && m.find("difs_ms=40 cw_ms=390") != std::string::npos;
    EXPECT_TRUE(found);
    // tx_bytes counts payload bytes, two here, not the five framed bytes.
    EXPECT_EQ(rig.stats->tx_bytes, 2u);
}

// With flow control on, a ready query follows each data frame, and the second frame is held until
// the modem answers 0x0F with 0x01.
TEST(ErmoSession, FlowControlQueriesAfterEachFrameAndWaitsForRoom) {
    SessionRig rig({.flow_control = true});
    rig.send(Bytes{1});
    rig.send(Bytes{2});
    EXPECT_EQ(rig.modem.read(4), frame(0x00, {1}));
    EXPECT_EQ(rig.modem.read(4), core_ermo::ready_query_frame());
    rig.modem.write(frame(0x0F, {0x01}));
    EXPECT_EQ(rig.modem.read(4), frame(0x00, {2}));
    EXPECT_EQ(rig.modem.read(4), core_ermo::ready_query_frame());
}

// A 50 ms interval makes the heartbeat frame the first thing the session writes; the later 0x08
// answer is logged as OK only because a heartbeat is outstanding, unlike in
// RepliesThatDoNotEndTheSession.
TEST(ErmoSession, HeartbeatAndItsAnswer) {
    LogCapture cap(kSessionTargets, Level::Debug);
    Options o;
    o.timings.heartbeat = 50ms;
    SessionRig rig(o);
    EXPECT_EQ(rig.modem.read(4), core_ermo::heartbeat_frame());
    ASSERT_TRUE(test::wait_until([&] { return cap.count("ermo0: heartbeat sent") >= 1; }, 10s));
    rig.modem.write(frame(0x08, {0x46}));
    EXPECT_TRUE(test::wait_until([&] { return cap.count("ermo0: heartbeat OK") == 1; }, 10s));
}

TEST(ErmoSession, DriverDroppingTheInboundReceiverGetsTheGoodbye) {
    LogCapture cap(kSessionTargets, Level::Debug);
    SessionRig rig;
    // With the inbound receiver gone, the next packet from the modem cannot be delivered, and the
    // session says goodbye and ends with incoming_closed.
    rig.inbound.reset();
    rig.modem.write(frame(0x00, {1, 2}));
    EXPECT_EQ(rig.modem.read(8), (Bytes{0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x0A, 0xFF, 0xC0}));
    EXPECT_TRUE(rig.finish());
    EXPECT_EQ(cap.count("ermo0: session ended: incoming_closed"), 1u);
}

// A 10 s slot holds every queued frame back, so all three are still inside the session when the
// driver leaves.
TEST(ErmoSession, FramesQueuedWhenTheDriverGoesAreDroppedAndCounted) {
    LogCapture cap(kSessionTargets, Level::Debug);
    // Arm 1 with a slot of 10 s: the burst's first draw keeps every frame queued.
    SessionRig rig(
        {.jitter_arm = 0,
         .jitter = {
             .slot_ms = 10'000, .remaining_ms = 0, .rng = 1, .redraw = true, .fresh = false}});
    for (std::uint8_t i = 1; i <= 3; ++i)
        rig.send(Bytes(10, i));
    // All eight places free again means the session has moved the three frames into its own queue,
    // so closing the channel drops them there rather than in the channel.
    ASSERT_TRUE(test::wait_until([&] { return rig.outbound->free_places() == 8; }, 10s));
    rig.outbound.reset();
    EXPECT_EQ(rig.modem.read(8), core_ermo::goodbye_sequence());
    EXPECT_TRUE(rig.finish());
    const auto events = cap.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "ERMO_TX_QUEUE_DROP");
    EXPECT_EQ(
        events[0].fields,
        (std::vector<std::pair<std::string, std::string>>{
            {"iface", "ermo0"}, {"frames", "3"}, {"depth", "0"}, {"reason", "outgoing_closed"}}));
    // Three frames of ten bytes each: 3 dropped frames and 3 × 10 = 30 dropped bytes.
    EXPECT_EQ(rig.stats->tx_dropped_frames, 3u);
    EXPECT_EQ(rig.stats->tx_dropped_bytes, 30u);
}

// The peer end of the socket pair is closed before the session starts, so its first read reports
// end of stream.
TEST(ErmoSession, ImmediateEndOfStream) {
    LogCapture cap(kSessionTargets, Level::Debug);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    SessionRig rig({}, fds[0]);
    EXPECT_TRUE(rig.finish());
    EXPECT_EQ(cap.count("ermo0: serial port EOF"), 1u);
    EXPECT_EQ(cap.count("ermo0: session ended: serial_eof"), 1u);
    // Ending on end of stream raises no events.
    EXPECT_TRUE(cap.events().empty());
}

}  // namespace
}  // namespace vorlane_std::interfaces::ermo
