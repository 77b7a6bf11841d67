/*
 * Implements the scan window and the dial queue. Sighted peers enter through ScanWindow::offer,
 * where the first initiating offer opens a 3 s window; close_scan_window picks the best-ranked
 * candidate once the window is due, checks once more that it may be dialled, and appends it to the
 * DialQueue with a random wait. drain_dial_queue starts the head entry once its wait has passed,
 * and that dial holds in_progress until finish_dial clears it and starts the next entry's wait.
 * Only the head entry's wait ever runs, counted from when it reaches the head.
 */
#include "std/src/interfaces/ble/links/scan_window.hpp"

#include <algorithm>
#include <limits>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "std/src/interfaces/ble/links/link_table.hpp"

namespace vorlane_std::interfaces::ble {

namespace log = vorlane_core::log;
using vorlane_core::sat_add;

CandidateRank candidate_rank(const ScanCandidate& c) {
    CandidateRank r;
    // No room means the peer advertises its slot count and has zero free.
    const bool no_room = c.slots_present == 1 && c.free_slots == 0;
    // A peripheral-only peer with room is class 0, a lower-address dial or a full peripheral-only
    // peer class 1, and a fallback dial class 2.
    if (c.decision == InitiationDecision::InitiateFallback)
        r.cls = 2;
    else if (c.decision == InitiationDecision::InitiateLowerAddress ||
             (c.decision == InitiationDecision::InitiatePeerPeripheralOnly && no_room))
        r.cls = 1;
    // Three or more free slots score 0 and none scores 3; a peer without a slot count scores 0,
    // the same as a roomy one.
    if (c.slots_present == 1)
        r.score = static_cast<std::uint8_t>(3 - std::min<int>(c.free_slots, 3));
    // A changing address can't be ordered meaningfully; its first sighting can.
    r.priv = c.decision == InitiationDecision::InitiateFallback &&
                     address_may_change(c.address_kind, c.address)
                 ? 1
                 : 0;
    // A changing-address fallback is ordered by its offer sequence, so the earliest sighting wins;
    // because priv is compared first, it ranks after fixed-address candidates of equal class and
    // score.
    r.tiebreak = r.priv ? c.sequence : c.key;
    return r;
}

std::optional<ChosenCandidate> slot_table_scan(std::array<ScanCandidate, kScanWindowSlots> slots,
                                               std::uint8_t mode) {
    // The mode byte must equal Open's value 2; a closed window chooses nothing.
    if (mode != static_cast<std::uint8_t>(ScanWindowState::Open)) return std::nullopt;
    const ScanCandidate* best = nullptr;
    CandidateRank best_rank;
    for (const ScanCandidate& s : slots) {
        // kSlotEnd stops the scan early; the window's own slots never hold it, so choose() scans
        // all 16.
        if (s.slots_present == kSlotEnd) break;
        if (s.slots_present == kSlotFree) continue;
        const CandidateRank r = candidate_rank(s);
        // The strict comparison keeps the earlier slot when ranks are equal.
        if (best == nullptr || r < best_rank) {
            best = &s;
            best_rank = r;
        }
    }
    if (best == nullptr) return std::nullopt;
    return ChosenCandidate{best->key, best->decision, best->address};
}

void ScanWindow::offer(const CandidateOffer& c, std::uint64_t now) {
    // A non-initiating decision neither adds a candidate nor opens the window.
    if (!initiates(c.decision)) return;
    // The first offer after a close opens a fresh window: deadline now + 3000, sequence restarted
    // and every slot freed, so nothing carries over.
    if (state_ == ScanWindowState::Closed) {
        state_ = ScanWindowState::Open;
        deadline_ms_ = sat_add(now, kOpenMs);
        sequence_ = 0;
        for (ScanCandidate& s : slots_)
            s.slots_present = kSlotFree;
    }
    ScanCandidate incoming;
    incoming.key = address_key(c.address);
    incoming.address = c.address;
    incoming.address_kind = c.address_kind;
    incoming.decision = c.decision;
    incoming.slots_present = c.slots_present ? 1 : 0;
    incoming.free_slots = c.free_slots;

    for (ScanCandidate& s : slots_) {
        // An address already present is refreshed in place and keeps its first sequence, and with
        // it its place among changing-address fallbacks.
        if (s.slots_present == kSlotFree || s.key != incoming.key) continue;
        incoming.sequence = s.sequence;
        // The decision changes only when it ranks better with the new slot data; the address and
        // slot data are always updated, and the address kind stays as first offered.
        if (candidate_rank(incoming) < candidate_rank(s)) s.decision = incoming.decision;
        s.address = incoming.address;
        s.slots_present = incoming.slots_present;
        s.free_slots = incoming.free_slots;
        return;
    }

    incoming.sequence = sequence_;
    // The counter saturates, after which new candidates share the last value and tie on sequence.
    if (sequence_ != std::numeric_limits<std::uint32_t>::max()) ++sequence_;
    for (ScanCandidate& s : slots_)
        if (s.slots_present == kSlotFree) {
            s = incoming;
            return;
        }
    // For a full window the worst is the last slot of largest rank, since >= moves to later slots
    // on ties; the newcomer replaces it only when strictly better and is otherwise dropped, its
    // sequence number already used.
    ScanCandidate* worst = &slots_[0];
    for (ScanCandidate& s : slots_)
        if (candidate_rank(s) >= candidate_rank(*worst)) worst = &s;
    if (candidate_rank(incoming) < candidate_rank(*worst)) *worst = incoming;
}

std::optional<ChosenCandidate> ScanWindow::choose() const {
    return slot_table_scan(slots_, static_cast<std::uint8_t>(state_));
}

std::size_t ScanWindow::occupied() const {
    return static_cast<std::size_t>(std::count_if(
        slots_.begin(), slots_.end(), [](const auto& s) { return s.slots_present != kSlotFree; }));
}

std::uint64_t DialQueue::next_wait() {
    std::uint64_t s = rng_state;
    // xorshift64 with shifts 13, 7, 17 never maps a nonzero state to zero, which the forced bit 0
    // of the seed relies on; the result spans 1751 values, 250..2000.
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    rng_state = s;
    return s % (kMaxWaitMs - kMinWaitMs + 1) + kMinWaitMs;
}

bool DialQueue::queued(const BleAddress& address) const {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const DialEntry& e) { return e.address == address; });
}

