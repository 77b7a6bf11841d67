// One wait over several sources that chooses fairly among those that are ready, for the
// serial and BLE tasks that each pass wait for the first of a port read, a channel item and
// some timers.
//
// Racing the sources as awaitables (each pass starting them anew and cancelling the losers)
// is not allowed here: a read that completed just as it lost would lose its bytes, and a
// channel item taken by a losing receive would be gone. Instead every source keeps at most one
// long-lived pending operation that only says "may be ready" (a read whose result is parked
// until the task takes it, a watch on a channel that takes nothing); each pass looks at the
// sources from a random starting point and returns the first that is ready, so a busy source
// cannot starve the others. Whatever a source holds stays there until the task takes it.
//
// Everything runs on one executor (a single-threaded context or a strand), the task's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/bytes.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/serial_port.hpp"

namespace vorlane_std::interfaces {

class FairWait {
public:
    using Clock = std::chrono::steady_clock;
    // `random` draws the starting source of each pass.
    FairWait(const asio::any_io_executor& executor, std::function<std::uint32_t()> random)
        : executor_(executor),
          bell_(std::make_shared<Bell>(executor)),
          random_(std::move(random)) {}
    FairWait(const FairWait&) = delete;
    FairWait& operator=(const FairWait&) = delete;

    // A handler for pending operations: wakes the wait (a no-op once it is gone).
    std::function<void()> ringer() const {
        return [weak = std::weak_ptr<Bell>(bell_)] {
            if (auto bell = weak.lock()) bell->ring();
        };
    }

    // Waits until ready(i) holds for one of the `count` sources and returns it, searching from
    // a random source. Each pass first calls arm(), which gives every source that is not ready
    // its pending operation, and lets the handlers of operations that completed meanwhile run,
    // so that a source that is always ready cannot keep another from ever completing. The
    // sleep also ends at `wake_at` (the earliest timer).
    template <class Ready, class Arm>
    asio::awaitable<std::size_t> next(std::size_t count, Ready ready, Arm arm,
                                      Clock::time_point wake_at) {
        for (;;) {
            bell_->rung = false;
            arm();
            co_await asio::post(executor_, asio::use_awaitable);
            const std::size_t start = count == 0 ? 0 : random_() % count;
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = (start + k) % count;
                if (ready(i)) co_return i;
            }
            if (bell_->rung) continue;
            bell_->timer.expires_at(wake_at);
            std::error_code ignored;
            co_await bell_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

private:
    struct Bell {
        explicit Bell(const asio::any_io_executor& ex) : timer(ex) {}
        void ring() {
            rung = true;
            timer.cancel();
        }
        asio::steady_timer timer;
        bool rung = false;
    };

    asio::any_io_executor executor_;
    std::shared_ptr<Bell> bell_;
    std::function<std::uint32_t()> random_;
};

// A port read kept pending across passes; its result waits here until taken.
class ReadSource {
public:
    explicit ReadSource(std::size_t buffer_size) : state_(std::make_shared<State>()) {
        state_->buffer.resize(buffer_size);
    }

    bool ready() const { return state_->done; }
    // Starts the read unless one is pending or a result waits.
    void arm(ByteStream& stream, std::function<void()> ring) {
        if (state_->pending || state_->done) return;
        state_->pending = true;
        stream.async_read_some(state_->buffer, [state = state_, ring = std::move(ring)](
                                                   std::error_code ec, std::size_t n) {
            state->pending = false;
            state->done = true;
            state->error = ec;
            state->bytes = n;
            ring();
        });
    }
    // The completed read: an error, or its bytes (empty at the end of the stream). The bytes
    // stay valid until the next arm().
    std::pair<std::error_code, vorlane_core::ByteView> take() {
        state_->done = false;
        return {state_->error, vorlane_core::ByteView(state_->buffer.data(), state_->bytes)};
    }
    bool pending() const { return state_->pending; }

private:
    // Shared with the pending read's handler, which may run after the task has gone.
    struct State {
        std::vector<std::uint8_t> buffer;
        std::error_code error;
        std::size_t bytes = 0;
        bool pending = false;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};

// Watches a queue's receiving end (or any end park_on can wait on, such as a broadcast
// receiver) for an item or the close, taking nothing.
template <class T>
class ChannelSource {
public:
    ChannelSource() = default;
    ChannelSource(const ChannelSource&) = delete;
    ChannelSource& operator=(const ChannelSource&) = delete;
    ~ChannelSource() {
        if (*watching_) signal_->emit(asio::cancellation_type::terminal);
    }

    static bool ready(const channel::Receiver<T>& rx) { return rx.len() > 0 || rx.is_closed(); }
    template <class Rx = channel::Receiver<T>>
    void arm(Rx& rx, const asio::any_io_executor& executor, std::function<void()> ring) {
        if (*watching_) return;
        *watching_ = true;
        asio::co_spawn(executor, watch(rx),
                       asio::bind_cancellation_slot(signal_->slot(),
                                                    [watching = watching_, signal = signal_,
                                                     ring = std::move(ring)](std::exception_ptr) {
                                                        *watching = false;
                                                        ring();
                                                    }));
    }

private:
    template <class Rx>
    static asio::awaitable<void> watch(Rx& rx) {
        co_await channel::detail::park_on(rx);
    }

    // Both outlive this object while the watch is pending: its handler holds them.
    std::shared_ptr<asio::cancellation_signal> signal_ =
        std::make_shared<asio::cancellation_signal>();
    std::shared_ptr<bool> watching_ = std::make_shared<bool>(false);
};

}  // namespace vorlane_std::interfaces
