// The KISS and AX.25 KISS interfaces against a scripted TNC on a pseudo-terminal, and the
// builders of the serial line kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <asio/io_context.hpp>

#include "core/src/framing/ax25.hpp"
#include "core/src/framing/kiss.hpp"
#include "std/src/driver/interface_build/interface_build.hpp"
#include "std/src/driver/interface_build/kiss.hpp"
#include "std/src/driver/interface_build/serial.hpp"
#include "std/src/interfaces/kiss/kiss.hpp"
#include "std/tests/build_context.hpp"
#include "std/tests/ermo_modem.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/serial_line_util.hpp"

namespace vorlane_std::interfaces::kiss {
namespace {

using testing::eventually;
using testing::IoThread;
using testing::next_inbound;
using testing::Opener;
using testing::PtyModem;
using vorlane_core::framing::KissDecoder;
using vorlane_core::framing::KissFrame;
using Level = vorlane_core::log::Level;

// Appends each part in order into one buffer; an empty list gives an empty buffer.
Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Encodes one KISS frame with the given command byte and payload into a fresh buffer, so a test
// can script what the TNC writes back to the host.
Bytes kiss(std::uint8_t command, const Bytes& data) {
    Bytes out;
    vorlane_core::framing::kiss_encode_into(command, data, out);
    return out;
}

// A TNC on the master end of a pseudo-terminal: records the KISS frames the host writes.
class FakeTnc {
public:
    // The reader thread starts in the member initializer list. `thread_` is declared last, so
    // `pty_`, the mutex, the buffers and `stopping_` are all constructed before `run` touches
    // them.
    FakeTnc() : thread_([this] { run(); }) {}
    ~FakeTnc() { unplug(); }
    const std::string& path() const { return pty_.path(); }
    void write(const Bytes& b) { pty_.write(b); }
    // The exchange makes the join happen once even when `unplug` runs again from the destructor.
    // The thread is joined before the master end is closed, so `run` never reads from a closed
    // master.
    void unplug() {
        if (!stopping_.exchange(true)) thread_.join();
        pty_.close_master();
    }
    // Returns a copy under the lock, because the reader thread appends to `frames_` concurrently.
    std::vector<KissFrame> frames() const {
        std::lock_guard g(mu_);
        return frames_;
    }
    // Keeps only data-command frames, so the configuration frames the host sends first never count
    // as packets.
    std::vector<Bytes> packets() const {
        std::vector<Bytes> out;
        for (const auto& f : frames())
            if (f.command == kCmdData) out.push_back(f.data);
        return out;
    }
    // Every byte the host wrote, in arrival order, including the configuration block; tests
    // compare its first 20 bytes with `kDefaultBlock`.
    Bytes raw() const {
        std::lock_guard g(mu_);
        return raw_;
    }

private:
    // Waits up to 5 ms for one byte, so `stopping_` is rechecked at least that often. It then
    // drains whatever else is pending, so a burst reaches the decoder as one push. The decoder
    // keeps a partial frame between pushes, and frames longer than 4096 bytes are not accepted.
    void run() {
        KissDecoder decoder(4096);
        while (!stopping_) {
            Bytes got = pty_.read(1, std::chrono::milliseconds(5));
            if (got.empty()) continue;
            const Bytes more = pty_.pending();
            got.insert(got.end(), more.begin(), more.end());
            // `raw_` and `frames_` are updated under one lock, so a reader never sees bytes
            // without the frames decoded from them.
            std::lock_guard g(mu_);
            raw_.insert(raw_.end(), got.begin(), got.end());
            for (auto& f : decoder.push(got))
                frames_.push_back(std::move(f));
        }
    }

