// The serial board interface's start: the broadcast channel its loops subscribe to, the radio
// bring-up exchange against a scripted board on a pseudo-terminal, the verdicts and their
// texts, the task's reconnects, and the stty step.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <asio/this_coro.hpp>

#include "core/src/ermo/board.hpp"
#include "core/src/ermo/radio.hpp"
#include "std/src/channel/broadcast.hpp"
#include "std/src/interfaces/serial/serial.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/serial_board.hpp"
#include "std/tests/serial_line_util.hpp"
#include "std/tests/temp_dir.hpp"

namespace vorlane_std::interfaces::serial {
namespace {

namespace board = vorlane_core::board;
using testing::board_hdlc;
using testing::eventually;
using testing::FakeBoard;
using testing::get_within;
using testing::hdlc;
using testing::IoThread;
using testing::is_board_command;
using testing::Opener;
using Kind = BringupOutcome::Kind;

// The log target every capture in this file listens on; the counted and searched texts below are
// lines logged under it.
constexpr std::string_view kTarget = kSerialTarget;

// Shortened waits so a silent or broken board ends each case within a fraction of a second.
// Several expected log texts come straight from these values: query_wait 150 gives "no radio
// report within 150ms" and drain_budget 200 gives "after 200 ms of draining". The verdict texts
// still read config_wait_ms=2000 and query_wait_ms=2000, because format_bringup is not given these
// timings.
SerialTimings fast_timings() {
    SerialTimings t;
    t.drain_budget = std::chrono::milliseconds(200);
    t.drain_slice = std::chrono::milliseconds(60);
    t.ack_wait = std::chrono::milliseconds(150);
    t.query_wait = std::chrono::milliseconds(150);
    t.media_wait = std::chrono::milliseconds(150);
    t.media_set_wait = std::chrono::milliseconds(250);
    t.partial_frame = std::chrono::milliseconds(50);
    // A short reconnect pause lets the unplug and stty tests see several open attempts quickly.
    t.reconnect = std::chrono::milliseconds(30);
    return t;
}

// The requested profile. Its numbers reappear in the expected texts (freq=868100000 sf=8 bw=125000
// cr=5 txp=14) and, as 125000, 8, 5 and 18, in the airtime pricing test.
SerialRadioSettings radio_settings() {
    SerialRadioSettings r;
    r.frequency = 868'100'000;
    r.bandwidth = 125'000;
    r.spreading_factor = 8;
    r.coding_rate = 5;
    r.tx_power = 14;
    r.preamble_symbols = 18;
    r.duty_cycle_limit = 100;
    return r;
}

// Encodes a whole config block and drops its first two bytes; the rest is what the fake board
// sends as the payload of a radio report.
Bytes report_body(RadioConfig c) {
    const Bytes block = board::encode_radio_config(c);
    return Bytes(block.begin() + 2, block.end());
}

// Picks out the host's radio-config frame by its exact block length and its two leading bytes, on
// the raw frame and not through board::decode_frame.
bool is_config(const Bytes& f) {
    return f.size() == board::kRadioConfigBlockLen && f[0] == 0xA4 && f[1] == 0xA4;
}

// ---------------------------------------------------------------------------------------------
// The broadcast channel.

TEST(BroadcastChannel, EveryReceiverSeesWhatWasSentAfterItSubscribed) {
    // Capacity 4. The value 1 is sent before anyone subscribes, so neither receiver ever sees it;
    // each sees 2 once, and then the next try is Empty.
    channel::BroadcastSender<int> tx(4);
    tx.send(1);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(*a.try_receive(), 2);
    EXPECT_EQ(*b.try_receive(), 2);
    EXPECT_EQ(a.try_receive().error().kind, channel::BroadcastRecvError::Kind::Empty);
    EXPECT_FALSE(a.ready());
}

TEST(BroadcastChannel, ALaggingReceiverLearnsHowManyItLostAndGoesOnWithTheOldestLeft) {
    // Capacity 2 with five sends: 1 to 3 fall out, so the first receive reports Lagged with 3
    // lost. Later receives resume at the oldest value still held, 4 and then 5.
    channel::BroadcastSender<int> tx(2);
    auto rx = tx.subscribe();
    for (int i = 1; i <= 5; ++i)
        tx.send(i);
    const auto lag = rx.try_receive();
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error(),
              (channel::BroadcastRecvError{channel::BroadcastRecvError::Kind::Lagged, 3}));
    EXPECT_EQ(*rx.try_receive(), 4);
    EXPECT_EQ(*rx.try_receive(), 5);
}

// The channel closes only when every sender is gone. After the first sender is dropped, the copy
// keeps it open: 7 is still delivered and the next try is Empty, not Closed. Only after the copy
// goes does ready() turn true and the receive report Closed.
TEST(BroadcastChannel, ClosesWithTheLastSenderAfterWhatIsLeft) {
    auto tx = std::make_unique<channel::BroadcastSender<int>>(4);
    auto copy = std::make_unique<channel::BroadcastSender<int>>(*tx);
    auto rx = tx->subscribe();
    tx->send(7);
    tx.reset();
    EXPECT_EQ(*rx.try_receive(), 7);
    EXPECT_EQ(rx.try_receive().error().kind, channel::BroadcastRecvError::Kind::Empty);
    copy.reset();
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.try_receive().error().kind, channel::BroadcastRecvError::Kind::Closed);
}

