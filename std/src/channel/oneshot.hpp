// A one-shot channel: one value, sent at most once, from one sending end to one receiving end.
//
// The receiving end gets the value, or Closed when the sending end went without sending (or
// after the value was taken). The sending end can tell whether anyone still listens: its send
// reports false, dropping the value, once the receiving end has gone or closed.
//
//   auto [tx, rx] = channel::oneshot<Answer>();
//   waiters.push_back(std::move(tx));          // answered later, or dropped unanswered
//   std::optional<Answer> a = co_await channel::async_receive(rx);
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "std/src/channel/channel.hpp"

namespace vorlane_std::channel {

namespace detail {

template <class T>
struct OneShotState : Core {
    std::vector<WaiterPtr> finish_locked() {
        if (blocked_threads > 0) cv.notify_all();
        return receivers.take_all();
    }

    std::optional<T> value;
    bool sender_gone = false;    // sent, or dropped without sending
    bool receiver_gone = false;  // dropped or closed
};

}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&& other) noexcept = default;
    OneShotSender& operator=(OneShotSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    ~OneShotSender() { finish(std::nullopt); }

    // Delivers `value`; false (the value dropped) when the receiving end is gone or closed.
    // The sending end is spent afterwards.
    bool send(T value) { return finish(std::move(value)); }

    // Whether the receiving end has gone or closed, so that a send would be dropped.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return state_->receiver_gone;
    }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();

    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

    bool finish(std::optional<T> value) {
        if (!state_) return false;
        auto state = std::move(state_);
        std::unique_lock lock(state->mu);
        state->sender_gone = true;
        const bool delivered = value && !state->receiver_gone;
        if (delivered) state->value.emplace(std::move(*value));
        auto woken = state->finish_locked();
        lock.unlock();
        detail::wake_all(std::move(woken));
        return delivered;
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    using value_type = T;

    OneShotReceiver(OneShotReceiver&& other) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { close(); }

    std::expected<T, ReceiveError> try_receive() {
        std::lock_guard lock(state_->mu);
        return take_locked();
    }

    // Blocks the calling thread until the value comes; none when the sender went without it.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mu);
        ++state_->blocked_threads;
        state_->cv.wait(lock, [&] { return state_->sender_gone; });
        --state_->blocked_threads;
        auto r = take_locked();
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    // As receive(), waiting at most `timeout`: Empty when it ran out.
    std::expected<T, ReceiveError> receive_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(state_->mu);
        ++state_->blocked_threads;
        state_->cv.wait_for(lock, timeout, [&] { return state_->sender_gone; });
        --state_->blocked_threads;
        return take_locked();
    }

    // Tells the sending end that nobody listens any more; a value already sent is released.
    void close() {
        if (!state_) return;
        std::optional<T> dropped;
        std::lock_guard lock(state_->mu);
        state_->receiver_gone = true;
        if (state_->value) {
            dropped.emplace(std::move(*state_->value));
            state_->value.reset();
        }
    }

    // For async_receive (async.hpp): parks `w` until the sending end sends or goes; false,
    // without parking, when it already has.
    bool park(detail::WaiterPtr w) {
        std::lock_guard lock(state_->mu);
        if (state_->sender_gone) return false;
        state_->receivers.add(std::move(w));
        return true;
    }
    std::shared_ptr<detail::Core> core() const { return state_; }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();

    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

    std::expected<T, ReceiveError> take_locked() {
        if (state_->value) {
            T v = std::move(*state_->value);
            state_->value.reset();
            return v;
        }
        return std::unexpected(state_->sender_gone ? ReceiveError::Closed : ReceiveError::Empty);
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace vorlane_std::channel