    PtyModem pty_;
    mutable std::mutex mu_;
    std::vector<KissFrame> frames_;
    Bytes raw_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The 20 bytes that default settings produce: five 4-byte configuration frames. Row one of
// ParameterBlock checks against it, and so does the start of every fresh TNC's raw stream.
const Bytes kDefaultBlock{0xC0, 0x01, 0x23, 0xC0, 0xC0, 0x04, 0x02, 0xC0, 0xC0, 0x02,
                          0x40, 0xC0, 0xC0, 0x03, 0x02, 0xC0, 0xC0, 0x0F, 0x01, 0xC0};

TEST(KissTnc, ParameterBlock) {
    struct Row {
        std::uint32_t preamble, txtail, persistence, slottime;
        Bytes block;
    };
    // Builds the expected five frames in their fixed order. `t` is the preamble byte, `x` is
    // txtail, `p` is persistence (two bytes when escaped) and `s` is slottime. The last frame is
    // always 0x0F with 0x01.
    auto block = [](std::uint8_t t, Bytes p, std::uint8_t x, std::uint8_t s) {
        Bytes out{0xC0, 0x01, t, 0xC0, 0xC0, 0x04, x, 0xC0, 0xC0, 0x02};
        out.insert(out.end(), p.begin(), p.end());
        out.insert(out.end(), {0xC0, 0xC0, 0x03, s, 0xC0, 0xC0, 0x0F, 0x01, 0xC0});
        return out;
    };
    // Worked values: preamble 350 gives 0x23 (35 tenths) and 5000 clamps to 0xFF. 359 and txtail
    // 29 truncate to 0x23 and 0x02, and slottime 9 to 0x00. Persistence 300 clamps to 0xFF, while
    // 64 passes as 0x40.
    const std::vector<Row> rows = {
        {350, 20, 64, 20, kDefaultBlock},
        {5000, 20, 300, 20, block(0xFF, {0xFF}, 0x02, 0x02)},
        // A parameter equal to FEND or FESC travels escaped, never as a raw frame marker.
        {350, 20, 192, 20, block(0x23, {0xDB, 0xDC}, 0x02, 0x02)},
        {350, 20, 219, 20, block(0x23, {0xDB, 0xDD}, 0x02, 0x02)},
        {359, 29, 0, 9, block(0x23, {0x00}, 0x02, 0x00)},
    };
    for (const auto& r : rows) {
        KissSettings s;
        s.preamble = r.preamble;
        s.txtail = r.txtail;
        s.persistence = r.persistence;
        s.slottime = r.slottime;
        EXPECT_EQ(concat(tnc_config_frames(s)), r.block) << r.persistence;
    }
    KissSettings s;
    s.persistence = 192;
    // Frame index 2 carries persistence; 192 equals FEND, so the byte goes out as the escape pair
    // DB DC.
    EXPECT_EQ(tnc_config_frames(s)[2], (Bytes{0xC0, 0x02, 0xDB, 0xDC, 0xC0}));
    s.preamble = 1920;  // tenth 192
    KissDecoder decoder(16);
    // Decoding the whole block proves the escaping keeps frame boundaries: preamble 1920 gives
    // byte 0xC0 and persistence is also 0xC0, yet exactly five frames come back.
    const auto frames = decoder.push(concat(tnc_config_frames(s)));
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0], (KissFrame{kCmdTxDelay, {0xC0}}));
}

// `kiss_receive` sorts decoded frames into items. A data frame carrying FEND and FESC comes back
// whole as 3 bytes, command 0x10 is Ignored and 0x0F is Ready. In AX.25 mode a 16-byte frame
// yields nothing, while a 17-byte one yields a 1-byte packet once the 16 header bytes are
// stripped.
TEST(KissTnc, ReceivePath) {
    struct Row {
        bool ax25;
        Bytes stream;
        std::vector<KissItem::Kind> kinds;
        std::vector<std::size_t> lengths;
    };
    const std::vector<Row> rows = {
        {false, kiss(0x00, {0x01, 0xC0, 0xDB}), {KissItem::Kind::Packet}, {3}},
        {false, kiss(0x10, {0x01}), {KissItem::Kind::Ignored}, {0}},
        {false, kiss(0x0F, {}), {KissItem::Kind::Ready}, {0}},
        {true, kiss(0x00, Bytes(16, 0x40)), {}, {}},
        {true, kiss(0x00, Bytes(17, 0x40)), {KissItem::Kind::Packet}, {1}},
    };
    for (const auto& r : rows) {
        // Sizes the decoder with `kiss_max_frame` for the mode, matching the limit the interface
        // itself applies.
        KissDecoder decoder(kiss_max_frame(r.ax25));
        std::vector<KissItem> items;
        kiss_receive(decoder, r.stream, r.ax25, items);
        ASSERT_EQ(items.size(), r.kinds.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].kind, r.kinds[i]);
            EXPECT_EQ(items[i].packet.size(), r.lengths[i]);
        }
    }
}

