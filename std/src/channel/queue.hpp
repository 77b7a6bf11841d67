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
// try_send_batch queues several items under one lock and with one wake-up (async_send_batch
// waits for room for the rest); try_receive_while and receive_batch take several the same way.
// Blocked threads and parked coroutines are woken only by the change they wait for: a receiver
// by the first item after the queue ran empty, a sender by the first take after it found no
// room, so a busy queue costs no wake-up per item.
//
//   auto [tx, rx] = channel::bounded<Frame>(64);
//   if (tx.try_send(std::move(frame)) == SendResult::Full) retry.push_back(std::move(frame));
//   while (auto f = rx.receive()) write(*f);
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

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

    // Who is to be woken once the lock is released.
    struct Wake {
        std::vector<WaiterPtr> parked;
        bool receiving_threads = false;
        bool sending_threads = false;
    };
    // Wakes, with mu released, those a change collected.
    void wake(Wake w) {
        if (w.receiving_threads) cv.notify_all();
        if (w.sending_threads) room.notify_all();
        wake_all(std::move(w.parked));
    }

    // Called with mu held, once fits(w) holds: queues `value` of weight `w`. Only the first item
    // after the queue ran empty has a receiver to wake: a thread waits, and a coroutine parks,
    // only while it is empty, and is taken off the lists by the wake.
    void push_locked(T&& value, std::size_t w, Wake& wake) {
        queued_bytes += w;
        items.push_back(std::move(value));
        if (item_wanted) {
            item_wanted = false;
            wake.receiving_threads = true;
        }
        if (!receivers.empty()) wake.parked = receivers.take_all();
    }

    // Called with mu held: the front item, for the receiving end. The first take after a sender
    // found no room (the full queue's first free place) wakes every waiting sender (one that was
    // cancelled meanwhile must not keep the place from the others), who look again for room.
    T pop_locked(Wake& wake) {
        T value = std::move(items.front());
        items.pop_front();
        queued_bytes -= weight(value);
        if (room_wanted) {
            room_wanted = false;
            wake.sending_threads = true;
        }
        if (!senders.empty()) wake.parked = senders.take_all();
        return value;
    }

    // Called with mu held: marks the queue closed and collects every waiter.
    Wake close_locked() {
        closed.store(true, std::memory_order_release);
        Wake wake{receivers.take_all(), true, true};
        for (auto& w : senders.take_all())
            wake.parked.push_back(std::move(w));
        item_wanted = room_wanted = false;
        return wake;
    }
    void close() {
        std::unique_lock lock(mu);
        auto woken = close_locked();
        lock.unlock();
        wake(std::move(woken));
    }

    const std::size_t capacity;
    // 0: no bound on the bytes queued.
    const std::size_t max_bytes;
    std::deque<T> items;
    std::size_t queued_bytes = 0;
    std::size_t sender_count = 1;
    // Threads blocked in send() wait on `room`; those blocked in receive() on Core::cv.
    std::condition_variable room;
    // Set by a thread that is about to wait, cleared by the change that wakes it: a take or a
    // send that finds it clear has no thread to wake and skips the notify.
    bool item_wanted = false;
    bool room_wanted = false;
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
        typename detail::QueueState<T>::Wake wake;
        {
            std::lock_guard lock(state_->mu);
            if (state_->closed) return SendResult::Closed;
            const std::size_t w = state_->weight(value);
            if (!state_->fits(w)) return SendResult::Full;
            state_->push_locked(std::move(value), w, wake);
        }
        state_->wake(std::move(wake));
        return SendResult::Sent;
    }
    SendResult try_send(const T& value) {
        T copy = value;
        return try_send(std::move(copy));
    }

    // What try_send_batch did: Sent (all went), Full (the first `sent` went, the others were
    // left untouched) or Closed (none went).
    struct BatchResult {
        SendResult result;
        std::size_t sent;
    };
    // Queues the items in order for as long as each fits, under one lock and with at most one
    // wake-up of the receiving end; moves from each item that went.
    BatchResult try_send_batch(std::span<T> batch) {
        typename detail::QueueState<T>::Wake wake;
        std::size_t sent = 0;
        {
            std::lock_guard lock(state_->mu);
            if (state_->closed) return {SendResult::Closed, 0};
            for (; sent < batch.size(); ++sent) {
                const std::size_t w = state_->weight(batch[sent]);
                if (!state_->fits(w)) break;
                state_->push_locked(std::move(batch[sent]), w, wake);
            }
        }
        state_->wake(std::move(wake));
        return {sent == batch.size() ? SendResult::Sent : SendResult::Full, sent};
    }

    // Blocks the calling thread until there is room, then queues `value`: Sent, or Closed (the
    // value dropped) when the queue closes first.
    SendResult send(T value) {
        typename detail::QueueState<T>::Wake wake;
        {
            std::unique_lock lock(state_->mu);
            const std::size_t w = state_->weight(value);
            while (!state_->closed && !state_->fits(w)) {
                state_->room_wanted = true;
                state_->room.wait(lock);
            }
            if (state_->closed) return SendResult::Closed;
            state_->push_locked(std::move(value), w, wake);
        }
        state_->wake(std::move(wake));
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
            state_->wake(std::move(woken));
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
        state_->wake(std::move(woken));
    }

    std::expected<T, ReceiveError> try_receive() {
        std::unique_lock lock(state_->mu);
        return take(lock);
    }

    // Blocks the calling thread until an item comes; none once the queue is closed and empty.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mu);
        wait_for_item(lock);
        auto r = take(lock);
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    // As receive(), waiting at most `timeout`: Empty when it ran out.
    std::expected<T, ReceiveError> receive_for(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(state_->mu);
        while (state_->items.empty() && !state_->closed) {
            state_->item_wanted = true;
            if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
        }
        return take(lock);
    }

    // Blocks the calling thread until an item comes, then takes every queued item, up to `max`,
    // in order, and appends them to `out`: one lock and at most one wake-up of the waiting
    // senders for the lot. The number taken; 0 once the queue is closed and empty (or `max` is 0).
    std::size_t receive_batch(std::vector<T>& out, std::size_t max) {
        typename detail::QueueState<T>::Wake wake;
        std::size_t n = 0;
        {
            std::unique_lock lock(state_->mu);
            wait_for_item(lock);
            for (; n < max && !state_->items.empty(); ++n)
                out.push_back(state_->pop_locked(wake));
        }
        state_->wake(std::move(wake));
        return n;
    }

    // Takes items from the front, in order, for as long as `take(item)` says yes, and appends
    // them to `out`: one lock and at most one wake-up of the waiting senders for the lot. The
    // number taken. `take` runs under the queue's lock and must not use the queue.
    template <class Take>
    std::size_t try_receive_while(std::vector<T>& out, Take&& take) {
        typename detail::QueueState<T>::Wake wake;
        std::size_t n = 0;
        {
            std::lock_guard lock(state_->mu);
            while (!state_->items.empty() && take(std::as_const(state_->items.front()))) {
                out.push_back(state_->pop_locked(wake));
                ++n;
            }
        }
        state_->wake(std::move(wake));
        return n;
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

    // Blocks until an item is queued or the queue is closed.
    void wait_for_item(std::unique_lock<std::mutex>& lock) {
        while (state_->items.empty() && !state_->closed) {
            state_->item_wanted = true;
            state_->cv.wait(lock);
        }
    }

    // Called with the lock held; releases it before waking the senders that wait for room.
    std::expected<T, ReceiveError> take(std::unique_lock<std::mutex>& lock) {
        if (state_->items.empty())
            return std::unexpected(state_->closed ? ReceiveError::Closed : ReceiveError::Empty);
        typename detail::QueueState<T>::Wake wake;
        T value = state_->pop_locked(wake);
        lock.unlock();
        state_->wake(std::move(wake));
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
