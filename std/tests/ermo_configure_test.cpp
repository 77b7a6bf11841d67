// Detection and radio configuration of an Ermo over a pseudo-terminal whose master end plays
// the modem.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "core/src/ermo/commands.hpp"
#include "core/src/framing/kiss.hpp"
#include "std/src/interfaces/ermo/configure.hpp"
#include "std/tests/ermo_modem.hpp"
#include "std/tests/log_capture.hpp"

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

using Result = std::expected<ErmoDetectInfo, ErmoError>;

// Detect reply carrying 0x46, the payload the cases below accept as a detection. A frame(0x08,
// {0x47}) reply with a valid firmware frame still ends in not_detected.
const Bytes kDetected = frame(core_ermo::CMD_DETECT, {0x46});
Bytes firmware(std::uint8_t major, std::uint8_t minor) {
    return frame(core_ermo::CMD_FW_VERSION, {major, minor});
}

// Shortened waits; the detect window keeps its 200 ms, which some cases measure.
ErmoTimings configure_timings() {
    // Starts from the default timings and shortens only the waits after detection. A test that
    // waits the full default would run longer without changing any outcome checked here.
    ErmoTimings t;
    t.config_settle = 10ms;
    t.confirm_window = 250ms;
    t.config_done = 10ms;
    t.multi_settle = 10ms;
    t.multi_drain = 50ms;
    return t;
}

// 868.7 MHz, 125 kHz, SF 8, CR 5, 14 dBm, no locks.
ErmoRadioConfig radio() {
    return {.st_alock = {},
            .lt_alock = {},
            .frequency = 868'700'000,
            .bandwidth = 125'000,
            .txpower_defaulted = false,
            .txpower = 14,
            .sf = 8,
            .cr = 5};
}

// Gives each case a fresh pseudo-terminal modem, an I/O thread and a serial port opened on the
// modem's path, so no bytes or state carry over between cases.
struct Rig {
    Rig() {
        auto opened = open_serial_port(io.context().get_executor(), modem.path(), {});
        EXPECT_TRUE(opened.has_value()) << opened.error();
        port = std::move(*opened);
    }
    // Member order matters. `port` is reset on the I/O thread before `io` and then `modem` are
    // destroyed in reverse declaration order, so the port never outlives the context or the pty
    // that back it.
    ~Rig() {
        // The port belongs to the io thread's context: close it there.
        std::promise<void> done;
        asio::post(io.context(), [&] {
            port.reset();
            done.set_value();
        });
        // Blocks until the posted reset has run, so the destructor cannot return while the I/O
        // thread still holds the port.
        done.get_future().wait();
    }
    // Starts the procedure on the I/O thread and returns at once. It must be called before
    // answer_detect, which blocks until the procedure has written its query.
    std::future<Result> configure(ErmoRadioConfig r, ErmoTimings t = configure_timings()) {
        return io.spawn(ermo_configure(*port, "ermo0", r, t));
    }
    // Reads the detect query, then answers it after `delay`.
    void answer_detect(const Bytes& replies, std::chrono::milliseconds delay = 0ms) {
        // Thirteen bytes is the length of the detect query; comparing it consumes the query, so
        // later reads see only what followed it.
        EXPECT_EQ(modem.read(13), core_ermo::detect_sequence());
        if (delay.count() > 0) std::this_thread::sleep_for(delay);  // the modem's own latency
        modem.write(replies);
    }

    PtyModem modem;
    IoThread io;
    std::unique_ptr<ByteStream> port;
};

