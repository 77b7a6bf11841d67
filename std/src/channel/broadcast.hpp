// A broadcast channel: every value sent reaches every receiver subscribed at the time. The
// values sit in one ring of fixed capacity and each receiver keeps its own cursor into it, so a
// send never waits and never fails: a receiver that falls more than a ring behind loses the
// oldest values and is told how many it lost, once, on its next receive.
//
// A receiver sees only what was sent after it subscribed. The channel closes when its last
// sender goes; receivers then take what is left in the ring and learn of the close after it.
// Coroutines wait on a receiver with channel::detail::park_on (async.hpp), like on a queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "std/src/channel/channel.hpp"

namespace vorlane_std::channel {

// Why a receive returned no value.
struct BroadcastRecvError {
    enum class Kind : std::uint8_t {
        Empty,   // nothing new yet
        Lagged,  // `missed` values were overwritten before this receiver took them
        Closed,  // every sender has gone and nothing is left
    };
    Kind kind = Kind::Empty;
    std::uint64_t missed = 0;

    friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t capacity) : ring(capacity == 0 ? 1 : capacity) {}

    // The sequence number of the oldest value still in the ring.
    std::uint64_t oldest() const { return next > ring.size() ? next - ring.size() : 0; }

    std::shared_ptr<Core> core = std::make_shared<Core>();
    // Guarded by core->mu.
    std::vector<std::optional<T>> ring;
    std::uint64_t next = 0;  // sequence number of the next value sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
    bool closed = false;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
        state_->senders = 1;
    }
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->core->mu);
        ++state_->senders;
    }
    BroadcastSender& operator=(const BroadcastSender& other) {
        if (this != &other) {
            BroadcastSender copy(other);
            std::swap(state_, copy.state_);
        }
        return *this;
    }
    BroadcastSender(BroadcastSender&& other) noexcept = default;
    BroadcastSender& operator=(BroadcastSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Puts `value` in the ring for every current receiver; the number of them.
    std::size_t send(T value) {
        std::vector<detail::WaiterPtr> waiters;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(state_->core->mu);
            auto& s = *state_;
            s.ring[s.next % s.ring.size()] = std::move(value);
            ++s.next;
            receivers = s.receivers;
            waiters = s.core->receivers.take_all();
        }
        detail::wake_all(std::move(waiters));
        return receivers;
    }

    // A receiver that sees the values sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->core->mu);
        return state_->receivers;
    }

private:
    void release() {
        if (!state_) return;
        std::vector<detail::WaiterPtr> waiters;
        {
            std::lock_guard lock(state_->core->mu);
            if (--state_->senders == 0) {
                state_->closed = true;
                waiters = state_->core->receivers.take_all();
            }
        }
        detail::wake_all(std::move(waiters));
        state_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
public:
    using value_type = T;

    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), cursor_(other.cursor_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            cursor_ = other.cursor_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // The next value, or why there is none. A lag is reported once; the receive after it
    // takes the oldest value left.
    std::expected<T, BroadcastRecvError> try_receive() {
        std::lock_guard lock(state_->core->mu);
        auto& s = *state_;
        if (const std::uint64_t oldest = s.oldest(); cursor_ < oldest) {
            const std::uint64_t missed = oldest - cursor_;
            cursor_ = oldest;
            return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, missed});
        }
        if (cursor_ < s.next) return *s.ring[cursor_++ % s.ring.size()];
        if (s.closed) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed});
        return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Empty});
    }

    // A receive would return at once: a value, a lag or the close.
    bool ready() const {
        std::lock_guard lock(state_->core->mu);
        return cursor_ < state_->next || state_->closed;
    }

    // For park_on: parks `w` until a send or the close; false, without parking, when a
    // receive would return at once.
    bool park(detail::WaiterPtr w) {
        std::lock_guard lock(state_->core->mu);
        if (cursor_ < state_->next || state_->closed) return false;
        state_->core->receivers.add(std::move(w));
        return true;
    }
    std::shared_ptr<detail::Core> core() const { return state_->core; }

private:
    friend class BroadcastSender<T>;
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
        : state_(std::move(state)) {
        std::lock_guard lock(state_->core->mu);
        ++state_->receivers;
        cursor_ = state_->next;
    }
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->core->mu);
        --state_->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t cursor_ = 0;
};

}  // namespace vorlane_std::channel
