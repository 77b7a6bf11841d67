// A watch: one current value that a single sending end replaces and any number of receiving
// ends read and wait on. Receivers see the latest value only, never a history: a change is
// "the value was sent since I last looked". The watch closes when the sending end goes; the
// last value stays readable.
//
//   auto [stop_tx, stop_rx] = channel::watch<bool>(false);
//   stop_tx.send(true);                          // from GaldenNode::stop
//   while (co_await channel::async_changed(stop_rx)) if (stop_rx.get()) break;
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "std/src/channel/channel.hpp"

namespace vorlane_std::channel {

namespace detail {

template <class T>
struct WatchState : Core {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    T value;
    std::uint64_t version = 0;
    std::size_t receiver_count = 1;
    bool sender_gone = false;
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&& other) noexcept = default;
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    ~WatchSender() {
        if (!state_) return;
        std::unique_lock lock(state_->mu);
        state_->sender_gone = true;
        wake(lock);
    }

    // Replaces the value and wakes every receiver; false when no receiving end is left (the
    // value is stored all the same).
    bool send(T value) {
        std::unique_lock lock(state_->mu);
        state_->value = std::move(value);
        ++state_->version;
        const bool heard = state_->receiver_count > 0;
        wake(lock);
        return heard;
    }

    T get() const {
        std::lock_guard lock(state_->mu);
        return state_->value;
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mu);
        return state_->receiver_count;
    }
    // A new receiving end that has seen the current value.
    WatchReceiver<T> subscribe() const;

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);

    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

    void wake(std::unique_lock<std::mutex>& lock) {
        if (state_->blocked_threads > 0) state_->cv.notify_all();
        auto woken = state_->receivers.take_all();
        lock.unlock();
        detail::wake_all(std::move(woken));
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
        if (state_) {
            std::lock_guard lock(state_->mu);
            ++state_->receiver_count;
        }
    }
    WatchReceiver(WatchReceiver&& other) noexcept = default;
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        --state_->receiver_count;
    }

    // The current value; does not count as having seen it.
    T get() const {
        std::lock_guard lock(state_->mu);
        return state_->value;
    }
    // The current value, which now counts as seen.
    T get_and_update() {
        std::lock_guard lock(state_->mu);
        seen_ = state_->version;
        return state_->value;
    }
    // Whether a value was sent since this end last looked.
    bool has_changed() const {
        std::lock_guard lock(state_->mu);
        return state_->version != seen_;
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mu);
        return state_->sender_gone;
    }

    // Blocks the calling thread until a value is sent that this end has not seen (true, and it
    // counts as seen now) or the sending end goes (false).
    bool changed() {
        std::unique_lock lock(state_->mu);
        ++state_->blocked_threads;
        state_->cv.wait(lock, [&] { return ready_locked(); });
        --state_->blocked_threads;
        return mark_locked();
    }

    // As changed(), waiting at most `timeout`: none when it ran out.
    std::optional<bool> changed_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(state_->mu);
        ++state_->blocked_threads;
        const bool ready = state_->cv.wait_for(lock, timeout, [&] { return ready_locked(); });
        --state_->blocked_threads;
        if (!ready) return std::nullopt;
        return mark_locked();
    }

    // Without waiting: true (now seen) when changed, false when closed, none otherwise.
    std::optional<bool> try_changed() {
        std::lock_guard lock(state_->mu);
        if (!ready_locked()) return std::nullopt;
        return mark_locked();
    }

    // For async_changed (async.hpp): parks `w` until a value this end has not seen is sent or
    // the sending end goes; false, without parking, when either holds already.
    bool park(detail::WaiterPtr w) {
        std::lock_guard lock(state_->mu);
        if (ready_locked()) return false;
        state_->receivers.add(std::move(w));
        return true;
    }
    std::shared_ptr<detail::Core> core() const { return state_; }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    friend class WatchSender<T>;

    WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
        : state_(std::move(s)), seen_(seen) {}

    bool ready_locked() const { return state_->version != seen_ || state_->sender_gone; }
    bool mark_locked() {
        if (state_->version == seen_) return false;
        seen_ = state_->version;
        return true;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lock(state_->mu);
    ++state_->receiver_count;
    return WatchReceiver<T>(state_, state_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace vorlane_std::channel
