// The waits of Asio coroutines on the channels of this folder. Only this header brings in
// Asio; include it where a coroutine receives, not where code only sends.
//
// Each wait parks the coroutine on its channel and resumes it on the coroutine's own executor
// when a sender, a closer or its cancellation (an awaitable operator's losing branch, a
// cancelled co_spawn) takes it off the channel. A cancelled wait throws
// asio::system_error(operation_aborted), like every Asio operation awaited with use_awaitable,
// and takes nothing: an item or answer that was ready stays in its channel. That holds for a
// wait raced directly against others; in a race of three or more (a race nested in a race) the
// outer race can be settled while an inner one has already taken its item, which is then
// dropped: wait on several channels with FairWait (interfaces/fair_wait.hpp). The coroutine
// awaiting must run on a single-threaded executor or a strand, the usual rule for Asio
// cancellation. A parked coroutine counts as outstanding work of its context; when the context
// is destroyed with coroutines still parked, their frames are released without being resumed,
// as the context's own pending operations are.
//
//   std::optional<Frame> f = co_await channel::async_receive(outbound_rx);
//   using namespace asio::experimental::awaitable_operators;
//   auto which = co_await (channel::async_changed(stop_rx) || timer.async_wait(use_awaitable));
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "std/src/channel/channel.hpp"
#include "std/src/channel/oneshot.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/channel/watch.hpp"

namespace vorlane_std::channel {

namespace detail {

// What the registry below can do to a parked coroutine when its context shuts down.
class Abandonable {
public:
    virtual ~Abandonable() = default;
    virtual void abandon() noexcept = 0;
};

// The coroutines parked on channels from one execution context. A parked coroutine's frame
// lives in its channel, outside the context; when the context shuts down (an io_context
// destroyed with tasks still waiting) they are released here, without being resumed, as the
// context's own pending operations are, and a later wake finds nothing to resume.
class ParkedRegistry final : public asio::execution_context::service {
public:
    using key_type = ParkedRegistry;
    inline static asio::execution_context::id id;

    explicit ParkedRegistry(asio::execution_context& ctx) : service(ctx) {}

    void add(const std::shared_ptr<Abandonable>& w) {
        std::lock_guard lock(mu_);
        parked_.emplace(w.get(), w);
    }
    void remove(const Abandonable* w) {
        std::lock_guard lock(mu_);
        parked_.erase(w);
    }

private:
    void shutdown() override {
        std::unordered_map<const Abandonable*, std::weak_ptr<Abandonable>> parked;
        {
            std::lock_guard lock(mu_);
            parked.swap(parked_);
        }
        for (auto& entry : parked)
            if (auto w = entry.second.lock()) w->abandon();
    }

    std::mutex mu_;
    std::unordered_map<const Abandonable*, std::weak_ptr<Abandonable>> parked_;
};

// A parked coroutine's completion handler with the work guard that keeps its context running
// while it is parked. Completed once: woken, cancelled, or abandoned at shutdown.
template <class Handler, class Executor>
class AsioWaiter final : public AsyncWaiter, public Abandonable {
public:
    AsioWaiter(Handler handler, const Executor& ex, ParkedRegistry& registry)
        : handler_(std::move(handler)), work_(asio::make_work_guard(ex)), registry_(registry) {}

    void wake() noexcept override { complete(std::error_code{}); }

    // Resumes the coroutine on its executor. The cancellation slot is cleared there, on the
    // coroutine's own thread, before the handler runs.
    void complete(std::error_code ec) noexcept {
        std::unique_lock lock(mu_);
        if (!handler_) return;
        auto h = std::move(*handler_);
        auto work = std::move(*work_);
        handler_.reset();
        work_.reset();
        lock.unlock();
        registry_.remove(this);
        const Executor ex = work.get_executor();
        asio::post(ex, [h = std::move(h), ec, work = std::move(work)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec);
        });
    }

    void abandon() noexcept override {
        std::unique_lock lock(mu_);
        auto h = std::move(handler_);
        auto work = std::move(work_);
        handler_.reset();
        work_.reset();
        lock.unlock();
        // h and work go here, outside the lock: releasing the frame may close channels.
    }

private:
    std::mutex mu_;
    std::optional<Handler> handler_;
    std::optional<asio::executor_work_guard<Executor>> work_;
    ParkedRegistry& registry_;
};

// Installed in the coroutine's cancellation slot while it is parked. It holds the channel
// weakly: the channel holds the coroutine's frame, which holds the slot.
class Canceller {
public:
    Canceller(std::weak_ptr<AsyncWaiter> waiter, std::weak_ptr<Core> core,
              void (*complete)(AsyncWaiter&, std::error_code))
        : waiter_(std::move(waiter)), core_(std::move(core)), complete_(complete) {}

    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto w = waiter_.lock();
        auto core = core_.lock();
        if (w && core && core->unpark(w.get())) complete_(*w, asio::error::operation_aborted);
    }

private:
    std::weak_ptr<AsyncWaiter> waiter_;
    std::weak_ptr<Core> core_;
    void (*complete_)(AsyncWaiter&, std::error_code);
};

