#include "std/src/sync_ext.hpp"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/src/log.hpp"

namespace vorlane_std::sync_ext {

namespace log = vorlane_core::log;

namespace {

constexpr std::string_view kSyncTarget = "vorlane_std::sync_ext";

// Constant-initialised and trivially destructible, so a thread's first lock pays no
// initialisation check and its exit registers no destructor.
struct HeldLocks {
    std::array<LockIdentity, kMaxHeldLocks> entries{};
    std::size_t depth = 0;
    bool overflow_reported = false;
};
constinit thread_local HeldLocks t_held;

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

TrackAcquire track_lock_acquire(LockIdentity identity) {
    HeldLocks& held = t_held;
    for (std::size_t i = 0; i < held.depth; ++i) {
        if (held.entries[i] == identity) return {true, false, identity, held.depth};
    }
    if (held.depth < kMaxHeldLocks) {
        held.entries[held.depth] = identity;
        return {false, true, identity, held.depth++};
    }
    if (!held.overflow_reported) {
        // Set before logging: a sink that takes a tracked lock of its own comes back here.
        held.overflow_reported = true;
        VORLANE_EVENT_AT(kSyncTarget, Error, "LOCK_DEPTH_OVERFLOW",
                         log::kv("max_depth", kMaxHeldLocks), log::kv("tripwire", "inactive"));
    }
    return {false, false, identity, held.depth};
}

void track_lock_release(LockIdentity identity) noexcept {
    HeldLocks& held = t_held;
    // Releases normally come in reverse order, so the match is usually the top entry.
    for (std::size_t i = held.depth; i-- > 0;) {
        if (held.entries[i] == identity) {
            held.entries[i] = held.entries[held.depth - 1];
            --held.depth;
            return;
        }
    }
}

std::span<const LockIdentity> held_locks() noexcept {
    return {t_held.entries.data(), t_held.depth};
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

}  // namespace vorlane_std::sync_ext
