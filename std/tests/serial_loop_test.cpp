// The serial board's running loop against a scripted board on a pseudo-terminal: Galden frames
// both ways, torn and over-long frames, the board's notices, firmware requests with the media
// silence and restore, and the remembered media table.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/src/ermo/board.hpp"
#include "std/src/interfaces/serial/port_loop.hpp"
#include "std/src/interfaces/serial/serial.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/serial_board.hpp"
#include "std/tests/serial_line_util.hpp"

namespace vorlane_std::interfaces::serial {
namespace {

namespace board = vorlane_core::board;
using testing::board_hdlc;
using testing::eventually;
using testing::FakeBoard;
using testing::hdlc;
using testing::IoThread;
using testing::is_board_command;
using testing::next_inbound;
using Level = vorlane_core::log::Level;

// What the scripted board answers, changeable while it runs.
struct MediaScript {
    // Guards all three answers below. The board's thread takes it for each frame it answers, and a
    // test takes it when it changes the script while the rig runs.
    std::mutex mu;
    Bytes on_query;                             // answer to 0x0A (empty: none)
    std::function<Bytes(std::uint8_t)> on_set;  // answer to 0x09 by mask
    Bytes after_answer;                         // sent along with each answer, same write

    // The returned lambda keeps `this`, so the MediaScript must outlive the Rig that runs it. A
    // query gets `on_query`, a set-media command gets `on_set` of the frame's last byte, and any
    // other frame gets an empty answer, which the board does not write at all.
    FakeBoard::Script script() {
        return [this](const Bytes& f) -> Bytes {
            std::lock_guard g(mu);
            Bytes out;
            if (is_board_command(f, board::kQuery))
                out = on_query;
            else if (is_board_command(f, board::kSetMedia) && on_set)
                out = on_set(f.back());
            // The trailing bytes are added only to a non-empty answer, so a board that stays
            // silent sends no trailing traffic either.
            if (!out.empty()) out.insert(out.end(), after_answer.begin(), after_answer.end());
            return out;
        };
    }
};

// Two flag bytes, running profile then stored profile. The logged outcomes show bit 0x01 as lora
// and 0x02 as ble: with media(0x03, 0x01), configured_lora is 1 and configured_ble is 0.
Bytes media(std::uint8_t running, std::uint8_t stored) {
    return board_hdlc(board::kMediaReport, {running, stored});
}

// A board interface without radio settings, on its own board and firmware channel.
struct Rig {
    // Members are built in declaration order, so `io` and `fake` exist before `start` uses them to
    // build `handle`. The wait for one receiver matters because the loop never carries out
    // requests sent before it subscribes.
    explicit Rig(std::string name, FakeBoard::Script script = nullptr, std::size_t capacity = 8)
        : fake(std::move(script)), firmware(capacity), handle(start(std::move(name))) {
        EXPECT_TRUE(eventually([&] { return firmware.receiver_count() == 1; }));
    }
    InterfaceHandle start(std::string name) {
        SerialSettings s;
        s.name = std::move(name);
        s.port = fake.path();
        // The `true` command is used for line setup so that step runs a program that does nothing
        // and succeeds on the pseudo-terminal.
        s.interface_id = 7;
        s.opener = [ex = io.context().get_executor(), path = fake.path()]()
            -> asio::awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> {
            co_return open_serial_port(ex, path, {});
        };
        // These waits are short so the tests stay quick. The 200 ms media wait shows up in the "no
        // media report within 200ms" log line, and a set-media command left unanswered holds the
        // loop for 300 ms.
        s.timings.media_wait = std::chrono::milliseconds(200);
        s.timings.media_set_wait = std::chrono::milliseconds(300);
        s.timings.partial_frame = std::chrono::milliseconds(50);
        s.stty_program = "true";
        s.firmware = firmware;
        return spawn_serial(io.context().get_executor(), std::move(s));
    }

    // Returns the next frame the interface delivers, or nullopt if none comes within `bound`.
    std::optional<Bytes> received(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        return next_inbound(handle, bound);
    }
    // Counts the set-media commands the board received with this mask. Silence asks for 0x00, and
    // restore asks for the remembered profile, which is 0x03 in these scripts.
    std::size_t sets(std::uint8_t mask) {
        return fake.count([mask](const Bytes& f) {
            return is_board_command(f, board::kSetMedia) && f.back() == mask;
        });
    }

