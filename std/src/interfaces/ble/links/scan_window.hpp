// Whom this node dials next. Peers that pass the sighting checks are collected for 3 s in a
// scan window of 16 candidates; when it closes one is chosen by a fixed ranking, checked once
// more and queued, where it waits a random 250..2000 ms before its connection attempt starts.
// One dial runs at a time and one central-role link may exist, so the window and the queue
// pick the single peer this node reaches out to next.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

#include "std/src/interfaces/ble/links/address.hpp"
#include "std/src/interfaces/ble/links/peer_maps.hpp"
#include "std/src/interfaces/ble/links/peer_rules.hpp"

namespace vorlane_std::interfaces::ble {

class BleLinkTable;

// The `slots_present` values that are not a peer's flag: a free slot, and the end of a scan.
inline constexpr std::uint8_t kSlotFree = 2;
inline constexpr std::uint8_t kSlotEnd = 255;

// One slot of the scan window.
struct ScanCandidate {
    std::uint64_t key = 0;
    // The window's sequence when the address was first offered.
    std::uint32_t sequence = 0;
    BleAddress address;
    BleAddressKind address_kind = BleAddressKind::Unknown;
    std::uint8_t reserved = 0;
    InitiationDecision decision = InitiationDecision::InitiateLowerAddress;
    // 0 or 1; kSlotFree marks a free slot.
    std::uint8_t slots_present = kSlotFree;
    // The peer's advertised free incoming slots, 0..3.
    std::uint8_t free_slots = 0;
};

// What a candidate is judged by; the smaller the better.
struct CandidateRank {
    // Fallback dials last, then peers that dial us or have no room, then the rest.
    std::uint8_t cls = 0;
    // Fewer advertised free slots ranks worse.
    std::uint8_t score = 0;
    // A fallback candidate whose address changes ranks by first sighting, not by address.
    std::uint8_t priv = 0;
    std::uint64_t tiebreak = 0;
    friend constexpr auto operator<=>(const CandidateRank&, const CandidateRank&) = default;
};
CandidateRank candidate_rank(const ScanCandidate& c);

struct ChosenCandidate {
    std::uint64_t key = 0;
    InitiationDecision decision = InitiationDecision::InitiateLowerAddress;
    BleAddress address;
    friend bool operator==(const ChosenCandidate&, const ChosenCandidate&) = default;
};

enum class ScanWindowState : std::uint8_t { Closed = 0, Open = 2 };

inline constexpr std::size_t kScanWindowSlots = 16;

// The occupied slot of smallest rank (the lower slot on ties), scanning up to a slot marked
// kSlotEnd; none when no slot is occupied or `mode` is not the open state.
std::optional<ChosenCandidate> slot_table_scan(std::array<ScanCandidate, kScanWindowSlots> slots,
                                               std::uint8_t mode);

// Lets a node that would wait for its peer dial anyway once nothing has happened for a while.
struct FallbackTimer {
    std::uint64_t last_activity_ms = 0;
    bool fallback = false;

    void restart(std::uint64_t now) {
        last_activity_ms = now;
        fallback = false;
    }
};

// What the sighting handling offers to the window.
struct CandidateOffer {
    BleAddress address;
    BleAddressKind address_kind = BleAddressKind::Unknown;
    InitiationDecision decision = InitiationDecision::InitiateLowerAddress;
    bool slots_present = false;
    std::uint8_t free_slots = 0;
};

class ScanWindow {
public:
    static constexpr std::uint64_t kOpenMs = 3000;

    // Adds or refreshes a candidate, opening the window when it is closed. Decisions that do
    // not initiate are ignored; a full window drops the worse of the newcomer and its worst.
    void offer(const CandidateOffer& c, std::uint64_t now);
    std::optional<ChosenCandidate> choose() const;
    void close() { state_ = ScanWindowState::Closed; }

    bool is_open() const { return state_ == ScanWindowState::Open; }
    ScanWindowState state() const { return state_; }
    std::uint64_t deadline_ms() const { return deadline_ms_; }
    std::size_t occupied() const;
    const std::array<ScanCandidate, kScanWindowSlots>& slots() const { return slots_; }
    std::uint32_t sequence() const { return sequence_; }

    FallbackTimer& fallback() { return fallback_; }
    const FallbackTimer& fallback() const { return fallback_; }

private:
    std::uint64_t deadline_ms_ = 0;
    std::array<ScanCandidate, kScanWindowSlots> slots_{};
    std::uint32_t sequence_ = 0;
    ScanWindowState state_ = ScanWindowState::Closed;
    FallbackTimer fallback_;
};

struct DialEntry {
    // Its wait is running.
    bool started = false;
    std::uint64_t due_ms = 0;
    std::uint64_t wait_ms = 0;
    BleAddress address;
    InitiationDecision decision = InitiationDecision::InitiateLowerAddress;
};

// The dials waiting their turn, and the one under way.
struct DialQueue {
    static constexpr std::uint64_t kMinWaitMs = 250;
    static constexpr std::uint64_t kMaxWaitMs = 2000;
    // Never reached while dials end as they should (a window closes at most every 3 s, and
    // a dial ends within its set-up limit); it bounds the queue if one never does.
    static constexpr std::size_t kMaxEntries = 16;

    // `seed` from the system's random source; bit 0 is forced so the state is never 0.
    explicit DialQueue(std::uint64_t seed) : rng_state(seed | 1) {}

    std::deque<DialEntry> entries;
    std::uint64_t rng_state;
    bool in_progress = false;
    BleAddress in_progress_address;

    // The next random wait, 250..2000 ms.
    std::uint64_t next_wait();
    bool dialling(const BleAddress& address) const {
        return in_progress && in_progress_address == address;
    }
    bool queued(const BleAddress& address) const;
    // Starts the wait of the first entry when it has not started.
    void start_head(std::uint64_t now);
    // When the dial timer fires: the first entry's deadline, while no dial is under way and
    // that entry's wait has started.
    std::optional<std::uint64_t> timer_deadline() const;
    // Ends the dial under way when it is to `address`, and starts the wait of the next one;
    // false when `address` was not the dial under way.
    bool finish_dial(const BleAddress& address, std::uint64_t now);
};

// Starts the outgoing connection to a peer; the dial stays under way until the main loop
// ends it.
using DialStarter = std::function<void(const BleAddress&, InitiationDecision)>;

// Closes the window when it is due, queues the chosen candidate while it is still eligible
// (BLE_SCAN_WINDOW, BLE_DIAL_QUEUE), then drains the queue.
void close_scan_window(std::string_view label, ScanWindow& window, const BleLinkTable& table,
                       DialQueue& queue, const DialBackoff& backoff, std::uint64_t now,
                       const DialStarter& start_dial);

// Starts the first queued dial once its wait is over and it is still eligible; entries that
// are not are dropped (with a debug message) and the next one's wait starts.
void drain_dial_queue(std::string_view label, DialQueue& queue, const BleLinkTable& table,
                      const DialStarter& start_dial, const DialBackoff& backoff, std::uint64_t now);

}  // namespace vorlane_std::interfaces::ble
