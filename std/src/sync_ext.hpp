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
//    it over and use the data as it was left, the first time in the process with a warning;
//  - a HoldObserver set on the mutex learns where each holder took it and how long it kept it
//    (benchmarks and load runs looking for holders that stall the node).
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

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <source_location>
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

// What a re-entrant lock throws. Its message names the mutex and carries a backtrace.
class ReentrantLockError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Logs REENTRANT_LOCK, captures a backtrace and throws ReentrantLockError.
[[noreturn]] void report_reentrant_lock(LockIdentity identity, std::size_t held_depth);

class HoldObserver;

namespace detail {

// The calling thread's held-lock stack. Constant-initialised and trivially destructible, so
// a thread's first lock pays no initialisation check and its exit registers no destructor.
// Inline users below keep the uncontended lock within a few instructions of a bare mutex.
struct HeldLocks {
    std::array<LockIdentity, kMaxHeldLocks> entries{};
    std::size_t depth = 0;
    bool overflow_reported = false;
};
extern constinit thread_local HeldLocks t_held_locks;

// The stack is full: the lock goes untracked, reported the first time on this thread.
TrackAcquire track_overflow(LockIdentity identity);

// std::uncaught_exceptions() without its two calls through the C++ runtime: the count lives
// in the runtime's per-thread exception globals, whose address is looked up once per thread.
extern constinit thread_local const unsigned int* t_uncaught_count;
int first_uncaught_exceptions() noexcept;
inline int uncaught_exceptions() noexcept {
    if (const unsigned int* count = t_uncaught_count) [[likely]]
        return static_cast<int>(*count);
    return first_uncaught_exceptions();
}

// Called on every acquisition of a poisoned mutex; warns the first time in the process.
void poison_taken_over() noexcept;

// Releases a hold that `observer` watches and tells it how long the hold was. Out of line and
// given values only, so that a guard without an observer stays in registers.
[[gnu::cold]] void release_observed(std::mutex& mu, HoldObserver* observer,
                                    std::source_location site,
                                    std::chrono::steady_clock::time_point since) noexcept;

}  // namespace detail

// Records `identity` on the calling thread's held-lock stack, for code that locks inline the
// way lock_or_recover() does. On reentrant the caller must not lock: it calls
// report_reentrant_lock(identity, depth) instead. Logs LOCK_DEPTH_OVERFLOW the first time on
// this thread that the stack is full.
inline TrackAcquire track_lock_acquire(LockIdentity identity) {
    detail::HeldLocks& held = detail::t_held_locks;
    for (std::size_t i = 0; i < held.depth; ++i) {
        if (held.entries[i] == identity) [[unlikely]]
            return {true, false, identity, held.depth};
    }
    if (held.depth == kMaxHeldLocks) [[unlikely]]
        return detail::track_overflow(identity);
    held.entries[held.depth] = identity;
    return {false, true, identity, held.depth++};
}

// Removes `identity` from the calling thread's stack (the top entry fills the hole); an
// identity that is not there changes nothing.
inline void track_lock_release(LockIdentity identity) noexcept {
    detail::HeldLocks& held = detail::t_held_locks;
    // Releases normally come in reverse order, so the match is usually the top entry.
    for (std::size_t i = held.depth; i-- > 0;) {
        if (held.entries[i] == identity) {
            held.entries[i] = held.entries[held.depth - 1];
            --held.depth;
            return;
        }
    }
}

// The calling thread's held-lock stack, bottom first (diagnostics and tests).
inline std::span<const LockIdentity> held_locks() noexcept {
    return {detail::t_held_locks.entries.data(), detail::t_held_locks.depth};
}

// Learns how long each holder of a tracked mutex kept it. Without one, a lock costs one atomic
// load more and reads no clock; with one, the clock is read once as the lock is taken and once
// as it is released, `acquired` is called on the holder's thread just after the acquisition and
// `released` on it just after the release. Both are called from every thread that takes the
// mutex, possibly at once, and must not take that mutex themselves. It must outlive every guard
// taken while it was set.
class HoldObserver {
public:
    virtual ~HoldObserver() = default;
    // Before the hold's clock starts, so what it costs is not counted in `held`: an observer
    // that wants the holder's own state at the start of the hold (its CPU time, say) reads it
    // here, keeping it per thread until `released`.
    virtual void acquired(std::source_location /*site*/) noexcept {}
    // `site`: where the lock was taken; `held`: from the end of the acquisition to the release.
    virtual void released(std::source_location site,
                          std::chrono::steady_clock::duration held) noexcept = 0;
};

