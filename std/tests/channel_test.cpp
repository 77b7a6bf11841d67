#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "std/src/channel/async.hpp"
#include "std/src/channel/oneshot.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/channel/watch.hpp"

using namespace vorlane_std::channel;
using namespace std::chrono_literals;

namespace {

// Runs `ctx` until `done` holds, at most 5 s of wall time.
template <class Pred>
bool run_until(asio::io_context& ctx, Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ctx.restart();
        ctx.run_for(10ms);
    }
    return true;
}

// Counts live copies, to see when a queue releases what it holds.
struct Tracked {
    explicit Tracked(std::shared_ptr<int> c) : count(std::move(c)) { ++*count; }
    Tracked(const Tracked& o) : count(o.count) { ++*count; }
    Tracked(Tracked&& o) noexcept : count(o.count) { ++*count; }
    ~Tracked() { --*count; }
    std::shared_ptr<int> count;
};

TEST(BoundedQueue, SendResultsCapacityAndFreePlaces) {
    auto [tx, rx] = bounded<std::string>(2);
    EXPECT_EQ(tx.capacity(), 2u);
    EXPECT_EQ(tx.free_places(), 2u);
    EXPECT_EQ(tx.try_send(std::string("a")), SendResult::Sent);
    EXPECT_EQ(tx.free_places(), 1u);
    EXPECT_EQ(tx.try_send(std::string("b")), SendResult::Sent);
    EXPECT_EQ(tx.free_places(), 0u);

    // A refused value is handed back untouched, so the caller can keep it for a retry.
    std::string kept = "a value long enough to live on the heap";
    EXPECT_EQ(tx.try_send(std::move(kept)), SendResult::Full);
    EXPECT_EQ(kept, "a value long enough to live on the heap");

    EXPECT_EQ(rx.try_receive().value(), "a");
    EXPECT_EQ(tx.free_places(), 1u);
    EXPECT_EQ(rx.try_receive().value(), "b");
    EXPECT_EQ(rx.try_receive().error(), ReceiveError::Empty);

    // Closing refuses sends but leaves what is queued to the receiver.
    EXPECT_EQ(tx.try_send(std::string("c")), SendResult::Sent);
    tx.close();
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(tx.try_send(std::move(kept)), SendResult::Closed);
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(rx.try_receive().value(), "c");
    EXPECT_EQ(rx.try_receive().error(), ReceiveError::Closed);
}

TEST(BoundedQueue, ClosesWhenAnEndGoes) {
    auto count = std::make_shared<int>(0);
    {
        auto [tx, rx] = bounded<Tracked>(4);
        ASSERT_EQ(tx.try_send(Tracked(count)), SendResult::Sent);
        ASSERT_EQ(tx.try_send(Tracked(count)), SendResult::Sent);
        EXPECT_EQ(*count, 2);
        { auto dropped = std::move(rx); }
        // The receiver took the queued items with it: every place is free, every send closed.
        EXPECT_EQ(*count, 0);
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(tx.free_places(), 4u);
        EXPECT_EQ(tx.try_send(Tracked(count)), SendResult::Closed);
    }
    {
        auto [tx, rx] = bounded<int>(4);
        auto second = tx;
        { auto gone = std::move(tx); }
        EXPECT_FALSE(rx.is_closed());  // another sender is still there
        ASSERT_EQ(second.try_send(7), SendResult::Sent);
        { auto gone = std::move(second); }
        EXPECT_EQ(rx.try_receive().value(), 7);
        EXPECT_EQ(rx.try_receive().error(), ReceiveError::Closed);
    }
}

TEST(BoundedQueue, ManyThreadsToABlockedThread) {
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    auto [tx, rx] = bounded<std::pair<int, int>>(16);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, sender = tx]() mutable {
            for (int i = 0; i < kEach; ++i) {
                std::pair<int, int> item{p, i};
                while (sender.try_send(std::move(item)) == SendResult::Full)
                    std::this_thread::yield();
            }
        });
    }
    { auto gone = std::move(tx); }

    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto item = rx.receive()) {
        ASSERT_EQ(item->second, next[item->first]) << "producer " << item->first;
        ++next[item->first];
        ++total;
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(total, kProducers * kEach);
}

