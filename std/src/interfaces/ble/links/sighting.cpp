/*
 * Decides, for each scanner sighting, whether this node should dial the peer, and hands an
 * eligible peer to the scan window. handle_sighting first updates the fallback idle timer. It then
 * lets evaluate_advert judge the advert with that fallback flag, and logs the outcome only when
 * last_decisions reports a change. Next it applies the initiate_only filter, then the ordered
 * dial_eligible checks. Last, it offers the peer to the window and runs close_scan_window with the
 * context's start_dial.
 */
#include "std/src/interfaces/ble/links/sighting.hpp"

#include <algorithm>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_std::interfaces::ble {

namespace log = vorlane_core::log;
using vorlane_core::sat_sub;

namespace {

// Updates the fallback timer; true when the node has been idle long enough to dial by the
// fallback rule at this sighting.
bool fallback_now(SightingContext& ctx, std::uint64_t now) {
    // An unidentified link, a running dial or a queued dial all count as activity and restart the
    // timer. The idle time therefore grows only while nothing is pending.
    FallbackTimer& t = ctx.window.fallback();
    const bool idle =
        ctx.table.unidentified().empty() && !ctx.queue.in_progress && ctx.queue.entries.empty();
    if (!idle) {
        t.restart(now);
        return false;
    }
    // sat_sub yields zero if now is earlier than the last activity. For example, activity at 10000
    // ms and a sighting at 41000 ms give 31000, which is at least 30000, so this sighting dials by
    // fallback.
    const std::uint64_t idle_ms = sat_sub(now, t.last_activity_ms);
    if (idle_ms < kFallbackIdleMs) return false;
    // The event is logged only at the sighting that first sets the flag, not at every later idle
    // sighting.
    if (!t.fallback)
        VORLANE_EVENT_AT(kBleTarget, Info, "BLE_SCAN_FALLBACK", log::kv("iface", ctx.label),
                         log::kv("after_ms", idle_ms));
    t.fallback = true;
    return true;
}

bool listed(const BleSettings& settings, const BleAddress& address, const PeerAdvert& a) {
    // An empty list allows every peer. Otherwise the address must match an entry, or the advert's
    // identity hint must, when the advert carries one.
    if (settings.initiate_only.empty()) return true;
    return std::any_of(settings.initiate_only.begin(), settings.initiate_only.end(),
                       [&](const BlePeerEntry& e) {
                           return e.matches_address(address) || (a.hint && e.matches_hint(*a.hint));
                       });
}

std::string_view preference(const PeerAdvert& a) {
    switch (a.decision) {
        case InitiationDecision::InitiateFallback:
            return "fallback";
        case InitiationDecision::InitiatePeerPeripheralOnly:
            // A peer-peripheral-only decision is labelled cannot_dial_us unless the peer reports a
            // slots record with zero free slots.
            return a.slots_present && a.free_slots == 0 ? "permitted" : "cannot_dial_us";
        default:
            return "permitted";
    }
}

void log_decision(const BleAddress& address, const PeerAdvert& a) {
    // Without a slots record, both the flags and the free-slot count are logged as "unknown".
    auto slot_figure = [&](std::uint8_t v) {
        return a.slots_present ? fmt::format("{}", v) : std::string("unknown");
    };
    VORLANE_EVENT_AT(kBleTarget, Info, "BLE_SCAN_DECISION", log::kv("addr", addr_field(address)),
                     log::kv("caps", slot_figure(a.flags)), log::kv("caps_record", a.record_found),
                     log::kv("free_slots", slot_figure(a.free_slots)),
                     log::kv("hint", format_hint(a.hint)),
                     log::kv("initiate", initiates(a.decision)),
                     log::kv("rule", decision_name(a.decision)), log::kv("pref", preference(a)));
}

}  // namespace

bool dial_eligible(const SightingContext& ctx, const BleEvent::Sighting& s, const PeerAdvert& a,
                   std::uint64_t now) {
    // The advert's own figures are checked first. A missing RSSI fails just like a weak one; for
    // example, -90 fails against the default -85.
    if (!initiates(a.decision)) return false;
    if (a.slots_present && a.free_slots == 0) return false;
    if (!s.rssi || *s.rssi < ctx.settings.min_rssi) return false;
    // One outgoing link at a time.
    if (ctx.table.has_central_link()) return false;
    if (ctx.table.links().size() >= ctx.table.max_links()) return false;
    if (ctx.table.has_address(s.address)) return false;
    if (ctx.table.is_unidentified(s.address)) return false;
    // A peer whose hint an existing link already carries is skipped, even when it appears at a new
    // address.
    if (a.hint && ctx.table.has_identity_hint(*a.hint)) return false;
    if (ctx.queue.dialling(s.address) || ctx.queue.queued(s.address)) return false;
    if (ctx.backoff.blocks(s.address, now)) return false;
    return !ctx.churn.is_held(ctx.label, s.address, s.address_kind, a.decision, now);
}

SightingResult handle_sighting(SightingContext& ctx, const BleEvent::Sighting& s,
                               std::uint64_t now) {
    // Returns before the fallback timer is touched, so a sighting without RSSI neither restarts
    // nor advances it.
    if (!s.rssi) return SightingResult::NoRssi;
    const bool fallback = fallback_now(ctx, now);
    std::optional<vorlane_core::ByteView> mfr;
    if (s.manufacturer_data) mfr = vorlane_core::ByteView(*s.manufacturer_data);
    const std::optional<PeerAdvert> a =
        evaluate_advert(ctx.own_address, s.address, s.has_service, mfr, fallback);
    if (!a) return SightingResult::NotOurs;

    const ScanOutcome outcome{a->record_found,  a->decision,   a->flags,
                              a->slots_present, a->free_slots, a->hint};
    // Logging only on a changed outcome keeps repeated identical adverts from the same address
    // quiet.
    if (ctx.last_decisions.record(s.address, outcome)) log_decision(s.address, *a);

    // The list filter applies only to initiating decisions. A non-initiating decision falls
    // through to dial_eligible, which returns NotDialled for it.
    if (initiates(a->decision) && !listed(ctx.settings, s.address, *a)) {
        VORLANE_EVENT_AT(kBleTarget, Info, "BLE_DIAL_NOT_ALLOWED", log::kv("iface", ctx.label),
                         log::kv("addr", addr_field(s.address)),
                         log::kv("hint", format_hint(a->hint)),
                         log::kv("listed", ctx.settings.initiate_only.size()));
        return SightingResult::NotAllowed;
    }
    if (!dial_eligible(ctx, s, *a, now)) return SightingResult::NotDialled;

    // The window is closed right after the offer, so a window whose deadline has already passed
    // can start a dial from this very sighting.
    ctx.window.offer({s.address, s.address_kind, a->decision, a->slots_present, a->free_slots},
                     now);
    close_scan_window(ctx.label, ctx.window, ctx.table, ctx.queue, ctx.backoff, now,
                      ctx.start_dial);
    return SightingResult::Offered;
}

}  // namespace vorlane_std::interfaces::ble