// Suspends until `end` is woken (item, room, answer, change or close); returns at once
// through the executor when that already holds.
template <class End>
asio::awaitable<void> park_on(End& end) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [&end, &ex](auto handler) {
            using Handler = decltype(handler);
            using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
            using Waiter = AsioWaiter<Handler, Executor>;
            auto slot = asio::get_associated_cancellation_slot(handler);
            const Executor hex = asio::get_associated_executor(handler, ex);
            auto& registry =
                asio::use_service<ParkedRegistry>(asio::query(hex, asio::execution::context));
            auto waiter = std::make_shared<Waiter>(std::move(handler), hex, registry);
            registry.add(waiter);
            if (slot.is_connected()) {
                slot.template emplace<Canceller>(std::weak_ptr<AsyncWaiter>(waiter),
                                                 std::weak_ptr<Core>(end.core()),
                                                 [](AsyncWaiter& w, std::error_code ec) {
                                                     static_cast<Waiter&>(w).complete(ec);
                                                 });
            }
            if (!end.park(waiter)) waiter->complete(std::error_code{});
        },
        asio::use_awaitable);
    // Woken, but cancelled before it resumed: leave what woke it to the channel.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
}

}  // namespace detail

// The next item of a queue (Receiver) or the answer of a one-shot (OneShotReceiver); none
// once the queue is closed and drained, or when the one-shot's sender went without answering.
template <class Rx>
requires requires(Rx& rx) {
    rx.try_receive();
}
asio::awaitable<std::optional<typename Rx::value_type>> async_receive(Rx& rx) {
    for (;;) {
        auto r = rx.try_receive();
        if (r) co_return std::move(*r);
        if (r.error() == ReceiveError::Closed) co_return std::nullopt;
        co_await detail::park_on(rx);
    }
}

namespace detail {

// The waits of a sending end, in the shape park_on expects.
template <class T>
struct RoomFor {
    Sender<T>& tx;
    const T& value;
    bool park(WaiterPtr w) { return tx.park(std::move(w), value); }
    std::shared_ptr<Core> core() const { return tx.core(); }
};
template <class T>
struct CloseOf {
    Sender<T>& tx;
    bool park(WaiterPtr w) { return tx.park_until_closed(std::move(w)); }
    std::shared_ptr<Core> core() const { return tx.core(); }
};

}  // namespace detail

// Waits for room and queues `value`: Sent, or Closed (the value dropped).
template <class T>
asio::awaitable<SendResult> async_send(Sender<T>& tx, T value) {
    for (;;) {
        const SendResult r = tx.try_send(std::move(value));
        if (r != SendResult::Full) co_return r;
        detail::RoomFor<T> room{tx, value};
        co_await detail::park_on(room);
    }
}

// Queues every item of `batch` in order, as many at a time as there is room for, each group
// under one lock: Sent, or Closed (the items not yet queued dropped). Moves from each item
// queued.
template <class T>
asio::awaitable<SendResult> async_send_batch(Sender<T>& tx, std::span<T> batch) {
    std::size_t done = 0;
    for (;;) {
        const auto r = tx.try_send_batch(batch.subspan(done));
        done += r.sent;
        if (r.result != SendResult::Full) co_return r.result;
        detail::RoomFor<T> room{tx, batch[done]};
        co_await detail::park_on(room);
    }
}

// Returns once the queue is closed (by its receiving end, a close() or the last sender).
template <class T>
asio::awaitable<void> async_closed(Sender<T>& tx) {
    while (!tx.is_closed()) {
        detail::CloseOf<T> closed{tx};
        co_await detail::park_on(closed);
    }
}

// True when a value this end has not seen was sent (it counts as seen now); false when the
// sending end has gone.
template <class T>
asio::awaitable<bool> async_changed(WatchReceiver<T>& rx) {
    for (;;) {
        if (auto r = rx.try_changed()) co_return *r;
        co_await detail::park_on(rx);
    }
}

}  // namespace vorlane_std::channel