// Spawns a KISS interface against a fresh FakeTnc. `handle` is declared last, so the `start` call
// in the initializer list finds `io`, `tnc`, `opener` and `notices_tx` already constructed.
struct KissRig {
    explicit KissRig(bool flow_control = false, bool ax25 = false, std::size_t capacity = 128,
                     std::chrono::milliseconds flow_unlock = std::chrono::milliseconds(300))
        : handle(start(flow_control, ax25, capacity, flow_unlock)) {}
    // Timings are shortened (partial frame 50 ms, reconnect 30 ms) so timeouts and reconnects
    // happen within a test's wait. `stty_program` is the `true` command, which succeeds without
    // touching the line.
    InterfaceHandle start(bool flow_control, bool ax25, std::size_t capacity,
                          std::chrono::milliseconds flow_unlock) {
        KissSettings s;
        s.label = "kiss_2";
        s.port = tnc->path();
        s.interface_id = 2;
        s.channel_capacity = capacity;
        s.flow_control = flow_control;
        if (ax25)
            s.ax25 = *vorlane_core::framing::ax25_header(Bytes{'N', '0', 'C', 'A', 'L', 'L'}, 3);
        s.timings.partial_frame = std::chrono::milliseconds(50);
        s.timings.flow_unlock = flow_unlock;
        s.timings.reconnect = std::chrono::milliseconds(30);
        s.stty_program = "true";
        // The interface posts its id on this channel; UnplugReconnects sees id 2 arrive only after
        // the port is reopened.
        s.lifecycle = notices_tx;
        // The opener decides which path the task opens and counts the calls. The path can be
        // changed later to simulate a TNC going away and a new one appearing.
        s.opener = opener.make(io.context().get_executor());
        opener.set_path(tnc->path());
        return spawn_kiss(io.context().get_executor(), std::move(s));
    }
    // True only when `try_send` reports `Sent`; every other result counts as a refusal.
    bool send(Bytes packet) {
        return handle.outbound.try_send(OutboundFrame{std::move(packet), 0, std::nullopt}) ==
               channel::SendResult::Sent;
    }
    // The next packet the interface delivers inbound, or nullopt once `bound` passes.
    std::optional<Bytes> received(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
        return next_inbound(handle, bound);
    }

    IoThread io;
    std::unique_ptr<FakeTnc> tnc = std::make_unique<FakeTnc>();
    Opener opener;
    std::pair<channel::Sender<InterfaceId>, channel::Receiver<InterfaceId>> notices =
        channel::bounded<InterfaceId>(4);
    channel::Sender<InterfaceId> notices_tx = notices.first;
    InterfaceHandle handle;
};

// The interface is online and ready right after spawning. The first 20 bytes on the line are
// exactly the default configuration block, so configuration precedes any data. `tx_bytes` counts
// the 3 payload bytes, not their longer escaped encoding.
TEST(KissInterface, ConfiguresTheTncAndCarriesPackets) {
    LogCapture cap(kKissTarget, Level::Trace);
    KissRig rig;
    EXPECT_EQ(rig.handle.info.hw_mtu, 564u);
    EXPECT_EQ(rig.handle.info.kind, 5);
    EXPECT_TRUE(rig.handle.stats->online.load());
    EXPECT_TRUE(rig.handle.ready->is_ready());
    ASSERT_TRUE(eventually([&] { return rig.tnc->frames().size() >= 5; }));
    const Bytes raw = rig.tnc->raw();
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 20), kDefaultBlock);
    const Bytes packet{0xC0, 0x01, 0xDB};
    ASSERT_TRUE(rig.send(packet));
    ASSERT_TRUE(eventually([&] { return rig.tnc->packets().size() == 1; }));
    EXPECT_EQ(rig.tnc->packets()[0], packet);
    EXPECT_EQ(rig.handle.stats->tx_bytes.load(), 3u);
    // The non-data frame is logged once and dropped, and the data frame after it still arrives;
    // `rx_bytes` counts only its 2 bytes.
    rig.tnc->write(kiss(0x10, {0x01}));
    rig.tnc->write(kiss(0x00, {0x09, 0x08}));
    EXPECT_EQ(rig.received(), (Bytes{0x09, 0x08}));
    EXPECT_EQ(cap.count("KISS interface kiss_2: ignoring non-data cmd 0x10"), 1u);
    EXPECT_EQ(rig.handle.stats->rx_bytes.load(), 2u);
    // A frame that stops midway is dropped once the line has been idle long enough.
    rig.tnc->write(Bytes{0xC0, 0x00, 0x01, 0x02});
    ASSERT_TRUE(eventually([&] {
        return cap.count("KISS interface kiss_2: frame timeout, discarding partial") == 1;
    }));
    // The tail 03 C0, arriving after the discard, yields no packet: the next inbound is the fresh
    // one-byte frame.
    rig.tnc->write(Bytes{0x03, 0xC0});
    rig.tnc->write(kiss(0x00, {0x07}));
    EXPECT_EQ(rig.received(), (Bytes{0x07}));
}