// Each case replays one set of modem replies and expects either a configured result or a specific
// detection error.
TEST(ErmoConfigure, DetectionAndFirmware) {
    struct Case {
        const char* what;
        Bytes replies;
        std::chrono::milliseconds delay;
        std::optional<ErmoError> error;  // none: configured
    };
    const Case cases[] = {
        {"silence", {}, 0ms, ErmoError::not_detected()},
        {"other detect answer", join({frame(0x08, {0x47}), firmware(1, 60)}), 0ms,
         ErmoError::not_detected()},
        {"0x46 without firmware", kDetected, 0ms, ErmoError::not_detected()},
        {"firmware 1.51", join({kDetected, firmware(1, 51)}), 0ms,
         ErmoError::firmware_too_old(1, 51)},
        {"firmware 1.52", join({kDetected, firmware(1, 52)}), 0ms, std::nullopt},
        {"firmware 2.0", join({kDetected, firmware(2, 0)}), 0ms, std::nullopt},
        {"firmware 0.99", join({kDetected, firmware(0, 99)}), 0ms,
         ErmoError::firmware_too_old(0, 99)},
        {"1-byte firmware after a good one",
         join({kDetected, firmware(1, 60), frame(0x50, {0x02})}), 0ms, ErmoError::not_detected()},
        {"answers after 120 ms", join({firmware(1, 60), kDetected}), 120ms, std::nullopt},
    };
    // A new Rig per case means leftover replies from one case cannot leak into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        const auto started = std::chrono::steady_clock::now();
        auto result = rig.configure(radio());
        // With a 120 ms delay the replies still land inside the 200 ms detect window. The firmware
        // frame sent before the detect answer is still accepted, so reply order within the window
        // does not matter.
        rig.answer_detect(c.replies, c.delay);
        const Result r = get_within(result);
        // The detect window always runs its whole 200 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
        // Each error case, including a 1.60 firmware followed by a one-byte firmware frame, stops
        // the procedure after detection, before any configuration byte.
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
            // Nothing but the query was written.
            EXPECT_TRUE(rig.modem.pending().empty());
        } else {
            ASSERT_TRUE(r.has_value()) << to_string(r.error());
            EXPECT_TRUE(r->detected);
        }
    }
    EXPECT_EQ(to_string(ErmoError::firmware_too_old(1, 51)), "firmware 1.51 below minimum 1.52");
    EXPECT_EQ(to_string(ErmoError::not_detected()), "device not detected");
    // The debug format of an error shows only its kind name, not the detail text "x".
    EXPECT_EQ(fmt::format("{:?}", ErmoError::serial("x")), "Serial");
}

// The modem also sends two 0x48 frames, the second with no payload, and one 0x49 frame; the
// expected info shows what the procedure keeps from them.
TEST(ErmoConfigure, DetectInfoCarriesPlatformAndMcu) {
    LogCapture cap("vorlane_std::interfaces::ermo", Level::Debug);
    Rig rig;
    auto result = rig.configure(radio());
    rig.answer_detect(join(
        {kDetected, firmware(1, 56), frame(0x48, {0x80}), frame(0x49, {0x81}), frame(0x48, {})}));
    const Result r = get_within(result);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (ErmoDetectInfo{true, true, 1, 56, false, 0x80, true, 0x81}));
    // What the window read, in hexadecimal (32 bytes at most), each frame, and its end.
    const auto messages = cap.messages();
    // Finds the first read dump, skipping the timeout line, which has the same prefix.
    const auto read_line = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.starts_with("ermo read ") && !m.starts_with("ermo read timeout");
    });
    ASSERT_NE(read_line, messages.end());
    // firmware(1, 56) shows up as 50 01 38 in the dump because 56 is 0x38.
    EXPECT_TRUE(read_line->find(": [c0, 08, 46, c0, c0, 50, 01, 38, c0") != std::string::npos)
        << *read_line;
    EXPECT_EQ(cap.count("ermo KISS frame: cmd=0x08 len=1"), 1u);
    // The empty 0x48 frame is still framed and logged, with len=0.
    EXPECT_EQ(cap.count("ermo KISS frame: cmd=0x48 len=0"), 1u);
    const auto timeout = std::find_if(messages.begin(), messages.end(), [](const auto& m) {
        return m.starts_with("ermo read timeout (");
    });
    ASSERT_NE(timeout, messages.end());
    // The remaining time may fall under a millisecond, so either unit can appear.
    EXPECT_TRUE(timeout->ends_with("ms remaining)") || timeout->ends_with("µs remaining)"))
        << *timeout;
}

