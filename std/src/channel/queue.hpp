// A bounded multi-producer queue with one receiving end.
//
// bounded<T>(capacity) makes the two ends. Senders are copied freely (one per producer);
// try_send never waits and reports Sent, Full or Closed, and hands the value back untouched
// unless it was Sent, so a caller can keep it for a retry; send blocks a plain thread until
// there is room. The receiving end takes items in
// order: try_receive without waiting, receive / receive_for blocking a plain thread, or
// async_receive (async.hpp) from a coroutine.
//
// A queue of byte strings may also be bounded by the bytes it holds (bounded(capacity,
// max_bytes)): an item that would take the queued bytes past the bound is refused as Full like
// one that meets a full queue, except into an empty queue, so that no single item can stall
// its sender for ever.
//
// The queue closes when the receiving end goes (queued items are released with it), when the
// last sender goes, or when either end calls close(). After the close every send reports
// Closed; the receiving end still gets what was queued before it, then Closed.
//
//   auto [tx, rx] = channel::bounded<Frame>(64);
//   if (tx.try_send(std::move(frame)) == SendResult::Full) retry.push_back(std::move(frame));
//   while (auto f = rx.receive()) write(*f);
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "std/src/channel/channel.hpp"

namespace vorlane_std::channel {

namespace detail {

template <class T>
struct QueueState : Core {
    explicit QueueState(std::size_t cap, std::size_t bytes = 0) : capacity(cap), max_bytes(bytes) {}

    // What `value` weighs against max_bytes (0 when the queue has no byte bound).
    std::size_t weight(const T& value) const {
        if constexpr (requires { value.size(); })
            return max_bytes == 0 ? 0 : value.size();
        else
            return 0;
    }
    // Called with mu held: whether an item of `w` bytes may be queued now.
    bool fits(std::size_t w) const {
        return items.size() < capacity &&
               (max_bytes == 0 || queued_bytes == 0 ||
                (queued_bytes <= max_bytes && w <= max_bytes - queued_bytes));
    }

    // Called with mu held: marks the queue closed and collects every parked coroutine.
    std::vector<WaiterPtr> close_locked() {
        closed.store(true, std::memory_order_release);
        if (blocked_threads > 0) cv.notify_all();
        std::vector<WaiterPtr> woken = receivers.take_all();
        for (auto& w : senders.take_all())
            woken.push_back(std::move(w));
        return woken;
    }
    void close() {
        std::unique_lock lock(mu);
        auto woken = close_locked();
        lock.unlock();
        wake_all(std::move(woken));
    }