// With flow control on, each sent packet locks the sender until the TNC answers with command 0x0F.
// Packet 2 goes out on that answer without an unlock line. Packet 3 waits for the 300 ms unlock
// timeout, which logs exactly once.
TEST(KissInterface, FlowControlHoldsTheNextPacketUntilReadyOrTimeout) {
    LogCapture cap(kKissTarget, Level::Trace);
    KissRig rig(true);
    ASSERT_TRUE(eventually([&] { return rig.tnc->frames().size() >= 5; }));
    ASSERT_TRUE(rig.send({0x01}));
    ASSERT_TRUE(rig.send({0x02}));
    ASSERT_TRUE(eventually([&] { return rig.tnc->packets().size() == 1; }));
    rig.tnc->write(kiss(0x0F, {0x01}));
    ASSERT_TRUE(eventually([&] { return rig.tnc->packets().size() == 2; }));
    EXPECT_EQ(cap.count("KISS interface kiss_2: flow-control unlock"), 0u);
    ASSERT_TRUE(rig.send({0x03}));
    ASSERT_TRUE(eventually([&] { return rig.tnc->packets().size() == 3; }));
    EXPECT_EQ(cap.count("KISS interface kiss_2: flow-control unlock on timeout (TNC missed "
                        "CMD_READY?)"),
              1u);
}

// Packet 0 goes to the TNC and locks the sender for up to 60 s. Packets 1 to 65 queue inside the
// task, and the 65th pushes out packet 1 with a single "send queue full" warning. The channel
// capacity of 128 keeps every `send` from being refused.
TEST(KissInterface, The65thQueuedPacketPushesOutTheFirst) {
    LogCapture cap(kKissTarget, Level::Warn);
    // No unlock on timeout while the 66 packets go in, however slowly the task takes them.
    KissRig rig(true, false, 128, std::chrono::seconds(60));
    ASSERT_TRUE(eventually([&] { return rig.tnc->frames().size() >= 5; }));
    for (std::uint8_t i = 0; i < 66; ++i)
        ASSERT_TRUE(rig.send({i}));
    ASSERT_TRUE(
        eventually([&] { return cap.count("KISS interface kiss_2: send queue full") == 1; }));
    // The ready answer releases packet 2 as the next in line. The sender locks again, so only two
    // packets ever reach the TNC.
    rig.tnc->write(kiss(0x0F, {0x01}));
    ASSERT_TRUE(eventually([&] { return rig.tnc->packets().size() == 2; }));
    EXPECT_EQ(rig.tnc->packets()[0], Bytes{0});
    EXPECT_EQ(rig.tnc->packets()[1], Bytes{2});
}

TEST(KissInterface, Ax25HeaderOnEveryPacket) {
    KissRig rig(false, true);
    ASSERT_TRUE(rig.send({0x05, 0x06}));
    ASSERT_TRUE(eventually([&] { return rig.tnc->packets().size() == 1; }));
    const Bytes sent = rig.tnc->packets()[0];
    // 16 header bytes plus the 2-byte payload, while `tx_bytes` counts only the payload.
    ASSERT_EQ(sent.size(), 18u);
    EXPECT_EQ(Bytes(sent.begin() + 16, sent.end()), (Bytes{0x05, 0x06}));
    EXPECT_EQ(rig.handle.stats->tx_bytes.load(), 2u);
    // The header-only inbound frame is dropped, so the first packet received is the single byte
    // after the 17-byte frame's header.
    rig.tnc->write(kiss(0x00, Bytes(16, 0x40)));
    rig.tnc->write(kiss(0x00, Bytes(17, 0x41)));
    EXPECT_EQ(rig.received(), Bytes{0x41});
}