TEST(BoundedQueue, ReceiveForRunsOut) {
    auto [tx, rx] = bounded<int>(1);
    EXPECT_EQ(rx.receive_for(5ms).error(), ReceiveError::Empty);
    std::thread late([sender = tx]() mutable { EXPECT_EQ(sender.try_send(3), SendResult::Sent); });
    EXPECT_EQ(rx.receive_for(5s).value(), 3);
    late.join();
}

TEST(BoundedQueue, CoroutineReceivesFromThreads) {
    asio::io_context ctx;
    auto [tx, rx] = bounded<int>(8);
    std::vector<int> got;
    bool ended = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            while (auto v = co_await async_receive(rx))
                got.push_back(*v);
            ended = true;
        },
        asio::detached);

    std::thread producer([sender = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i)
            while (sender.try_send(i) == SendResult::Full)
                std::this_thread::yield();
    });
    ASSERT_TRUE(run_until(ctx, [&] { return ended; }));
    producer.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(got[i], i);
}

TEST(BoundedQueue, CoroutineSendWaitsForRoom) {
    asio::io_context ctx;
    auto [tx, rx] = bounded<int>(1);
    ASSERT_EQ(tx.try_send(1), SendResult::Sent);
    std::optional<SendResult> result;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { result = co_await async_send(tx, 2); },
        asio::detached);
    ctx.poll();
    EXPECT_FALSE(result);  // parked: no room
    std::thread receiver([&] {
        EXPECT_EQ(rx.receive().value(), 1);
        EXPECT_EQ(rx.receive().value(), 2);
    });
    ASSERT_TRUE(run_until(ctx, [&] { return result.has_value(); }));
    EXPECT_EQ(*result, SendResult::Sent);
    receiver.join();
}

// A byte-bounded queue refuses what would take it past its bytes, except into an empty queue,
// and a coroutine's send waits until enough has been taken.
TEST(BoundedQueue, ByteBound) {
    using Bytes = std::vector<std::uint8_t>;
    auto [tx, rx] = bounded<Bytes>(8, 100);
    ASSERT_EQ(tx.try_send(Bytes(60)), SendResult::Sent);
    ASSERT_EQ(tx.try_send(Bytes(40)), SendResult::Sent);
    Bytes one(1, 7);
    EXPECT_EQ(tx.try_send(std::move(one)), SendResult::Full);
    EXPECT_EQ(one.size(), 1u);  // handed back untouched
    EXPECT_EQ(rx.try_receive()->size(), 60u);
    EXPECT_EQ(tx.try_send(Bytes(61)), SendResult::Full);
    EXPECT_EQ(tx.try_send(Bytes(60)), SendResult::Sent);
    EXPECT_EQ(rx.try_receive()->size(), 40u);
    EXPECT_EQ(rx.try_receive()->size(), 60u);
    EXPECT_EQ(tx.try_send(Bytes(500)), SendResult::Sent);  // alone, it may be larger

    asio::io_context ctx;
    std::optional<SendResult> result;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { result = co_await async_send(tx, Bytes(10)); },
        asio::detached);
    ctx.poll();
    EXPECT_FALSE(result);  // parked: 500 bytes queued
    EXPECT_EQ(rx.try_receive()->size(), 500u);
    ASSERT_TRUE(run_until(ctx, [&] { return result.has_value(); }));
    EXPECT_EQ(*result, SendResult::Sent);
    EXPECT_EQ(rx.try_receive()->size(), 10u);

    // A thread blocked in send() waits for bytes too, not only for places.
    ASSERT_EQ(tx.try_send(Bytes(90)), SendResult::Sent);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        EXPECT_EQ(tx.send(Bytes(20)), SendResult::Sent);
        sent = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(sent.load());  // 90 + 20 bytes would pass the bound
    EXPECT_EQ(rx.try_receive()->size(), 90u);
    sender.join();
    EXPECT_EQ(rx.try_receive()->size(), 20u);
}

