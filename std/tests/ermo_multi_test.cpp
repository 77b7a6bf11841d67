// The multi-port Ermo: its I/O-free traffic core on a manual clock, and the handles, forwarders
// and device task over a pseudo-terminal playing the modem.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "core/src/ermo/commands.hpp"
#include "std/src/interfaces/ermo/multi.hpp"
#include "std/src/interfaces/ermo/multi_io.hpp"
#include "std/tests/ermo_fake_modem.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/temp_dir.hpp"

namespace vorlane_std::interfaces::ermo {
namespace {

using namespace std::chrono_literals;
using testing::FakeErmo;
using testing::IoThread;
using testing::kiss_frame;
using vorlane_core::framing::KissFrame;
using vorlane_core::log::Level;
namespace core_ermo = vorlane_core::ermo;

// The capture listens to the driver's target and to its tx_trace sub-target, so trace lines such
// as LORA_TX_DEDUP are counted together with the driver's own events.
const std::vector<std::string> kMultiTargets = {"vorlane_std::interfaces::ermo",
                                                "vorlane_std::interfaces::ermo::tx_trace"};

// Frequency, bandwidth and power are fixed here and only SF and CR vary, so a ready base that
// differs between vport sets can only come from SF and CR.
ErmoRadioConfig radio(std::uint8_t sf, std::uint8_t cr = 5) {
    return {.st_alock = {},
            .lt_alock = {},
            .frequency = 868'100'000,
            .bandwidth = 125'000,
            .txpower_defaulted = false,
            .txpower = 14,
            .sf = sf,
            .cr = cr};
}

// Vports named v0, v1, ... with the given device numbers, all SF 7 unless given.
struct Vports {
    // Vport i gets the name v<i>, a bounded inbound channel of 4, its own stats, interface id 10 +
    // i, radios[i] or the SF 7 default, the value true, and numbers[i] as its device vport number.
    // Position and device number differ on purpose: with numbers {3, 0}, device vport 0 is
    // position 1, v1.
    explicit Vports(std::vector<std::uint8_t> numbers, std::vector<ErmoRadioConfig> radios = {}) {
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            auto [tx, rx] = channel::bounded<Bytes>(4);
            // The receivers are kept here so the inbound ends stay alive for the whole test.
            receivers.push_back(std::move(rx));
            list.push_back({fmt::format("v{}", i), std::move(tx),
                            std::make_shared<InterfaceStats>(), 10 + i,
                            i < radios.size() ? radios[i] : radio(7), true, numbers[i]});
        }
    }
    std::vector<ErmoVportConfig> list;
    std::vector<channel::Receiver<Bytes>> receivers;
};

OutboundFrame out(std::size_t len, std::uint8_t fill) {
    // The second value is the frame's priority. It is 0 for every frame, so these tests exercise
    // dedup and the queue bound but not priority inserts.
    return OutboundFrame{Bytes(len, fill), 0, {}};
}

// The core on a manual clock: writes recorded with their time, timers fired in order.
struct Core {
    // Every vport gets false in the flag vector. The random source always returns 0, so any draw
    // the core makes gives the same result on every run.
    Core(Vports& v, bool flow)
        : io("dev", v.list, std::vector<bool>(v.list.size(), false), flow, [] { return 0u; }) {}
    // Each write is stamped with the current manual time and acknowledged at once. The core
    // therefore sees writes that take no time.
    void pump() {
        while (const Bytes* w = io.next_write()) {
            writes.push_back({now, *w});
            io.write_done(now);
        }
    }
    // The second pump is needed because end_of_pass can release new writes. One example is a frame
    // freed by a ready answer.
    void pass() {
        pump();
        io.end_of_pass(now);
        pump();
    }
    // Only the earliest hold or ready deadline is fired per loop. Deadlines past `until` stay
    // pending, and the clock still ends at `until` even when nothing fired.
    void run_until(std::uint64_t until) {
        for (;;) {
            const auto h = io.hold_deadline();
            const auto r = io.ready_deadline();
            std::optional<std::uint64_t> at;
            if (h && (!at || *h < *at)) at = h;
            if (r && (!at || *r < *at)) at = r;
            if (!at || *at > until) break;
            now = *at;
            // On a tie the hold timer fires first. The ready deadline is still set, so the next
            // iteration fires it at the same time.
            if (h && *h == now)
                io.on_hold_timer();
            else
                io.on_ready_timer(now);
            pass();
        }
        now = until;
    }
    std::vector<std::uint64_t> query_times() const {
        std::vector<std::uint64_t> t;
        for (const auto& [at, bytes] : writes)
            if (bytes == core_ermo::ready_query_frame()) t.push_back(at);
        return t;
    }
    ErmoMultiIo io;
    std::uint64_t now = 0;
    std::vector<std::pair<std::uint64_t, Bytes>> writes;
};

TEST(ErmoMulti, ReadyBaseFollowsTheSlowestVport) {
    // Three SF 7 vports give 743 ms. One SF 12 / CR 8 vport lifts the base to 2000, the slowest
    // vport deciding. An empty list falls back to 2000 for both the base and the hold threshold.
    EXPECT_EQ(multi_ready_base_ms(Vports({0, 1, 2}).list), 743u);
    EXPECT_EQ(multi_ready_base_ms(Vports({0, 1, 2}, {radio(7), radio(12, 8), radio(7)}).list),
              2000u);
    EXPECT_EQ(multi_ready_base_ms({}), 2000u);
    EXPECT_EQ(multi_hold_threshold_ms({}), 2000u);
    // The shared queue is sized from the per-channel capacity: 64 gives 128, and 0 still gives 2.
    EXPECT_EQ(multi_shared_capacity(64), 128u);
    EXPECT_EQ(multi_shared_capacity(0), 2u);
}

// A silent device: the query sent with the frame is repeated after 743, 743, 1486 ms, then
// every 2 s; the hold past its threshold shows on every vport.
TEST(ErmoMulti, SilentDeviceQueryCadenceAndHold) {
    LogCapture cap(kMultiTargets, Level::Debug);
    Vports v({0, 1, 2});
    Core c(v, true);
    // The vport 1 frame is written at time 0 together with the first ready query. After that the
    // gate is shut until the modem answers.
    ASSERT_TRUE(c.io.on_outbound(1, out(20, 1), 0));
    c.pass();
    // The vport 0 frame waits in the queue, so the writes are only the data frame and the query.
    ASSERT_TRUE(c.io.on_outbound(0, out(20, 2), 0));
    c.pass();
    ASSERT_EQ(c.writes.size(), 2u);
    EXPECT_EQ(c.writes[0].second, core_ermo::cmd_data_vport(1, Bytes(20, 1)));
    c.run_until(9'000);
    // The gaps are 743, 743, 1486 and then 2000 ms. That is 0 → 743 → 1486 → 2972, then +2000 each
    // time up to 8972, the last one at or before 9000.
    EXPECT_EQ(c.query_times(), (std::vector<std::uint64_t>{0, 743, 1486, 2972, 4972, 6972, 8972}));
    EXPECT_EQ(c.io.queue().size(), 1u);
    std::size_t held = 0;
    for (const auto& e : cap.events())
        held += e.kind == "DUTY_HOLD";
    // A single hold past the threshold produces one DUTY_HOLD event per vport: three vports, three
    // events.
    EXPECT_EQ(held, 3u);
    for (const auto& vp : v.list)
        EXPECT_TRUE(vp.stats->tx_gate_held.load());

    // The answer releases the queue: the frame goes, the hold lifts everywhere.
    c.io.on_frame(KissFrame{core_ermo::CMD_READY, {0x01}});
    c.pass();
    // The released frame is the second-to-last write, because one more write follows it in the
    // same pass.
    EXPECT_EQ(c.writes[c.writes.size() - 2].second, core_ermo::cmd_data_vport(0, Bytes(20, 2)));
    // A ready answer resets the back-off to the 743 ms base.
    EXPECT_EQ(c.io.ready_interval_ms(), 743u);
    for (const auto& vp : v.list)
        EXPECT_FALSE(vp.stats->tx_gate_held.load());
    EXPECT_EQ(v.list[1].stats->tx_bytes.load(), 20u);
    EXPECT_EQ(v.list[0].stats->tx_bytes.load(), 20u);
}

TEST(ErmoMulti, ReceiveSide) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> numbers;
        std::vector<KissFrame> frames;
        std::optional<std::size_t> delivered_to;
        std::string_view end;
        std::string line;
    };
    const Bytes pkt(12, 0xAB);
    // Each case gives the vport numbers, the frames fed in order, the position expected to receive
    // the packet (if any), the expected End reason (empty for none) and the single log line
    // expected.
    const Case cases[] = {
        {"data before any select goes to vport 0",
         {3, 0},
         {{0x00, pkt}},
         1,
         {},
         "dev: RX 12 bytes on vport 0 -> v1"},
        {"unknown vport",
         {1, 2},
         {{0x00, pkt}},
         {},
         {},
         "dev: RX data for unknown vport 0 (dropped)"},
        {"selected vport",
         {1, 2},
         {{0x1F, {2}}, {0x00, pkt}},
         1,
         {},
         "dev: RX 12 bytes on vport 2 -> v1"},
        {"device error 0x05", {0}, {{0x90, {0x05}}}, {}, {}, "dev: device error 0x05"},
        {"radio init failed",
         {0},
         {{0x90, {0x01}}},
         {},
         "error_initradio",
         "dev: radio init failed"},
        {"tx failed", {0}, {{0x90, {0x02}}}, {}, "error_txfailed", "dev: TX failed"},
        {"reset", {0}, {{0x55, {0xF8}}}, {}, "device_reset", "dev: device reset (0xF8)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap(kMultiTargets, Level::Debug);
        Vports v(c.numbers);
        Core core(v, false);
        // Only the outcome of the last frame is checked. A select frame that comes before data is
        // expected to be absorbed without a visible outcome.
        ErmoMultiIo::Outcome last;
        for (const auto& f : c.frames)
            last = core.io.on_frame(f);
        EXPECT_EQ(last.kind == ErmoMultiIo::Outcome::Kind::Deliver, c.delivered_to.has_value());
        if (c.delivered_to) {
            EXPECT_EQ(last.position, *c.delivered_to);
            EXPECT_EQ(last.packet, pkt);
            EXPECT_EQ(v.list[*c.delivered_to].stats->rx_bytes.load(), 12u);
        }
        // Kind End must go together with a non-empty reason. For all other kinds the reason must
        // be empty.
        EXPECT_EQ(last.kind == ErmoMultiIo::Outcome::Kind::End, !c.end.empty());
        EXPECT_EQ(last.reason, c.end);
        EXPECT_EQ(cap.count(c.line), 1u);
    }
}

TEST(ErmoMulti, QueueBoundDedupAndDeregistration) {
    LogCapture cap(kMultiTargets, Level::Debug);
    Vports v({0, 1});
    Core c(v, false);
    // Same bytes on two vports: both kept; again on the same vport: dropped.
    EXPECT_TRUE(c.io.on_outbound(0, out(10, 7), 0));
    EXPECT_TRUE(c.io.on_outbound(1, out(10, 7), 0));
    EXPECT_FALSE(c.io.on_outbound(0, out(10, 7), 0));
    EXPECT_EQ(v.list[0].stats->tx_dedup_count.load(), 1u);
    EXPECT_EQ(cap.count("LORA_TX_DEDUP iface=v0 len=10 queued=2"), 1u);
    // 63 more frames with distinct lengths 20 to 82 make 65 offers in total. The bound of 64
    // evicts the oldest frame, the 10-byte one from vport 0, and reports depth 63.
    for (std::uint8_t i = 0; i < 63; ++i)
        ASSERT_TRUE(c.io.on_outbound(i % 2, out(20 + i, i), 0));
    ASSERT_EQ(c.io.queue().size(), 64u);
    // The eviction is the only event this capture sees. The dedup above shows up only as a counted
    // log line.
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(cap.events()[0].kind, "ERMO_TX_QUEUE_DROP");
    const std::vector<std::pair<std::string, std::string>> full = {
        {"iface", "dev"}, {"len", "10"}, {"depth", "63"}, {"reason", "queue_full"}};
    EXPECT_EQ(cap.events()[0].fields, full);
    EXPECT_EQ(v.list[0].stats->tx_dropped_frames.load(), 1u);

    // Deregistering vport 1 over 0, 1, 0, 1 keeps vport 0's frames in order.
    Vports w({0, 1});
    Core d(w, false);
    // The frames are 30, 31, 32 and 33 bytes long and alternate between vports 0, 1, 0 and 1.
    for (std::uint8_t i = 0; i < 4; ++i)
        ASSERT_TRUE(d.io.on_outbound(i % 2, out(30 + i, i), 0));
    // This capture is opened after queueing, so it sees only what deregistration does.
    LogCapture cap2(kMultiTargets, Level::Trace);
    // The result is false because vport 0 is still registered. Vport 1's 31- and 33-byte frames
    // are removed, which gives the 64 dropped bytes checked below.
    EXPECT_FALSE(d.io.deregister(1));
    ASSERT_EQ(d.io.queue().size(), 2u);
    EXPECT_EQ(d.io.queue()[0].packet, Bytes(30, 0));
    EXPECT_EQ(d.io.queue()[1].packet, Bytes(32, 2));
    EXPECT_EQ(w.list[1].stats->tx_dropped_frames.load(), 2u);
    EXPECT_EQ(w.list[1].stats->tx_dropped_bytes.load(), 31u + 33u);
    ASSERT_EQ(cap2.events().size(), 1u);
    const std::vector<std::pair<std::string, std::string>> dereg = {{"iface", "dev"},
                                                                    {"vport_iface", "v1"},
                                                                    {"vport", "1"},
                                                                    {"frames", "2"},
                                                                    {"reason", "incoming_closed"}};
    EXPECT_EQ(cap2.events()[0].fields, dereg);
    // Deregistering the same vport a second time changes nothing and emits no new event.
    EXPECT_FALSE(d.io.deregister(1));
    EXPECT_EQ(cap2.events().size(), 1u);
    EXPECT_FALSE(d.io.on_outbound(1, out(5, 5), 0));
    EXPECT_EQ(cap2.count("dev: dropping TX on deregistered vport 1"), 1u);
    // After vport 1 is deregistered, select and data for it still give Continue. The packet is
    // dropped with a log line instead of being delivered.
    EXPECT_EQ(d.io.on_frame({0x1F, {1}}).kind, ErmoMultiIo::Outcome::Kind::Continue);
    EXPECT_EQ(d.io.on_frame({0x00, {1, 2}}).kind, ErmoMultiIo::Outcome::Kind::Continue);
    EXPECT_EQ(cap2.count("dev: RX for deregistered vport 1 -> v1 (dropped)"), 1u);
    // Deregistering the last vport returns true, which is the signal that the io task should end.
    EXPECT_TRUE(d.io.deregister(0));
    EXPECT_EQ(cap2.count("dev: last vport shut down, ending io task"), 1u);

    // The end of a run drops what is left, counted per vport, in one event.
    Vports x({0, 1});
    Core e(x, false);
    ASSERT_TRUE(e.io.on_outbound(0, out(8, 1), 0));
    ASSERT_TRUE(e.io.on_outbound(1, out(9, 1), 0));
    LogCapture cap3(kMultiTargets, Level::Debug);
    // The 8 and 9 bytes are charged to each frame's own vport, but one event covers both frames.
    e.io.flush_on_exit("serial_eof");
    EXPECT_TRUE(e.io.queue().empty());
    EXPECT_EQ(x.list[0].stats->tx_dropped_bytes.load(), 8u);
    EXPECT_EQ(x.list[1].stats->tx_dropped_bytes.load(), 9u);
    ASSERT_EQ(cap3.events().size(), 1u);
    const std::vector<std::pair<std::string, std::string>> drain = {
        {"iface", "dev"}, {"frames", "2"}, {"depth", "0"}, {"reason", "serial_eof"}};
    EXPECT_EQ(cap3.events()[0].fields, drain);
    // A second flush on the now empty queue emits nothing.
    e.io.flush_on_exit("serial_eof");
    EXPECT_EQ(cap3.events().size(), 1u);
}

TEST(ErmoMulti, NonOutgoingVportNeverTransmits) {
    LogCapture cap(kMultiTargets, Level::Debug);
    Vports v({0, 4});
    // Only the device number 4 shows in the drop line, not the position 1.
    v.list[1].outgoing = false;
    Core c(v, false);
    EXPECT_FALSE(c.io.on_outbound(1, out(10, 1), 0));
    EXPECT_EQ(cap.count("dev: dropping TX on non-outgoing vport 4"), 1u);
    EXPECT_TRUE(c.io.queue().empty());
}

// Settle times are cut to 5 ms and multi_drain to 20 ms. Everything else keeps the ErmoTimings
// defaults.
ErmoTimings multi_timings() {
    ErmoTimings t;
    t.settle = 5ms;
    t.multi_settle = 5ms;
    t.multi_drain = 20ms;
    return t;
}

ErmoMultiSettings multi_settings(std::string port) {
    ErmoMultiSettings s;
    s.name = "ermo_multi_2";
    s.port = std::move(port);
    s.channel_capacity = 64;
    s.timings = multi_timings();
    // The random source is a counter that returns 0, 1, 2 and so on, so draws are predictable
    // across the run.
    s.random = [n = std::uint32_t{0}]() mutable { return n++; };
    for (std::uint8_t i = 0; i < 3; ++i) {
        ErmoVportSettings v;
        v.name = fmt::format("ermo_multi_2[r{}]", i);
        // Interface ids come out as 2, 8 and 9, and the test checks that order on the handles.
        v.interface_id = i == 0 ? 2 : 7 + i;
        // Frequencies are 868.1, 868.3 and 868.5 MHz, and device vports 0, 1 and 2 match the
        // positions.
        v.frequency = 868'100'000 + i * 200'000u;
        v.bandwidth = 125'000;
        v.txpower = 14;
        v.spreading_factor = 7;
        v.coding_rate = 5;
        v.vport = static_cast<std::uint8_t>(i);
        s.vports.push_back(v);
    }
    return s;
}

// Three vports over one modem: a frame each way per vport, then the driver lets go of every
// vport and the device task ends.
TEST(ErmoMulti, DeviceTaskOverAPseudoTerminal) {
    LogCapture cap(kMultiTargets, Level::Debug);
    ::setenv("VORLANE_JITTER_ARM", "3", 1);
    // The modem answers detection and reports three interfaces, each of chip type 1.
    FakeErmo modem(true, {1, 1, 1});
    IoThread io;
    auto handles = spawn_ermo_multi(io.context().get_executor(), multi_settings(modem.path()));
    ::unsetenv("VORLANE_JITTER_ARM");
    ASSERT_EQ(handles.size(), 3u);
    const InterfaceId ids[] = {2, 8, 9};
    for (std::size_t i = 0; i < 3; ++i) {
        const InterfaceHandle& h = handles[i];
        EXPECT_EQ(h.info.interface_id, ids[i]);
        EXPECT_EQ(h.info.name, fmt::format("ermo_multi_2[r{}]", i));
        EXPECT_EQ(h.info.kind, 4u);
        EXPECT_EQ(h.info.hw_mtu, 508u);
        EXPECT_EQ(h.info.bitrate, 5468u);
        EXPECT_TRUE(h.stats->online.load());
        EXPECT_TRUE(h.ready->is_ready());
        EXPECT_FALSE(ErmoRadioStatus::snapshot(h.stats->radio_status).has_value());
        const core_ermo::JitterPolicy policy{false, std::nullopt, 360, 360};
        EXPECT_EQ(h.info.jitter_policy, policy);
        // Each handle is expected to carry its own stats object, not a shared one.
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(h.stats, handles[j].stats);
    }
    // Sending starts only after the configured line appears. Until then the device task is still
    // in setup on the pseudo-terminal.
    ASSERT_TRUE(test::wait_until(
        [&] { return cap.count("ermo_multi_2: multi-vport configured") == 1; }, 15s));
    // The fake modem tags each data frame with the last vport the host selected. Getting vport i
    // back shows that a select was written before each frame.
    for (std::uint8_t i = 0; i < 3; ++i) {
        ASSERT_EQ(handles[i].outbound.try_send(out(30 + i, i)), channel::SendResult::Sent);
        const auto data = modem.next_data();
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(data->vport, i);
        EXPECT_EQ(data->packet, Bytes(30 + i, i));
    }
    for (std::uint8_t i = 0; i < 3; ++i) {
        // Selecting device vport 2 - i must deliver to handle 2 - i. Reversing the order shows
        // that routing follows the select and not arrival order.
        Bytes bytes = kiss_frame(0x1F, {static_cast<std::uint8_t>(2 - i)});
        const Bytes data = kiss_frame(0x00, Bytes(40, static_cast<std::uint8_t>(0x40 + i)));
        bytes.insert(bytes.end(), data.begin(), data.end());
        modem.write(bytes);
        auto got = handles[2 - i].inbound.receive_for(10s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, Bytes(40, static_cast<std::uint8_t>(0x40 + i)));
    }
    // The driver drops vport 1, then the others; each is found closed by its next packet.
    auto deregistered = [&] {
        std::size_t n = 0;
        for (const auto& e : cap.events())
            n += e.kind == "ERMO_VPORT_DEREGISTERED";
        return n;
    };
    std::size_t gone = 0;
    for (const std::uint8_t i : {1, 0, 2}) {
        // Assigning a fresh receiver destroys the old inbound end. The new channel's sender is a
        // temporary, so it goes too.
        handles[i].inbound = channel::bounded<Bytes>(1).second;  // the old end goes
        Bytes bytes = kiss_frame(0x1F, {i});
        const Bytes data = kiss_frame(0x00, Bytes(16, 0x99));
        bytes.insert(bytes.end(), data.begin(), data.end());
        // Deregistration is noticed only when a packet for that vport arrives. So each step sends
        // one and waits for the deregistration count to reach `gone`.
        modem.write(bytes);
        ++gone;
        ASSERT_TRUE(test::wait_until([&] { return deregistered() == gone; }, 15s));
    }
    ASSERT_TRUE(test::wait_until(
        [&] { return cap.count("ermo_multi_2: all vports shut down, stopping reconnect") == 1; },
        15s));
    // Once vport 2, the last one, is gone, both the reconnect loop and the io task report that
    // they are ending.
    EXPECT_EQ(cap.count("ermo_multi_2: last vport shut down, ending io task"), 1u);
}

// Only the outbound senders dropped: the merged stream ends and the device task with it.
TEST(ErmoMulti, OutboundSendersDroppedEndTheDeviceTask) {
    LogCapture cap(kMultiTargets, Level::Debug);
    FakeErmo modem(true, {1, 1, 1});
    IoThread io;
    auto handles = spawn_ermo_multi(io.context().get_executor(), multi_settings(modem.path()));
    ASSERT_TRUE(test::wait_until(
        [&] { return cap.count("ermo_multi_2: multi-vport configured") == 1; }, 15s));
    for (auto& h : handles)
        h.outbound = channel::bounded<OutboundFrame>(1).first;  // the old end goes
    ASSERT_TRUE(test::wait_until(
        [&] { return cap.count("ermo_multi_2: all vports shut down, stopping reconnect") == 1; },
        15s));
    // Let go of by the driver, not lost: nothing at warn.
    EXPECT_EQ(cap.count("ermo_multi_2: disconnected"), 1u);
    EXPECT_EQ(cap.messages(Level::Warn), std::vector<std::string>{});
    for (auto& h : handles)
        EXPECT_TRUE(test::wait_until([&] { return h.inbound.is_closed(); }, 15s));
}

}  // namespace
}  // namespace vorlane_std::interfaces::ermo
