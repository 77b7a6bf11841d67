/*
 * Drops frames for the direct-ingress test filter: while enabled, a frame whose second byte (the
 * hop count) is zero is discarded, counted in the caller's atomic and logged.
 */
#include "std/src/interfaces/direct_ingress.hpp"

#include "core/src/log.hpp"

namespace vorlane_std::interfaces {

namespace {
constexpr std::string_view kInterfacesTarget = "vorlane_std::interfaces";
}  // namespace

void log_direct_ingress_filter_armed(bool enabled, std::string_view name) {
    if (enabled) VORLANE_LOG(kInterfacesTarget, Info, "DIRECT_INGRESS_FILTER armed iface={}", name);
}

bool should_drop_direct_ingress(bool enabled, std::string_view name, vorlane_core::ByteView frame,
                                std::atomic<std::uint64_t>& drops) {
    // The hop count is the second byte of the header.
    if (!enabled || frame.size() < 2 || frame[1] != 0) return false;
    // fetch_add returns the old value, so adding 1 gives the total including this frame.
    const std::uint64_t total = drops.fetch_add(1, std::memory_order_relaxed) + 1;
    VORLANE_LOG(kInterfacesTarget, Debug, "DIRECT_INGRESS_DROP iface={} len={} total={}", name,
                frame.size(), total);
    return true;
}

}  // namespace vorlane_std::interfaces
