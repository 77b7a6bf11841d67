// The builders of "ErmoInterface" and "ErmoMultiInterface" sections: every refusal in its
// order, the limits in the modem's units, and the handles and ids of a good section.
#include <gtest/gtest.h>

#include <cstdlib>

#include <asio/io_context.hpp>

#include "std/src/driver/interface_build/ermo.hpp"
#include "std/tests/build_context.hpp"
#include "std/tests/log_capture.hpp"

using namespace vorlane_std;
using namespace vorlane_std::driver;

namespace {

// A minimal section that builds; each refusal case removes or breaks one field of it.
InterfaceConfig ermo_section() {
    InterfaceConfig c;
    c.name = "radio";
    c.type = "ErmoInterface";
    c.port = "/dev/ttyUSB7";
    c.frequency = 868'100'000;
    c.bandwidth = 125'000;
    c.spreading_factor = 7;
    c.coding_rate = 5;
    return c;
}

// A subinterface with the same radio figures as ermo_section; vport may be passed as absent.
SubinterfaceConfig sub(std::string name, std::optional<std::uint8_t> vport) {
    SubinterfaceConfig s;
    s.name = std::move(name);
    s.vport = vport;
    s.frequency = 868'100'000;
    s.bandwidth = 125'000;
    s.spreading_factor = 7;
    s.coding_rate = 5;
    return s;
}

// The section carries only a port and the subinterfaces; the radio figures come from each
// subinterface.
InterfaceConfig multi_section(std::vector<SubinterfaceConfig> subs) {
    InterfaceConfig c;
    c.name = "multi";
    c.type = "ErmoMultiInterface";
    c.port = "/dev/ttyACM0";
    c.subinterfaces = std::move(subs);
    return c;
}

// The build context uses an io_context executor that these tests never run, so building only
// configures handles.
struct ErmoBuild : ::testing::Test {
    asio::io_context io;
    LoopChannels channels = make_loop_channels();
    BackgroundTasks background;
    InterfaceBuildContext context = test::build_context(io.get_executor(), channels);
};

}  // namespace

// Converts a percentage to hundredths of a percent. 12.5 gives 1250. 700 would be 70000 and is
// clamped to 65535. Negatives and NaN give 0. 0.019 is 1.9 hundredths and gives 1, so the fraction
// is dropped.
TEST(ErmoAirtimeLimit, HundredthsOfAPercent) {
    EXPECT_EQ(ermo_airtime_limit(12.5), 1250u);
    EXPECT_EQ(ermo_airtime_limit(700), 65535u);
    EXPECT_EQ(ermo_airtime_limit(-3), 0u);
    EXPECT_EQ(ermo_airtime_limit(0.019), 1u);
    EXPECT_EQ(ermo_airtime_limit(std::nan("")), 0u);
}

// The cases follow the builder's check order. A frequency past the u32 range is reported even with
// the bandwidth also missing, so that range check comes before the bandwidth presence check. A
// negative power and a power above 37 fail with different messages.
TEST_F(ErmoBuild, ErmoSectionRefusals) {
    struct Case {
        const char* what;
        std::function<void(InterfaceConfig&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"no port", [](auto& c) { c.port.reset(); }, "ErmoInterface requires port"},
        {"no frequency", [](auto& c) { c.frequency.reset(); }, "ErmoInterface requires frequency"},
        {"frequency past u32, before the bandwidth",
         [](auto& c) {
             // 4294967296 is 2^32, one past the largest u32.
             c.frequency = 4'294'967'296;
             c.bandwidth.reset();
         },
         "frequency 4294967296 exceeds u32 range"},
        {"no bandwidth", [](auto& c) { c.bandwidth.reset(); }, "ErmoInterface requires bandwidth"},
        {"no sf", [](auto& c) { c.spreading_factor.reset(); },
         "ErmoInterface requires spreading_factor"},
        {"no cr", [](auto& c) { c.coding_rate.reset(); }, "ErmoInterface requires coding_rate"},
        {"negative power", [](auto& c) { c.tx_power = -1; }, "tx_power -1 out of range (0-37)"},
        {"power above 37", [](auto& c) { c.tx_power = 38; },
         "ErmoInterface: TX power out of range (0-37 dBm)"},
        {"sf 13", [](auto& c) { c.spreading_factor = 13; },
         "ErmoInterface: spreading factor out of range (7-12)"},
        {"capacity 0", [](auto& c) { c.buffer_size = 0; },
         "interface 'radio': buffer_size must be at least 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InterfaceConfig config = ermo_section();
        c.change(config);
        auto built = ermo_builder(3, config, context, background);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().kind(), DriverErrorKind::Config);
        EXPECT_EQ(built.error().text(), c.error);
    }

    ::setenv("VORLANE_JITTER_ARM", "5", 1);
    // A jitter-arm value of 5 from the environment is refused at build time; only the start of the
    // message is compared, and the variable is unset straight after.
    auto built = ermo_builder(3, ermo_section(), context, background);
    ::unsetenv("VORLANE_JITTER_ARM");
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().text().starts_with("VORLANE_JITTER_ARM=5: expected one of 1 ("));
}

