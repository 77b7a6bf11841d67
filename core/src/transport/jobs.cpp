// The transport's housekeeping pass, run at the start of every node tick. It has no interval
// of its own: each step below bounds how often it acts.
#include <algorithm>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

namespace {
constexpr std::uint64_t kReverseEntryTimeoutMs = 480'000;
constexpr std::uint64_t kLocalClientKnownDestTimeoutMs = 21'600'000;
constexpr std::uint64_t kRatchetExpiryMs = 2'592'000'000;
constexpr std::uint64_t kPathRequestTimeoutMs = 20'000;
constexpr std::uint64_t kSummaryIntervalMs = 10'000;
constexpr std::uint64_t kPathTableDumpIntervalMs = 300'000;

// One queued announce per interface whose budget is free: the fewest hops, then the earliest
// queued, then the first in the queue.
void release_airtime_queues(Transport& t, std::uint64_t now) {
    std::vector<std::pair<InterfaceId, QueuedAnnounce>> released;
    for (auto& [id, airtime] : t.announce_airtime) {
        if (airtime.queue.empty() || now < airtime.busy_until || t.duty_hold.contains(id)) continue;
        auto pick = std::min_element(airtime.queue.begin(), airtime.queue.end(),
                                     [](const QueuedAnnounce& a, const QueuedAnnounce& b) {
                                         return std::pair(a.hops, a.queued_at) <
                                                std::pair(b.hops, b.queued_at);
                                     });
        QueuedAnnounce announce = std::move(*pick);
        airtime.queue.erase(pick);
        airtime.busy_until = sat_add(now, airtime.airtime_ms(announce.packet.size()));
        released.emplace_back(id, std::move(announce));
    }
    for (auto& [id, announce] : released) {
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

void write_summaries(Transport& t, std::uint64_t now) {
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
                  drop(R::NextHopIsRequestor), log::kv("total", c.total_drops),
                  log::kv("lr_local_client_redirect", c.lr_local_client_redirect),
                  log::kv("path_request_pending_suppressed", c.path_request_pending_suppressed),
                  log::kv("path_request_retry_withheld", c.path_request_retry_withheld));
}
}  // namespace

void Transport::run_jobs() {
    const std::uint64_t now = now_ms();

    for (const auto& destination : storage.remove_expired_paths(now))
        events.emplace_back(transport_event::PathLost{destination});
    storage.remove_expired_reverse_entries(now, kReverseEntryTimeoutMs);
    for (const auto& receipt : storage.cull_receipts(now))
        events.emplace_back(transport_event::DeliveryFailed{receipt.truncated_hash});

    process_announce_table(now);
    release_airtime_queues(*this, now);

    storage.prune_path_states();

    const std::uint64_t now2 = now_ms();
    storage.remove_expired_local_client_known_dests(now2, kLocalClientKnownDestTimeoutMs);
    storage.remove_expired_ratchets(now2, kRatchetExpiryMs);
    storage.remove_expired_discovery_path_requests(now2);
    storage.remove_expired_path_requests(now2, kPathRequestTimeoutMs);

    std::vector<DestinationHash> keep(local_destinations.begin(), local_destinations.end());
    for (const auto& d : storage.local_client_known_dest_keys())
        keep.push_back(d);
    storage.cull_announce_cache(keep, now2);

    for (const auto& [id, record] : ingress_records) {
        if (ingress_control_off.contains(id)) continue;
        path_request_ingress_limited(id);
    }

    write_summaries(*this, now);
}

}  // namespace vorlane_core
