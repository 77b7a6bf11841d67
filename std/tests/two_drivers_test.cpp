// Two real drivers joined over the shared-instance socket: a packet from B's loop reaches a
// destination on A, seen by A's hook, and both stop within the bound.
#include "std/tests/two_drivers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace vorlane_std;
using namespace vorlane_std::test;
using vorlane_core::Bytes;
using vorlane_core::DestinationType;

namespace {

TEST(TwoDrivers, APacketFromBReachesADestinationOnA) {
    TwoDrivers pair;
    auto seen = std::make_shared<std::atomic<int>>(0);
    pair.set_processor(
        Side::A, std::make_unique<HookFns>([seen](auto&, const auto& event) {
            if (const auto* p = std::get_if<vorlane_core::node_event::PacketReceived>(&event);
                p && p->data == Bytes{1, 2, 3})
                seen->fetch_add(1);
            return vorlane_core::NodeOutput{};
        }));
    ASSERT_TRUE(pair.start());
    const auto on_a = pair.add_destination(Side::A, DestinationType::Single, "pair", {"smoke"});
    ASSERT_TRUE(pair.announce_and_wait(Side::A, on_a));

    auto sent = pair.with_core(Side::B, [&](auto& core) {
        const Bytes data{1, 2, 3};
        return core.send_packet(on_a, data);
    });
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(pair.send(Side::B, std::move(sent->output)));
    EXPECT_TRUE(wait_until([&] { return seen->load() == 1; }, kTwoDriversBound));
    EXPECT_TRUE(pair.stop());
}

// A client that announces as soon as it has joined, before or after the instance has attached
// it, is heard: the announce waits in the socket until the instance reads it.
TEST(TwoDrivers, AnAnnounceRightAfterJoiningReachesTheInstance) {
    for (const bool wait_for_attach : {false, true}) {
        SCOPED_TRACE(wait_for_attach ? "after the attach" : "before the attach");
        TwoDrivers pair;
        ASSERT_TRUE(pair.start(wait_for_attach));
        const auto on_b = pair.add_destination(Side::B, DestinationType::Single, "pair", {"early"});
        EXPECT_TRUE(pair.announce_and_wait(Side::B, on_b));
        EXPECT_TRUE(pair.stop());
    }
}

}  // namespace
