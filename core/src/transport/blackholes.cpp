// Identities whose announces the operator has blackholed.
#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

// Uses the cached announce as the record of which identity owns a destination. Without a usable
// cached announce, the owner is unknown.
std::optional<IdentityHash> Transport::cached_announce_identity(
    const DestinationHash& destination) const {
    auto announce = cached_announce(destination);
    if (!announce) return std::nullopt;
    return announce->identity_hash();
}

bool Transport::blackhole_identity(const IdentityHash& identity_hash, std::optional<double> until,
                                   std::optional<std::string> reason) {
    // A second blackhole of the same identity changes nothing and returns false, so the original
    // expiry and reason stay in place.
    if (blackholes.contains(identity_hash)) return false;
    blackholes.emplace(identity_hash, BlackholeEntry{until, std::move(reason), identity.hash()});

    std::vector<DestinationHash> doomed;
    for (const auto& [destination, entry] : storage.path_table_keys()) {
        auto owner = cached_announce_identity(destination);
        // Each path is checked against every blackholed identity, not only the new one. Paths
        // whose announce is not cached are never removed here.
        if (owner && blackholes.contains(*owner)) doomed.push_back(destination);
    }
    // Removal runs in a second pass, after the path table has been read in full.
    for (const auto& destination : doomed) {
        storage.remove_path(destination);
        VORLANE_LOG(kTransportTarget, Debug,
                    "Removed path table entry associated with blackholed identity dest={}",
                    destination);
    }
    if (!doomed.empty())
        VORLANE_LOG(kTransportTarget, Info,
                    "Removed destinations associated with blackholed identities from path table "
                    "count={}",
                    doomed.size());
    return true;
}

bool Transport::unblackhole_identity(const IdentityHash& identity_hash) {
    // Returns false when the identity was not blackholed.
    return blackholes.erase(identity_hash) > 0;
}

std::size_t Transport::expire_blackholes(double wall_now) {
    const std::uint64_t now = now_ms();
    // Sweeps at most once every 60 s of monotonic time. Calls in between return 0 without looking.
    if (now < sat_add(last_blackhole_sweep, 60'000)) return 0;
    last_blackhole_sweep = now;
    std::size_t removed = 0;
    for (auto it = blackholes.begin(); it != blackholes.end();) {
        // Entries without an expiry never expire. An expiry equal to `wall_now` survives until a
        // later sweep.
        if (it->second.until && *it->second.until < wall_now) {
            VORLANE_LOG(kTransportTarget, Debug, "Removed expired blackhole entry identity={}",
                        it->first);
            it = blackholes.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed > 0)
        VORLANE_LOG(kTransportTarget, Info, "Removed expired blackholed identities count={}",
                    removed);
    return removed;
}

}  // namespace vorlane_core