TEST(KissInterface, UnplugReconnectsAndPacketsWaitForTheNextPort) {
    LogCapture cap(kKissTarget, Level::Debug);
    KissRig rig;
    ASSERT_TRUE(eventually([&] { return rig.tnc->frames().size() >= 5; }));
    // The opener's path is cleared before the TNC goes, so no reopen can reach a port until a new
    // path is set. At least two "reconnecting in" lines show the retry loop keeps going.
    rig.opener.set_path("");
    rig.tnc->unplug();
    ASSERT_TRUE(
        eventually([&] { return cap.count("KISS interface kiss_2: reconnecting in") >= 2; }));
    // A port gone under a running driver is worth a warning.
    const auto warned = cap.messages(Level::Warn);
    EXPECT_EQ(std::count(warned.begin(), warned.end(),
                         "KISS interface kiss_2: port lost, will reconnect"),
              1);
    EXPECT_GE(cap.count("KISS interface kiss_2: open "), 1u);
    // Packets sent while the port is down are held, and both reach the next TNC after its
    // configuration block.
    ASSERT_TRUE(rig.send({0x0A}));
    ASSERT_TRUE(rig.send({0x0B}));
    // No lifecycle notice is posted while the port is down; one appears, carrying interface id 2,
    // after the reopen.
    EXPECT_EQ(rig.notices.second.len(), 0u);
    auto next = std::make_unique<FakeTnc>();
    rig.opener.set_path(next->path());
    ASSERT_TRUE(eventually([&] { return next->packets().size() == 2; }));
    const Bytes raw = next->raw();
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 20), kDefaultBlock);
    EXPECT_EQ(rig.notices.second.len(), 1u);
    EXPECT_EQ(*rig.notices.second.try_receive(), 2u);
}

// An orderly stop with the TNC still there: the driver lets go of the whole handle, as it does
// when it stops, or of the outbound end alone. No port was lost and none is reopened, so the
// task ends without a line at warn or above.
TEST(KissInterface, EndsWhenTheDriverDropsEitherEnd) {
    for (const bool whole_handle : {true, false}) {
        SCOPED_TRACE(whole_handle);
        LogCapture cap(kKissTarget, Level::Trace);
        KissRig rig;
        ASSERT_TRUE(eventually([&] { return rig.tnc->frames().size() >= 5; }));
        if (whole_handle) {
            // Moving the handle into a scoped local destroys it when the block ends.
            InterfaceHandle gone = std::move(rig.handle);
        } else {
            // Overwriting `outbound` with a sender from a new channel drops the task's original
            // sender. The test then waits for the task to close its inbound end in response.
            rig.handle.outbound = channel::bounded<OutboundFrame>(1).first;
            ASSERT_TRUE(eventually([&] { return rig.handle.inbound.is_closed(); }));
        }
        ASSERT_TRUE(eventually(
            [&] { return cap.count("KISS interface kiss_2: event loop shut down") == 1; }));
        EXPECT_EQ(cap.count("KISS interface kiss_2 outgoing channel closed"), 1u);
        EXPECT_EQ(cap.messages(Level::Warn), std::vector<std::string>{});
        // A single opener call shows the port was never reopened.
        EXPECT_EQ(*rig.opener.calls, 1);
    }
}

}  // namespace
}  // namespace vorlane_std::interfaces::kiss

// ---------------------------------------------------------------------------------------------
// The builders.

namespace vorlane_std::driver {
namespace {

// A minimal section named "radio" whose port does not exist. The builders only create tasks that
// are never run, so the port is never opened.
InterfaceConfig section(std::string type) {
    InterfaceConfig c;
    c.name = "radio";
    c.type = std::move(type);
    c.port = "/dev/ttyNOSUCHPORT";
    return c;
}

struct SerialBuild : ::testing::Test {
    // Builds with interface id 6, which is where the `serial_6`, `kiss_6` and `ax25kiss_6` names
    // come from. Successful handles are kept in `built` so they outlive the call.
    BuildResult build(const InterfaceConfig& c) {
        auto r = build_interface(6, c, context, background);
        if (r)
            for (auto& h : *r)
                built.push_back(std::move(h));
        return r;
    }

