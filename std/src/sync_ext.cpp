#include "std/src/sync_ext.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cassert>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/src/log.hpp"

namespace vorlane_std::sync_ext {

namespace log = vorlane_core::log;

namespace {

constexpr std::string_view kSyncTarget = "vorlane_std::sync_ext";

std::atomic<bool> g_poison_warned{false};

constexpr int kMaxBacktraceFrames = 64;

// Frames of the calling thread, one per line, innermost first.
std::string capture_backtrace() {
    std::array<void*, kMaxBacktraceFrames> frames{};
    const int n = ::backtrace(frames.data(), kMaxBacktraceFrames);
    char** symbols = ::backtrace_symbols(frames.data(), n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        if (symbols != nullptr)
            fmt::format_to(std::back_inserter(out), "{:>4}: {}\n", i, symbols[at]);
        else
            fmt::format_to(std::back_inserter(out), "{:>4}: {}\n", i, frames[at]);
    }
    std::free(symbols);  // NOLINT: backtrace_symbols allocates the whole table with malloc
    return out;
}

}  // namespace

constinit thread_local detail::HeldLocks detail::t_held_locks;
constinit thread_local const unsigned int* detail::t_uncaught_count = nullptr;

TrackAcquire detail::track_overflow(LockIdentity identity) {
    HeldLocks& held = t_held_locks;
    if (!held.overflow_reported) {
        // Set before logging: a sink that takes a tracked lock of its own comes back here.
        held.overflow_reported = true;
        VORLANE_EVENT_AT(kSyncTarget, Error, "LOCK_DEPTH_OVERFLOW",
                         log::kv("max_depth", kMaxHeldLocks), log::kv("tripwire", "inactive"));
    }
    return {false, false, identity, held.depth};
}

int detail::first_uncaught_exceptions() noexcept {
    // The exception globals as the C++ ABI lays them out: the caught-exception chain, then
    // the count std::uncaught_exceptions() reports. They live as long as the thread.
    struct EhGlobals {
        void* caught_exceptions;
        unsigned int uncaught_exceptions;
    };
    auto* globals = reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals());
    t_uncaught_count = &globals->uncaught_exceptions;
    assert(static_cast<int>(*t_uncaught_count) == std::uncaught_exceptions());
    return static_cast<int>(*t_uncaught_count);
}

void report_reentrant_lock(LockIdentity identity, std::size_t held_depth) {
    const std::string mutex = fmt::format("{:#x}", identity);
    VORLANE_EVENT_AT(kSyncTarget, Error, "REENTRANT_LOCK", log::kv("mutex", mutex),
                     log::kv("held_depth", held_depth));
    const std::string trace = capture_backtrace();
    throw ReentrantLockError(fmt::format(
        "re-entrant lock: this thread already holds the mutex at {} and is locking it again, "
        "which can never succeed (the mutex is not re-entrant: the second lock would wait for "
        "the first, held by this same thread, for ever). This thread holds {} lock(s). The "
        "usual cause is a CoreProcessor hook calling back into the node it runs inside — every "
        "synchronous GaldenNode accessor re-locks the core; use the mutable StdNodeCore handle "
        "that the hook is given instead.\n{}",
        mutex, held_depth, trace));
}

void detail::poison_taken_over() noexcept {
    if (g_poison_warned.exchange(true)) return;
    try {
        VORLANE_LOG(kSyncTarget, Warn,
                    "a task panicked while holding a lock; the daemon is recovering and "
                    "continuing in a degraded state (node state may be mid-mutation). Further "
                    "poison recoveries this process are silent.");
    } catch (...) {
        // A warning that cannot be written must not turn a recovery into a failure.
    }
}

void detail::release_observed(std::mutex& mu, HoldObserver* observer, std::source_location site,
                              std::chrono::steady_clock::time_point since) noexcept {
    const auto held = std::chrono::steady_clock::now() - since;
    mu.unlock();
    observer->released(site, held);
}

}  // namespace vorlane_std::sync_ext