// The burst of 868.7 MHz / 125 kHz / SF 8 / CR 5 / 14 dBm, without and with both locks.
TEST(ErmoConfigure, ConfigurationBytesAreExact) {
    // Thirty-four bytes in all. The confirmation tests read exactly this many before answering.
    const Bytes plain = {0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x01, 0x33, 0xC7, 0x4F, 0x60, 0xC0, 0xC0,
                         0x02, 0x00, 0x01, 0xE8, 0x48, 0xC0, 0xC0, 0x03, 0x0E, 0xC0, 0xC0, 0x04,
                         0x08, 0xC0, 0xC0, 0x05, 0x05, 0xC0, 0xC0, 0x06, 0x01, 0xC0};
    // Built as: plain minus its last four bytes, then the ten lock bytes, then those four bytes
    // again. That makes 34 − 4 + 10 + 4 = 44 bytes, with the lock frames just before the final
    // frame.
    Bytes locked(plain.begin(), plain.end() - 4);
    for (std::uint8_t b : {0xC0, 0x0B, 0x03, 0xE8, 0xC0, 0xC0, 0x0C, 0x07, 0xD0, 0xC0})
        locked.push_back(b);
    locked.insert(locked.end(), plain.end() - 4, plain.end());
    // Each lock setting gets its own log capture and Rig, so the counts below are per run.
    for (const bool locks : {false, true}) {
        LogCapture cap("vorlane_std::interfaces::ermo", Level::Info);
        Rig rig;
        ErmoRadioConfig r = radio();
        if (locks) {
            r.st_alock = 1000;
            r.lt_alock = 2000;
        }
        auto result = rig.configure(r);
        rig.answer_detect(join({kDetected, firmware(1, 52)}));
        const Bytes& expected = locks ? locked : plain;
        // Reading exactly the expected length before collecting the result also proves the bytes
        // arrive in this order, with no gaps.
        EXPECT_EQ(rig.modem.read(expected.size()), expected);
        ASSERT_TRUE(get_within(result).has_value());
        // Expects "sending 34 config bytes" without locks and "sending 44 config bytes" with them.
        EXPECT_EQ(cap.count(fmt::format("ermo: sending {} config bytes", expected.size())), 1u);
        EXPECT_EQ(cap.count("ermo: config sent and flushed"), 1u);
        // Nothing follows the burst; the procedure writes no further bytes.
        EXPECT_TRUE(rig.modem.pending().empty());
    }
}

TEST(ErmoConfigure, ConfirmationsAreCompared) {
    struct Case {
        const char* what;
        bool defaulted;
        std::uint8_t txpower;
        Bytes confirmations;
        std::optional<std::string> error;  // the mismatch text; none: accepted
        std::optional<std::string> info;   // a line that must have been logged
    };
    const std::uint32_t f = 868'700'000;
    // Encodes a frequency confirmation as four bytes, most significant first.
    auto freq = [](std::uint32_t hz) {
        return frame(0x01,
                     {static_cast<std::uint8_t>(hz >> 24), static_cast<std::uint8_t>(hz >> 16),
                      static_cast<std::uint8_t>(hz >> 8), static_cast<std::uint8_t>(hz)});
    };
    // Frequency may differ by up to 100 Hz either way; 101 Hz is a mismatch. When several
    // frequency frames arrive, only the last is compared, so f + 500 followed by f is accepted.
    const Case cases[] = {
        {"100 Hz above", false, 14, freq(f + 100), {}, {}},
        {"100 Hz below", false, 14, freq(f - 100), {}, {}},
        {"101 Hz above",
         false,
         14,
         freq(f + 101),
         "frequency: requested 868700000 Hz, got 868700101 Hz",
         {}},
        {"101 Hz below",
         false,
         14,
         freq(f - 101),
         "frequency: requested 868700000 Hz, got 868699899 Hz",
         {}},
        {"last frequency wins", false, 14, join({freq(f + 500), freq(f)}), {}, {}},
        {"bandwidth",
         false,
         14,
         frame(0x02, {0x00, 0x03, 0xD0, 0x90}),
         "bandwidth: requested 125000 Hz, got 250000 Hz",
         {}},
        {"defaulted 22 given 17",
         true,
         22,
         frame(0x03, {17}),
         {},
         "ermo0: board maximum is 17 dBm, below the 22 dBm default request; using 17 dBm"},
        {"explicit 22 given 17",
         false,
         22,
         frame(0x03, {17}),
         "tx_power: requested 22 dBm, got 17 dBm",
         {}},
        {"defaulted 22 given 23",
         true,
         22,
         frame(0x03, {23}),
         "tx_power: requested 22 dBm, got 23 dBm",
         {}},
        {"sf", false, 14, frame(0x04, {9}), "sf: requested 8, got 9", {}},
        {"cr", false, 14, frame(0x05, {6}), "cr: requested 5, got 6", {}},
        {"radio state 0", false, 14, frame(0x06, {0x00}), "radio did not turn on", {}},
        {"everything confirmed",
         false,
         14,
         join({freq(f), frame(0x02, {0x00, 0x01, 0xE8, 0x48}), frame(0x03, {14}), frame(0x04, {8}),
               frame(0x05, {5}), frame(0x06, {1})}),
         {},
         {}},
        {"nothing confirmed", false, 14, {}, {}, "ermo0: no radio_state confirmation received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap("vorlane_std::interfaces::ermo", Level::Debug);
        Rig rig;
        ErmoRadioConfig r = radio();
        // A defaulted power that the board reports lower is accepted with an info line. An
        // explicit request, or a board value above the default, is a mismatch.
        r.txpower = c.txpower;
        r.txpower_defaulted = c.defaulted;
        auto result = rig.configure(r);
        rig.answer_detect(join({kDetected, firmware(1, 52)}));
        // Consumes the 34-byte configuration burst, so the confirmations are written only after
        // the modem has been configured.
        EXPECT_EQ(rig.modem.read(34).size(), 34u);
        // An empty write sends nothing, which lets the "nothing confirmed" case run out the
        // confirmation window and still succeed.
        rig.modem.write(c.confirmations);
        const Result got = get_within(result);
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), ErmoError::config_mismatch(*c.error));
            EXPECT_EQ(to_string(got.error()), "radio config mismatch: " + *c.error);
        } else {
            EXPECT_TRUE(got.has_value());
        }
        if (c.info) {
            EXPECT_EQ(cap.count(*c.info), 1u);
        }
        // A missing confirmation is only logged at debug level, one line per parameter, in the
        // order the commands were sent.
        if (c.confirmations.empty()) {
            // All six missing confirmations are named, in order.
            std::vector<std::string> missing;
            for (const auto& m : cap.messages(Level::Debug))
                if (m.find("confirmation received") != std::string::npos) missing.push_back(m);
            EXPECT_EQ(missing,
                      (std::vector<std::string>{"ermo0: no frequency confirmation received",
                                                "ermo0: no bandwidth confirmation received",
                                                "ermo0: no tx_power confirmation received",
                                                "ermo0: no spreading factor confirmation received",
                                                "ermo0: no coding rate confirmation received",
                                                "ermo0: no radio_state confirmation received"}));
        }
    }
}

