// The channels of the host layer: a bounded multi-producer queue (queue.hpp), a one-shot
// (oneshot.hpp) and a watch of one value (watch.hpp). Every end works from plain threads as
// they are; async.hpp adds the waits of Asio coroutines and is the only header that includes
// Asio, so code that only sends never pays for it.
//
// Sends never wait (but for a queue's blocking send, for plain threads): a full or closed
// channel is reported at once and the caller decides whether to retry, queue or drop. Receivers wait, either blocking a thread or suspending a
// coroutine. This file holds what the three kinds share: the results and the list of parked
// coroutines.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vorlane_std::channel {

// What a non-waiting send reports. The values are those of the transport's interface send
// outcomes (buffer full 0, disconnected 1, queued 2), so one converts to the other by value.
enum class SendResult : std::uint8_t { Full = 0, Closed = 1, Sent = 2 };

// Why a non-waiting (or time-bounded) receive got nothing: nothing there yet (or the time ran
// out), or nothing will ever come again.
enum class ReceiveError : std::uint8_t { Empty, Closed };

namespace detail {

// A coroutine parked on a channel until it may be able to go on (an item, room, an answer, a
// change, or the close). Whoever removes it from the channel's list under the channel's lock
// completes it: a sender or closer through wake(), outside the lock, or the coroutine's own
// cancellation. Removal is the arbitration, so a waiter is completed exactly once.
class AsyncWaiter {
public:
    virtual ~AsyncWaiter() = default;
    virtual void wake() noexcept = 0;
};
using WaiterPtr = std::shared_ptr<AsyncWaiter>;

// Parked coroutines in arrival order. Guarded by the owning channel's mutex.
class WaitList {
public:
    bool empty() const { return list_.empty(); }
    void add(WaiterPtr w) { list_.push_back(std::move(w)); }
    bool remove(const AsyncWaiter* w) {
        auto it = std::find_if(list_.begin(), list_.end(),
                               [w](const WaiterPtr& p) { return p.get() == w; });
        if (it == list_.end()) return false;
        list_.erase(it);
        return true;
    }
    std::vector<WaiterPtr> take_all() { return std::exchange(list_, {}); }

private:
    std::vector<WaiterPtr> list_;
};

inline void wake_all(std::vector<WaiterPtr> waiters) {
    for (auto& w : waiters)
        w->wake();
}

// The part of every channel's shared state that the waits use: one mutex over the state, a
// condition variable for blocked threads (with their count, so that senders skip the notify
// when nobody waits), and the parked coroutines, those waiting to receive and, for the queue,
// those waiting for room.
class Core {
public:
    // Withdraws a parked coroutine (its cancellation); false when a waker already took it.
    bool unpark(const AsyncWaiter* w) {
        std::lock_guard lock(mu);
        return receivers.remove(w) || senders.remove(w);
    }

    std::mutex mu;
    std::condition_variable cv;
    std::size_t blocked_threads = 0;
    WaitList receivers;
    WaitList senders;
};

}  // namespace detail

}  // namespace vorlane_std::channel