// ---------------------------------------------------------------------------------------------
// The bring-up exchange.

// A stream whose first `fail` writes fail.
class FailingWrites : public ByteStream {
public:
    // Wraps a real stream. The first `fail` writes complete with io_error and nothing is written;
    // reads, flush and cancel pass straight through.
    FailingWrites(std::unique_ptr<ByteStream> inner, int fail)
        : inner_(std::move(inner)), fail_(fail) {}
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    void async_read_some(std::span<std::uint8_t> b, IoHandler h) override {
        inner_->async_read_some(b, std::move(h));
    }
    void async_write_some(std::span<const std::uint8_t> d, IoHandler h) override {
        if (fail_ > 0) {
            --fail_;
            // The failure is posted instead of called inline, so the handler runs later on the
            // executor, as a real completion would.
            asio::post(get_executor(),
                       [h = std::move(h)] { h(std::make_error_code(std::errc::io_error), 0); });
            return;
        }
        inner_->async_write_some(d, std::move(h));
    }
    void async_flush(DoneHandler h) override { inner_->async_flush(std::move(h)); }
    void cancel() override { inner_->cancel(); }

private:
    std::unique_ptr<ByteStream> inner_;
    int fail_;
};

// Aggregate initialised by position in the table below, so the field order is part of every case.
struct BringupCase {
    std::string name;
    FakeBoard::Script script;
    bool chatter = false;
    int failed_writes = 0;
    Kind kind;
    std::uint8_t reported_sf = 0;
    std::optional<std::string> verdict_has;  // in the error or warning of format_bringup
    std::vector<std::string> logged;         // substrings each found in some line
    // How many "config ACK timeout" lines the case expects; compared exactly, so cases that leave
    // it at 0 assert there are none.
    std::size_t ack_timeouts = 0;
};

// Answers a config frame with the ack frame, or with nothing when `ack` is false; every other
// frame goes to `rest`.
FakeBoard::Script ack_then(std::function<Bytes(const Bytes&)> rest, bool ack = true) {
    return [ack, rest](const Bytes& f) -> Bytes {
        if (is_config(f)) return ack ? hdlc(Bytes{0xA4, 0xA4, 0x01}) : Bytes{};
        return rest(f);
    };
}

// Acks the config, refuses the radio query with the payload shown, and answers the plain query
// with a media report only when `media` is given.
FakeBoard::Script dead_radio(std::optional<Bytes> media) {
    return ack_then([media](const Bytes& f) -> Bytes {
        if (is_board_command(f, board::kRadioQuery))
            return board_hdlc(board::kRefusal, {0x07, 0x01});
        if (is_board_command(f, board::kQuery) && media)
            return board_hdlc(board::kMediaReport, *media);
        return {};
    });
}

