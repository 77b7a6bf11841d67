// The daemon's own mailbox on a bare node core: construction, the announce timer and the
// feedback bound of its drain.
#include <gtest/gtest.h>

#include "core/tests/node_sim.hpp"
#include "daemon/src/mailbox/mailbox.hpp"
#include "umbel/tests/router_fixture.hpp"

namespace pelmard::test {
namespace {

using vorlane_core::Identity;
using vorlane_core::NodeCore;
using vorlane_core::NodeOutput;

// A bare node core with a fixed test identity and a console channel; the mailbox gets the sending
// end, and the test reads the receiving end.
struct SoloMailbox {
    vorlane_core::test::Solo solo;
    Identity identity = vorlane_umbel::test::test_identity(3);
    std::pair<ConsoleSender, ConsoleReceiver> console = console_channel();

    Mailbox make(MailboxSettings settings) {
        auto m = Mailbox::create(*solo.core, identity, std::move(settings), console.first);
        EXPECT_TRUE(m) << (m ? "" : m.error());
        return std::move(*m);
    }
    // The ticks (by monotonic time) at which a delivery announce went out.
    std::vector<std::uint64_t> announces(
        Mailbox& m, std::uint64_t until, std::uint64_t step,
        std::vector<std::optional<std::uint64_t>>* deadlines = nullptr) {
        std::vector<std::uint64_t> at;
        // Runs from 0 to until inclusive, setting the clock before each tick. An announce is
        // credited to the tick after which its event is drained, so the reported times are
        // multiples of step.
        for (std::uint64_t t = 0; t <= until; t += step) {
            solo.time->set_monotonic_ms(t);
            NodeOutput out;
            m.tick(*solo.core, t, out);
            if (deadlines) deadlines->push_back(out.next_deadline_ms);
            while (auto e = console.second.try_receive())
                if (std::holds_alternative<ConsoleEvent::DeliveryAnnounceSent>(e->kind))
                    at.push_back(t);
        }
        return at;
    }
};

// The interval is in seconds: 60 spaces announces 60'000 ms apart in the cases below.
MailboxSettings timer(bool at_start, std::optional<std::uint64_t> interval) {
    MailboxSettings s;
    s.announce_at_start = at_start;
    s.announce_interval = interval;
    return s;
}

TEST(MailboxAnnounce, TimerFollowsItsSettings) {
    {
        SoloMailbox s;
        Mailbox m = s.make(timer(true, std::nullopt));
        std::vector<std::optional<std::uint64_t>> deadlines;
        // An announce at start with no interval gives one announce at 10 s, after which the timer
        // is Disabled.
        EXPECT_EQ(s.announces(m, 100'000, 500, &deadlines), (std::vector<std::uint64_t>{10'000}));
        // Ticks 0 to 9'500 at 500 ms steps are indices 0 to 19, and each must ask for a wake-up no
        // later than 10'000.
        for (std::size_t i = 0; i < 20; ++i) {  // ticks before the announce
            ASSERT_TRUE(deadlines[i]);
            EXPECT_LE(*deadlines[i], 10'000u);
        }
        EXPECT_TRUE(std::holds_alternative<Mailbox::Disabled>(m.announce_state()));
    }
    {
        SoloMailbox s;
        Mailbox m = s.make(timer(true, 60));
        // The first announce still comes at 10 s, then one every 60 s: 10'000, 70'000 and 130'000.
        EXPECT_EQ(s.announces(m, 140'000, 500),
                  (std::vector<std::uint64_t>{10'000, 70'000, 130'000}));
    }
    {
        SoloMailbox s;
        Mailbox m = s.make(timer(false, 60));
        // Without an announce at start, the first comes one interval in, at 60'000, then at
        // 120'000.
        EXPECT_EQ(s.announces(m, 130'000, 500), (std::vector<std::uint64_t>{60'000, 120'000}));
    }
    {
        SoloMailbox s;
        Mailbox m = s.make(MailboxSettings{});
        EXPECT_TRUE(s.announces(m, 100'000, 1000).empty());
        EXPECT_TRUE(std::holds_alternative<Mailbox::Disabled>(m.announce_state()));
    }
}

TEST(MailboxCreate, ReportsWhatItCouldNotBuild) {
    SoloMailbox s;
    auto public_only = Identity::from_public_key(s.identity.public_key_bytes());
    ASSERT_TRUE(public_only);
    // An identity holding only a public key is refused with a prefixed message, and no delivery
    // destination is registered.
    auto refused = Mailbox::create(*s.solo.core, *public_only, {}, s.console.first);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("the identity has no private key: "))
        << refused.error();
    EXPECT_FALSE(s.solo->destinations.contains(vorlane_umbel::test::delivery_hash(s.identity)));

    Mailbox m = s.make({});
    EXPECT_TRUE(s.solo->destinations.contains(m.delivery_hash()));
    // A successful create sends MailboxReady, carrying the delivery hash, as the first console
    // event.
    auto ready = s.console.second.try_receive();
    ASSERT_TRUE(ready);
    EXPECT_EQ(std::get<ConsoleEvent::MailboxReady>(ready->kind).delivery, m.delivery_hash());
}

// A propagation client that answers every node event with one more node event: a chain that
// only the feedback bound ends.
struct EchoClient final : vorlane_umbel::PropagationClient {
    int* calls;
    explicit EchoClient(int* c) : calls(c) {}
    // Counts each call and answers with one more PathLost event, so each drained output produces
    // another.
    std::expected<vorlane_umbel::RouterOutput, vorlane_umbel::RouterError> on_event(
        vorlane_umbel::UmbelRouter&, NodeCore&, const vorlane_core::NodeEvent&, double) override {
        ++*calls;
        vorlane_umbel::RouterOutput out;
        out.node.events.emplace_back(vorlane_core::node_event::PathLost{});
        return out;
    }
    std::expected<vorlane_umbel::RouterOutput, vorlane_umbel::RouterError> tick(
        vorlane_umbel::UmbelRouter&, NodeCore&, double) override {
        return vorlane_umbel::RouterOutput{};
    }
    std::optional<std::uint64_t> path_wait_deadline() const override { return std::nullopt; }
};

// One starting PathLost output leads to eight client calls before the drain stops; out then holds
// nine events, the starting one plus eight echoes.
TEST(MailboxDrain, NodeEventsAreFedBackEightOutputsDeep) {
    SoloMailbox s;
    Mailbox m = s.make({});
    int calls = 0;
    // Replaces the router's propagation client; the echo ignores the router and the node core it
    // is given.
    m.router().propagation = std::make_unique<EchoClient>(&calls);
    vorlane_umbel::RouterOutput start;
    start.node.events.emplace_back(vorlane_core::node_event::PathLost{});
    NodeOutput out;
    m.drain_output(*s.solo.core, std::move(start), out);
    EXPECT_EQ(calls, 8);
    // Every event of every output still reaches the caller, in order.
    EXPECT_EQ(out.events.size(), 9u);
}

}  // namespace
}  // namespace pelmard::test
