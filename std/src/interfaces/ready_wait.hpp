// The coroutine wait on an interface's ReadyLatch. Apart from interfaces.hpp so that code that
// only carries handles does not pull in Asio.
#pragma once

#include <asio/awaitable.hpp>

#include "std/src/channel/async.hpp"
#include "std/src/interfaces/interfaces.hpp"

namespace vorlane_std::interfaces {

// Returns once `latch` is ready (at once when it is already). Cancellable like a channel wait.
inline asio::awaitable<void> async_wait_ready(ReadyLatch& latch) {
    while (!latch.is_ready())
        co_await channel::detail::park_on(latch);
}

}  // namespace vorlane_std::interfaces
