// The price of a tracked lock: lock_or_recover plus release of an uncontended mutex next to a
// bare std::mutex lock/unlock, the primitive it wraps. With locks already held the
// re-entrance scan and the release search have more entries to look at.
#include <benchmark/benchmark.h>

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "std/src/sync_ext.hpp"

using namespace vorlane_std::sync_ext;

namespace {

void BM_BareMutexLockUnlock(benchmark::State& state) {
    std::mutex mu;
    int value = 0;
    for (auto _ : state) {
        mu.lock();
        benchmark::DoNotOptimize(++value);
        mu.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMutexLockUnlock);

// Arg: how many other tracked locks the thread holds meanwhile (the last is the worst case
// the stack tracks before overflowing).
void BM_LockOrRecover(benchmark::State& state) {
    const auto others = static_cast<std::size_t>(state.range(0));
    std::array<TrackedMutex<int>, kMaxHeldLocks> outer;
    std::vector<TrackedGuard<int>> held;
    held.reserve(others);
    for (std::size_t i = 0; i < others; ++i)
        held.push_back(lock_or_recover(outer[i]));
    TrackedMutex<int> m;
    for (auto _ : state) {
        auto g = lock_or_recover(m);
        benchmark::DoNotOptimize(++*g);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockOrRecover)->Arg(0)->Arg(4)->Arg(31);

}  // namespace

BENCHMARK_MAIN();