// A coroutine waiting for a queue's close returns when its receiving end goes, not before.
TEST(BoundedQueue, CoroutineAwaitsTheClose) {
    asio::io_context ctx;
    auto [tx, rx] = bounded<int>(1);
    std::optional<Receiver<int>> receiver(std::move(rx));
    bool closed = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            co_await async_closed(tx);
            closed = true;
        },
        asio::detached);
    ctx.poll();
    ASSERT_EQ(tx.try_send(1), SendResult::Sent);
    EXPECT_EQ(receiver->try_receive().value(), 1);  // wakes it; it parks again
    ctx.restart();
    ctx.poll();
    EXPECT_FALSE(closed);
    receiver.reset();
    ASSERT_TRUE(run_until(ctx, [&] { return closed; }));
}

// A losing branch of an awaitable operator withdraws its wait and takes nothing.
TEST(BoundedQueue, CancelledWaitLeavesItemsInTheQueue) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    auto [tx, rx] = bounded<int>(4);
    int timeouts = 0;
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(ctx);
            for (int i = 0; i < 3; ++i) {
                timer.expires_after(1ms);
                auto r = co_await (async_receive(rx) || timer.async_wait(asio::use_awaitable));
                if (r.index() == 1) ++timeouts;
            }
            done = true;
        },
        asio::detached);
    ASSERT_TRUE(run_until(ctx, [&] { return done; }));
    EXPECT_EQ(timeouts, 3);
    EXPECT_EQ(tx.try_send(5), SendResult::Sent);
    EXPECT_EQ(rx.try_receive().value(), 5);

    // Woken by a send, then cancelled before it could resume: the item stays queued.
    asio::cancellation_signal signal;
    std::optional<bool> aborted;
    asio::co_spawn(
        ctx, async_receive(rx),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<int>) {
            aborted = e != nullptr;
        }));
    ctx.restart();
    ctx.poll();
    ASSERT_FALSE(aborted);
    ASSERT_EQ(tx.try_send(6), SendResult::Sent);
    signal.emit(asio::cancellation_type::terminal);
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(aborted, true);
    EXPECT_EQ(rx.try_receive().value(), 6);
}

TEST(BoundedQueue, ContextDestroyedWithACoroutineParked) {
    auto [tx, rx] = bounded<std::string>(1);
    auto count = std::make_shared<int>(0);
    {
        asio::io_context ctx;
        asio::co_spawn(
            ctx,
            [&rx, t = Tracked(count)]() -> asio::awaitable<void> {
                (void)t;
                co_await async_receive(rx);
            },
            asio::detached);
        ctx.poll();
        EXPECT_EQ(*count, 1);
    }
    // The frame went with its context; a later send wakes nobody and touches nothing freed.
    EXPECT_EQ(*count, 0);
    EXPECT_EQ(tx.try_send(std::string("late")), SendResult::Sent);
}

// A batch goes in order for as long as each item fits, by places and by bytes; what did not
// go is left untouched for the caller, and a closed queue takes none.
TEST(BoundedQueue, BatchSendStopsAtTheFirstItemThatDoesNotFit) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        std::size_t capacity;
        std::size_t max_bytes;  // 0: no byte bound
        std::vector<std::size_t> queued_before;
        std::vector<std::size_t> batch;
        SendResult result;
        std::size_t sent;
    };
    const Case cases[] = {
        {"all fit", 8, 0, {}, {1, 2, 3}, SendResult::Sent, 3},
        {"places run out", 4, 0, {9}, {1, 2, 3, 4}, SendResult::Full, 3},
        {"bytes run out", 8, 100, {50}, {20, 20, 20, 1}, SendResult::Full, 2},
        {"large item alone into an empty queue", 8, 100, {}, {500, 1}, SendResult::Full, 1},
        {"full queue", 1, 0, {9}, {1}, SendResult::Full, 0},
        {"empty batch", 2, 0, {}, {}, SendResult::Sent, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] =
            c.max_bytes ? bounded<Bytes>(c.capacity, c.max_bytes) : bounded<Bytes>(c.capacity);
        for (std::size_t n : c.queued_before)
            ASSERT_EQ(tx.try_send(Bytes(n, 0xEE)), SendResult::Sent);
        std::vector<Bytes> batch;
        for (std::size_t i = 0; i < c.batch.size(); ++i)
            batch.emplace_back(c.batch[i], static_cast<std::uint8_t>(i));
        const auto r = tx.try_send_batch(std::span<Bytes>(batch));
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.sent, c.sent);
        for (std::size_t i = r.sent; i < batch.size(); ++i)
            EXPECT_EQ(batch[i], Bytes(c.batch[i], static_cast<std::uint8_t>(i)));
        for (std::size_t i = 0; i < c.queued_before.size(); ++i)
            EXPECT_EQ(rx.try_receive()->size(), c.queued_before[i]);
        for (std::size_t i = 0; i < c.sent; ++i)
            EXPECT_EQ(rx.try_receive().value(), Bytes(c.batch[i], static_cast<std::uint8_t>(i)));
        EXPECT_EQ(rx.try_receive().error(), ReceiveError::Empty);
    }

    auto [tx, rx] = bounded<Bytes>(4);
    tx.close();
    std::vector<Bytes> batch{Bytes(3, 1)};
    const auto r = tx.try_send_batch(std::span<Bytes>(batch));
    EXPECT_EQ(r.result, SendResult::Closed);
    EXPECT_EQ(r.sent, 0u);
    EXPECT_EQ(batch[0], Bytes(3, 1));
}

