// Announce-rate limiting per destination, and the two path-request flood limits per
// interface.
#include <algorithm>

#include "core/src/saturating.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

// Fills only missing fields, and only when enabled: target 3600, penalty 0, grace 5. When
// disabled, an unset target stays unset, which turns the limit off in check_announce_rate.
AnnounceRateSettings AnnounceRateSettings::with_defaults(std::optional<AnnounceRateSettings> given,
                                                         bool enabled) {
    AnnounceRateSettings s = given.value_or(AnnounceRateSettings{});
    if (enabled) {
        if (!s.announce_rate_target) s.announce_rate_target = 3600;
        if (!s.announce_rate_penalty) s.announce_rate_penalty = 0;
        if (!s.announce_rate_grace) s.announce_rate_grace = 5;
    }
    return s;
}

bool Transport::check_announce_rate(InterfaceId id, const DestinationHash& destination,
                                    std::uint64_t now) {
    // Announces from local client interfaces are never limited.
    if (local_client_interfaces.contains(id)) return false;
    std::optional<AnnounceRateSettings> own;
    if (auto it = announce_rate_settings.find(id); it != announce_rate_settings.end())
        own = it->second;
    // Per-interface settings if present, with defaults filled in only when transport is enabled.
    auto settings = AnnounceRateSettings::with_defaults(own, config.transport_enabled);
    if (!settings.announce_rate_target) return false;
    // Settings are in seconds: a target of 3600 gives 3,600,000 ms between announces.
    const std::uint64_t target_ms = std::uint64_t{*settings.announce_rate_target} * 1000;
    const std::uint64_t penalty_ms =
        std::uint64_t{settings.announce_rate_penalty.value_or(0)} * 1000;
    // Grace is capped at 255, matching the violation counter's cap.
    const std::uint32_t grace = settings.announce_rate_grace
                                    ? std::min<std::uint32_t>(*settings.announce_rate_grace, 255)
                                    : 5;

    const AnnounceRateEntry* entry = storage.get_announce_rate(destination);
    // The first announce of a destination only starts its record and is never limited.
    if (!entry) {
        storage.insert_announce_rate(destination, AnnounceRateEntry{now, 0, 0});
        return false;
    }
    // While blocked, the record is left untouched and the announce is refused.
    if (now <= entry->blocked_until) return true;
    AnnounceRateEntry next = *entry;
    std::uint32_t violations = entry->rate_violations;
    // An announce sooner than the target after the last accepted one adds a violation, and a later
    // one takes one away. With grace 5, the sixth early announce in a row blocks.
    if (sat_sub(now, entry->last) < target_ms)
        violations = std::min<std::uint32_t>(violations + 1, 255);
    else if (violations > 0)
        violations -= 1;
    next.rate_violations = static_cast<std::uint8_t>(violations);
    if (violations > grace) {
        // The block runs from the last accepted announce plus target and penalty; last is not
        // moved, so a refused announce does not push that base forward.
        next.blocked_until = sat_add(sat_add(entry->last, target_ms), penalty_ms);
        storage.insert_announce_rate(destination, next);
        return true;
    }
    next.last = now;
    storage.insert_announce_rate(destination, next);
    return false;
}

IngressRecord& Transport::ingress_record(InterfaceId id) {
    auto [it, inserted] = ingress_records.try_emplace(id);
    // registered_at is set on first use, so an interface's age is counted from its first check.
    if (inserted) it->second.registered_at = now_ms();
    return it->second;
}

bool Transport::path_request_ingress_limited(InterfaceId id) {
    const std::uint64_t now = now_ms();
    double rate = 0.0;
    // A rate needs at least three recorded requests; with fewer the rate stays 0, and only an
    // active burst can limit.
    if (auto it = path_requests_received.find(id);
        it != path_requests_received.end() && it->second.times.size() >= 3) {
        auto& times = it->second.times;
        const std::uint64_t oldest = times.front();
        const std::uint64_t age = sat_sub(now, oldest);
        const std::size_t n = times.size();
        // At most one entry older than 10 s is dropped per call, and the rate still uses the count
        // taken before that drop. Example: 4 requests with the oldest 1 s ago gives 4.0 per
        // second.
        if (age > 10'000) times.pop_front();
        // The now > oldest test keeps the division away from a zero age.
        if (now > oldest) rate = static_cast<double>(n) / (static_cast<double>(age) / 1000.0);
    }
    IngressRecord& record = ingress_record(id);
    // An interface first seen under two hours ago is held to 3 requests per second, an older one
    // to 8.
    const double threshold = sat_sub(now, record.registered_at) < 7'200'000 ? 3.0 : 8.0;
    if (!record.pr_burst_active) {
        if (rate <= threshold) return false;
        record.pr_burst_active = true;
        record.pr_burst_activated = now;
        return true;
    }
    // Once set the flag holds for at least 15 s, and the call that clears it still limits.
    if (rate < threshold && now > sat_add(record.pr_burst_activated, 15'000))
        record.pr_burst_active = false;
    return true;
}

bool Transport::path_request_egress_limited(InterfaceId id) {
    // Only interfaces with egress control on are ever limited.
    if (!egress_control_on.contains(id)) return false;
    auto it = path_requests_sent.find(id);
    if (it == path_requests_sent.end()) return false;
    auto& times = it->second.times;
    const std::size_t n = times.size();
    // Fewer than two stamps never limit.
    if (n <= 1) return false;
    const std::uint64_t now = now_ms();
    const std::uint64_t oldest = times.front();
    const std::uint64_t age = sat_sub(now, oldest);
    std::size_t m = n;
    if (age > 10'000) {
        times.pop_front();
        m = n - 1;
    }
    if (now <= oldest) return false;
    // Limited only when the rate exceeds 5 per second and more than 5 stamps remain: 7 sends
    // within 1 s gives 7.0 and m=7, so it is limited.
    if (static_cast<double>(n) / (static_cast<double>(age) / 1000.0) <= 5.0) return false;
    return m > 5;
}

// Each check may drop an interface's oldest stamp, so listing the limited interfaces also trims
// their rings.
std::vector<InterfaceId> Transport::egress_limited_interfaces(InterfaceId excluded) {
    std::vector<InterfaceId> out;
    for (InterfaceId id : egress_control_on) {
        if (id != excluded && path_request_egress_limited(id)) out.push_back(id);
    }
    return out;
}

void Transport::note_path_request_sent(InterfaceId id) {
    // Stamps one interface's ring with the current time.
    path_requests_sent[id].push(now_ms());
}

// Every named interface except the excluded ones gets the same send stamp.
void Transport::note_path_request_broadcast(std::optional<InterfaceId> excluded,
                                            std::span<const InterfaceId> excluded_list) {
    const std::uint64_t now = now_ms();
    for (const auto& [id, name] : interface_names) {
        if (excluded && *excluded == id) continue;
        if (std::find(excluded_list.begin(), excluded_list.end(), id) != excluded_list.end())
            continue;
        path_requests_sent[id].push(now);
    }
}

void Transport::note_announce_sent(InterfaceId id) {
    announce_transmissions[id].push(now_ms());
}

}  // namespace vorlane_core