void DialQueue::start_head(std::uint64_t now) {
    // Only the head entry is started, and only once; a later call leaves its due time alone.
    if (entries.empty() || entries.front().started) return;
    entries.front().started = true;
    entries.front().due_ms = sat_add(now, entries.front().wait_ms);
}

std::optional<std::uint64_t> DialQueue::timer_deadline() const {
    // No deadline while a dial runs; finish_dial starts the next wait when that dial ends.
    if (in_progress || entries.empty() || !entries.front().started) return std::nullopt;
    return entries.front().due_ms;
}

bool DialQueue::finish_dial(const BleAddress& address, std::uint64_t now) {
    if (!dialling(address)) return false;
    // Clearing in_progress before start_head lets the next entry's wait begin as this dial ends.
    in_progress = false;
    start_head(now);
    return true;
}

namespace {
// Whether a dial to `address` may start: no central-role link, room for a link, no link or
// unidentified central with the address, and no back-off.
bool may_dial(const BleAddress& address, const BleLinkTable& table, const DialBackoff& backoff,
              std::uint64_t now) {
    // Any existing central-role link blocks every dial.
    return !table.has_central_link() && table.links().size() < table.max_links() &&
           !table.has_address(address) && !table.is_unidentified(address) &&
           !backoff.blocks(address, now);
}
}  // namespace

void close_scan_window(std::string_view label, ScanWindow& window, const BleLinkTable& table,
                       DialQueue& queue, const DialBackoff& backoff, std::uint64_t now,
                       const DialStarter& start_dial) {
    // Nothing is chosen before the deadline, but the queue is still drained below on every call.
    if (window.is_open() && now >= window.deadline_ms()) {
        const std::size_t seen = window.occupied();
        const std::optional<ChosenCandidate> chosen = window.choose();
        // The window closes whether or not a candidate ends up queued, so the next offer opens a
        // new one.
        window.close();
        if (chosen) {
            // A choice other than a fallback counts as activity and restarts the fallback timer.
            if (chosen->decision != InitiationDecision::InitiateFallback)
                window.fallback().restart(now);
            // A peer that became ineligible during the window, is being dialled or queued already,
            // or meets a queue at kMaxEntries is not queued, and this choice is not retried.
            if (may_dial(chosen->address, table, backoff, now) &&
                !queue.dialling(chosen->address) && !queue.queued(chosen->address) &&
                queue.entries.size() < DialQueue::kMaxEntries) {
                VORLANE_EVENT_AT(kBleTarget, Info, "BLE_SCAN_WINDOW", log::kv("iface", label),
                                 log::kv("seen", static_cast<std::uint64_t>(seen)),
                                 log::kv("chosen", addr_field(chosen->address)),
                                 log::kv("rule", decision_name(chosen->decision)));
                const std::uint64_t wait = queue.next_wait();
                // Entries are queued unstarted; their random wait runs only once they reach the
                // head.
                queue.entries.push_back({false, 0, wait, chosen->address, chosen->decision});
                // While a dial is under way, finish_dial starts the head's wait instead.
                if (!queue.in_progress) queue.start_head(now);
                VORLANE_EVENT_AT(kBleTarget, Info, "BLE_DIAL_QUEUE", log::kv("iface", label),
                                 log::kv("depth", static_cast<std::uint64_t>(queue.entries.size())),
                                 log::kv("wait_ms", wait));
            }
        }
    }
    // Runs even when the window was not due, so a wait that has expired is acted on at any call.
    drain_dial_queue(label, queue, table, start_dial, backoff, now);
}

void drain_dial_queue(std::string_view label, DialQueue& queue, const BleLinkTable& table,
                      const DialStarter& start_dial, const DialBackoff& backoff,
                      std::uint64_t now) {
    while (!queue.in_progress && !queue.entries.empty() && queue.entries.front().started &&
           now >= queue.entries.front().due_ms) {
        // Copied before pop_front, which would leave a reference dangling.
        const DialEntry entry = queue.entries.front();
        queue.entries.pop_front();
        // The dial slot is taken before the eligibility check; an eligible dial keeps it and the
        // function returns, leaving finish_dial to clear it.
        queue.in_progress = true;
        queue.in_progress_address = entry.address;
        if (may_dial(entry.address, table, backoff, now)) {
            start_dial(entry.address, entry.decision);
            return;
        }
        VORLANE_LOG(kBleTarget, Debug, "BLE {}: queued dial to {} no longer eligible, dropped",
                    label, address_text(entry.address));
        // Releasing the slot and starting the next entry's wait of at least 250 ms normally ends
        // the loop, so one call usually drops at most one stale entry.
        queue.in_progress = false;
        queue.start_head(now);
    }
}

}  // namespace vorlane_std::interfaces::ble