// A batch take stops at the first item the caller refuses, leaves it and the rest queued in
// order, frees the byte bound for what it took, and wakes a thread blocked for room.
TEST(BoundedQueue, BatchTakeStopsAtTheFirstRefusedItem) {
    using Bytes = std::vector<std::uint8_t>;
    auto [tx, rx] = bounded<Bytes>(4, 100);
    for (std::size_t n : {10, 20, 30, 40})
        ASSERT_EQ(tx.try_send(Bytes(n, static_cast<std::uint8_t>(n))), SendResult::Sent);

    std::vector<Bytes> out;
    std::size_t total = 0;
    const auto up_to_35 = [&](const Bytes& b) {
        if (total + b.size() > 35) return false;
        total += b.size();
        return true;
    };
    EXPECT_EQ(rx.try_receive_while(out, up_to_35), 2u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], Bytes(10, 10));
    EXPECT_EQ(out[1], Bytes(20, 20));
    // The bytes taken are free again: 70 queued, 30 more fit.
    EXPECT_EQ(tx.try_send(Bytes(30, 1)), SendResult::Sent);
    EXPECT_EQ(tx.try_send(Bytes(1, 2)), SendResult::Full);

    // A sender held by the byte bound goes on after a take of several items (it cannot get in
    // before the take, whether it blocked already or not).
    std::thread held([&tx] { EXPECT_EQ(tx.send(Bytes(5, 3)), SendResult::Sent); });
    EXPECT_EQ(rx.try_receive_while(out, [](const Bytes&) { return true; }), 3u);
    held.join();
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[2], Bytes(30, 30));
    EXPECT_EQ(out[3], Bytes(40, 40));
    EXPECT_EQ(out[4], Bytes(30, 1));
    EXPECT_EQ(rx.try_receive().value(), Bytes(5, 3));
    EXPECT_EQ(rx.try_receive_while(out, [](const Bytes&) { return true; }), 0u);
}

// A blocking batch take waits for the first item, takes at most `max` in order, frees the places
// it took for a sender held by the full queue, and after the close drains what was queued
// before reporting 0.
TEST(BoundedQueue, BlockingBatchTake) {
    auto [tx, rx] = bounded<int>(4);
    std::vector<int> out;
    std::thread late([sender = tx]() mutable {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(sender.try_send(1), SendResult::Sent);
    });
    EXPECT_EQ(rx.receive_batch(out, 8), 1u);
    late.join();
    EXPECT_EQ(out, std::vector<int>{1});

    for (int i = 2; i <= 5; ++i)
        ASSERT_EQ(tx.try_send(i), SendResult::Sent);
    std::thread held([sender = tx]() mutable { EXPECT_EQ(sender.send(6), SendResult::Sent); });
    EXPECT_EQ(rx.receive_batch(out, 3), 3u);
    held.join();
    EXPECT_EQ(rx.receive_batch(out, 0), 0u);
    EXPECT_EQ(rx.receive_batch(out, 8), 2u);
    EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4, 5, 6}));

    ASSERT_EQ(tx.try_send(7), SendResult::Sent);
    tx.close();
    EXPECT_EQ(rx.receive_batch(out, 8), 1u);
    EXPECT_EQ(out.back(), 7);
    EXPECT_EQ(rx.receive_batch(out, 8), 0u);
    EXPECT_EQ(out.size(), 7u);
}

