// The completions table: waiters answered by events, the live-link mirror and the recent
// outcomes, cancellation and the close; and the same under concurrent registration.
#include "std/src/driver/completions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "std/tests/completion_events.hpp"
#include "std/tests/log_capture.hpp"

using namespace vorlane_std;
using namespace vorlane_std::driver;
namespace ev = vorlane_core::node_event;
using namespace vorlane_std::test;

namespace {

// Registers the way the node's accessors do: answered at once from the table's memories when
// they know the outcome, else left waiting.
channel::OneShotReceiver<LinkAnswer> await_link(Completions& c, const LinkId& id,
                                                std::uint64_t* waiter_id = nullptr) {
    // The table's lock is held across every check and the registration, so no event can be
    // observed between deciding to wait and registering; the checks run in order: stopped, live in
    // the mirror, recently closed, and only then a new waiter.
    auto [tx, rx] = channel::oneshot<LinkAnswer>();
    auto s = c.lock();
    if (s->closed) {
        tx.send(std::unexpected(CompletionFailure{CompletionFailure::Kind::NodeStopped, 0}));
    } else if (s->live_links.contains(id)) {
        tx.send(LinkAnswer{});
    } else if (auto o = s->recent_outcome(CompletionKey::link(id))) {
        tx.send(std::unexpected(CompletionFailure{CompletionFailure::Kind::LinkClosed,
                                                  std::get<outcome::LinkClosed>(*o).reason}));
    } else {
        const auto wid = s->register_waiter(CompletionKey::link(id), id, std::move(tx));
        // The waiter id is what cancel needs later to withdraw this one waiter.
        if (waiter_id) *waiter_id = wid;
    }
    return std::move(rx);
}

// Only a recent ResponseReceived answers at once; any other recent outcome under the request key
// still registers a waiter, tied to the link it travels over.
channel::OneShotReceiver<ResponseAnswer> await_response(Completions& c, const LinkId& over,
                                                        const vorlane_core::Hash16& id,
                                                        std::uint64_t* waiter_id = nullptr) {
    auto [tx, rx] = channel::oneshot<ResponseAnswer>();
    auto s = c.lock();
    if (auto o = s->recent_outcome(CompletionKey::request(id));
        o && std::holds_alternative<outcome::ResponseReceived>(*o)) {
        tx.send(
            std::unexpected(CompletionFailure{CompletionFailure::Kind::ResponseArrivedEarlier, 0}));
    } else {
        const auto wid = s->register_waiter(CompletionKey::request(id), over, std::move(tx));
        if (waiter_id) *waiter_id = wid;
    }
    return std::move(rx);
}

// True only when nothing was sent and the sender is still held; a dropped sender reports Closed
// and does not count as pending.
bool pending(auto& rx) {
    auto r = rx.try_receive();
    return !r && r.error() == channel::ReceiveError::Empty;
}

// A second Established for the same link must not add a second entry to the mirror's order.
TEST(Completions, MirrorAnswersAtRegistrationUntilEvicted) {
    Completions c;
    c.observe_event(established(link(0)));
    c.observe_event(established(link(0)));
    EXPECT_EQ(c.lock()->live_link_order.size(), 1u);
    {
        auto rx = await_link(c, link(0));
        EXPECT_TRUE(rx.try_receive().value().has_value());
    }

    LogCapture log("vorlane_std::driver::completions");
    // Links 1 through the cap plus link(0) make cap + 1 live links, so exactly one eviction
    // happens, and it takes the oldest, link(0), with one warning line.
    for (std::uint32_t i = 1; i <= Completions::kLiveLinkCap; ++i)
        c.observe_event(established(link(i)));
    EXPECT_EQ(c.lock()->live_links.size(), Completions::kLiveLinkCap);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              fmt::format("warn vorlane_std::driver::completions: completion mirror evicted live "
                          "link {} at cap 1024 — an await_link_established for it now resolves "
                          "only at LinkClosed or node stop",
                          link(0)));

    // Evicted: the wait stays pending until the link closes.
    auto rx = await_link(c, link(0));
    EXPECT_TRUE(pending(rx));
    // The close answers the waiter with LinkClosed and carries the close's reason, 4.
    c.observe_event(closed(link(0), 4));
    auto answer = rx.try_receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), (CompletionFailure{CompletionFailure::Kind::LinkClosed, 4}));
    // A later wait finds the close among the recent outcomes.
    auto late = await_link(c, link(0));
    EXPECT_EQ(late.try_receive()->error().kind, CompletionFailure::Kind::LinkClosed);
}