// Drives radio_bringup over a real pseudo-terminal against each scripted board, then checks the
// outcome kind, the formatted verdict and the logged lines.
TEST(SerialBringup, EdgeCases) {
    RadioConfig requested = requested_profile(radio_settings());
    RadioConfig other_sf = requested;
    other_sf.spreading_factor = 9;
    // Builds a script that answers only the radio query, reporting profile `c`.
    const auto report = [](RadioConfig c) {
        return [c](const Bytes& f) -> Bytes {
            if (is_board_command(f, board::kRadioQuery))
                return board_hdlc(board::kRadioReport, report_body(c));
            return {};
        };
    };
    const auto nothing = [](const Bytes&) { return Bytes{}; };
    // In "silence" all 3 attempts time out, giving 3 ACK timeouts. In "a failed config write" the
    // first write fails, its wait is skipped, and only the other 2 attempts time out.
    const std::vector<BringupCase> cases = {
        {"ack and the same profile",
         ack_then(report(requested)),
         false,
         0,
         Kind::Reported,
         8,
         std::nullopt,
         {"sending radio config (attempt 1/3): freq=868100000 sf=8 bw=125000 cr=5 txp=14",
          "radio config ACK received", "because the legacy ACK is sent"}},
        {"silence",
         ack_then(nothing, false),
         false,
         0,
         Kind::Refused,
         0,
         "outcome=refused config_frame=legacy-radio-config config_attempts=3 config_wait_ms=2000 "
         "query_frame=0x07 query_wait_ms=2000 requested_freq=868100000",
         {"radio config not acknowledged after 3 attempts", "no radio report within 150ms"},
         3},
        {"ack only",
         ack_then(nothing),
         false,
         0,
         Kind::Acked,
         0,
         std::nullopt,
         {"coming up on the requested profile"}},
        {"another SF",
         ack_then(report(other_sf)),
         false,
         0,
         Kind::Reported,
         9,
         "outcome=running-differs requested_freq=868100000 requested_bw=125000 requested_sf=8",
         {}},
        {"dead radio, running and stored LoRa",
         dead_radio(Bytes{0x01, 0x01}),
         false,
         0,
         Kind::DeadRadio,
         0,
         "media_answered=1 media_running_lora=1 media_running_ble=0",
         {"board refused the radio query, reason 0x01"}},
        {"dead radio, stored LoRa not running",
         dead_radio(Bytes{0x00, 0x01}),
         false,
         0,
         Kind::DeadRadio,
         0,
         "this boot is not running it",
         {}},
        {"dead radio, stored LoRa off",
         dead_radio(Bytes{0x03, 0x02}),
         false,
         0,
         Kind::DeadRadio,
         0,
         "skarnel --set-media lora=on",
         {}},
        {"dead radio, no media answer",
         dead_radio(std::nullopt),
         false,
         0,
         Kind::DeadRadio,
         0,
         "media_answered=0 (the board answered the radio query",
         {"no media report within 150ms of the media query"}},
        {"dead radio, media 04 00",
         dead_radio(Bytes{0x04, 0x00}),
         false,
         0,
         Kind::DeadRadio,
         0,
         "media_answered=0",
         {}},
        {"stale output while draining",
         ack_then(report(requested)),
         true,
         0,
         Kind::Reported,
         8,
         std::nullopt,
         {"the port was still writing after 200 ms of draining;                  ",
          "none of them could have been an answer to it"}},
        {"a failed config write skips its wait",
         ack_then(nothing, false),
         false,
         1,
         Kind::Refused,
         0,
         std::nullopt,
         {"config write failed"},
         2},
    };
    // One I/O thread serves every case; each case gets a fresh capture and a fresh fake board.
    IoThread io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Trace level, so the detailed bring-up lines are captured too.
        LogCapture cap(kTarget, vorlane_core::log::Level::Trace);
        FakeBoard fake(c.script, c.chatter);
        auto run = [&]() -> asio::awaitable<BringupOutcome> {
            const auto ex = co_await asio::this_coro::executor;
            auto port = open_serial_port(ex, fake.path(), {});
            EXPECT_TRUE(port) << port.error();
            // The real port is wrapped so that a case can make its first writes fail.
            FailingWrites stream(std::move(*port), c.failed_writes);
            co_return co_await radio_bringup(stream, "serial_0", requested, fast_timings());
        };
        auto f = io.spawn(run());
        const BringupOutcome outcome = get_within(f);
        EXPECT_EQ(outcome.kind, c.kind);
        // The reported spreading factor is checked only when the board actually reported a
        // profile.
        if (c.kind == Kind::Reported) {
            EXPECT_EQ(outcome.reported.spreading_factor, c.reported_sf);
        }
        // A verdict holds a value, possibly with a warning, exactly when the radio came up (Acked
        // or Reported), and an error text otherwise.
        const auto verdict = format_bringup(outcome, requested, "serial_0");
        const bool up = c.kind == Kind::Acked || c.kind == Kind::Reported;
        EXPECT_EQ(verdict.has_value(), up);
        // The expected fragment is looked for in the warning of an up verdict or in the error of a
        // down one. With no expected fragment, an up verdict must carry no warning at all.
        if (c.verdict_has) {
            const std::string text = verdict ? verdict->warning.value_or("") : verdict.error();
            EXPECT_NE(text.find(*c.verdict_has), std::string::npos) << text;
        } else if (verdict) {
            EXPECT_FALSE(verdict->warning);
        }
        const auto lines = cap.messages();
        // Each wanted substring only has to appear in some captured line; order is not checked.
        for (const auto& want : c.logged) {
            bool found = false;
            for (const auto& l : lines)
                found = found || l.find(want) != std::string::npos;
            EXPECT_TRUE(found) << want;
        }
        EXPECT_EQ(cap.count("Serial serial_0: config ACK timeout"), c.ack_timeouts);
    }
}