// Spreading factor 6 is refused with the no-CAD error text under the ConfigMismatch kind.
// Detection has already succeeded, but no configuration byte is written.
TEST(ErmoConfigure, InvalidParametersAreRefusedBeforeAnyConfigurationByte) {
    Rig rig;
    ErmoRadioConfig r = radio();
    r.sf = 6;
    auto result = rig.configure(r);
    rig.answer_detect(join({kDetected, firmware(1, 52)}));
    const Result got = get_within(result);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErmoError::Kind::ConfigMismatch);
    EXPECT_EQ(got.error().text,
              core_ermo::to_string(core_ermo::RadioParamError::SpreadingFactorNoCad));
    EXPECT_TRUE(rig.modem.pending().empty());
}

// The device going away: the end of the stream only shortens the detect window; a read error
// fails the procedure as a serial error. A stream stands in for the device here: a pty whose
// master closes gives the pending read either (the kernel sets the other end closed, which
// reads as an error, a moment before its hangup, which reads as the end), so it could not say
// which outcome is meant.
TEST(ErmoConfigure, DeviceGoneMidProcedure) {
    // Reads end as `read_error` says; writes are taken whole, and counted.
    struct GoneStream final : ByteStream {
        // Stands in for the device. Every read completes with `read_error` and zero bytes; an
        // empty code is the end of the stream.
        GoneStream(asio::any_io_executor e, std::error_code r) : ex(std::move(e)), read_error(r) {}
        asio::any_io_executor get_executor() override { return ex; }
        void async_read_some(std::span<std::uint8_t>, IoHandler h) override {
            // Completions are posted rather than called directly, so each handler runs on the
            // executor after the initiating call returns, as a real stream's would.
            asio::post(ex, [h, e = read_error] { h(e, 0); });
        }
        // Every write is taken whole at once; `written` keeps the running total for the check
        // after the procedure ends.
        void async_write_some(std::span<const std::uint8_t> d, IoHandler h) override {
            written += d.size();
            asio::post(ex, [h, n = d.size()] { h({}, n); });
        }
        void async_flush(DoneHandler h) override {
            asio::post(ex, [h] { h({}); });
        }
        void cancel() override {}
        asio::any_io_executor ex;
        std::error_code read_error;
        // Only the I/O thread touches it until the procedure has ended.
        std::size_t written = 0;
    };
    struct Case {
        const char* what;
        std::error_code read_error;
        ErmoError expected;
    };
    const Case cases[] = {
        {"the end of the stream", {}, ErmoError::not_detected()},
        {"a read error", std::make_error_code(std::errc::io_error),
         ErmoError::serial(std::make_error_code(std::errc::io_error).message())},
    };
    // A fresh I/O thread per case; the stream lives on the test thread's stack and outlives the
    // procedure, since get_within waits for the result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IoThread io;
        GoneStream stream(io.context().get_executor(), c.read_error);
        auto result = io.spawn(ermo_configure(stream, "ermo0", radio(), configure_timings()));
        const Result got = get_within(result);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.expected);
        // The detect command went out before the device was found gone.
        EXPECT_GE(stream.written, 13u);
    }
    EXPECT_EQ(to_string(ErmoError::serial(std::make_error_code(std::errc::io_error).message())),
              "serial port error: Input/output error");
}

