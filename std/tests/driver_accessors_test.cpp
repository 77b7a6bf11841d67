// GaldenNode's accessors over a real node core, and the completion handles its two waits
// return: immediate answers from the table's memories, withdrawal on drop, and the answer
// reaching both a plain thread and an Asio coroutine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/src/identity.hpp"
#include "core/src/node/node.hpp"
#include "core/src/random.hpp"
#include "std/src/driver/completion_handle_async.hpp"
#include "std/src/driver/node.hpp"
#include "std/src/driver/wall_clock.hpp"
#include "std/tests/completion_events.hpp"
#include "std/tests/node_core_fixture.hpp"

using namespace vorlane_std;
using namespace vorlane_std::driver;
using namespace std::chrono_literals;
using namespace vorlane_std::test;
using Kind = CompletionFailure::Kind;

namespace {

// Only the first byte is set to n, so different small n give different hashes within one test.
vorlane_core::DestinationHash destination(std::uint8_t n) {
    vorlane_core::DestinationHash d;
    d.bytes[0] = n;
    return d;
}

// A success is mapped to NodeStopped with reason 0xFF, a reason no case expects, so an answer that
// succeeded never compares equal to an expected failure.
CompletionFailure failure_of(const auto& answer) {
    return answer.has_value() ? CompletionFailure{Kind::NodeStopped, 0xFF} : answer.error();
}

// Drops `handle` while this thread holds the table's lock: a drop that reached for the table
// would be a re-entrant lock, which fails the thread.
template <class H>
void drop_holding_table_lock(Completions& completions, std::optional<H>& handle) {
    // The guard lives until the function returns, so the reset below runs with the table's lock
    // held.
    auto held = completions.lock();
    handle.reset();
}

class NodeAccessors : public ::testing::Test {
protected:
    std::shared_ptr<vorlane_core::ManualTime> time = std::make_shared<vorlane_core::ManualTime>();
    GaldenNode node{SharedNodeCore(test::make_node_core(time)), {}, nullptr, false, 3600, 256, 128};
    Completions& table = *node.completions;