// Calls format_bringup on hand-built DeadRadio outcomes, with no board at all, so the only input
// is the media report. Every text shares one prefix, and the advice that follows depends on the
// report.
TEST(SerialBringup, DeadRadioDiagnosisFollowsTheCarriers) {
    const RadioConfig requested = requested_profile(radio_settings());
    struct Row {
        std::optional<MediaReport> media;
        std::string_view says;
    };
    // The first row has no media report, so the text takes the branch for a board that did not
    // answer the media query.
    const std::vector<Row> rows = {
        {std::nullopt, "has to come off its debug port (if00, `[MEDIA] lora=…`)"},
        {MediaReport{{true, true}, {true, true}}, "did not get through `configure_lora`"},
        {MediaReport{{false, false}, {true, false}}, "the one state where those two honestly"},
        {MediaReport{{true, true}, {false, true}}, "switch the carrier back on"},
    };
    for (const auto& r : rows) {
        BringupOutcome o{Kind::DeadRadio, {}, r.media};
        const auto v = format_bringup(o, requested, "serial_3");
        ASSERT_FALSE(v);
        EXPECT_TRUE(v.error().starts_with(
            "RADIO_BRINGUP iface=serial_3 outcome=dead-radio lora=off query_frame=0x07 "
            "query_answer=radio-not-running query_wait_ms=2000 requested_freq=868100000"))
            << v.error();
        EXPECT_NE(v.error().find(r.says), std::string::npos) << v.error();
    }
}

// ---------------------------------------------------------------------------------------------
// The task.

SerialSettings task_settings(const Opener& opener, IoThread& io) {
    // No radio settings, so tasks built from this skip the bring-up. stty_program "true" makes the
    // stty step succeed without touching anything.
    SerialSettings s;
    s.name = "serial_4";
    s.port = "/dev/ttyFAKE";
    s.interface_id = 4;
    s.opener = opener.make(io.context().get_executor());
    s.timings = fast_timings();
    s.stty_program = "true";
    s.firmware.emplace(4);
    return s;
}

