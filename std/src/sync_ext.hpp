// Tracked locks: the mutex behind every piece of shared runtime state.
//
// A TrackedMutex<T> is a plain, non-re-entrant std::mutex with the data it guards and a poison
// mark. It is only ever taken through lock_or_recover(), which adds three things:
//
//  - each thread keeps a stack of the tracked locks it holds, searched before it blocks, so a
//    thread that locks a mutex it already holds fails at once (REENTRANT_LOCK and a thrown
//    ReentrantLockError carrying a backtrace) instead of waiting for itself for ever;
//  - the stack holds at most 32 entries; deeper locks are taken untracked, reported once per
//    thread (LOCK_DEPTH_OVERFLOW);
//  - a holder that unwinds with an exception leaves the mutex poisoned; the next holders take
//    it over and use the data as it was left, the first time in the process with a warning.
//
// A thread fails by throwing: every task and thread of ours catches at its top, so a re-entrant
// lock ends that task and not the process. The guard must be released on the thread that took
// it, so it is never held across a coroutine suspension point.
//
//   TrackedMutex<Registry> registry;
//   {
//       auto g = lock_or_recover(registry);
//       g->insert(...);
//   }
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <stdexcept>
#include <utility>

namespace vorlane_std::sync_ext {

inline constexpr std::size_t kMaxHeldLocks = 32;

// A lock's identity: the address of its mutex. Compared for equality only.
using LockIdentity = std::uintptr_t;

struct TrackAcquire {
    bool reentrant = false;  // the identity is already on this thread's stack
    bool tracked = false;    // the identity was pushed (false on re-entrance or overflow)
    LockIdentity identity = 0;
    std::size_t depth = 0;  // the stack depth before the call
};

// Records `identity` on the calling thread's held-lock stack, for code that locks inline the
// way lock_or_recover() does. On reentrant the caller must not lock: it calls
// report_reentrant_lock(identity, depth) instead. Logs LOCK_DEPTH_OVERFLOW the first time on
// this thread that the stack is full.
TrackAcquire track_lock_acquire(LockIdentity identity);

// Removes `identity` from the calling thread's stack (the top entry fills the hole); an
// identity that is not there changes nothing.
void track_lock_release(LockIdentity identity) noexcept;

// The calling thread's held-lock stack, bottom first (diagnostics and tests).
std::span<const LockIdentity> held_locks() noexcept;

// What a re-entrant lock throws. Its message names the mutex and carries a backtrace.
class ReentrantLockError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Logs REENTRANT_LOCK, captures a backtrace and throws ReentrantLockError.
[[noreturn]] void report_reentrant_lock(LockIdentity identity, std::size_t held_depth);

namespace detail {
// Called on every acquisition of a poisoned mutex; warns the first time in the process.
void poison_taken_over() noexcept;
}  // namespace detail

template <class T>
class TrackedGuard;

template <class T>
class TrackedMutex {
public:
    TrackedMutex() = default;
    explicit TrackedMutex(T value) : value_(std::move(value)) {}
    TrackedMutex(const TrackedMutex&) = delete;
    TrackedMutex& operator=(const TrackedMutex&) = delete;

    // Whether a holder has unwound while holding it. The mark is never cleared.
    bool is_poisoned() const noexcept { return poisoned_; }

    LockIdentity identity() const noexcept { return reinterpret_cast<LockIdentity>(this); }

private:
    friend class TrackedGuard<T>;
    template <class U>
    friend TrackedGuard<U> lock_or_recover(TrackedMutex<U>& m);

    std::mutex mu_;
    // Read and written only by the holder, so the mutex orders it; atomic so that
    // is_poisoned() may look from outside.
    std::atomic<bool> poisoned_{false};
    T value_{};
};

// The holder's access to a TrackedMutex's data; unlocks when it goes out of scope. Movable so
// it can be returned, but it must stay on the thread that took it.
template <class T>
class [[nodiscard]] TrackedGuard {
public:
    TrackedGuard(TrackedGuard&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)),
          tracked_(other.tracked_),
          uncaught_at_entry_(other.uncaught_at_entry_) {}
    TrackedGuard& operator=(TrackedGuard&&) = delete;
    TrackedGuard(const TrackedGuard&) = delete;
    TrackedGuard& operator=(const TrackedGuard&) = delete;

    ~TrackedGuard() {
        if (mutex_ == nullptr) return;
        if (tracked_) track_lock_release(mutex_->identity());
        // Only an exception that began after the lock was taken can have left the data
        // half-changed; one already unwinding at entry (a guard taken in a destructor) cannot.
        if (std::uncaught_exceptions() > uncaught_at_entry_)
            mutex_->poisoned_.store(true, std::memory_order_relaxed);
        mutex_->mu_.unlock();
    }

    T& operator*() const noexcept { return mutex_->value_; }
    T* operator->() const noexcept { return &mutex_->value_; }

    bool tracked() const noexcept { return tracked_; }

private:
    template <class U>
    friend TrackedGuard<U> lock_or_recover(TrackedMutex<U>& m);

    TrackedGuard(TrackedMutex<T>& m, bool tracked, int uncaught) noexcept
        : mutex_(&m), tracked_(tracked), uncaught_at_entry_(uncaught) {}

    TrackedMutex<T>* mutex_;
    bool tracked_;
    int uncaught_at_entry_;
};

// Locks `m`, blocking until it is free. Never fails for poison: a poisoned mutex is taken over.
// Throws ReentrantLockError, without touching `m`, when this thread already holds it.
template <class T>
TrackedGuard<T> lock_or_recover(TrackedMutex<T>& m) {
    const TrackAcquire t = track_lock_acquire(m.identity());
    if (t.reentrant) report_reentrant_lock(t.identity, t.depth);
    try {
        m.mu_.lock();
    } catch (...) {
        if (t.tracked) track_lock_release(t.identity);
        throw;
    }
    const int uncaught = std::uncaught_exceptions();
    if (m.poisoned_.load(std::memory_order_relaxed)) [[unlikely]]
        detail::poison_taken_over();
    return TrackedGuard<T>(m, t.tracked, uncaught);
}

}  // namespace vorlane_std::sync_ext