    // Counts the keys in the waiters map, not the handles: two waits on one link share a key and
    // count once.
    std::size_t waiting() { return table.lock()->waiters.size(); }
};

TEST_F(NodeAccessors, SynchronousLookups) {
    const auto d = destination(1);
    EXPECT_FALSE(node.has_path(d));
    {
        auto core = sync_ext::lock_or_recover(*node.node_core);
        vorlane_core::PathEntry entry;
        entry.interface = 3;
        // The largest expiry keeps the entry valid whatever time the ManualTime clock shows.
        entry.expires = ~0ull;
        entry.hops = 2;
        core->transport.storage.insert_path(d, entry);
    }
    // The entry over interface 3 now makes a path to d.
    EXPECT_TRUE(node.has_path(d));
    // Over an interface the transport lists as offline the entry stays but is no path.
    sync_ext::lock_or_recover(*node.node_core)->transport.rediscovery_interfaces.insert(3);
    EXPECT_FALSE(node.has_path(d));
    EXPECT_NE(sync_ext::lock_or_recover(*node.node_core)->transport.storage.get_path(d), nullptr);

    // A fixed seed gives the same identity on every run.
    vorlane_core::SeededRandom rng(9);
    const auto known = vorlane_core::Identity::from_rng(rng);
    sync_ext::lock_or_recover(*node.node_core)
        ->transport.storage.insert_known_identity(destination(2), known);
    // The recalled identity must match the stored one both by hash and by public key bytes;
    // destination 3 was never stored, so nothing is recalled for it.
    const auto recalled = node.recall_identity(destination(2));
    ASSERT_TRUE(recalled);
    EXPECT_EQ(recalled->hash(), known.hash());
    EXPECT_EQ(recalled->public_key_bytes(), known.public_key_bytes());
    EXPECT_FALSE(node.recall_identity(destination(3)));

    const auto own = sync_ext::lock_or_recover(*node.node_core)->transport.identity.hash();
    EXPECT_EQ(node.transport_identity_hash(), own);
}

// Waits the table can answer at registration: answered at once with waiter id 0, nothing
// registered, and a drop that never reaches for the table, whether the answer was taken or not.
TEST_F(NodeAccessors, ImmediateAnswers) {
    struct Case {
        const char* name;
        std::vector<NodeEvent> before;
        bool close = false;
        bool response_wait = false;
        std::optional<CompletionFailure> expected;  // none: Established
    };
    const std::vector<Case> cases = {
        {"live link", {established(link(1))}, false, false, std::nullopt},
        {"link closed earlier, reason kept",
         {established(link(1)), closed(link(1), 7)},
         false,
         false,
         CompletionFailure{Kind::LinkClosed, 7}},
        {"response arrived earlier",
         {response(link(1), request(1), {1, 2, 3})},
         false,
         true,
         CompletionFailure{Kind::ResponseArrivedEarlier, 0}},
        {"request timed out",
         {timed_out(request(1))},
         false,
         true,
         CompletionFailure{Kind::TimedOut, 0}},
        {"request's link closed",
         {closed(link(1), 3)},
         false,
         true,
         CompletionFailure{Kind::LinkClosed, 3}},
        // The request outcome is searched before the link's.
        {"response, then its link closed",
         {response(link(1), request(1), {}), closed(link(1), 3)},
         false,
         true,
         CompletionFailure{Kind::ResponseArrivedEarlier, 0}},
        {"link wait after stop",
         {established(link(1))},
         true,
         false,
         CompletionFailure{Kind::NodeStopped, 0}},
        {"response wait after stop", {}, true, true, CompletionFailure{Kind::NodeStopped, 0}},
    };
    // Each case installs a fresh table into the node, so events and closing from one case never
    // answer another case's wait.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = std::make_shared<Completions>();
        node.completions = fresh;
        for (const auto& e : c.before)
            fresh->observe_event(e);
        // Closing comes after the recorded events, so in "link wait after stop" NodeStopped wins
        // even though the link was established.
        if (c.close) fresh->close();

        // `make` builds the wait under test; the first handle is asked with a zero timeout, so
        // only an answer ready at registration passes.
        const auto check = [&](auto make) {
            auto taken = make();
            EXPECT_EQ(taken.waiter_id(), 0u);
            const auto answer = taken.wait_for(0ms);
            ASSERT_TRUE(answer);
            EXPECT_TRUE(taken.done());
            if (c.expected)
                EXPECT_EQ(failure_of(*answer), *c.expected);
            else
                EXPECT_TRUE(answer->has_value());

            // decltype(make()) only names the handle type; make is not called there.
            std::optional<decltype(make())> untaken;
            untaken.emplace(make());
            EXPECT_EQ(untaken->waiter_id(), 0u);
            EXPECT_TRUE(fresh->lock()->waiters.empty());
            // The second handle's answer was never taken; dropping it under the table's lock shows
            // that this drop also leaves the table alone.
            drop_holding_table_lock(*fresh, untaken);
        };
        if (c.response_wait)
            check([&] { return node.wait_for_response(request(1), link(1)); });
        else
            check([&] { return node.await_link_established(link(1)); });
    }
}

TEST_F(NodeAccessors, DroppedBeforeItsAnswerLeavesNoWaiter) {
    std::optional<LinkCompletion> dropped_link;
    dropped_link.emplace(node.await_link_established(link(1)));
    auto kept_link = node.await_link_established(link(1));
    std::optional<ResponseCompletion> dropped_response;
    dropped_response.emplace(node.wait_for_response(request(1), link(1)));
    // Registered waits get nonzero ids, distinct even for the same link.
    EXPECT_NE(dropped_link->waiter_id(), 0u);
    EXPECT_NE(dropped_link->waiter_id(), kept_link.waiter_id());
    // Two handles wait on link(1) and one on the response, giving two keys: link(1) and the
    // response's key.
    EXPECT_EQ(waiting(), 2u);

    dropped_link.reset();
    dropped_response.reset();
    {
        auto s = table.lock();
        // After the two drops only link(1)'s key remains, holding just the kept handle.
        ASSERT_EQ(s->waiters.size(), 1u);
        const auto& left = s->waiters.at(CompletionKey::link(link(1)));
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].waiter_id, kept_link.waiter_id());
    }

    // The response answers nobody now, since its waiter was dropped; the established event answers
    // the kept link wait and empties the table.
    table.observe_event(response(link(1), request(1), {9}));
    table.observe_event(established(link(1)));
    EXPECT_EQ(waiting(), 0u);
    EXPECT_TRUE(kept_link.wait().has_value());
}