// With no radio settings, no airtime budget is made and no config frame is ever written; the task
// goes straight to the query and carries frames.
TEST(SerialTask, WithoutRadioSettingsItSkipsTheBringUpAndCarriesFrames) {
    IoThread io;
    LogCapture cap(kTarget, vorlane_core::log::Level::Trace);
    FakeBoard fake(nullptr);
    Opener opener;
    opener.set_path(fake.path());
    auto handle = spawn_serial(io.context().get_executor(), task_settings(opener, io));
    EXPECT_EQ(handle.info.hw_mtu, 564u);
    EXPECT_EQ(handle.info.kind, 3);
    EXPECT_TRUE(handle.ready->is_ready());
    EXPECT_FALSE(handle.airtime);
    ASSERT_TRUE(fake.wait_for([](const Bytes& f) { return is_board_command(f, board::kQuery); }));
    EXPECT_EQ(fake.count(is_config), 0u);
    EXPECT_TRUE(handle.stats->online.load());
    // The packet holds 0x7E and 0x7D, bytes HDLC must escape, so delivering it unchanged shows the
    // unescaping works.
    const Bytes packet{0x00, 0x01, 0x7E, 0x7D, 0x42};
    fake.write(hdlc(packet));
    Bytes got;
    ASSERT_TRUE(eventually([&] {
        auto r = handle.inbound.try_receive();
        if (r) got = *r;
        return r.has_value();
    }));
    EXPECT_EQ(got, packet);
    // rx_bytes counts the decoded packet, 5 bytes, not its escaped encoding.
    EXPECT_EQ(handle.stats->rx_bytes.load(), packet.size());
}

// The board answers nothing, so the bring-up is refused. The task then stops for good: one open,
// no reconnect, and the inbound channel closes.
TEST(SerialTask, ARefusedBoardEndsTheTaskForGood) {
    IoThread io;
    LogCapture cap(kTarget, vorlane_core::log::Level::Trace);
    FakeBoard fake(nullptr);
    Opener opener;
    opener.set_path(fake.path());
    auto s = task_settings(opener, io);
    s.radio = radio_settings();
    auto handle = spawn_serial(io.context().get_executor(), std::move(s));
    ASSERT_TRUE(handle.airtime);
    // The task's end drops its side of the channels.
    ASSERT_TRUE(eventually([&] { return handle.inbound.is_closed(); }));
    EXPECT_EQ(cap.count("RADIO_BRINGUP iface=serial_4 outcome=refused"), 1u);
    EXPECT_EQ(*opener.calls, 1);
    EXPECT_EQ(cap.count("Serial interface serial_4: reconnecting"), 0u);
    EXPECT_FALSE(handle.stats->online.load());
}

// The board runs SF 10 while 8 was asked for. Just after spawning, the budget is priced at the
// requested SF 8 (floor -e8, cap 2*e8, credit 0); once the query has gone out, it has been
// re-priced at the reported SF 10.
TEST(SerialTask, AirtimeIsPricedAtTheProfileTheBoardReports) {
    IoThread io;
    RadioConfig running = requested_profile(radio_settings());
    running.spreading_factor = 10;
    FakeBoard fake(ack_then([running](const Bytes& f) -> Bytes {
        if (is_board_command(f, board::kRadioQuery))
            return board_hdlc(board::kRadioReport, report_body(running));
        return {};
    }));
    Opener opener;
    opener.set_path(fake.path());
    auto s = task_settings(opener, io);
    s.radio = radio_settings();
    auto handle = spawn_serial(io.context().get_executor(), std::move(s));
    const auto e8 =
        static_cast<std::int64_t>(vorlane_core::ermo::lora_airtime_ms(564, 125000, 8, 5, 18));
    {
        auto b = sync_ext::lock_or_recover(*handle.airtime);
        EXPECT_EQ(b->floor_ms, -e8);
        EXPECT_EQ(b->cap_ms, 2 * e8);
        EXPECT_EQ(b->credit_ms, 0);
    }
    // The duty-hold query goes out after the budget is re-priced.
    ASSERT_TRUE(fake.wait_for([](const Bytes& f) { return is_board_command(f, board::kQuery); }));
    const auto e10 =
        static_cast<std::int64_t>(vorlane_core::ermo::lora_airtime_ms(564, 125000, 10, 5, 18));
    auto b = sync_ext::lock_or_recover(*handle.airtime);
    EXPECT_EQ(b->spreading_factor, 10);
    EXPECT_EQ(b->floor_ms, -e10);
    EXPECT_EQ(b->cap_ms, 2 * e10);
}

