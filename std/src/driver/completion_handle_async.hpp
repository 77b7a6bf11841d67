// The wait of an Asio coroutine on a CompletionHandle (completion_handle.hpp). Include it where
// a coroutine awaits, not where code only registers or blocks.
#pragma once

#include <asio/awaitable.hpp>

#include "std/src/channel/async.hpp"
#include "std/src/driver/completion_handle.hpp"

namespace vorlane_std::driver {

// Suspends until the handle's answer comes and yields it, resuming on the coroutine's own
// executor. The handle must outlive the wait. A cancelled wait throws
// asio::system_error(operation_aborted) and takes nothing: the handle still waits, and
// dropping it withdraws the waiter.
template <class Answer>
asio::awaitable<Answer> async_wait(CompletionHandle<Answer>& handle) {
    auto delivered = co_await channel::async_receive(handle.answer_channel());
    co_return handle.finish(std::move(delivered));
}

}  // namespace vorlane_std::driver
