/*
 * Turns each statistics record's byte counters into bit rates once a second on a detached thread.
 * run sleeps, upgrades its weak registry pointer and calls sample_traffic_rates, returning once no
 * owner remains. Sampling takes the registry lock, then each record's rates lock, and stores the
 * counters and time it used as the next round's baseline.
 */
#include "std/src/driver/traffic_counter.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

namespace vorlane_std::driver {

namespace {

constexpr std::chrono::seconds kSamplePeriod{1};

double rate_bps(std::uint64_t now_bytes, std::uint64_t before_bytes, double dt) {
    const std::uint64_t delta = now_bytes >= before_bytes ? now_bytes - before_bytes : 0;
    return static_cast<double>(delta) * 8.0 / dt;
}

void run(const std::weak_ptr<StatisticsRegistry>& weak) {
    // The system keeps 15 bytes of a thread's name.
    const std::string name(kTrafficCounterThreadName.substr(0, 15));
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
        std::this_thread::sleep_for(kSamplePeriod);
        const std::shared_ptr<StatisticsRegistry> registry = weak.lock();
        if (!registry) return;
        sample_traffic_rates(*registry, std::chrono::steady_clock::now());
    }
}

}  // namespace

void sample_traffic_rates(StatisticsRegistry& registry, std::chrono::steady_clock::time_point now) {
    auto records = sync_ext::lock_or_recover(registry);
    for (const auto& [id, stats] : *records) {
        if (!stats) continue;
        auto rates = sync_ext::lock_or_recover(stats->rates);
        const double dt = std::chrono::duration<double>(now - rates->last_sample).count();
        // A dt of zero or less leaves the rates and baseline as they were; the negated test also
        // skips a NaN dt.
        if (!(dt > 0)) continue;
        const std::uint64_t rx = stats->rx_bytes.load(std::memory_order_relaxed);
        const std::uint64_t tx = stats->tx_bytes.load(std::memory_order_relaxed);
        rates->rx_bps = rate_bps(rx, rates->last_rx_bytes, dt);
        rates->tx_bps = rate_bps(tx, rates->last_tx_bytes, dt);
        rates->last_rx_bytes = rx;
        rates->last_tx_bytes = tx;
        rates->last_sample = now;
    }
}

std::expected<void, std::string> spawn_traffic_counter(std::weak_ptr<StatisticsRegistry> registry) {
    try {
        std::thread(run, std::move(registry)).detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
    }
}

}  // namespace vorlane_std::driver