// A duty hold from the first board sets the gate. Unplugging must lift it, take the interface
// offline, warn once and retry opening until a second board appears; only then is the reconnect
// notice sent with id 4.
TEST(SerialTask, UnplugLiftsTheDutyHoldAndTheTaskReconnects) {
    IoThread io;
    LogCapture cap(kTarget, vorlane_core::log::Level::Trace);
    auto first = std::make_unique<FakeBoard>(nullptr);
    Opener opener;
    opener.set_path(first->path());
    auto [notice_tx, notice_rx] = channel::bounded<InterfaceId>(4);
    auto s = task_settings(opener, io);
    s.reconnected_notice = notice_tx;
    auto handle = spawn_serial(io.context().get_executor(), std::move(s));
    ASSERT_TRUE(first->wait_for([](const Bytes& f) { return is_board_command(f, board::kQuery); }));
    first->write(board_hdlc(board::kDutyHold, {0x01, 0x00, 0x00, 0x03, 0xE8}));
    ASSERT_TRUE(eventually([&] { return handle.stats->tx_gate_held.load(); }));

    // An empty path makes every reopen fail, so the task stays in its reconnect loop until a new
    // path is set.
    opener.set_path("");  // gone until the next board is plugged in
    first->unplug();
    // Waiting for two reconnecting lines guarantees at least one failed reopen has been logged
    // before the checks below.
    ASSERT_TRUE(
        eventually([&] { return cap.count("Serial interface serial_4: reconnecting") >= 2; }));
    EXPECT_FALSE(handle.stats->tx_gate_held.load());
    EXPECT_FALSE(handle.stats->online.load());
    const auto events = cap.events();
    // Two events: the hold set by the first board, then its lift with cause iface_down when the
    // port went away.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        events[1].fields,
        (std::vector<std::pair<std::string, std::string>>{
            {"iface", "serial_4"}, {"state", "lifted"}, {"lt_ms", "0"}, {"cause", "iface_down"}}));
    const auto warned = cap.messages(vorlane_core::log::Level::Warn);
    EXPECT_EQ(std::count(warned.begin(), warned.end(),
                         "Serial interface serial_4: port lost, will reconnect"),
              1);
    EXPECT_GE(cap.count("Serial interface serial_4: open /dev/ttyFAKE failed: No such file"), 1u);
    // No notice yet: the notice is sent only after a successful reopen, not on the loss.
    EXPECT_EQ(notice_rx.len(), 0u);

    FakeBoard second(nullptr);
    opener.set_path(second.path());
    ASSERT_TRUE(second.wait_for([](const Bytes& f) { return is_board_command(f, board::kQuery); }));
    EXPECT_TRUE(handle.stats->online.load());
    EXPECT_EQ(*notice_rx.try_receive(), 4u);
}