    // Never run: the tasks the builders start stay unstarted and go with it.
    asio::io_context io;
    LoopChannels channels = make_loop_channels();
    InterfaceBuildContext context = test::build_context(io.get_executor(), channels);
    BackgroundTasks background;
    std::vector<interfaces::InterfaceHandle> built;
};

TEST(SerialLineSettings, ParityDataBitsAndStopBits) {
    using interfaces::Parity;
    // Parity matches a whole word or its first letter, in any case. Anything else, including
    // empty, "mark" or a leading space, falls back to None.
    const std::vector<std::pair<std::string, Parity>> parities = {
        {"Even", Parity::Even}, {"e", Parity::Even},    {"ODD", Parity::Odd},
        {"o", Parity::Odd},     {"none", Parity::None}, {"n", Parity::None},
        {"", Parity::None},     {"mark", Parity::None}, {" even", Parity::None},
    };
    for (const auto& [text, parity] : parities)
        EXPECT_EQ(parse_parity(text), parity) << text;
    InterfaceConfig c;
    EXPECT_EQ(serial_line(c).speed, 9600u);
    EXPECT_EQ(serial_line(c).databits, 8);
    EXPECT_EQ(serial_line(c).stopbits, 1);
    // Data bits 5 and 7 are kept, while 9 and 4 fall back to 8; stop bits 3 fall back to 1 and 2
    // is kept.
    for (auto [given, used] : {std::pair{5, 5}, {7, 7}, {9, 8}, {4, 8}}) {
        c.databits = static_cast<std::uint8_t>(given);
        EXPECT_EQ(serial_line(c).databits, used);
    }
    c.stopbits = 3;
    EXPECT_EQ(serial_line(c).stopbits, 1);
    c.stopbits = 2;
    EXPECT_EQ(serial_line(c).stopbits, 2);
}

TEST_F(SerialBuild, Failures) {
    InterfaceConfig no_port = section("SerialInterface");
    no_port.port.reset();
    InterfaceConfig no_kiss_port = section("AX25KISSInterface");
    no_kiss_port.port.reset();
    InterfaceConfig no_callsign = section("AX25KISSInterface");
    no_callsign.ssid = 1;
    InterfaceConfig no_ssid = section("AX25KISSInterface");
    no_ssid.callsign = "n0call";
    InterfaceConfig short_call = no_ssid;
    short_call.callsign = "ab";
    short_call.ssid = 2;
    InterfaceConfig zero = section("KISSInterface");
    zero.buffer_size = 0;
    InterfaceConfig huge = section("SerialInterface");
    huge.frequency = 5'000'000'000ull;
    InterfaceConfig negative = section("SerialInterface");
    negative.frequency = 868'100'000;
    negative.tx_power = -3;
    InterfaceConfig bad_sf = section("SerialInterface");
    bad_sf.frequency = 868'100'000;
    bad_sf.spreading_factor = 13;
    // Each row must fail with exactly this text. The callsign appears upper-cased ('AB') in the
    // addressing error, and the frequency limit is the u32 range.
    const std::vector<std::pair<InterfaceConfig, std::string>> rows = {
        {no_port, "SerialInterface requires port"},
        {no_kiss_port, "AX25KISSInterface requires port"},
        {no_callsign, "AX25KISSInterface requires callsign"},
        {no_ssid, "AX25KISSInterface requires ssid"},
        {short_call,
         "AX25KISSInterface invalid AX.25 addressing (callsign 'AB', ssid 2): callsign must be 3 "
         "to 6 bytes long"},
        {zero, "interface 'radio': buffer_size must be at least 1"},
        {huge, "SerialInterface: frequency 5000000000 exceeds u32 range"},
        {negative, "SerialInterface: tx_power -3 out of range (0-37)"},
        {bad_sf, "SerialInterface: spreading factor out of range (7-12)"},
    };
    for (const auto& [config, text] : rows) {
        auto r = build(config);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().text(), text);
    }
}

TEST_F(SerialBuild, SerialSections) {
    LogCapture cap(std::vector<std::string>{std::string(kSerialBuildTarget)},
                   vorlane_core::log::Level::Info);
    // Without a frequency, the bitrate is the line speed and no airtime model is attached.
    InterfaceConfig plain = section("SerialInterface");
    plain.speed = 57600;
    auto r = build(plain);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(built.back().info.name, "serial_6");
    EXPECT_EQ(built.back().info.bitrate, 57600u);
    EXPECT_FALSE(built.back().airtime);
    EXPECT_EQ(cap.count("Serial interface on /dev/ttyNOSUCHPORT (speed=57600 baud)"), 1u);

    // 41700 Hz is reprogrammed as 41670 Hz with one info line. The bitrate is 4·9·41670/(5·512) =
    // 1500120/2560, which truncates to 585.
    InterfaceConfig radio = section("SerialInterface");
    radio.frequency = 868'100'000;
    radio.bandwidth = 41700;
    radio.spreading_factor = 9;
    ASSERT_TRUE(build(radio));
    ASSERT_TRUE(built.back().airtime);
    EXPECT_EQ(sync_ext::lock_or_recover(*built.back().airtime)->bandwidth_hz, 41670u);
    EXPECT_EQ(built.back().info.bitrate, 4u * 9 * 41670 / (5 * 512));
    EXPECT_EQ(cap.count("SerialInterface: bandwidth 41700 Hz is the SX127x spelling of the "
                        "SX1262's 41670 Hz — the same register on both parts; programming 41670 "
                        "Hz, which the Varkbox accepts"),
              1u);
    // Building again with 41670 Hz adds no second bandwidth line.
    radio.bandwidth = 41670;
    ASSERT_TRUE(build(radio));
    EXPECT_EQ(cap.count("SerialInterface: bandwidth"), 1u);
}

// SF12 with 32 pinned symbols yields a warning at the default 125000 Hz bandwidth. 20 symbols, or
// no frequency at all, yields none.
TEST(SerialPinnedPreamble, WarnsOnlyForPreamblesSx127xCannotHear) {
    InterfaceConfig c;
    c.frequency = 868'100'000;
    c.spreading_factor = 12;
    c.preamble_symbols = 32;
    const auto text = check_pinned_preamble("serial_1", c);
    ASSERT_TRUE(text);
    EXPECT_TRUE(
        text->starts_with("serial_1: preamble_symbols = 32 is pinned, 1048 ms on air at "
                          "SF12/BW125000. Measured on the rig, SX127x receivers stop "
                          "decoding above ~20 symbols (~164 ms)"))
        << *text;
    c.preamble_symbols = 20;
    EXPECT_FALSE(check_pinned_preamble("serial_1", c));
    c.preamble_symbols = 32;
    c.frequency.reset();
    EXPECT_FALSE(check_pinned_preamble("serial_1", c));
}

TEST_F(SerialBuild, KissSections) {
    LogCapture cap(std::vector<std::string>{std::string(kKissBuildTarget)},
                   vorlane_core::log::Level::Info);
    // Setting `id_callsign` produces the notice that identification is not yet transmitted. Speed
    // defaults to 9600, which becomes the bitrate.
    InterfaceConfig k = section("KISSInterface");
    k.id_callsign = "N0CALL";
    ASSERT_TRUE(build(k));
    EXPECT_EQ(built.back().info.name, "kiss_6");
    EXPECT_EQ(built.back().info.bitrate, 9600u);
    EXPECT_EQ(built.back().info.kind, 5);
    EXPECT_EQ(cap.count("KISSInterface interface on /dev/ttyNOSUCHPORT (speed=9600 baud)"), 1u);
    EXPECT_EQ(cap.count("KISS interface kiss_6: beacon identification (id_interval/id_callsign) "
                        "is configured but not yet transmitted"),
              1u);
    // A lower-case callsign with ssid 7 builds, named `ax25kiss_6` and of the same kind 5 as plain
    // KISS.
    InterfaceConfig a = section("AX25KISSInterface");
    a.callsign = "n0call";
    a.ssid = 7;
    ASSERT_TRUE(build(a));
    EXPECT_EQ(built.back().info.name, "ax25kiss_6");
    EXPECT_EQ(built.back().info.kind, 5);
}

}  // namespace
}  // namespace vorlane_std::driver
