/*
 * One pass of auto-connect reconciles the connections made earlier with the records of the latest
 * discovery load, then attaches new ones. autoconnect_discovered first works out each record's
 * endpoint and key. It then gives up entries whose key left the load or that stayed down past the
 * grace period, charging back-off only to endpoints that never came up. Next it prunes stale
 * back-off records and recounts online entries. Finally it walks the records in order, attaching
 * until max_interfaces is reached. All state lives in the caller's AutoconnectState, and the
 * driver is reached only through AutoconnectContext.
 */
#include "std/src/autoconnect/autoconnect.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/src/crypto/sha256.hpp"
#include "core/src/log.hpp"

namespace vorlane_std::autoconnect {

namespace {

// Delay is 12 shifted left by attempts minus one: attempts 1, 2, 3, 5 give 12, 24, 48, 192 s, and
// attempt 6 would give 384, capped to 300. The shift limit keeps the shift far below the width of
// the integer.
constexpr std::uint64_t kBackoffBaseSecs = 12;
constexpr std::uint64_t kBackoffCapSecs = 300;
constexpr std::uint32_t kBackoffMaxShift = 16;

bool connectable_type(std::string_view type) {
    return type == "TCPServerInterface" || type == "BackboneInterface";
}

}  // namespace

// keys_ maps a key to its insertion number and order_ maps the number back, so order_.begin() is
// always the oldest key. With cap 0 nothing is stored and every insert reports the key as new.
bool BoundedKeySet::insert(const Hash32& key) {
    if (keys_.contains(key)) return false;
    if (cap_ == 0) return true;
    while (keys_.size() >= cap_) {
        const auto oldest = order_.begin();
        keys_.erase(oldest->second);
        order_.erase(oldest);
    }
    keys_.emplace(key, next_);
    order_.emplace(next_, key);
    ++next_;
    return true;
}

std::optional<std::pair<std::string, std::uint16_t>> autoconnect_endpoint(
    const DiscoveredInterface& record) {
    if (!connectable_type(record.type)) return std::nullopt;
    if (!record.reachable_on || !record.port) return std::nullopt;
    // The host goes to a resolver and into log lines: only a name or an address literal.
    if (!discovery::is_host_name_or_ip(*record.reachable_on)) return std::nullopt;
    if (*record.port == 0 || *record.port > std::numeric_limits<std::uint16_t>::max())
        return std::nullopt;
    return std::pair{*record.reachable_on, static_cast<std::uint16_t>(*record.port)};
}

EndpointKey endpoint_key(std::string_view host, std::optional<std::uint16_t> port) {
    const std::string text = port ? fmt::format("{}:{}", host, *port) : std::string(host);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return vorlane_core::crypto::sha256(vorlane_core::ByteView(bytes, text.size()));
}

std::uint64_t autoconnect_backoff_delay(std::uint32_t attempts) {
    // Attempts 0 is treated like 1, giving shift 0 and 12 s.
    const std::uint32_t shift = std::min(attempts == 0 ? 0 : attempts - 1, kBackoffMaxShift);
    return std::min(kBackoffBaseSecs << shift, kBackoffCapSecs);
}

void remove_interface_entries(AutoconnectState& state, InterfaceId handle) {
    std::erase_if(state.entries,
                  [handle](const AutoconnectEntry& e) { return e.handle == handle; });
}

void warn_i2p_autoconnect_once(AutoconnectState& state, const DiscoveredInterface& record) {
    if (record.type != "I2PInterface") return;
    if (!state.warned_i2p.insert(record.discovery_hash)) return;
    VORLANE_LOG(kAutoconnectTarget, Warn,
                "discovery: auto-connecting discovered I2P interfaces is not yet implemented; "
                "obtain the config entry and add it manually via `holvint -D`");
}

void autoconnect_discovered(AutoconnectState& state, std::span<const DiscoveredInterface> records,
                            AutoconnectContext& context, double now) {
    // With a limit of 0 the pass does nothing at all: existing entries are neither checked nor
    // detached.
    if (state.max_interfaces == 0) return;

    // The endpoint of each record, worked out once for both walks.
    std::vector<std::optional<std::pair<std::string, std::uint16_t>>> endpoints;
    std::vector<EndpointKey> keys;
    endpoints.reserve(records.size());
    // Sized rather than reserved so index i matches records[i]. Slots of records without an
    // endpoint are never read, because the second walk skips them first.
    keys.resize(records.size());
    std::set<EndpointKey> current;
    for (std::size_t i = 0; i < records.size(); ++i) {
        endpoints.push_back(autoconnect_endpoint(records[i]));
        if (!endpoints.back()) continue;
        keys[i] = endpoint_key(endpoints.back()->first, endpoints.back()->second);
        current.insert(keys[i]);
    }
    std::set<EndpointKey> removed;

    const auto give_up = [&](const AutoconnectEntry& e) {
        removed.insert(e.key);
        context.queue_detach(e.handle);
    };
    std::vector<AutoconnectEntry> kept;
    kept.reserve(state.entries.size());
    // Survivors are copied into kept so creation order is preserved. Every dropped key goes into
    // removed, so this same pass does not attach it again.
    for (AutoconnectEntry& e : state.entries) {
        if (!current.contains(e.key)) {
            give_up(e);
            continue;
        }
        if (context.is_interface_online(e.handle)) {
            e.down_since.reset();
            if (!e.ever_up) {
                e.ever_up = true;
                state.backoff.erase(e.key);
            }
        } else if (!e.down_since) {
            e.down_since = now;
        } else if (now - *e.down_since >= kDownGraceSecs) {
            // An endpoint that never came up waits longer each time; one that worked once is
            // tried again at once.
            if (!e.ever_up) {
                // Only never-up endpoints build back-off. One that worked once is given up without
                // a pause and may be attached again on the next pass.
                AutoconnectBackoff& b = state.backoff[e.key];
                if (b.attempts < std::numeric_limits<std::uint32_t>::max()) ++b.attempts;
                b.retry_at = now + static_cast<double>(autoconnect_backoff_delay(b.attempts));
            }
            give_up(e);
            continue;
        }
        kept.push_back(e);
    }
    state.entries = std::move(kept);

    // Back-off for endpoints missing from this load is forgotten, so the map never outgrows the
    // load's endpoints.
    std::erase_if(state.backoff, [&](const auto& kv) { return !current.contains(kv.first); });

    state.online_count = static_cast<std::uint64_t>(std::ranges::count_if(
        state.entries,
        [&](const AutoconnectEntry& e) { return context.is_interface_online(e.handle); }));

    for (std::size_t i = 0; i < records.size(); ++i) {
        // Records earlier in the load win the free slots.
        if (state.entries.size() >= state.max_interfaces) break;
        const DiscoveredInterface& record = records[i];
        if (!record.transport) continue;
        if (!endpoints[i]) {
            warn_i2p_autoconnect_once(state, record);
            continue;
        }
        const EndpointKey& key = keys[i];
        // A detach queued in this pass is never followed by an attach to the same endpoint in the
        // same pass.
        if (removed.contains(key)) continue;
        if (auto b = state.backoff.find(key); b != state.backoff.end() && now < b->second.retry_at)
            continue;
        if (std::ranges::any_of(state.entries,
                                [&](const AutoconnectEntry& e) { return e.key == key; }))
            continue;
        const auto& [host, port] = *endpoints[i];
        // The name lands in every log line about the interface: escaped like any remote text.
        auto attached = context.attach_discovered_interface(
            fmt::format("autoconnect/{}", discovery::log_text(record.name)), host, port, record);
        if (!attached) continue;
        VORLANE_LOG(kAutoconnectTarget, Info, "discovery: auto-connecting {} \"{}\" at {}:{}",
                    discovery::log_text(record.type), discovery::log_text(record.name), host, port);
        // A new entry starts not up and without down_since. The first pass that finds it offline
        // stamps the time, and a pass at least kDownGraceSecs later gives it up if it is still
        // offline.
        state.entries.push_back(AutoconnectEntry{std::nullopt, *attached, key, false});
    }
}

}  // namespace vorlane_std::autoconnect