    const std::size_t capacity;
    // 0: no bound on the bytes queued.
    const std::size_t max_bytes;
    std::deque<T> items;
    std::size_t queued_bytes = 0;
    std::size_t sender_count = 1;
    // Written under mu; read without it by is_closed().
    std::atomic<bool> closed{false};
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity, std::size_t max_bytes);
}  // namespace detail

template <class T>
class Sender {
public:
    using value_type = T;

    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mu);
            ++state_->sender_count;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value` when there is room; moves from it only when the result is Sent.
    SendResult try_send(T&& value) {
        std::vector<detail::WaiterPtr> woken;
        {
            std::lock_guard lock(state_->mu);
            if (state_->closed) return SendResult::Closed;
            const std::size_t w = state_->weight(value);
            if (!state_->fits(w)) return SendResult::Full;
            state_->queued_bytes += w;
            state_->items.push_back(std::move(value));
            if (state_->blocked_threads > 0) state_->cv.notify_all();
            if (!state_->receivers.empty()) woken = state_->receivers.take_all();
        }
        detail::wake_all(std::move(woken));
        return SendResult::Sent;
    }
    SendResult try_send(const T& value) {
        T copy = value;
        return try_send(std::move(copy));
    }

    // Blocks the calling thread until there is room, then queues `value`: Sent, or Closed (the
    // value dropped) when the queue closes first.
    SendResult send(T value) {
        std::vector<detail::WaiterPtr> woken;
        {
            std::unique_lock lock(state_->mu);
            const std::size_t w = state_->weight(value);
            ++state_->blocked_threads;
            state_->cv.wait(lock, [&] { return state_->closed || state_->fits(w); });
            --state_->blocked_threads;
            if (state_->closed) return SendResult::Closed;
            state_->queued_bytes += w;
            state_->items.push_back(std::move(value));
            if (state_->blocked_threads > 0) state_->cv.notify_all();
            if (!state_->receivers.empty()) woken = state_->receivers.take_all();
        }
        detail::wake_all(std::move(woken));
        return SendResult::Sent;
    }

    std::size_t capacity() const { return state_->capacity; }
    // Places left before a send reports Full.
    std::size_t free_places() const {
        std::lock_guard lock(state_->mu);
        return state_->capacity - state_->items.size();
    }
    bool is_closed() const { return state_->closed.load(std::memory_order_acquire); }
    // Closes the queue for every end; what is queued can still be received.
    void close() { state_->close(); }

    // For async_send (async.hpp): parks `w` until there may be room for `value` or the queue
    // closes; false, without parking, when either holds already.
    bool park(detail::WaiterPtr w, const T& value) {
        std::lock_guard lock(state_->mu);
        if (state_->closed || state_->fits(state_->weight(value))) return false;
        state_->senders.add(std::move(w));
        return true;
    }
    // For async_closed (async.hpp): parks `w` until the queue closes (it may wake earlier,
    // when an item is taken); false, without parking, when it is closed already.
    bool park_until_closed(detail::WaiterPtr w) {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return false;
        state_->senders.add(std::move(w));
        return true;
    }
    std::shared_ptr<detail::Core> core() const { return state_; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> detail::make_queue(std::size_t capacity,
                                                                std::size_t max_bytes);

    explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

    void release() {
        if (!state_) return;
        std::unique_lock lock(state_->mu);
        if (--state_->sender_count == 0 && !state_->closed) {
            auto woken = state_->close_locked();
            lock.unlock();
            detail::wake_all(std::move(woken));
        }
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
public:
    using value_type = T;

    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::unique_lock lock(state_->mu);
        std::deque<T> dropped = std::move(state_->items);
        state_->items.clear();
        state_->queued_bytes = 0;
        auto woken = state_->close_locked();
        lock.unlock();
        detail::wake_all(std::move(woken));
    }

    std::expected<T, ReceiveError> try_receive() {
        std::unique_lock lock(state_->mu);
        return take(lock);
    }

    // Blocks the calling thread until an item comes; none once the queue is closed and empty.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mu);
        ++state_->blocked_threads;
        state_->cv.wait(lock, [&] { return !state_->items.empty() || state_->closed; });
        --state_->blocked_threads;
        auto r = take(lock);
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    // As receive(), waiting at most `timeout`: Empty when it ran out.
    std::expected<T, ReceiveError> receive_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(state_->mu);
        ++state_->blocked_threads;
        state_->cv.wait_for(lock, timeout,
                            [&] { return !state_->items.empty() || state_->closed; });
        --state_->blocked_threads;
        return take(lock);
    }

    std::size_t capacity() const { return state_->capacity; }
    std::size_t len() const {
        std::lock_guard lock(state_->mu);
        return state_->items.size();
    }
    bool is_closed() const { return state_->closed.load(std::memory_order_acquire); }
    // Refuses further sends; what is queued can still be received.
    void close() { state_->close(); }

    // For async_receive (async.hpp): parks `w` until an item comes or the queue closes; false,
    // without parking, when either holds already.
    bool park(detail::WaiterPtr w) {
        std::lock_guard lock(state_->mu);
        if (state_->closed || !state_->items.empty()) return false;
        state_->receivers.add(std::move(w));
        return true;
    }
    std::shared_ptr<detail::Core> core() const { return state_; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> detail::make_queue(std::size_t capacity,
                                                                std::size_t max_bytes);

    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

    // Called with the lock held; releases it before waking the senders that wait for room
    // (all of them: one that was cancelled meanwhile must not keep the place from the others).
    std::expected<T, ReceiveError> take(std::unique_lock<std::mutex>& lock) {
        if (state_->items.empty())
            return std::unexpected(state_->closed ? ReceiveError::Closed : ReceiveError::Empty);
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        state_->queued_bytes -= state_->weight(value);
        // Threads blocked in send() wait for this room.
        if (state_->blocked_threads > 0) state_->cv.notify_all();
        std::vector<detail::WaiterPtr> woken;
        if (!state_->senders.empty()) woken = state_->senders.take_all();
        lock.unlock();
        detail::wake_all(std::move(woken));
        return value;
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> detail::make_queue(std::size_t capacity, std::size_t max_bytes) {
    auto state = std::make_shared<QueueState<T>>(capacity == 0 ? 1 : capacity, max_bytes);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A queue of at most `capacity` items (a capacity of 0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    return detail::make_queue<T>(capacity, 0);
}

// The same, also holding at most `max_bytes` bytes of items (at least one item whatever its
// size); a `max_bytes` of 0 counts as 1.
template <class T>
requires requires(const T& t) {
    { t.size() } -> std::convertible_to<std::size_t>;
}
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity, std::size_t max_bytes) {
    return detail::make_queue<T>(capacity, max_bytes == 0 ? 1 : max_bytes);
}

}  // namespace vorlane_std::channel
