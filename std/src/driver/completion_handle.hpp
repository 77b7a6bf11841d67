// What GaldenNode::await_link_established and GaldenNode::wait_for_response return: the
// caller's end of one wait registered in the completions table (completions.hpp).
//
// The handle yields its answer once, either to a plain thread that blocks on it (wait,
// wait_for) or to a coroutine on the application's Asio context (async_wait, in
// completion_handle_async.hpp, the only header here that brings in Asio). A handle dropped
// before its answer was taken withdraws its waiter from the table, so an abandoned wait leaves
// nothing behind; a handle answered at registration (waiter id 0) is in no table and its drop
// touches nothing.
//
// A one-shot that closes without an answer yields NodeStopped. The table never does that to a
// waiter it holds (it answers or withdraws every one it removes), so the only way there is for
// the table itself to be released with the waiter in it: the node is gone. Taking an answer a
// second time finds the one-shot spent and yields the same.
//
//   auto link = node.await_link_established(link_id);
//   LinkAnswer a = link.wait();                               // from a plain thread
//   LinkAnswer b = co_await async_wait(link);                 // from an Asio coroutine
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/src/bytes.hpp"
#include "std/src/channel/oneshot.hpp"
#include "std/src/driver/completions.hpp"

namespace vorlane_std::driver {

template <class Answer>
class CompletionHandle {
public:
    CompletionHandle(channel::OneShotReceiver<Answer> answer, std::uint64_t waiter_id,
                     std::shared_ptr<Completions> completions, CompletionKey key)
        : answer_(std::move(answer)),
          waiter_id_(waiter_id),
          completions_(std::move(completions)),
          key_(key) {}

    CompletionHandle(CompletionHandle&& other) noexcept
        : answer_(std::move(other.answer_)),
          waiter_id_(other.waiter_id_),
          completions_(std::move(other.completions_)),
          key_(other.key_),
          done_(other.done_) {
        // The moved-from handle no longer owns the wait.
        other.done_ = true;
    }
    CompletionHandle& operator=(CompletionHandle&&) = delete;
    CompletionHandle(const CompletionHandle&) = delete;
    CompletionHandle& operator=(const CompletionHandle&) = delete;

    ~CompletionHandle() {
        // The answer channel closes after the withdrawal, when answer_ goes.
        if (!done_ && waiter_id_ != 0) completions_->cancel(key_, waiter_id_);
    }

    // Blocks the calling thread until the answer comes. Not from a coroutine on the node's
    // own runtime: the answer comes from that thread.
    Answer wait() { return finish(answer_.receive()); }

    // As wait(), for at most `timeout`; none when it ran out, and the handle still waits.
    std::optional<Answer> wait_for(std::chrono::milliseconds timeout) {
        auto r = answer_.receive_for(timeout);
        if (!r && r.error() == channel::ReceiveError::Empty) return std::nullopt;
        return finish(r ? std::optional<Answer>(std::move(*r)) : std::nullopt);
    }

    // 0 when the answer was given at registration.
    std::uint64_t waiter_id() const { return waiter_id_; }
    const CompletionKey& key() const { return key_; }
    // The answer has been taken.
    bool done() const { return done_; }

    // For async_wait: the answer's receiving end, and the step that takes what it delivered.
    channel::OneShotReceiver<Answer>& answer_channel() { return answer_; }
    Answer finish(std::optional<Answer> delivered) {
        done_ = true;
        if (delivered) return std::move(*delivered);
        return std::unexpected(CompletionFailure{CompletionFailure::Kind::NodeStopped, 0});
    }

private:
    channel::OneShotReceiver<Answer> answer_;
    std::uint64_t waiter_id_ = 0;
    std::shared_ptr<Completions> completions_;
    CompletionKey key_;
    bool done_ = false;
};

using LinkCompletion = CompletionHandle<LinkAnswer>;
using ResponseCompletion = CompletionHandle<ResponseAnswer>;

// The registrations behind GaldenNode's two waits: answered at once when the table is closed or
// already knows the outcome, else registered. Only the completions lock is taken.
LinkCompletion register_link_wait(const std::shared_ptr<Completions>& completions,
                                  const LinkId& link_id);
ResponseCompletion register_response_wait(const std::shared_ptr<Completions>& completions,
                                          const vorlane_core::Hash16& request_id,
                                          const LinkId& link_id);

}  // namespace vorlane_std::driver
