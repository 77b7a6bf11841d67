// The announce policy: whether the node re-announces its destinations to a peer that an
// interface has just reported up.
//
// Each peer gets at most one such announce every 15 minutes. The table remembers the last
// announce to each of the last 32 peers in fixed slots and is never cleared; a new peer takes
// an empty slot, else the first slot whose peer was last announced to more than 15 minutes
// ago, else the slot announced to longest ago. Nothing is announced while the node's clock is
// not usable. The driver builds the announce itself and logs the verdicts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/bytes.hpp"
#include "core/src/transport/types.hpp"

namespace announce_policy {

inline constexpr std::size_t kSlots = 32;
// A peer-up announce to a peer is allowed again once this many ms have passed since the last.
inline constexpr std::uint64_t kRateIntervalMs = 900'000;

// A peer's identifier as its interface reported it.
using PeerId = vorlane_core::Hash16;

// A peer that has come up, and the interface it came up on.
struct PeerUp {
    PeerId peer{};
    vorlane_core::InterfaceId interface = 0;
};

enum class Verdict : std::uint8_t { Allowed, NoClock, RateLimited };

// The reason a withheld announce is logged with: "no-clock" or "rate-limited" (empty for
// Allowed).
std::string_view reason(Verdict v);

// A peer as log lines name it: its first 4 bytes as 8 lowercase hexadecimal digits.
std::string peer_field(const PeerId& peer);

struct Slot {
    bool used = false;
    PeerId peer{};
    // Node-clock ms of the last allowed announce to the peer.
    std::uint64_t last_announce_ms = 0;

    friend bool operator==(const Slot&, const Slot&) = default;
};

class AnnouncePolicy {
public:
    // Rules on a peer-up announce to `peer` at `now_ms`. When it is Allowed the peer's slot
    // records `now_ms` before the caller builds the announce, whatever that announce then
    // covers; a withheld one leaves the table untouched.
    Verdict on_peer_up(const PeerId& peer, std::uint64_t now_ms, bool clock_usable);

    const std::array<Slot, kSlots>& slots() const { return slots_; }

private:
    std::size_t choose_slot(std::uint64_t now_ms) const;

    std::array<Slot, kSlots> slots_{};
};

}  // namespace announce_policy