template <class T>
class TrackedGuard;
template <class T>
class TrackedMutex;

// Declared here for its default argument: the place of the call is the site an observer sees.
template <class T>
[[gnu::always_inline]] inline TrackedGuard<T> lock_or_recover(
    TrackedMutex<T>& m, std::source_location site = std::source_location::current());

template <class T>
class TrackedMutex {
public:
    TrackedMutex() = default;
    explicit TrackedMutex(T value) : value_(std::move(value)) {}
    // Builds the data in place, for data that cannot be moved.
    template <class... Args>
    explicit TrackedMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    TrackedMutex(const TrackedMutex&) = delete;
    TrackedMutex& operator=(const TrackedMutex&) = delete;

    // Whether a holder has unwound while holding it. The mark is never cleared.
    bool is_poisoned() const noexcept { return poisoned_; }

    LockIdentity identity() const noexcept { return reinterpret_cast<LockIdentity>(this); }

    // Holds taken from now on are reported to `observer` (none: to nobody). Holds already
    // under way are reported to the observer that was set when they began.
    void set_hold_observer(HoldObserver* observer) noexcept {
        observer_.store(observer, std::memory_order_release);
    }

private:
    friend class TrackedGuard<T>;
    template <class U>
    friend TrackedGuard<U> lock_or_recover(TrackedMutex<U>& m, std::source_location site);

    std::mutex mu_;
    std::atomic<HoldObserver*> observer_{nullptr};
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
          uncaught_at_entry_(other.uncaught_at_entry_),
          observer_(other.observer_),
          site_(other.site_),
          since_(other.since_) {}
    TrackedGuard& operator=(TrackedGuard&&) = delete;
    TrackedGuard(const TrackedGuard&) = delete;
    TrackedGuard& operator=(const TrackedGuard&) = delete;

    ~TrackedGuard() {
        if (mutex_ == nullptr) return;
        if (tracked_) track_lock_release(mutex_->identity());
        // Only an exception that began after the lock was taken can have left the data
        // half-changed; one already unwinding at entry (a guard taken in a destructor) cannot.
        if (detail::uncaught_exceptions() > uncaught_at_entry_)
            mutex_->poisoned_.store(true, std::memory_order_relaxed);
        if (observer_ != nullptr) [[unlikely]] {
            detail::release_observed(mutex_->mu_, observer_, site_, since_);
            return;
        }
        mutex_->mu_.unlock();
    }

    T& operator*() const noexcept { return mutex_->value_; }
    T* operator->() const noexcept { return &mutex_->value_; }

    bool tracked() const noexcept { return tracked_; }

private:
    template <class U>
    friend TrackedGuard<U> lock_or_recover(TrackedMutex<U>& m, std::source_location site);

    TrackedGuard(TrackedMutex<T>& m, bool tracked, int uncaught) noexcept
        : mutex_(&m), tracked_(tracked), uncaught_at_entry_(uncaught) {}

    TrackedMutex<T>* mutex_;
    bool tracked_;
    int uncaught_at_entry_;
    // Set when the mutex had an observer as it was taken.
    HoldObserver* observer_ = nullptr;
    std::source_location site_{};
    std::chrono::steady_clock::time_point since_{};
};

// Locks `m`, blocking until it is free. Never fails for poison: a poisoned mutex is taken over.
// Throws ReentrantLockError, without touching `m`, when this thread already holds it.
// Always inlined: with the slow paths out of line the body is small, and a call per lock
// costs a large share of an uncontended mutex. `site` is left to its default but by wrappers
// that pass on their own caller's.
template <class T>
[[gnu::always_inline]] inline TrackedGuard<T> lock_or_recover(TrackedMutex<T>& m,
                                                              std::source_location site) {
    const TrackAcquire t = track_lock_acquire(m.identity());
    if (t.reentrant) report_reentrant_lock(t.identity, t.depth);
    try {
        m.mu_.lock();
    } catch (...) {
        if (t.tracked) track_lock_release(t.identity);
        throw;
    }
    const int uncaught = detail::uncaught_exceptions();
    if (m.poisoned_.load(std::memory_order_relaxed)) [[unlikely]]
        detail::poison_taken_over();
    TrackedGuard<T> guard(m, t.tracked, uncaught);
    if (HoldObserver* observer = m.observer_.load(std::memory_order_acquire)) [[unlikely]] {
        guard.observer_ = observer;
        guard.site_ = site;
        observer->acquired(site);
        guard.since_ = std::chrono::steady_clock::now();
    }
    return guard;
}

}  // namespace vorlane_std::sync_ext