TEST(ErmoConfigure, MultiPortChecksVportsAgainstTheReportedChipTypes) {
    // Builds a vport with a one-slot channel whose receiving end is dropped, since only the
    // configuration bytes are checked.
    auto vport = [](std::string name, std::uint8_t index, ErmoRadioConfig r) {
        auto [tx, rx] = channel::bounded<Bytes>(1);
        return ErmoVportConfig{
            std::move(name), tx, std::make_shared<InterfaceStats>(), 1, r, true, index};
    };
    ErmoRadioConfig bad = radio();
    bad.sf = 13;
    struct Case {
        const char* what;
        Bytes interfaces;  // the 0x71 reply, if any
        std::vector<ErmoVportConfig> vports;
        std::optional<std::string> error;
    };
    // Per the texts checked below, this reply makes the device report 2 vports and 2 chip types.
    const Bytes five = frame(0x71, {0, 0x01, 1, 0x02, 9});
    // Index 1 exists on a two-vport device and index 2 does not. Without an interfaces reply,
    // index 7 goes unchecked. An out-of-range spreading factor is refused with the vport name as
    // prefix.
    const Case cases[] = {
        {"index 1 of 2", five, {vport("a", 0, radio()), vport("b", 1, radio())}, {}},
        {"index 2 of 2",
         five,
         {vport("a", 0, radio()), vport("b", 2, radio())},
         "vport 2 for b does not exist on device (2 vports reported)"},
        {"no interfaces reply", {}, {vport("a", 7, radio())}, {}},
        {"invalid radio",
         five,
         {vport("a", 0, bad)},
         "a: " + core_ermo::to_string(core_ermo::RadioParamError::SpreadingFactorOutOfRange)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture cap("vorlane_std::interfaces::ermo", Level::Info);
        Rig rig;
        auto result = rig.io.spawn(
            ermo_configure_multi(*rig.port, "ermo_dev", c.vports, configure_timings()));
        // The multi-vport procedure sends a 16-byte query, which also asks for the interfaces,
        // instead of the 13-byte one.
        EXPECT_EQ(rig.modem.read(16), core_ermo::detect_sequence_with_interfaces());
        rig.modem.write(join({kDetected, firmware(1, 60), c.interfaces}));
        // The burst is checked only on success, since the error cases send nothing after the
        // query.
        if (!c.error) {
            // Each vport's commands behind its select-interface prefix, no radio-off, no
            // read-back.
            Bytes expected;
            for (const auto& v : c.vports) {
                for (const Bytes& cmd :
                     {core_ermo::cmd_frequency(v.radio.frequency),
                      core_ermo::cmd_bandwidth(v.radio.bandwidth),
                      core_ermo::cmd_txpower(v.radio.txpower), core_ermo::cmd_sf(v.radio.sf),
                      core_ermo::cmd_cr(v.radio.cr), core_ermo::cmd_radio_state(1)}) {
                    // Every command is wrapped in its vport's select-interface prefix. The six
                    // commands per vport are concatenated in vport order.
                    const Bytes sel = core_ermo::cmd_select_interface(v.vport_index, cmd);
                    expected.insert(expected.end(), sel.begin(), sel.end());
                }
            }
            EXPECT_EQ(rig.modem.read(expected.size()), expected);
        }
        const Result got = get_within(result);
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), ErmoError::config_mismatch(*c.error));
            // Errors are found before any configuration byte is written.
            EXPECT_TRUE(rig.modem.pending().empty());
        } else {
            ASSERT_TRUE(got.has_value());
            // The chip-type count is 2 with the interfaces reply and 0 without one.
            EXPECT_EQ(cap.count(fmt::format(
                          "ermo_dev: multi-vport configured ({} vports, device reported {} chip "
                          "types)",
                          c.vports.size(), c.interfaces.empty() ? 0 : 2)),
                      1u);
        }
    }
}

}  // namespace
}  // namespace vorlane_std::interfaces::ermo
