/*
 * Lets a peer that has just come up learn this node's own destinations, if the announce policy
 * permits it. announce_on_peer_up asks the policy first and, only on Allowed, calls the given
 * Reannounce, normally reannounce_own_destinations. That function picks destinations that are
 * local to the transport, have no explicit hash and already have a cached announce. It announces
 * each one on the single interface and merges every announce into one output, with a count of
 * those that succeeded.
 */
#include "std/src/driver/peer_announce.hpp"

#include <vector>

#include "core/src/log.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::driver {

std::pair<std::uint64_t, vorlane_core::NodeOutput> reannounce_own_destinations(
    StdNodeCore& core, vorlane_core::InterfaceId iface, const announce_policy::PeerUp&) {
    // Gathered up front, so core.announce is never called while core.destinations is being
    // iterated.
    std::vector<vorlane_core::DestinationHash> candidates;
    // A destination is skipped if it has an explicit hash, if the transport does not list it as
    // local, or if storage holds no cached announce for it (it has never been announced).
    for (const auto& [hash, destination] : core.destinations)
        if (!destination.explicit_hash && core.transport.local_destinations.contains(hash) &&
            core.transport.storage.get_cached_announce(hash))
            candidates.push_back(hash);
    // Counts only announces that succeeded; a failure does not stop the ones after it.
    std::uint64_t count = 0;
    vorlane_core::NodeOutput output;
    for (const auto& hash : candidates) {
        // The app data it last went out with, so the peer learns what everyone else did.
        const std::optional<vorlane_core::Bytes> app_data = core.recall_app_data(hash);
        auto announced = core.announce(
            hash, app_data ? std::optional<vorlane_core::ByteView>(*app_data) : std::nullopt,
            iface);
        // The failure is logged and that destination is left out of both the count and the output.
        if (!announced) {
            VORLANE_LOG(kDriverTarget, Warn, "Failed to re-announce <{}> to a new peer: {}", hash,
                        announced.error());
            continue;
        }
        ++count;
        output.merge(std::move(*announced));
    }
    return {count, std::move(output)};
}

vorlane_core::NodeOutput announce_on_peer_up(StdNodeCore& core,
                                             announce_policy::AnnouncePolicy& policy,
                                             vorlane_core::InterfaceId iface,
                                             const announce_policy::PeerUp& peer,
                                             std::uint64_t now_ms, bool clock_usable,
                                             const Reannounce& reannounce) {
    using vorlane_core::log::kv;
    // The policy decides whether this peer may receive a re-announce now.
    const announce_policy::Verdict verdict = policy.on_peer_up(peer.peer, now_ms, clock_usable);
    if (verdict != announce_policy::Verdict::Allowed) {
        VORLANE_EVENT_AT(kDriverTarget, Debug, "ANNOUNCE_WITHHELD",
                         kv("reason", announce_policy::reason(verdict)),
                         kv("peer", announce_policy::peer_field(peer.peer)), kv("iface", iface));
        // A withheld peer gets nothing; reannounce is never called.
        return {};
    }
    auto [count, output] = reannounce(core, iface, peer);
    // A count of zero, for example when no destination has a cached announce yet, logs no
    // ANNOUNCE_TX.
    if (count != 0)
        VORLANE_EVENT_AT(kDriverTarget, Info, "ANNOUNCE_TX", kv("reason", "peer-up"),
                         kv("peer", announce_policy::peer_field(peer.peer)), kv("iface", iface),
                         kv("count", count));
    return std::move(output);
}

}  // namespace vorlane_std::driver
