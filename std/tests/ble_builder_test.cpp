// The builder of BLEInterface sections: its checks and their texts, the handle it returns and
// its log line. The interface's session never starts here (the context's runtime is not run).
#include <gtest/gtest.h>

#include <cmath>

#include <asio/io_context.hpp>

#include "std/src/driver/interface_build/ble.hpp"
#include "std/tests/log_capture.hpp"

namespace vorlane_std::driver {
namespace {

// Each test gets its own context on a fresh io_context and fresh loop channels. The interface id
// counter starts at 10, but the built handle takes its id from the index passed to
// build_interface, not from this counter.
struct BleBuilderTest : ::testing::Test {
    asio::io_context io;
    LoopChannels channels = make_loop_channels();
    BackgroundTasks background;
    InterfaceBuildContext context{
        .executor = io.get_executor(),
        .next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(10),
        .interface_channel = channels.senders.new_interfaces,
        .reconnected_notice = channels.senders.reconnected,
        .connected_notice = channels.senders.synthesize_tunnel,
        .ble_notice = channels.senders.peer_events,
        .interface_registry = std::make_shared<InterfaceRegistry>(),
    };

    // Only name and type are set, so every other field keeps its default. The second test shows
    // what these defaults produce: both roles on, max_links 4, min_rssi -85 dBm and no peer lists.
    static InterfaceConfig section() {
        InterfaceConfig c;
        c.name = "radio";
        c.type = "BLEInterface";
        return c;
    }
    // The index 3 given here is why the handle is named "ble_3" and carries interface_id 3.
    BuildResult build(const InterfaceConfig& c) {
        return build_interface(3, c, context, background);
    }
};

TEST_F(BleBuilderTest, RefusesBadSectionsWithTheirTexts) {
    const std::string both_off =
        "BLEInterface with enable_central = no and enable_peripheral = no would neither scan nor "
        "advertise; enable at least one role";
    struct Case {
        std::function<void(InterfaceConfig&)> set;
        std::string text;
    };
    // 86400.5 and -1 fall just outside the range, and 86400 itself is accepted in the next test,
    // so both bounds are inclusive. NaN compares false against both bounds, yet it is still
    // refused, and it is printed as "nan".
    const Case cases[] = {
        {[](InterfaceConfig& c) { c.discovery_interval = 86400.5; },
         "BLEInterface discovery_interval must be between 0 and 86400 seconds, got 86400.5"},
        {[](InterfaceConfig& c) { c.discovery_interval = -1; },
         "BLEInterface discovery_interval must be between 0 and 86400 seconds, got -1"},
        {[](InterfaceConfig& c) { c.discovery_interval = std::nan(""); },
         "BLEInterface discovery_interval must be between 0 and 86400 seconds, got nan"},
        {[](InterfaceConfig& c) {
             // The first entry is a valid lowercase colon form. The second has 10 hex digits,
             // which matches none of the 12, 8 or 32 digit forms, and the error quotes only that
             // entry, verbatim.
             c.initiate_only = std::vector<std::string>{"aa:bb:cc:dd:ee:ff", "AABBCCDDEE"};
         },
         "BLEInterface initiate_only entry 'AABBCCDDEE' is neither a BLE address "
         "(AA:BB:CC:DD:EE:FF or 12 hex digits) nor a peer identity (8 or 32 hex digits)"},
        {[](InterfaceConfig& c) { c.accept_only = std::vector<std::string>{"aa:bb:cc"}; },
         "BLEInterface accept_only entry 'aa:bb:cc' is neither a BLE address "
         "(AA:BB:CC:DD:EE:FF or 12 hex digits) nor a peer identity (8 or 32 hex digits)"},
        {[](InterfaceConfig& c) {
             // The refusal for both roles off comes even with a valid initiate_only list, whose 8
             // hex digits form a peer identity. So the role check does not depend on the lists.
             c.enable_central = false;
             c.enable_peripheral = false;
             c.initiate_only = std::vector<std::string>{"0a0b0c0d"};
         },
         both_off},
    };
    // Each case starts from a fresh section, so only its own change is in play.
    for (const auto& c : cases) {
        InterfaceConfig config = section();
        c.set(config);
        auto built = build(config);
        // If a bad section is built anyway, ASSERT stops the loop and prints the expected text.
        ASSERT_FALSE(built.has_value()) << c.text;
        EXPECT_EQ(built.error().kind(), DriverErrorKind::Config);
        EXPECT_EQ(built.error().text(), c.text);
    }
}

TEST_F(BleBuilderTest, BuildsOneHandleAndSaysWhatItRuns) {
    // The capture stays open across both builds, and each build's summary line is counted
    // separately.
    LogCapture cap(kBleBuildTarget, vorlane_core::log::Level::Info);
    InterfaceConfig config = section();
    config.discovery_interval = 86400;
    auto built = build(config);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    ASSERT_EQ(built->size(), 1u);
    const interfaces::InterfaceHandle& h = built->front();
    EXPECT_EQ(h.info.name, "ble_3");
    EXPECT_EQ(h.info.interface_id, 3u);
    EXPECT_EQ(h.info.bitrate, 700000u);
    EXPECT_EQ(h.info.kind, 10u);
    EXPECT_FALSE(h.info.hw_mtu.has_value());
    // The stats report online right after the build, while ready stays unset.
    EXPECT_TRUE(h.stats->online.load());
    EXPECT_FALSE(h.ready->is_ready());
    EXPECT_EQ(cap.count("BLE interface on default adapter (central=true, peripheral=true, "
                        "max_links=4, min_rssi=-85 dBm, initiate_only=any, accept_only=any)"),
              1u);

    config = section();
    config.device = "hci1";
    config.enable_central = false;
    config.max_connections = 2;
    config.min_rssi = -70;
    // The padded entry passes validation and the empty one is not counted. The colon and 12-digit
    // spellings of the same address are not merged, which gives "2 peer(s)".
    config.accept_only = std::vector<std::string>{"aa:bb:cc:dd:ee:ff", " AABBCCDDEEFF ", ""};
    ASSERT_TRUE(build(config).has_value());
    EXPECT_EQ(cap.count("BLE interface on hci1 (central=false, peripheral=true, max_links=2, "
                        "min_rssi=-70 dBm, initiate_only=any, accept_only=2 peer(s))"),
              1u);
}

}  // namespace
}  // namespace vorlane_std::driver