// build_interface dispatches on the section type. The name and id come from the id 3 passed in.
// The bitrate follows 7 × 125000 / 2^7 × 4/5 = 5468.75, truncated to 5468.
TEST_F(ErmoBuild, ErmoSectionBuildsOneHandle) {
    LogCapture cap(std::vector<std::string>{std::string(kErmoBuildTarget)});
    InterfaceConfig config = ermo_section();
    config.frequency = 868'650'000;  // reaches into 868.6-868.7 MHz
    config.tx_power = 14;
    config.airtime_limit_short = 12.5;
    auto built = build_interface(3, config, context, background);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    ASSERT_EQ(built->size(), 1u);
    const auto& h = built->front();
    EXPECT_EQ(h.info.name, "ermo_3");
    EXPECT_EQ(h.info.interface_id, 3u);
    EXPECT_EQ(h.info.kind, 4u);
    EXPECT_EQ(h.info.bitrate, 5468u);
    // With a 125 kHz bandwidth centred on 868.65 MHz, the channel spans 868.5875 to 868.7125 MHz
    // and so overlaps 868.6-868.7; the warning is logged once.
    EXPECT_EQ(cap.count("ErmoInterface: frequency 868650000 Hz with bandwidth 125000 Hz overlaps "
                        "the 868.6-868.7 MHz band"),
              1u);
    EXPECT_EQ(cap.count("Ermo interface on /dev/ttyUSB7 (freq=868650000 Hz, sf=7, bw=125000 Hz, "
                        "cr=5, txp=14 dBm, jitter_arm=1, frame_class="),
              1u);
}

// The counter is reset to 10 before each case. The first subinterface takes the section's id 3,
// and each later enabled one draws from the counter. A failure keeps ids already drawn, as the
// second case shows ending at 11. A disabled subinterface draws none, so three enabled give ids 3,
// 10 and 11 and leave the counter at 12.
TEST_F(ErmoBuild, MultiSectionRefusalsAndIds) {
    struct Case {
        const char* what;
        std::vector<SubinterfaceConfig> subs;
        std::string error;            // empty: built
        std::uint64_t next_id_after;  // the counter after the build
    };
    SubinterfaceConfig off = sub("off", 1);
    off.enabled = false;
    SubinterfaceConfig no_sf = sub("c", 2);
    no_sf.spreading_factor.reset();
    SubinterfaceConfig no_cr = sub("c", 2);
    no_cr.coding_rate.reset();
    SubinterfaceConfig far = sub("c", 2);
    far.frequency = 4'294'967'296;
    far.bandwidth.reset();
    SubinterfaceConfig bad_sf = sub("c", 2);
    bad_sf.spreading_factor = 6;
    const Case cases[] = {
        {"second lacks vport",
         {sub("a", 0), sub("b", {})},
         "ErmoMultiInterface subinterface 'b' requires vport",
         10},
        {"third fails: the second's id is kept",
         {sub("a", 0), sub("b", 1), no_sf},
         "ErmoMultiInterface subinterface 'c' requires spreadingfactor",
         11},
        {"no cr", {no_cr}, "ErmoMultiInterface subinterface 'c' requires codingrate", 10},
        {"frequency past u32", {far}, "frequency 4294967296 exceeds u32 range", 10},
        {"sf 6",
         {bad_sf},
         "ErmoMultiInterface subinterface 'c': SF5 and SF6 have no published "
         "channel-activity-detection threshold, so the driver cannot carrier-sense at them (7-12)",
         10},
        {"vport 11",
         {sub("a", 11)},
         "ErmoMultiInterface subinterface 'a' vport 11 out of range (0-10)",
         10},
        {"vport 10", {sub("a", 10)}, "", 10},
        {"nothing enabled", {off}, "ErmoMultiInterface 'multi' has no enabled subinterfaces", 10},
        {"three enabled, one off", {sub("a", 0), off, sub("b", 1), sub("c", 2)}, "", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        context.next_interface_id->store(10);
        auto built = ermo_multi_builder(3, multi_section(c.subs), context, background);
        EXPECT_EQ(context.next_interface_id->load(), c.next_id_after);
        if (!c.error.empty()) {
            ASSERT_FALSE(built.has_value());
            EXPECT_EQ(built.error().kind(), DriverErrorKind::Config);
            EXPECT_EQ(built.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(built.has_value()) << built.error().text();
        std::vector<std::uint64_t> ids;
        std::vector<std::string> names;
        for (const auto& h : *built) {
            ids.push_back(h.info.interface_id);
            names.push_back(h.info.name);
        }
        // Only the three-handle case checks ids and names; the single "vport 10" build is checked
        // for success and the counter only.
        if (built->size() == 3) {
            EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 10, 11}));
            EXPECT_EQ(names, (std::vector<std::string>{"ermo_multi_3[a]", "ermo_multi_3[b]",
                                                       "ermo_multi_3[c]"}));
        }
    }
    // A multi section without a port is refused with its own message, even though its one
    // subinterface is complete.
    InterfaceConfig no_port = multi_section({sub("a", 0)});
    no_port.port.reset();
    auto built = ermo_multi_builder(3, no_port, context, background);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().text(), "ErmoMultiInterface requires port");
}
