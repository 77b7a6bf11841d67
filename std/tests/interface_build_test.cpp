// The interface contract's ready latch and the builder dispatch: the checks every kind shares,
// the table of type names, the unknown-type warning and the ingress-control rule.
#include "std/src/driver/interface_build/interface_build.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "std/src/interfaces/ready_wait.hpp"
#include "std/tests/build_context.hpp"
#include "std/tests/log_capture.hpp"

using namespace vorlane_std;
using namespace vorlane_std::driver;
using namespace std::chrono_literals;

namespace {

InterfaceConfig section(std::string name, std::string type) {
    InterfaceConfig c;
    c.name = std::move(name);
    c.type = std::move(type);
    return c;
}

struct BuildFixture : ::testing::Test {
    asio::io_context io;
    LoopChannels channels = make_loop_channels();
    BackgroundTasks background;
    InterfaceBuildContext context = test::build_context(io.get_executor(), channels);

    // Every build in these tests passes 3 as the first argument, together with the fixture's
    // shared context and background list.
    BuildResult build(const InterfaceConfig& c) {
        return build_interface(3, c, context, background);
    }
};

}  // namespace

// Before set_ready, a timed wait fails and a coroutine waiting through async_wait_ready stays
// parked. A single set_ready must release both the thread and the coroutine.
TEST(ReadyLatch, WakesThreadAndCoroutineWaitersOnce) {
    interfaces::ReadyLatch latch;
    EXPECT_FALSE(latch.is_ready());
    EXPECT_FALSE(latch.wait_for(1ms));

    asio::io_context io;
    bool woken = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await interfaces::async_wait_ready(latch);
            woken = true;
        },
        asio::detached);
    // poll runs only the handlers that are ready, so the coroutine stops at the unready latch and
    // woken stays false.
    io.poll();
    EXPECT_FALSE(woken);

    // The 10 s bound makes a missed wakeup fail the test instead of hanging it.
    std::thread waiter([&] { EXPECT_TRUE(latch.wait_for(10s)); });
    EXPECT_TRUE(latch.set_ready());
    // Only the first setter reports the change; the latch never goes back.
    EXPECT_FALSE(latch.set_ready());
    waiter.join();
    // The coroutine resumes on the io_context, so the context has to run after set_ready before
    // woken can turn true.
    io.run_for(5s);
    EXPECT_TRUE(woken);
    EXPECT_TRUE(latch.is_ready());

    // A latch made ready does not park anyone.
    interfaces::ReadyLatch ready(true);
    EXPECT_TRUE(ready.wait_for(0ms));
}

// Both configs are valid sections apart from the knob. KISS fails the kind-support check, and Ermo
// passes that check but fails because of the passphrase alone. Both errors have to be of kind
// Config and match the text exactly.
TEST_F(BuildFixture, SharedChecksComeBeforeTheKind) {
    InterfaceConfig kiss = section("tnc", "KISSInterface");
    kiss.test_drop_direct_ingress = true;
    InterfaceConfig ermo = section("radio", "ErmoInterface");
    ermo.test_drop_direct_ingress = true;
    ermo.passphrase = "secret";
    const struct {
        InterfaceConfig config;
        std::string text;
    } cases[] = {
        {kiss,
         "interface 'tnc': test_drop_direct_ingress is only supported on ErmoInterface and "
         "SerialInterface, not KISSInterface"},
        {ermo,
         "interface 'radio': test_drop_direct_ingress is incompatible with IFAC "
         "(networkname/passphrase): IFAC prepends material before the flags byte, so the wire "
         "hops byte is no longer at raw[1]; remove the IFAC keys or the test knob"},
    };
    for (const auto& c : cases) {
        auto built = build(c.config);
        ASSERT_FALSE(built.has_value()) << c.text;
        EXPECT_EQ(built.error().kind(), DriverErrorKind::Config);
        EXPECT_EQ(built.error().text(), c.text);
    }
}

// An unknown type is not an error: the build succeeds with an empty result, logs one warning per
// type and registers nothing.
TEST_F(BuildFixture, UnknownTypesAreSkippedWithAWarning) {
    LogCapture log(std::string(kInterfaceBuildTarget), vorlane_core::log::Level::Warn);
    // Type names are compared exactly: a different letter case is another type.
    for (const char* type : {"ermoInterface", "BackboneInterface", "", " TCPClientInterface"}) {
        auto built = build(section("x", type));
        ASSERT_TRUE(built.has_value()) << type;
        EXPECT_TRUE(built->empty());
        // The messages are read after each build and counted by their exact text, so each type
        // must produce exactly one warning.
        const auto lines = log.messages();
        EXPECT_EQ(
            std::count(lines.begin(), lines.end(), fmt::format("Unknown interface type: {}", type)),
            1)
            << type;
    }
    EXPECT_TRUE(sync_ext::lock_or_recover(*context.interface_registry)->empty());
}

// The table's order has to match this list entry for entry. Only rows without a builder are built
// here, and each must fail with the "not available yet" text.
TEST_F(BuildFixture, EveryKindHasARowAndKindsNotBuiltYetSaySo) {
    const char* kinds[] = {"TCPClientInterface", "TCPServerInterface", "UDPInterface",
                           "ErmoInterface",      "ErmoMultiInterface", "SerialInterface",
                           "KISSInterface",      "AX25KISSInterface",  "BLEInterface",
                           "PipeInterface",      "AutoInterface",      "I2PInterface"};
    ASSERT_EQ(builder_table().size(), std::size(kinds));
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        EXPECT_EQ(builder_table()[i].type, kinds[i]);
        if (builder_table()[i].builder) continue;
        auto built = build(section("x", kinds[i]));
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().text(),
                  fmt::format("interface type {} is not available yet", kinds[i]));
    }
}

// An explicit ingress_control decides on its own. Otherwise TCPServerInterface accepts inbound,
// the client, backbone and UDP kinds do not, and I2PInterface follows connectable, false when it
// is unset. Any other name, even an unknown one, accepts inbound.
TEST(InterfaceConfigIngress, FollowsTheKindUnlessGiven) {
    const struct {
        const char* type;
        std::optional<bool> connectable;
        std::optional<bool> ingress_control;
        bool expected;
    } cases[] = {
        {"TCPClientInterface", {}, {}, false},
        {"BackboneClientInterface", {}, {}, false},
        {"UDPInterface", {}, {}, false},
        {"TCPServerInterface", {}, {}, true},
        {"I2PInterface", {}, {}, false},
        {"I2PInterface", false, {}, false},
        {"I2PInterface", true, {}, true},
        {"KISSInterface", {}, {}, true},
        {"AB", {}, {}, true},
        {"TCPClientInterface", {}, true, true},
        {"TCPServerInterface", {}, false, false},
        {"I2PInterface", true, false, false},
    };
    for (const auto& c : cases) {
        InterfaceConfig config = section("x", c.type);
        config.connectable = c.connectable;
        config.ingress_control = c.ingress_control;
        EXPECT_EQ(config.accepts_inbound(), c.expected) << c.type;
    }
}

// The handles run in the order they were pushed, and the second stop finds nothing left, so the
// result is "ab" and not "abab".
TEST(BackgroundTasksTest, StopHandlesFireOnceInOrder) {
    BackgroundTasks tasks;
    std::string fired;
    sync_ext::lock_or_recover(tasks)->push_back([&] { fired += "a"; });
    sync_ext::lock_or_recover(tasks)->push_back([&] { fired += "b"; });
    stop_background_tasks(tasks);
    stop_background_tasks(tasks);
    EXPECT_EQ(fired, "ab");
}