// The response outcome is recorded first; kRecentCap later outcomes push it out, so the same wait
// afterwards registers instead of being answered as arrived earlier.
TEST(Completions, RecentKeepsTheLast256Outcomes) {
    Completions c;
    c.observe_event(response(link(1), request(0), {1, 2}));
    {
        auto rx = await_response(c, link(1), request(0));
        EXPECT_EQ(rx.try_receive()->error().kind, CompletionFailure::Kind::ResponseArrivedEarlier);
    }
    for (std::uint32_t i = 1; i <= Completions::kRecentCap; ++i)
        c.observe_event(closed(link(1000 + i), 0));
    EXPECT_EQ(c.lock()->recent.size(), Completions::kRecentCap);
    auto rx = await_response(c, link(1), request(0));
    EXPECT_TRUE(pending(rx));
}

// Link 1's waiter and both responses over link 1 must be answered by its close, while the waiters
// on link 2 stay; link 9's recorded close has no bearing on either.
TEST(Completions, ClosingALinkAnswersEveryWaiterThatDependsOnIt) {
    Completions c;
    c.observe_event(established(link(9)));
    c.observe_event(closed(link(9), 0));  // an earlier life of the id: its outcome is recent
    auto other = await_link(c, link(2));
    auto link_rx = await_link(c, link(1));
    auto resp_a = await_response(c, link(1), request(5));
    auto resp_b = await_response(c, link(1), request(6));
    auto resp_other = await_response(c, link(2), request(7));
    c.insert_id_unless_closed(link(1));
    c.observe_event(closed(link(1), 3));
    const CompletionFailure want{CompletionFailure::Kind::LinkClosed, 3};
    EXPECT_EQ(link_rx.try_receive()->error(), want);
    EXPECT_EQ(resp_a.try_receive()->error(), want);
    EXPECT_EQ(resp_b.try_receive()->error(), want);
    EXPECT_TRUE(pending(other));
    EXPECT_TRUE(pending(resp_other));
    auto s = c.lock();
    EXPECT_FALSE(s->response_resources.contains(link(1)));
    // The two left are the waits on link 2: other and resp_other.
    EXPECT_EQ(s->waiters.size(), 2u);
}

// Two waiters on the same request each receive the full response; a timeout answers only its own
// request, and answered keys leave the waiter map.
TEST(Completions, ResponsesAndTimeouts) {
    Completions c;
    auto a = await_response(c, link(1), request(1));
    auto b = await_response(c, link(1), request(1));
    auto t = await_response(c, link(1), request(2));
    ev::ResponseReceived r;
    r.link_id = link(1);
    r.request_id = request(1);
    r.data = {7, 8};
    r.metadata = vorlane_core::Bytes{9};
    c.observe_event(NodeEvent(r));
    const Response want{{7, 8}, vorlane_core::Bytes{9}};
    EXPECT_EQ(a.try_receive()->value(), want);
    EXPECT_EQ(b.try_receive()->value(), want);
    ev::RequestTimedOut timed_out;
    timed_out.request_id = request(2);
    c.observe_event(NodeEvent(timed_out));
    EXPECT_EQ(t.try_receive()->error().kind, CompletionFailure::Kind::TimedOut);
    EXPECT_TRUE(c.lock()->waiters.empty());
}

// Two inserts count two pending response resources; an outgoing completion lowers the count only
// at its last segment (2 of 2), an incoming failure is ignored, and an outgoing failure takes the
// count from 1 to no entry.
TEST(Completions, ResponseResourcesCountOnlyTheLastPartOfOutgoingResources) {
    Completions c;
    c.insert_id_unless_closed(link(1));
    c.insert_id_unless_closed(link(1));
    ev::ResourceCompleted done;
    done.link_id = link(1);
    done.outgoing = true;
    done.segment_index = 1;
    done.segment_count = 2;
    c.observe_event(NodeEvent(done));  // not the last part
    EXPECT_EQ(c.lock()->response_resources.at(link(1)), 2u);
    done.segment_index = 2;
    c.observe_event(NodeEvent(done));
    EXPECT_EQ(c.lock()->response_resources.at(link(1)), 1u);
    ev::ResourceFailed failed;
    failed.link_id = link(1);
    failed.outgoing = false;
    c.observe_event(NodeEvent(failed));  // incoming: not ours
    EXPECT_EQ(c.lock()->response_resources.at(link(1)), 1u);
    failed.outgoing = true;
    failed.reason = 6;
    c.observe_event(NodeEvent(failed));
    auto s = c.lock();
    EXPECT_FALSE(s->response_resources.contains(link(1)));
    // Only the final-segment completion and the outgoing failure are recorded, in that order; the
    // first segment and the incoming failure leave no outcome.
    ASSERT_EQ(s->recent.size(), 2u);
    EXPECT_EQ(s->recent.back().second, CompletionOutcome(outcome::ResourceFailed{6}));
    EXPECT_EQ(s->recent.front().second,
              CompletionOutcome(outcome::ResourceCompleted{link(1), 2, 2}));
}

