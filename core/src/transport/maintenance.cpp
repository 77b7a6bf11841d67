// Work the node core does around its tick: re-sending pending discovery path requests, telling
// it when the transport next needs a call, and scheduling the retry of its own announces.
#include <algorithm>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/flow_util.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

namespace {
constexpr std::uint64_t kMaintenanceIntervalMs = 5'000;
constexpr std::uint64_t kIdleWakeMs = 60'000;
constexpr std::uint64_t kValidatedLinkStaleMs = 900'000;
constexpr std::uint64_t kOwnRetryDelayMs = 5'000;
// No interface: the node's own announce did not come in anywhere.
constexpr std::uint64_t kNoInterface = std::numeric_limits<std::uint64_t>::max();

bool retries_discovery(std::uint8_t mode) {
    return mode == static_cast<std::uint8_t>(InterfaceMode::AccessPoint) ||
           mode == static_cast<std::uint8_t>(InterfaceMode::Roaming) ||
           mode == static_cast<std::uint8_t>(InterfaceMode::Gateway);
}
}  // namespace

void Transport::maintain(RandomSource& rng) {
    const std::uint64_t now = now_ms();
    if (now < sat_add(last_maintenance, kMaintenanceIntervalMs)) return;

    std::erase_if(reoriginated_discovery,
                  [&](const DestinationHash& d) { return !storage.get_discovery_path_request(d); });
    std::erase_if(discovery_requesters, [&](const auto& requester) {
        return !storage.get_discovery_path_request(requester.first);
    });

    if (!storage.has_discovery_path_requests()) return;

    // Usually every pending request came in on an interface whose mode does not retry, and
    // this visit only counts them as withheld: the storage's per-interface counts tell how
    // many without a pass. While its deadline floor is ahead, none has lapsed unremoved.
    const bool record_withheld = flow::transport_events_enabled();
    if (!record_withheld && now < storage.discovery_deadline_floor()) {
        std::uint64_t withheld = 0;
        bool retrying = false;
        for (const auto& [requester, count] : storage.discovery_path_requests_by_interface()) {
            retrying = retrying || retries_discovery(interface_mode(requester));
            withheld += count;
        }
        if (!retrying) {
            // The requests this transport re-originated are left alone.
            withheld -= std::min<std::uint64_t>(withheld, reoriginated_discovery.size());
            counters.path_request_retry_withheld += withheld;
            last_maintenance = now;
            return;
        }
    }

    // One unordered pass sorts out the requests that only add to the withheld counter (when
    // nobody reads the event records); the rest are worked in key order, the order their
    // retries draw tags and their records are written in.
    std::uint64_t withheld = 0;
    std::vector<std::pair<DestinationHash, InterfaceId>> pending;
    std::optional<std::pair<InterfaceId, bool>> last_mode;
    storage.for_each_discovery_path_request(
        [&](const DestinationHash& destination, const DiscoveryPathRequest& request) {
            if (now >= request.deadline) return;
            if (!reoriginated_discovery.empty() && reoriginated_discovery.contains(destination))
                return;
            const InterfaceId requester = request.requesting_interface;
            if (!last_mode || last_mode->first != requester)
                last_mode.emplace(requester, retries_discovery(interface_mode(requester)));
            if (!last_mode->second && !record_withheld) {
                ++withheld;
                return;
            }
            pending.emplace_back(destination, requester);
        });
    counters.path_request_retry_withheld += withheld;
    std::sort(pending.begin(), pending.end());

    for (const auto& [destination, requester] : pending) {
        if (!retries_discovery(interface_mode(requester))) {
            counters.path_request_retry_withheld += 1;
            VORLANE_EVENT(kTransportTarget, "PR_RETRY_WITHHELD", log::kv("dst", destination.hex()),
                          log::kv("iface_req", iface_event_name(requester)));
            continue;
        }

        Hash16 tag{};
        rng.fill(tag);
        auto bytes = build_path_request(destination, tag);
        if (!bytes) continue;
        VORLANE_LOG(kTransportTarget, Debug, "Retrying discovery path request for <{}>",
                    destination);
        const std::vector<InterfaceId> skip = egress_limited_interfaces(requester);
        broadcast_except(requester, std::nullopt, skip, *bytes, std::nullopt);
        note_path_request_broadcast(requester, skip);
    }
    last_maintenance = now;
}

std::optional<std::uint64_t> Transport::next_deadline() const {
    std::optional<std::uint64_t> earliest;
    auto consider = [&](std::optional<std::uint64_t> t) {
        if (t && (!earliest || *t < *earliest)) earliest = t;
    };
    // Lower bounds kept as the tables change, exact once each table's pass has run: a bound
    // left early by a removal costs one early call, whose pass makes it exact again.
    consider(storage.path_expiry_floor());
    consider(storage.receipt_deadline_floor());
    consider(storage.announce_retransmit_floor());
    consider(storage.link_deadline_floor(kValidatedLinkStaleMs));
    // A queue on an interface holding for its duty cycle cannot move before the hold ends;
    // its busy-until time, long past, would only have the node tick in a tight loop.
    for (const auto& [id, airtime] : announce_airtime)
        if (!airtime.queue.empty() && !duty_hold.contains(id)) consider(airtime.busy_until);
    if (storage.has_discovery_path_requests())
        consider(sat_add(last_maintenance, kMaintenanceIntervalMs));
    if (config.transport_enabled) consider(sat_add(now_ms(), kIdleWakeMs));
    return earliest;
}

void Transport::retry_own_announces(const DestinationHash& destination, ByteView raw) {
    const std::uint64_t now = now_ms();
    const std::uint64_t jitter = rebroadcast_jitter(destination, raw, 0, announce_window_base());
    AnnounceEntry entry;
    entry.retransmit_timeout = sat_add(sat_add(now, jitter), kOwnRetryDelayMs);
    entry.packet = to_bytes(raw);
    entry.timestamp = now;
    entry.receiving_interface = kNoInterface;
    entry.retries = 1;
    const std::uint64_t next_at = *entry.retransmit_timeout;
    storage.insert_announce_entry(destination, std::move(entry));
    VORLANE_LOG(kTransportTarget, Debug,
                "own announce retry scheduled dest=<{}> retries={} next_at_ms={}", destination, 1,
                next_at);
}

}  // namespace vorlane_core