// An orderly stop with the board still there, by the whole handle (as the driver stops) or the
// outbound sender alone: no port was lost, so nothing is logged at warn or above.
TEST(SerialTask, EndsWhenTheDriverDropsTheOutboundSender) {
    // Runs once dropping the whole handle and once replacing only the outbound sender. Both must
    // end the loop cleanly, with one open and no warnings.
    for (const bool whole_handle : {true, false}) {
        SCOPED_TRACE(whole_handle);
        IoThread io;
        LogCapture cap(kTarget, vorlane_core::log::Level::Trace);
        FakeBoard fake(nullptr);
        Opener opener;
        opener.set_path(fake.path());
        auto handle = spawn_serial(io.context().get_executor(), task_settings(opener, io));
        ASSERT_TRUE(
            fake.wait_for([](const Bytes& f) { return is_board_command(f, board::kQuery); }));
        if (whole_handle) {
            // Moving into a local that dies at the end of the block drops the handle, and with it
            // the outbound sender.
            InterfaceHandle gone = std::move(handle);
        } else {
            // Assigning a sender for a new, unused channel drops the original outbound sender
            // while the rest of the handle stays alive.
            handle.outbound =
                channel::Sender<OutboundFrame>(channel::bounded<OutboundFrame>(1).first);
            ASSERT_TRUE(eventually([&] { return handle.inbound.is_closed(); }));
        }
        ASSERT_TRUE(eventually(
            [&] { return cap.count("Serial interface serial_4: event loop shut down") == 1; }));
        EXPECT_EQ(*opener.calls, 1);
        EXPECT_EQ(cap.messages(vorlane_core::log::Level::Warn), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------------------------------------
// stty.

void write_script(const std::string& path, const std::string& body) {
    // A shell script made executable so it can stand in for stty, either on PATH or as
    // stty_program.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// With PATH pointing at an empty directory, stty cannot be found. Then stub scripts check the exit
// status and the text built from their stderr.
TEST(SerialStty, TextsOfAMissingOrFailingProgram) {
    test::TempDir dir;
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    IoThread io;
    auto run = [&]() {
        auto f = io.spawn(set_low_latency("/dev/ttyFAKE"));
        return get_within(f);
    };
    ::setenv("PATH", dir.path().c_str(), 1);
    const auto missing = run();
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->starts_with("stty not runnable: ")) << *missing;

    // The stub exits 9 unless it got exactly "-F /dev/ttyFAKE low_latency", so seeing status 3
    // also proves the arguments. Its stderr "  no such port  " comes back trimmed.
    write_script(dir.path() + "/stty",
                 "[ \"$1 $2 $3\" = \"-F /dev/ttyFAKE low_latency\" ] || exit 9\n"
                 "echo '  no such port  ' >&2\nexit 3\n");
    EXPECT_EQ(run(), "stty exited with exit status: 3: no such port");
    write_script(dir.path() + "/stty", "exit 1\n");
    // No stderr output still leaves the trailing ": " after the status.
    EXPECT_EQ(run(), "stty exited with exit status: 1: ");
    write_script(dir.path() + "/stty", "exit 0\n");
    EXPECT_EQ(run(), std::nullopt);
    ::setenv("PATH", old_path.c_str(), 1);
}

// The stub fails only while the mode file exists. The opener never opens, so each pass runs stty
// once and then retries. One run of consecutive failures must log a single warning, and a new run
// after a success logs one more.
TEST(SerialStty, OneWarningPerRunOfFailures) {
    test::TempDir dir;
    const std::string stub = dir.path() + "/stty";
    const std::string mode = dir.path() + "/fail";
    write_script(stub, "[ -e " + mode + " ] && { echo refused >&2; exit 2; }\nexit 0\n");
    std::ofstream(mode) << "1";
    IoThread io;
    LogCapture cap(kTarget, vorlane_core::log::Level::Trace);
    Opener opener;  // never opens: every pass is one stty run and a retry
    auto s = task_settings(opener, io);
    s.stty_program = stub;
    auto handle = spawn_serial(io.context().get_executor(), std::move(s));
    const std::string warning =
        "Serial interface serial_4: could not set low_latency on /dev/ttyFAKE";
    // Three failing passes have run, yet only one warning was logged.
    ASSERT_TRUE(eventually([&] { return *opener.calls >= 3; }));
    EXPECT_EQ(cap.count(warning), 1u);
    ::unlink(mode.c_str());
    int calls = *opener.calls;
    ASSERT_TRUE(eventually([&] { return *opener.calls >= calls + 2; }));
    // Failing again starts a new run, which brings the second warning.
    std::ofstream(mode) << "1";
    calls = *opener.calls;
    ASSERT_TRUE(eventually([&] { return *opener.calls >= calls + 3; }));
    EXPECT_EQ(cap.count(warning), 2u);
    const auto lines = cap.messages();
    bool texted = false;
    // The warning carries stty's exit status and stderr, followed by the fixed advice text.
    for (const auto& l : lines)
        texted = texted || l == warning +
                                    ": stty exited with exit status: 2: refused — expect "
                                    "degraded HDLC framing on USB CDC-ACM";
    EXPECT_TRUE(texted);
}

}  // namespace
}  // namespace vorlane_std::interfaces::serial
