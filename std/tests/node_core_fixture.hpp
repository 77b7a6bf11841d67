// A real node core behind its tracked lock, on a manual clock that also serves as the driver's
// monotonic clock, and a clock with nanosecond steps for timing the hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/src/node/node.hpp"
#include "core/src/random.hpp"
#include "core/src/transport/clock.hpp"
#include "std/src/driver/processor.hpp"

namespace vorlane_std::test {

inline std::unique_ptr<sync_ext::TrackedMutex<vorlane_core::NodeCore>> make_node_core(
    std::shared_ptr<const vorlane_core::TimeSource> time, std::uint64_t seed = 5,
    vorlane_core::NodeCoreConfig config = {}) {
    auto caps = vorlane_core::TableCapacities::compact_profile();
    auto rng = std::make_unique<vorlane_core::SeededRandom>(seed);
    vorlane_core::Storage storage(caps, caps.packet_hashes, *rng);
    return std::make_unique<sync_ext::TrackedMutex<vorlane_core::NodeCore>>(
        std::in_place, std::move(config),
        vorlane_core::Clock(vorlane_core::MonotonicInstant{}, std::move(time)), std::move(storage),
        std::move(rng));
}

// A monotonic clock a test moves in nanoseconds.
class NanoTime final : public vorlane_core::TimeSource {
public:
    vorlane_core::MonotonicInstant monotonic() const override { return now_; }
    std::optional<std::pair<std::uint64_t, std::uint32_t>> wall() const override {
        return std::nullopt;
    }
    void advance_ns(std::uint64_t ns) {
        const std::uint64_t total = now_.nanos + ns;
        now_.secs += total / 1'000'000'000;
        now_.nanos = static_cast<std::uint32_t>(total % 1'000'000'000);
    }

private:
    vorlane_core::MonotonicInstant now_{100, 999'999'000};
};

}  // namespace vorlane_std::test
