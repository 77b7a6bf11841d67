#include "std/src/driver/peer_announce.hpp"

#include "core/src/log.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::driver {

vorlane_core::NodeOutput announce_on_peer_up(StdNodeCore& core,
                                             announce_policy::AnnouncePolicy& policy,
                                             vorlane_core::InterfaceId iface,
                                             const announce_policy::PeerUp& peer,
                                             std::uint64_t now_ms, bool clock_usable,
                                             const Reannounce& reannounce) {
    using vorlane_core::log::kv;
    const announce_policy::Verdict verdict = policy.on_peer_up(peer.peer, now_ms, clock_usable);
    if (verdict != announce_policy::Verdict::Allowed) {
        VORLANE_EVENT_AT(kDriverTarget, Debug, "ANNOUNCE_WITHHELD",
                         kv("reason", announce_policy::reason(verdict)),
                         kv("peer", announce_policy::peer_field(peer.peer)), kv("iface", iface));
        return {};
    }
    auto [count, output] = reannounce(core, iface, peer);
    if (count != 0)
        VORLANE_EVENT_AT(kDriverTarget, Info, "ANNOUNCE_TX", kv("reason", "peer-up"),
                         kv("peer", announce_policy::peer_field(peer.peer)), kv("iface", iface),
                         kv("count", count));
    return std::move(output);
}

}  // namespace vorlane_std::driver