    IoThread io;
    FakeBoard fake;
    channel::BroadcastSender<FirmwareRequest> firmware;
    InterfaceHandle handle;
};

TEST(SerialLoop, FramesBothWays) {
    Rig rig("serial_l1");
    // 0x7E and 0x7D are the HDLC flag and escape bytes, so they are escaped on the line. That
    // makes tx_bytes the encoded size `hdlc(packet).size()`, not 4.
    const Bytes packet{0x7E, 0x7D, 0x00, 0x11};
    ASSERT_EQ(rig.handle.outbound.try_send(OutboundFrame{packet, 0, std::nullopt}),
              channel::SendResult::Sent);
    ASSERT_TRUE(rig.fake.wait_for([&](const Bytes& f) { return f == packet; }));
    EXPECT_EQ(rig.handle.stats->tx_bytes.load(), hdlc(packet).size());
    // A stray radio report and a frame that only looks like a board frame are Galden frames.
    const Bytes report = board::encode_frame(board::kRadioReport, Bytes(19, 0x01));
    const Bytes bad_length{0xA4, 0xA5, 0x85, 0x00, 0x09, 0x01};
    rig.fake.write(hdlc(report));
    rig.fake.write(hdlc(bad_length));
    // Both frames come out unchanged and in the order written, so the loop did not take either one
    // as a board message.
    EXPECT_EQ(rig.received(), report);
    EXPECT_EQ(rig.received(), bad_length);
}

TEST(SerialLoop, TornAndOverlongFrames) {
    LogCapture cap(kSerialTarget, Level::Trace);
    Rig rig("serial_l2");
    const Bytes first = hdlc(Bytes(40, 0x21));
    // Only the first 20 of the frame's bytes are sent. The loop waits 50 ms for the rest, then
    // drops the part it has.
    rig.fake.write(vorlane_core::ByteView(first).first(20));
    ASSERT_TRUE(eventually([&] {
        return cap.count("Serial serial_l2: frame timeout, discarding partial frame") == 1;
    }));
    // The tail arrives after the drop and must not be delivered. The 600-byte frame that follows
    // is dropped as too long, so `next` is the first frame that comes through.
    rig.fake.write(vorlane_core::ByteView(first).subspan(20));
    const Bytes next{0x01, 0x02, 0x03};
    rig.fake.write(hdlc(Bytes(600, 0x33)));
    rig.fake.write(hdlc(next));
    EXPECT_EQ(rig.received(), next);
    EXPECT_EQ(cap.count("Serial serial_l2: frame exceeds HW_MTU, discarded"), 1u);
    // Nothing else arrives: neither the torn frame's tail nor the over-long frame shows up later.
    EXPECT_FALSE(rig.received(std::chrono::milliseconds(50)));
}

TEST(SerialLoop, DutyHoldNotices) {
    LogCapture cap(kSerialTarget, Level::Trace);
    Rig rig("serial_l3");
    // State 0x01 is held, and the four bytes after it are lt_ms in big-endian order: 0x000003E8 is
    // 1000.
    const Bytes held = board_hdlc(board::kDutyHold, {0x01, 0x00, 0x00, 0x03, 0xE8});
    rig.fake.write(held);
    // A second identical notice adds no event, so the log has only two events.
    rig.fake.write(held);
    // An unknown state byte (0x02) is ignored. The 4-byte notice after it is also rejected, logged
    // with its payload length.
    rig.fake.write(board_hdlc(board::kDutyHold, {0x02, 0x00, 0x00, 0x00, 0x01}));
    rig.fake.write(board_hdlc(board::kDutyHold, {0x00, 0x00, 0x00, 0x01}));
    // State 0x00 is lifted, and 0x09090909 gives lt_ms 151587081.
    rig.fake.write(board_hdlc(board::kDutyHold, {0x00, 0x09, 0x09, 0x09, 0x09}));
    const Bytes marker{0x55};
    // The marker is written last on the same stream. Once it arrives, every notice before it has
    // been handled.
    rig.fake.write(hdlc(marker));
    ASSERT_EQ(rig.received(), marker);
    const auto events = cap.events();
    ASSERT_EQ(events.size(), 2u);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(events[0].fields,
              (Fields{{"iface", "serial_l3"}, {"state", "held"}, {"lt_ms", "1000"}}));
    EXPECT_EQ(events[1].fields,
              (Fields{{"iface", "serial_l3"}, {"state", "lifted"}, {"lt_ms", "151587081"}}));
    EXPECT_EQ(cap.count("Serial serial_l3: duty-hold notice with an unknown state, ignored (5 "
                        "payload bytes)"),
              1u);
    EXPECT_EQ(cap.count("Serial serial_l3: duty-hold notice with an unknown state, ignored (4 "
                        "payload bytes)"),
              1u);
    EXPECT_FALSE(rig.handle.stats->tx_gate_held.load());
    // Only the marker's single byte counts as received. Board notices add nothing to rx_bytes.
    EXPECT_EQ(rig.handle.stats->rx_bytes.load(), 1u);
}

TEST(SerialLoop, SilenceThenRestore) {
    LogCapture cap(kSerialTarget, Level::Debug);
    MediaScript board_state;
    board_state.on_query = media(0x03, 0x03);
    board_state.on_set = [](std::uint8_t mask) { return media(mask, mask); };
    Rig rig("serial_l4", board_state.script());
    // The answer to the duty-hold query of the start-up, taken before any exchange.
    ASSERT_TRUE(eventually(
        [&] { return cap.count("Serial serial_l4: unsolicited media report taken") == 1; }));
    rig.firmware.send(FirmwareRequest::MediaSilence);
    ASSERT_TRUE(eventually([&] { return cap.count("MEDIA_SILENCE") == 1; }));
    // Silence sets the all-off mask 0x00 and remembers the profile the board reported, {true,
    // true}. The stored byte echoes the mask, so the log says persist=durable at Info.
    EXPECT_EQ(rig.sets(0x00), 1u);
    EXPECT_EQ(remembered_media_get("serial_l4"), (MediaProfile{true, true}));
    const auto records = cap.records();
    const auto silence = std::ranges::find_if(
        records, [](const auto& l) { return l.message.starts_with("MEDIA_SILENCE"); });
    EXPECT_EQ(silence->message,
              "MEDIA_SILENCE iface=serial_l4 outcome=applied remembered_lora=1 remembered_ble=1 "
              "running_lora=0 running_ble=0 configured_lora=0 configured_ble=0 persist=durable");
    EXPECT_EQ(silence->level, Level::Info);

    rig.firmware.send(FirmwareRequest::MediaRestore);
    ASSERT_TRUE(eventually([&] { return cap.count("MEDIA_RESTORE") == 1; }));
    // Restore sets the remembered 0x03 once and forgets the entry.
    EXPECT_EQ(rig.sets(0x03), 1u);
    EXPECT_EQ(cap.count("Serial serial_l4: commanded media restore requested, remembered_lora=1 "
                        "remembered_ble=1"),
              1u);
    EXPECT_EQ(cap.count("MEDIA_RESTORE iface=serial_l4 outcome=restored restored_lora=1 "
                        "restored_ble=1 running_lora=1 running_ble=1 configured_lora=1 "
                        "configured_ble=1 persist=durable"),
              1u);
    EXPECT_FALSE(remembered_media_get("serial_l4"));
    rig.firmware.send(FirmwareRequest::MediaRestore);
    ASSERT_TRUE(eventually([&] {
        return cap.count(
                   "MEDIA_RESTORE iface=serial_l4 outcome=nothing-remembered (no silence "
                   "from this daemon; nothing written)") == 1;
    }));
    // With nothing remembered, a second restore sends no set-media command, so the count stays at
    // 1.
    EXPECT_EQ(rig.sets(0x03), 1u);
}

TEST(SerialLoop, NotPersistedThenQueried) {
    LogCapture cap(kSerialTarget, Level::Debug);
    MediaScript board_state;
    board_state.on_query = media(0x03, 0x01);
    // This runs inside `script()` while `mu` is already held. It changes the next query answer to
    // running off, stored lora only, and refuses the set with code 0x06, which `read_media_answer`
    // reads as NotPersisted.
    board_state.on_set = [&board_state](std::uint8_t) {
        board_state.on_query = media(0x00, 0x01);
        return board_hdlc(board::kRefusal, {board::kSetMedia, 0x06});
    };
    Rig rig("serial_l5", board_state.script());
    // The answer to the duty-hold query of the start-up, taken before any exchange.
    ASSERT_TRUE(eventually(
        [&] { return cap.count("Serial serial_l5: unsolicited media report taken") == 1; }));
    rig.firmware.send(FirmwareRequest::MediaSilence);
    ASSERT_TRUE(eventually([&] { return cap.count("MEDIA_SILENCE") == 1; }));
    // After the refusal, the loop queries again. The running 0x00 it gets shows the profile was
    // applied, and the stored 0x01 means configured_lora=1, so the outcome is logged at Warn with
    // persist=unconfirmed.
    EXPECT_EQ(cap.count("Serial serial_l5: board applied the media profile but did not persist it"),
              1u);
    const auto records = cap.records();
    const auto silence = std::ranges::find_if(
        records, [](const auto& l) { return l.message.starts_with("MEDIA_SILENCE"); });
    EXPECT_EQ(silence->message,
              "MEDIA_SILENCE iface=serial_l5 outcome=applied remembered_lora=1 remembered_ble=0 "
              "running_lora=0 running_ble=0 configured_lora=1 configured_ble=0 "
              "persist=unconfirmed");
    EXPECT_EQ(silence->level, Level::Warn);
}

TEST(SerialLoop, OutcomesWithoutAUsableAnswer) {
    LogCapture cap(kSerialTarget, Level::Debug);
    MediaScript board_state;  // answers nothing at first
    Rig rig("serial_l6", board_state.script());
    // Nothing is remembered, so this restore logs nothing-remembered. The silence after it gets no
    // answer to its query within 200 ms, so no set-media command is sent and nothing is written.
    rig.firmware.send(FirmwareRequest::MediaRestore);
    rig.firmware.send(FirmwareRequest::MediaSilence);
    ASSERT_TRUE(eventually([&] {
        return cap.count(
                   "MEDIA_SILENCE iface=serial_l6 outcome=no-report (board did not report "
                   "its profile; nothing written)") == 1;
    }));
    EXPECT_EQ(cap.count("MEDIA_RESTORE iface=serial_l6 outcome=nothing-remembered"), 1u);
    EXPECT_EQ(cap.count("Serial serial_l6: no media report within 200ms of frame type 0x0a"), 1u);
    EXPECT_EQ(rig.sets(0x00) + rig.sets(0x03), 0u);

    {
        // The board thread reads the script under the same lock, so it is changed here under that
        // lock.
        std::lock_guard g(board_state.mu);
        board_state.on_query = media(0x01, 0x01);
        // 0x04 is not a known flag, so the set's answer is not a usable report. The silence ends
        // unconfirmed and the profile {lora} stays remembered.
        board_state.on_set = [](std::uint8_t) { return media(0x04, 0x00); };
    }
    rig.firmware.send(FirmwareRequest::MediaSilence);
    ASSERT_TRUE(eventually(
        [&] { return cap.count("MEDIA_SILENCE iface=serial_l6 outcome=unconfirmed") == 1; }));
    EXPECT_EQ(cap.count("Serial serial_l6: media report payload is not two known flag bytes"), 1u);
    EXPECT_EQ(cap.count("MEDIA_SILENCE iface=serial_l6 outcome=unconfirmed remembered_lora=1 "
                        "remembered_ble=0 (frame sent, no report back; the profile stays "
                        "remembered)"),
              1u);
    EXPECT_EQ(remembered_media_get("serial_l6"), (MediaProfile{true, false}));
    // The remembered entry is keyed by interface name, not held by the rig, so the test removes it
    // itself.
    remembered_media_remove("serial_l6");
}

// Frames the board sent after its answer, in the same read, are Galden traffic too.
TEST(SerialLoop, FramesAfterTheAnswerAreDelivered) {
    MediaScript board_state;
    const Bytes after{0x42, 0x43};
    board_state.on_query = media(0x03, 0x03);
    board_state.on_set = [](std::uint8_t mask) { return media(mask, mask); };
    board_state.after_answer = hdlc(after);
    Rig rig("serial_l7", board_state.script());
    // The start-up query's answer carries one trailing frame.
    EXPECT_EQ(rig.received(), after);  // the one after the start-up query's answer
    rig.firmware.send(FirmwareRequest::MediaSilence);
    // A silence makes two exchanges, a query and then a set. Each answer carries one trailing
    // frame, so two frames are delivered.
    EXPECT_EQ(rig.received(), after);
    EXPECT_EQ(rig.received(), after);
    remembered_media_remove("serial_l7");
}

// A second silence reads the all-off profile the first one stored: the profile put aside
// first is kept, so the restore switches the carriers back on.
TEST(SerialLoop, ASecondSilenceKeepsTheProfileTheFirstPutAside) {
    LogCapture cap(kSerialTarget, Level::Debug);
    MediaScript board_state;
    board_state.on_query = media(0x03, 0x03);
    // The board stores what it is set to. After the first silence, the query answers 0x00/0x00,
    // yet the profile put aside first is still the one remembered.
    board_state.on_set = [&board_state](std::uint8_t mask) {
        board_state.on_query = media(mask, mask);
        return media(mask, mask);
    };
    Rig rig("serial_l8", board_state.script());
    // The answer to the duty-hold query of the start-up, taken before any exchange.
    ASSERT_TRUE(eventually(
        [&] { return cap.count("Serial serial_l8: unsolicited media report taken") == 1; }));
    rig.firmware.send(FirmwareRequest::MediaSilence);
    ASSERT_TRUE(eventually([&] { return cap.count("MEDIA_SILENCE") == 1; }));
    rig.firmware.send(FirmwareRequest::MediaSilence);
    ASSERT_TRUE(eventually([&] { return cap.count("MEDIA_SILENCE") == 2; }));
    EXPECT_EQ(cap.count("MEDIA_SILENCE iface=serial_l8 outcome=applied remembered_lora=1 "
                        "remembered_ble=1"),
              2u);
    EXPECT_EQ(remembered_media_get("serial_l8"), (MediaProfile{true, true}));
    rig.firmware.send(FirmwareRequest::MediaRestore);
    ASSERT_TRUE(eventually([&] { return cap.count("MEDIA_RESTORE") == 1; }));
    // The restore puts back the first profile, 0x03, once.
    EXPECT_EQ(rig.sets(0x03), 1u);
    EXPECT_FALSE(remembered_media_get("serial_l8"));
}

// A restore the board reports it did not store keeps the entry for the next try.
TEST(SerialLoop, ARestoreThatDidNotTakeStaysRemembered) {
    LogCapture cap(kSerialTarget, Level::Debug);
    MediaScript board_state;
    board_state.on_query = media(0x03, 0x03);
    // The restore is applied but stored as 0x00, so the entry stays remembered.
    board_state.on_set = [](std::uint8_t mask) { return media(mask, 0x00); };
    Rig rig("serial_l9", board_state.script());
    // The answer to the duty-hold query of the start-up, taken before any exchange.
    ASSERT_TRUE(eventually(
        [&] { return cap.count("Serial serial_l9: unsolicited media report taken") == 1; }));
    rig.firmware.send(FirmwareRequest::MediaSilence);
    rig.firmware.send(FirmwareRequest::MediaRestore);
    ASSERT_TRUE(eventually([&] { return cap.count("MEDIA_RESTORE") == 1; }));
    EXPECT_EQ(cap.count("MEDIA_RESTORE iface=serial_l9 outcome=restored restored_lora=1 "
                        "restored_ble=1 running_lora=1 running_ble=1 configured_lora=0 "
                        "configured_ble=0 persist=durable"),
              1u);
    EXPECT_EQ(remembered_media_get("serial_l9"), (MediaProfile{true, true}));
    rig.firmware.send(FirmwareRequest::MediaRestore);
    // The kept entry makes a second restore send 0x03 again, for two in all.
    ASSERT_TRUE(eventually([&] { return rig.sets(0x03) == 2; }));
    remembered_media_remove("serial_l9");
}

TEST(SerialLoop, FirmwareFramesLagAndRequestsWhileDown) {
    LogCapture cap(kSerialTarget, Level::Debug);
    MediaScript board_state;
    board_state.on_query = media(0x01, 0x01);  // 0x09 goes unanswered: a 300 ms wait
    // The firmware channel holds 4 requests. This rig is heap-allocated and held by pointer.
    auto rig = std::make_unique<Rig>("serial_la", board_state.script(), 4);
    ASSERT_TRUE(eventually(
        [&] { return cap.count("Serial serial_la: unsolicited media report taken") == 1; }));
    rig->firmware.send(FirmwareRequest::Reset);
    ASSERT_TRUE(
        rig->fake.wait_for([](const Bytes& f) { return f == board::reset_request_frame(); }));
    EXPECT_EQ(cap.count("Serial serial_la: commanded firmware reset requested, sending frame"), 1u);
    // Logged once the write returned, which may be after the board has the frame.
    EXPECT_TRUE(eventually([&] { return cap.count("Serial serial_la: reset frame sent") == 1; }));

    // The set-media command goes unanswered, so the loop is busy for 300 ms.
    rig->firmware.send(FirmwareRequest::MediaSilence);
    ASSERT_TRUE(
        rig->fake.wait_for([](const Bytes& f) { return is_board_command(f, board::kSetMedia); }));
    // Six announces are sent while the loop waits. Four fit the channel and two overflow, so four
    // announce frames reach the board and a single log line counts 2 missed requests.
    for (int i = 0; i < 6; ++i)
        rig->firmware.send(FirmwareRequest::Announce);
    ASSERT_TRUE(eventually([&] {
        return rig->fake.count([](const Bytes& f) { return f == board::announce_frame(); }) == 4;
    }));
    EXPECT_EQ(cap.count("Serial serial_la: 2 out-of-band firmware request(s) missed while this "
                        "port was busy; not guessing which"),
              1u);
    remembered_media_remove("serial_la");
}

TEST(SerialLoop, RequestsSentBeforeTheLoopRunsAreNeverCarriedOut) {
    LogCapture cap(kSerialTarget, Level::Debug);
    channel::BroadcastSender<FirmwareRequest> firmware(4);
    // With this second receiver, the early send is accepted even though the loop has not
    // subscribed yet.
    auto early = firmware.subscribe();  // someone else listening: the send is not refused
    firmware.send(FirmwareRequest::Announce);
    IoThread io;
    FakeBoard fake(nullptr);
    SerialSettings s;
    s.name = "serial_lb";
    s.port = fake.path();
    s.opener = [ex = io.context().get_executor(), path = fake.path()]()
        -> asio::awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> {
        co_return open_serial_port(ex, path, {});
    };
    s.stty_program = "true";
    s.firmware = firmware;
    auto handle = spawn_serial(io.context().get_executor(), std::move(s));
    // The loop's subscription makes two receivers. Only requests sent after this point reach the
    // loop.
    ASSERT_TRUE(eventually([&] { return firmware.receiver_count() == 2; }));
    firmware.send(FirmwareRequest::Reset);
    ASSERT_TRUE(fake.wait_for([](const Bytes& f) { return f == board::reset_request_frame(); }));
    // The loop carries out the reset, but it never saw the announce sent before it subscribed, so
    // no announce frame is sent and nothing is counted as missed.
    EXPECT_EQ(fake.count([](const Bytes& f) { return f == board::announce_frame(); }), 0u);
    EXPECT_EQ(cap.count("Serial serial_lb: commanded firmware announce"), 0u);
    EXPECT_EQ(cap.count("out-of-band firmware request(s) missed"), 0u);
}

// The answer reader on its own: which frames end a media exchange.
TEST(SerialLoop, MediaAnswers) {
    using K = ExchangeResult::Kind;
    struct Row {
        Bytes frame;
        std::uint8_t sent;
        // nullopt means the frame does not end the exchange. NoAnswer means it ends the exchange
        // without a usable answer.
        std::optional<K> answer;
    };
    // Code 0x06 gives NotPersisted only on a refusal of set-media. The same code on a refusal of a
    // query gives NoAnswer. A refusal naming another command, a refusal with three bytes, a radio
    // report, and a cut-off frame leave the exchange open. A media report needs exactly two bytes
    // to count as MediaReported.
    const std::vector<Row> rows = {
        {board::encode_frame(board::kRefusal, Bytes{0x09, 0x06}), board::kSetMedia,
         K::NotPersisted},
        {board::encode_frame(board::kRefusal, Bytes{0x0A, 0x06}), board::kQuery, K::NoAnswer},
        {board::encode_frame(board::kRefusal, Bytes{0x09, 0x01}), board::kSetMedia, K::NoAnswer},
        {board::encode_frame(board::kRefusal, Bytes{0x07, 0x01}), board::kSetMedia, std::nullopt},
        {board::encode_frame(board::kRefusal, Bytes{0x09, 0x06, 0x00}), board::kSetMedia,
         std::nullopt},
        {board::encode_frame(board::kMediaReport, Bytes{0x02, 0x03}), board::kQuery,
         K::MediaReported},
        {board::encode_frame(board::kMediaReport, Bytes{0x02}), board::kQuery, K::NoAnswer},
        {board::encode_frame(board::kRadioReport, Bytes(13, 0x08)), board::kQuery, std::nullopt},
        {Bytes{0xA4, 0xA5, 0x85}, board::kQuery, std::nullopt},
    };
    for (const auto& r : rows) {
        const auto got = read_media_answer("serial_x", r.frame, r.sent);
        // The test compares presence first, so a row that expects nullopt fails if any kind is
        // returned.
        EXPECT_EQ(got.has_value(), r.answer.has_value());
        if (got && r.answer) {
            EXPECT_EQ(got->kind, *r.answer);
        }
    }
}

}  // namespace
}  // namespace vorlane_std::interfaces::serial