// A coroutine's batch waits for room as often as it needs and arrives whole and in order at a
// thread blocked in receive(); one cut short by the close reports Closed.
TEST(BoundedQueue, CoroutineBatchWaitsForRoom) {
    asio::io_context ctx;
    auto [tx, rx] = bounded<int>(3);
    std::vector<int> batch(20);
    for (int i = 0; i < 20; ++i)
        batch[i] = i;
    std::optional<SendResult> result;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            result = co_await async_send_batch(tx, std::span<int>(batch));
        },
        asio::detached);
    std::vector<int> got;
    std::thread receiver([&, inbox = std::move(rx)]() mutable {
        while (got.size() < 20) {
            auto v = inbox.receive_for(5s);
            if (!v) break;
            got.push_back(*v);
        }
    });
    ASSERT_TRUE(run_until(ctx, [&] { return result.has_value(); }));
    receiver.join();
    EXPECT_EQ(*result, SendResult::Sent);
    EXPECT_EQ(got, batch);

    auto [tx2, rx2] = bounded<int>(2);
    std::optional<Receiver<int>> held(std::move(rx2));
    result.reset();
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            result = co_await async_send_batch(tx2, std::span<int>(batch));
        },
        asio::detached);
    ctx.restart();
    ctx.poll();
    EXPECT_FALSE(result);  // two went, the third waits for room
    EXPECT_EQ(held->len(), 2u);
    held.reset();
    ASSERT_TRUE(run_until(ctx, [&] { return result.has_value(); }));
    EXPECT_EQ(*result, SendResult::Closed);
}

// Threads blocked on both ends of small queues, by places and by bytes: only the changes that
// end a wait wake anyone, and no wait may be missed. A lost wake-up shows as a receive that
// runs out (the receiver then goes, which releases any sender still blocked).
TEST(BoundedQueue, BlockedSendersAndReceiverNeverMissAWakeUp) {
    using Bytes = std::vector<std::uint8_t>;
    constexpr int kProducers = 3;
    constexpr int kEach = 3000;
    for (const std::size_t max_bytes : {std::size_t{0}, std::size_t{24}}) {
        SCOPED_TRACE(max_bytes);
        auto [tx, rx] = max_bytes ? bounded<Bytes>(2, max_bytes) : bounded<Bytes>(2);
        std::vector<std::thread> producers;
        std::atomic<int> refused{0};
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([p, &refused, sender = tx]() mutable {
                for (int i = 0; i < kEach; ++i) {
                    // Sizes 8 to 15: with the byte bound, two or three fit at a time.
                    Bytes item(8 + static_cast<std::size_t>(i % 8), static_cast<std::uint8_t>(p));
                    item[0] = static_cast<std::uint8_t>(p);
                    item[1] = static_cast<std::uint8_t>(i & 0xFF);
                    item[2] = static_cast<std::uint8_t>(i >> 8);
                    if (sender.send(std::move(item)) != SendResult::Sent) {
                        ++refused;
                        return;
                    }
                }
            });
        }
        { auto gone = std::move(tx); }
        std::vector<int> next(kProducers, 0);
        int total = 0;
        {
            Receiver<Bytes> receiver = std::move(rx);
            for (;;) {
                auto item = receiver.receive_for(10s);
                if (!item) {
                    EXPECT_EQ(item.error(), ReceiveError::Closed) << "after " << total;
                    break;
                }
                const int p = (*item)[0];
                const int i = (*item)[1] | (*item)[2] << 8;
                if (p >= kProducers || i != next[p]) {
                    ADD_FAILURE() << "producer " << p << " item " << i << " out of order";
                    break;
                }
                ++next[p];
                ++total;
            }
        }
        for (auto& t : producers)
            t.join();
        EXPECT_EQ(total, kProducers * kEach);
        EXPECT_EQ(refused.load(), 0);
    }
}