TEST_F(NodeAccessors, DroppedAfterItsAnswerDoesNotCancel) {
    std::optional<ResponseCompletion> answered;
    answered.emplace(node.wait_for_response(request(2), link(1)));
    // With no answer yet, a 1ms wait returns nothing and the handle is not done.
    EXPECT_FALSE(answered->wait_for(1ms));
    EXPECT_FALSE(answered->done());

    table.observe_event(response(link(1), request(2), {4, 5}));
    const auto answer = answered->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, (vorlane_core::Bytes{4, 5}));
    EXPECT_TRUE(answered->done());
    // The answer is already taken, so this drop must not reach for the table to cancel anything.
    drop_holding_table_lock(table, answered);

    // An answer is taken once; the spent one-shot then yields as a closed one does.
    auto stopped = node.await_link_established(link(2));
    // Closing answers the still pending link(2) wait with NodeStopped; asking a second time gives
    // the same failure.
    table.close();
    EXPECT_EQ(failure_of(stopped.wait()), (CompletionFailure{Kind::NodeStopped, 0}));
    EXPECT_EQ(failure_of(stopped.wait()), (CompletionFailure{Kind::NodeStopped, 0}));
}

TEST_F(NodeAccessors, OneShotClosedWithoutAnswerYieldsNodeStopped) {
    auto [tx, rx] = channel::oneshot<LinkAnswer>();
    // The handle is built straight from a one-shot receiver with waiter id 0, bypassing the node's
    // wait methods.
    LinkCompletion orphan(std::move(rx), 0, node.completions, CompletionKey::link(link(1)));
    { auto gone = std::move(tx); }
    EXPECT_EQ(failure_of(orphan.wait()), (CompletionFailure{Kind::NodeStopped, 0}));
}

// The answers come from another thread, as the driver's dispatch gives them.
TEST_F(NodeAccessors, AnswersReachCoroutinesAndPlainThreads) {
    // All three waits are registered before any thread runs, so each is answered by an event, not
    // at registration.
    auto link_wait = node.await_link_established(link(1));
    auto response_wait = node.wait_for_response(request(1), link(1));
    auto stopped_wait = node.await_link_established(link(2));

    asio::io_context ctx;
    std::optional<LinkAnswer> from_coroutine;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { from_coroutine = co_await async_wait(link_wait); },
        asio::detached);
    // poll runs only ready handlers: the coroutine starts and suspends in async_wait, as no answer
    // exists yet.
    ctx.poll();
    EXPECT_FALSE(from_coroutine);

    std::optional<ResponseAnswer> from_thread;
    std::optional<LinkAnswer> stopped_answer;
    // This thread blocks on the response first, then on link(2), which only close() answers.
    std::thread waiter([&] {
        from_thread = response_wait.wait();
        stopped_answer = stopped_wait.wait();
    });
    // Acts as the driver: establishes link(1), delivers request(1)'s response, then closes the
    // table.
    std::thread driver([&] {
        table.observe_event(established(link(1)));
        table.observe_event(response(link(1), request(1), {7}));
        table.close();
    });
    driver.join();
    waiter.join();
    // The coroutine resumes through the io_context, so it is run in 10ms slices for up to 5
    // seconds; restart is needed because run_for leaves the context stopped once it runs out of
    // work.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!from_coroutine && std::chrono::steady_clock::now() < deadline) {
        ctx.restart();
        ctx.run_for(10ms);
    }

    ASSERT_TRUE(from_coroutine);
    EXPECT_TRUE(from_coroutine->has_value());
    EXPECT_TRUE(link_wait.done());
    ASSERT_TRUE(from_thread && from_thread->has_value());
    EXPECT_EQ((*from_thread)->data, (vorlane_core::Bytes{7}));
    // link(2) was never established, so close() gave it NodeStopped with reason 0.
    EXPECT_EQ(failure_of(*stopped_answer), (CompletionFailure{Kind::NodeStopped, 0}));
}

TEST(WallClock, UnixSecondsWithFraction) {
    using std::chrono::system_clock;
    // Times before the Unix epoch, by a nanosecond or an hour, give 0.0 rather than a negative
    // count.
    EXPECT_EQ(wall_clock_secs(system_clock::time_point{} - 1ns), 0.0);
    EXPECT_EQ(wall_clock_secs(system_clock::time_point{} - 1h), 0.0);
    EXPECT_EQ(wall_clock_secs(system_clock::time_point{}), 0.0);
    // Whole seconds plus the fraction: 1700000000 s and 250 ms give 1700000000.25.
    EXPECT_DOUBLE_EQ(wall_clock_secs(system_clock::time_point{} + 1'700'000'000s + 250ms),
                     1'700'000'000.25);
    EXPECT_GT(wall_clock_secs(), 1'700'000'000.0);
}

}  // namespace