TEST(Completions, ADroppedHandleLeavesNothing) {
    Completions c;
    std::uint64_t first = 0, second = 0;
    auto keep = await_link(c, link(1), &first);
    { auto gone = await_link(c, link(1), &second); }
    c.cancel(CompletionKey::link(link(1)), second);
    EXPECT_EQ(c.lock()->waiters.at(CompletionKey::link(link(1))).size(), 1u);
    c.cancel(CompletionKey::link(link(1)), first);
    EXPECT_TRUE(c.lock()->waiters.empty());
    // Cancelling an id that is already gone, or one never registered under a key, is a no-op.
    c.cancel(CompletionKey::link(link(1)), first);  // gone already: no error
    c.cancel(CompletionKey::request(request(1)), 77);
    c.observe_event(established(link(1)));
    // Withdrawn: its answer channel closed without an answer.
    EXPECT_EQ(keep.try_receive().error(), channel::ReceiveError::Closed);
}

// Close answers every waiter NodeStopped exactly once, clears the response-resource counts and
// refuses new entries, yet still records outcomes; only reopen lets a new wait stay pending.
TEST(Completions, CloseAnswersNodeStoppedOnceAndRefusesNewWaits) {
    Completions c;
    std::vector<channel::OneShotReceiver<LinkAnswer>> links;
    std::vector<channel::OneShotReceiver<ResponseAnswer>> responses;
    for (std::uint32_t i = 0; i < 5; ++i) {
        links.push_back(await_link(c, link(i)));
        responses.push_back(await_response(c, link(i), request(i)));
    }
    c.insert_id_unless_closed(link(1));
    c.close();
    const CompletionFailure stopped{CompletionFailure::Kind::NodeStopped, 0};
    for (auto& rx : links) {
        EXPECT_EQ(rx.try_receive()->error(), stopped);
        // A one-shot answer can be taken only once; the channel then reports Closed.
        EXPECT_EQ(rx.try_receive().error(), channel::ReceiveError::Closed);
    }
    for (auto& rx : responses)
        EXPECT_EQ(rx.try_receive()->error(), stopped);
    {
        auto s = c.lock();
        EXPECT_TRUE(s->waiters.empty());
        EXPECT_TRUE(s->response_resources.empty());
    }
    c.insert_id_unless_closed(link(1));
    EXPECT_TRUE(c.lock()->response_resources.empty());
    EXPECT_EQ(await_link(c, link(9)).try_receive()->error(), stopped);
    // A late batch still records; a start reopens the table.
    c.observe_event(closed(link(3), 1));
    EXPECT_EQ(c.lock()->recent.size(), 1u);
    c.reopen();
    auto rx = await_link(c, link(9));
    EXPECT_TRUE(pending(rx));
}

// Application threads register, wait and drop their handles while the node thread feeds
// events and finally closes: every wait gets exactly one answer and the table ends empty.
TEST(Completions, ConcurrentWaitersEachGetOneAnswer) {
    Completions c;
    // 4 threads × 200 iterations; every third iteration registers and cancels its own link id, and
    // the rest wait on one of 64 shared links.
    constexpr std::uint32_t kThreads = 4;
    constexpr std::uint32_t kPerThread = 200;
    std::atomic<std::uint32_t> answered{0};
    std::atomic<std::uint32_t> started{0};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            started.fetch_add(1);
            for (std::uint32_t i = 0; i < kPerThread; ++i) {
                const std::uint32_t n = t * kPerThread + i;
                std::uint64_t wid = 0;
                if (i % 3 == 0) {
                    // Dropped unanswered, or answered meanwhile: either way withdrawn cleanly.
                    auto rx = await_link(c, link(n), &wid);
                    c.cancel(CompletionKey::link(link(n)), wid);
                    continue;
                }
                auto rx = await_link(c, link(n % 64));
                // Any answer counts, success or failure; the 10 s bound keeps a lost answer from
                // hanging the test.
                if (rx.receive_for(std::chrono::seconds(10))) answered.fetch_add(1);
            }
        });
    }
    // Spinning until every thread has begun makes the event feed overlap their registrations.
    while (started.load() < kThreads)
        std::this_thread::yield();
    // 50 rounds in which each of the 64 links is established and then closed answer waiters
    // through the mirror, the recent outcomes or directly.
    for (std::uint32_t round = 0; round < 50; ++round)
        for (std::uint32_t n = 0; n < 64; ++n) {
            c.observe_event(established(link(n)));
            c.observe_event(closed(link(n), 0));
        }
    // Close answers whatever is still waiting with NodeStopped, and a wait registered after it is
    // answered at once by await_link's stopped check.
    c.close();
    for (auto& th : threads)
        th.join();
    std::uint32_t waited = 0;
    // Iterations with i % 3 != 0 are the ones that wait: 133 of the 200, so 532 answers across the
    // four threads.
    for (std::uint32_t i = 0; i < kPerThread; ++i)
        waited += i % 3 != 0;
    EXPECT_EQ(answered.load(), kThreads * waited);
    EXPECT_TRUE(c.lock()->waiters.empty());
}

}  // namespace
