// The transport's housekeeping pass, run at the start of every node tick. It has no interval
// of its own: each step below bounds how often it acts.
#include <algorithm>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

namespace {
// Reverse entries older than this (eight minutes) are removed by remove_expired_reverse_entries on
// every tick.
constexpr std::uint64_t kReverseEntryTimeoutMs = 480'000;
// Six hours: the age past which a destination known to local clients is dropped from storage.
constexpr std::uint64_t kLocalClientKnownDestTimeoutMs = 21'600'000;
// Thirty days: the age passed to remove_expired_ratchets.
constexpr std::uint64_t kRatchetExpiryMs = 2'592'000'000;
constexpr std::uint64_t kPathRequestTimeoutMs = 20'000;
// write_summaries returns early until this much time has passed since drop_summary_time, so the
// summary events appear at most every ten seconds.
constexpr std::uint64_t kSummaryIntervalMs = 10'000;
// The dump is only checked from inside a summary pass, so it comes with the first summary written
// after five minutes have passed.
constexpr std::uint64_t kPathTableDumpIntervalMs = 300'000;
// A validated link entry is removed once it is this old; the same sum is the deadline shown in
// LINK_ENTRY_EXPIRED.
constexpr std::uint64_t kValidatedLinkStaleMs = 900'000;
// A destination asked for this recently is not asked for again for a dead link.
constexpr std::uint64_t kRediscoveryThrottleMs = 20'000;
// An interface registered less than two hours ago counts as a newcomer, and release_held_announces
// uses a threshold of 3 announces per second for it instead of 10.
constexpr std::uint64_t kNewcomerPeriodMs = 7'200'000;
// After each release, hold_until is moved this far ahead, so each interface releases at most one
// held announce every five seconds.
constexpr std::uint64_t kHeldReleaseSpacingMs = 5'000;
// Held announces with this many hops or more are never picked, so they stay in the held table.
constexpr std::uint8_t kUnreleasableHops = 128;

// One queued announce per interface whose budget is free: the fewest hops, then the earliest
// queued, then the first in the queue.
void release_airtime_queues(Transport& t, std::uint64_t now) {
    // Picks are collected first and sent in a second loop, so the walk over announce_airtime is
    // over before send_on_interface and note_announce_sent run.
    std::vector<std::pair<InterfaceId, QueuedAnnounce>> released;
    for (auto& [id, airtime] : t.announce_airtime) {
        // An interface is skipped when its queue is empty, its previous announce's airtime has not
        // ended (now < busy_until), or it is under duty hold.
        if (airtime.queue.empty() || now < airtime.busy_until || t.duty_hold.contains(id)) continue;
        // The pair comparison orders by hops, then queued_at; min_element returns the first of
        // equal minima. Example: hops 2 queued at 100 and hops 1 queued at 300 gives the hops-1
        // announce.
        auto pick = std::min_element(airtime.queue.begin(), airtime.queue.end(),
                                     [](const QueuedAnnounce& a, const QueuedAnnounce& b) {
                                         return std::pair(a.hops, a.queued_at) <
                                                std::pair(b.hops, b.queued_at);
                                     });
        QueuedAnnounce announce = airtime.queue.take(pick);
        // Nothing more leaves this interface until the chosen packet's airtime has passed; sat_add
        // keeps a huge airtime from wrapping.
        airtime.busy_until = sat_add(now, airtime.airtime_ms(announce.packet.size()));
        released.emplace_back(id, std::move(announce));
    }
    for (auto& [id, announce] : released) {
        // via_peer takes precedence over the hop count; an announce with 0 hops that is not via a
        // peer is local, and any other is transit.
        const std::uint8_t occasion = announce.via_peer    ? kOccasionReoffer
                                      : announce.hops == 0 ? kOccasionLocal
                                                           : kOccasionTransit;
        t.send_on_interface(id, std::move(announce.packet), std::nullopt, announce.via_peer);
        t.note_announce_sent(id);
        VORLANE_EVENT(kTransportTarget, "ANN_TX", log::kv("occasion", occasion_name(occasion)),
                      log::kv("dst", announce.destination.hex()), log::kv("hops", announce.hops),
                      log::kv("iface", t.iface_event_name(id)));
        t.events.emplace_back(transport_event::AnnounceTransmitted{id, announce.destination,
                                                                   occasion, announce.hops});
    }
}

// Link entries that timed out. One that was never validated is a link request that got no
// proof: its destination's path is suspect and is asked for again.
void expire_link_entries(Transport& t, std::uint64_t now) {
    // Each returned entry is already gone from storage; the deadline logged is timestamp plus the
    // stale time for a validated entry, and its proof_timeout otherwise.
    for (const auto& [link, entry] :
         t.storage.remove_expired_link_entries(now, kValidatedLinkStaleMs)) {
        VORLANE_EVENT(
            kTransportTarget, "LINK_ENTRY_EXPIRED", log::kv("link", link.hex()),
            log::kv("validated", entry.validated ? 1 : 0),
            log::kv("age_ms", sat_sub(now, entry.timestamp)),
            log::kv("deadline_ms", entry.validated ? sat_add(entry.timestamp, kValidatedLinkStaleMs)
                                                   : entry.proof_timeout));
        // A validated entry that expired is only logged.
        if (entry.validated) continue;

        const DestinationHash& destination = entry.destination_hash;
        const auto requested = t.storage.get_path_request(destination);
        // The destination counts as throttled when a path request for it was recorded less than 20
        // s ago.
        const bool throttled = requested && sat_sub(now, *requested) < kRediscoveryThrottleMs;
        const PathEntry* path = t.storage.get_path(destination);
        // Rediscovery happens with no path at all, even if throttled; for an entry with 0 hops if
        // not throttled; and, if not throttled, when either the path or the entry is one hop away.
        // Example: path hops 3, entry hops 2 gives no request.
        bool rediscover = false;
        if (!path) {
            rediscover = true;
        } else if (entry.hops == 0) {
            rediscover = !throttled;
        } else if (!throttled && (path->hops == 1 || entry.hops == 1)) {
            // Only with transport enabled is the path kept and marked Unresponsive; without it the
            // path is removed below.
            if (t.config.transport_enabled)
                t.storage.insert_path_state(destination,
                                            static_cast<std::uint8_t>(PathState::Unresponsive));
            rediscover = true;
        }
        if (!rediscover) continue;

        // PathLost is emitted only when a path was actually removed.
        if (!t.config.transport_enabled && t.storage.remove_path(destination))
            t.events.emplace_back(transport_event::PathLost{destination});
        auto sent =
            t.request_path(destination, std::nullopt, Transport::time_tag(now, destination));
        // A failed path request is only logged; the link entry is already gone either way.
        if (!sent)
            VORLANE_LOG(kTransportTarget, Debug, "path request failed (best-effort) e={}",
                        sent.error());
    }
}

// At most one held announce per interface, and only while the interface's announce rate is
// below its burst threshold: the one with the fewest hops goes back through announce
// processing.
void release_held_announces(Transport& t) {
    // The ids are copied up front and each is looked up again inside the loop, so an interface
    // whose held map is gone or empty by then is skipped.
    std::vector<InterfaceId> interfaces;
    for (const auto& [id, held] : t.held_announces)
        interfaces.push_back(id);
    for (InterfaceId id : interfaces) {
        const std::uint64_t now = t.now_ms();
        auto held = t.held_announces.find(id);
        if (held == t.held_announces.end() || held->second.empty()) continue;
        auto record = t.ingress_records.find(id);
        // An interface with no ingress record is treated as a newcomer and has a hold_until of 0.
        const bool newcomer = record == t.ingress_records.end() ||
                              sat_sub(now, record->second.registered_at) < kNewcomerPeriodMs;
        const double threshold = newcomer ? 3.0 : 10.0;
        const std::uint64_t hold_until =
            record == t.ingress_records.end() ? 0 : record->second.hold_until;
        if (now <= hold_until) continue;

        if (auto ring = t.announces_received.find(id); ring != t.announces_received.end()) {
            auto& times = ring->second.times;
            // The rate is count over the age of the oldest time in seconds. Example: 6 times,
            // oldest 1 500 ms ago, gives 4 per second, which holds a newcomer (3) but not an older
            // interface (10).
            if (times.size() >= 3) {
                const std::uint64_t oldest = times.front();
                const std::uint64_t age = sat_sub(now, oldest);
                const double count = static_cast<double>(times.size());
                // A time older than 10 s is dropped, but count was taken before, so this tick
                // still uses it; now > oldest keeps the age from being zero in the division.
                if (age > 10'000) times.pop_front();
                if (now > oldest && count / (static_cast<double>(age) / 1000.0) >= threshold)
                    continue;
            }
        }

        // The held announce with the fewest hops below the limit is picked; on a tie the first in
        // the map's order stays.
        auto pick = held->second.end();
        for (auto it = held->second.begin(); it != held->second.end(); ++it)
            if (it->second.hops < kUnreleasableHops &&
                (pick == held->second.end() || it->second.hops < pick->second.hops))
                pick = it;
        if (pick == held->second.end()) continue;

        // hold_until is set before the packet is parsed, so an unparseable announce still uses up
        // this interface's five-second slot.
        t.ingress_record(id).hold_until = sat_add(now, kHeldReleaseSpacingMs);
        const DestinationHash destination = pick->first;
        const HeldAnnounce announce = std::move(pick->second);
        held->second.erase(pick);
        auto packet = Packet::unpack(announce.packet);
        if (!packet) {
            VORLANE_LOG(kTransportTarget, Debug, "Dropped unparseable held announce: {} dest={}",
                        packet.error(), destination);
            continue;
        }
        // The hop count stored at holding time is written back into the parsed packet before it
        // goes through announce processing again.
        packet->hops = announce.hops;
        auto handled = t.handle_announce(*packet, id, announce.packet, true, false);
        if (!handled) {
            VORLANE_LOG(kTransportTarget, Debug,
                        "Error releasing held announce: {} dest={} iface={}", handled.error(),
                        destination, t.iface_log_name(id));
        } else {
            VORLANE_LOG(kTransportTarget, Debug, "Released held announce dest={} iface={} hops={}",
                        destination, t.iface_log_name(id), announce.hops);
        }
    }
}

void write_summaries(Transport& t, std::uint64_t now) {
    // drop_summary_time moves only when a summary is written, so skipped ticks do not push the
    // next one back.
    if (sat_sub(now, t.drop_summary_time) < kSummaryIntervalMs) return;
    t.drop_summary_time = now;
    VORLANE_EVENT(kTransportTarget, "PATH_TABLE", log::kv("size", t.storage.path_count()));
    if (t.config.path_entries_dump &&
        sat_sub(now, t.path_table_dump_time) >= kPathTableDumpIntervalMs) {
        t.path_table_dump_time = now;
        for (const auto& [destination, entry] : t.storage.path_table_keys()) {
            VORLANE_EVENT(kTransportTarget, "PATH_TABLE_ENTRY", log::kv("dst", destination.hex()),
                          log::kv("hops", entry.hops),
                          log::kv("iface", t.iface_event_name(entry.interface)),
                          log::kv("next_hop", entry.next_hop ? entry.next_hop->hex() : "None"),
                          log::kv("expires_in_ms", sat_sub(entry.expires, now)));
        }
    }
    const auto& c = t.counters;
    // Each counter is read by the enum's numeric value and logged under that reason's field name.
    auto drop = [&](DropReason r) {
        return log::kv(drop_summary_field(r), c.drops[static_cast<std::size_t>(r)]);
    };
    using R = DropReason;
    VORLANE_EVENT(kTransportTarget, "PKT_DROP_SUMMARY", drop(R::OverheardTransportId),
                  drop(R::InvalidAnnounce), drop(R::PlainGroupMultihop), drop(R::NoPath),
                  drop(R::Ifac), drop(R::Duplicate), drop(R::AnnounceOverMaxHops),
                  drop(R::AnnounceReplay), drop(R::AnnounceRateLimited),
                  drop(R::IngressBurstAnnounce), drop(R::LrproofInvalid), drop(R::LrproofNoLink),
                  drop(R::LinkDataNoLink), drop(R::LinkRepeatEcho), drop(R::ForwardMaxHops),
                  drop(R::BlackholedAnnounce), drop(R::SingleDecryptFail),
                  drop(R::GroupDecryptFail), drop(R::UnknownContext), drop(R::NoSuchInterface),
                  drop(R::NextHopIsRequestor), drop(R::AnnounceTooLarge),
                  drop(R::PendingLinkEvicted), log::kv("total", c.total_drops),
                  log::kv("lr_local_client_redirect", c.lr_local_client_redirect),
                  log::kv("path_request_pending_suppressed", c.path_request_pending_suppressed),
                  log::kv("path_request_retry_withheld", c.path_request_retry_withheld));
}
}  // namespace

void Transport::run_jobs() {
    const std::uint64_t now = now_ms();

    // Expired paths become PathLost events, and receipts culled as overdue become DeliveryFailed
    // events.
    for (const auto& destination : storage.remove_expired_paths(now))
        events.emplace_back(transport_event::PathLost{destination});
    storage.remove_expired_reverse_entries(now, kReverseEntryTimeoutMs);
    for (const auto& receipt : storage.cull_receipts(now))
        events.emplace_back(transport_event::DeliveryFailed{receipt.truncated_hash});

    process_announce_table(now);
    release_airtime_queues(*this, now);
    expire_link_entries(*this, now);

    storage.prune_path_states();

    // The steps above can take time, so the later expiries use a fresh clock, while the
    // path-request waits and summaries below still use the tick's first reading.
    const std::uint64_t now2 = now_ms();
    storage.remove_expired_local_client_known_dests(now2, kLocalClientKnownDestTimeoutMs);
    storage.remove_expired_ratchets(now2, kRatchetExpiryMs);
    storage.remove_expired_discovery_path_requests(now2);
    storage.remove_expired_path_requests(now2, kPathRequestTimeoutMs);

    // The node's own destinations (one per link among them) are listed again only when they
    // changed, and the list's version tells the cull so: a tick where nothing it depends on
    // changed costs no pass over them. The storage tracks the destinations known to local
    // clients itself.
    if (cull_protected_version != local_destinations.version()) {
        cull_protected.assign(local_destinations.begin(), local_destinations.end());
        cull_protected_version = local_destinations.version();
    }
    storage.cull_announce_cache_with_local_clients(cull_protected, local_destinations.version(),
                                                   now2);

    // A wait whose deadline equals now counts as passed.
    std::erase_if(path_request_waits,
                  [&](const auto& wait) { return wait.second.deadline <= now; });

    // Asked only to age the rings and end bursts that are over.
    for (const auto& [id, record] : ingress_records) {
        // Interfaces with ingress control switched off are skipped; the two checks' results are
        // not used.
        if (ingress_control_off.contains(id)) continue;
        ingress_burst_active(id);
        path_request_ingress_limited(id);
    }

    // Held announces are released only after the rings have been aged above, so the rate they see
    // is this tick's.
    release_held_announces(*this);
    write_summaries(*this, now);
}

}  // namespace vorlane_core