TEST(OneShot, AnswerCloseAndDrop) {
    {
        auto [tx, rx] = oneshot<int>();
        EXPECT_EQ(rx.try_receive().error(), ReceiveError::Empty);
        EXPECT_FALSE(tx.is_closed());
        EXPECT_TRUE(tx.send(42));
        EXPECT_EQ(rx.try_receive().value(), 42);
        EXPECT_EQ(rx.try_receive().error(), ReceiveError::Closed);
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.try_receive().error(), ReceiveError::Closed);
        EXPECT_FALSE(rx.receive().has_value());
    }
    {
        auto count = std::make_shared<int>(0);
        auto [tx, rx] = oneshot<Tracked>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(Tracked(count)));
        EXPECT_EQ(*count, 0);
    }
    {
        auto [tx, rx] = oneshot<int>();
        EXPECT_EQ(rx.receive_for(2ms).error(), ReceiveError::Empty);
        std::thread answer([sender = std::move(tx)]() mutable { sender.send(9); });
        EXPECT_EQ(rx.receive().value(), 9);
        answer.join();
    }
}

TEST(OneShot, CoroutineAwaitsAnswerOrDrop) {
    asio::io_context ctx;
    auto [tx1, rx1] = oneshot<std::string>();
    auto [tx2, rx2] = oneshot<std::string>();
    std::optional<std::optional<std::string>> a1, a2;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { a1 = co_await async_receive(rx1); }, asio::detached);
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { a2 = co_await async_receive(rx2); }, asio::detached);
    ctx.poll();
    EXPECT_FALSE(a1 || a2);
    std::thread other([sender1 = std::move(tx1), sender2 = std::move(tx2)]() mutable {
        sender1.send("yes");
        auto gone = std::move(sender2);
    });
    ASSERT_TRUE(run_until(ctx, [&] { return a1 && a2; }));
    other.join();
    EXPECT_EQ(*a1, "yes");
    EXPECT_EQ(*a2, std::nullopt);
}

TEST(Watch, ChangesSeenOncePerReceiver) {
    auto [tx, rx] = watch<bool>(false);
    auto rx2 = rx;
    EXPECT_FALSE(rx.get());
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.try_changed(), std::nullopt);
    EXPECT_EQ(tx.receiver_count(), 2u);

    EXPECT_TRUE(tx.send(true));
    EXPECT_TRUE(tx.send(true));  // two sends before a look read as one change
    EXPECT_EQ(rx.try_changed(), true);
    EXPECT_TRUE(rx.get());
    EXPECT_EQ(rx.try_changed(), std::nullopt);
    EXPECT_TRUE(rx2.has_changed());  // each receiver keeps its own mark
    EXPECT_TRUE(rx2.get_and_update());
    EXPECT_FALSE(rx2.has_changed());

    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_TRUE(late.get());
    EXPECT_EQ(late.changed_for(2ms), std::nullopt);

    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_FALSE(rx.changed());
    EXPECT_TRUE(rx.get());  // the last value stays readable
}

TEST(Watch, ThreadAndCoroutineWaitForAChange) {
    asio::io_context ctx;
    auto [tx, rx] = watch<bool>(false);
    auto thread_rx = tx.subscribe();
    std::vector<bool> seen;
    bool ended = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            while (co_await async_changed(rx))
                seen.push_back(rx.get());
            ended = true;
        },
        asio::detached);
    ctx.poll();
    std::thread waiter([&] { EXPECT_TRUE(thread_rx.changed()); });
    std::thread stopper([sender = std::move(tx)]() mutable { sender.send(true); });
    ASSERT_TRUE(run_until(ctx, [&] { return ended; }));
    stopper.join();
    waiter.join();
    EXPECT_EQ(seen, std::vector<bool>{true});
    EXPECT_TRUE(thread_rx.get());
}

}  // namespace
