/*
 * Rules on peer-up announces against a fixed slot table. on_peer_up first looks for the peer's own
 * slot and withholds the announce if that slot's interval has not passed. Otherwise, or for a
 * newcomer chosen by choose_slot, it overwrites the slot with the peer and the current time.
 * Elapsed time always comes from a saturating subtraction, so the comparisons never wrap.
 */
#include "nrf/announce-policy/src/announce_policy.hpp"

#include "core/src/saturating.hpp"

namespace announce_policy {

namespace {

// Since the slot's last announce; a clock that went backwards counts as no time at all.
bool interval_passed(const Slot& s, std::uint64_t now_ms) {
    // With the last announce at 5,000 and now at 4,999, the difference is 0 rather than a wrapped
    // huge value, so the peer stays limited.
    return vorlane_core::sat_sub(now_ms, s.last_announce_ms) >= kRateIntervalMs;
}

}  // namespace

std::string_view reason(Verdict v) {
    switch (v) {
        case Verdict::NoClock:
            return "no-clock";
        case Verdict::RateLimited:
            return "rate-limited";
        case Verdict::Allowed:
            break;
    }
    return {};
}

std::string peer_field(const PeerId& peer) {
    return vorlane_core::to_hex(vorlane_core::ByteView(peer.data(), 4));
}

Verdict AnnouncePolicy::on_peer_up(const PeerId& peer, std::uint64_t now_ms, bool clock_usable) {
    if (!clock_usable) return Verdict::NoClock;
    // kSlots marks "peer has no slot" and is replaced by choose_slot's pick.
    std::size_t chosen = kSlots;
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (slots_[i].used && slots_[i].peer == peer) {
            if (!interval_passed(slots_[i], now_ms)) return Verdict::RateLimited;
            chosen = i;
            break;
        }
    }
    if (chosen == kSlots) chosen = choose_slot(now_ms);
    slots_[chosen] = Slot{true, peer, now_ms};
    return Verdict::Allowed;
}

std::size_t AnnouncePolicy::choose_slot(std::uint64_t now_ms) const {
    for (std::size_t i = 0; i < kSlots; ++i)
        if (!slots_[i].used) return i;
    for (std::size_t i = 0; i < kSlots; ++i)
        if (interval_passed(slots_[i], now_ms)) return i;
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < kSlots; ++i)
        if (slots_[i].last_announce_ms < slots_[oldest].last_announce_ms) oldest = i;
    return oldest;
}

}  // namespace announce_policy
