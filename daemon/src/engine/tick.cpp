// The engine's periodic work, run from on_tick: the node's announces and store maintenance.
#include "core/src/log.hpp"
#include "core/src/msgpack.hpp"
#include "daemon/src/engine/engine.hpp"

namespace pelmard {

namespace lg = vorlane_core::log;

Bytes build_announce_app_data(const EngineState& st, std::uint64_t unix_now) {
    const PropagationNode& node = st.node;
    vorlane_umbel::NodeAnnounceData a;
    a.first_flag = false;
    a.timebase = unix_now;
    a.node_enabled = true;
    a.transfer_limit_kb = node.transfer_limit_kb;
    a.sync_limit_kb = node.sync_limit_kb;
    a.stamp_cost = node.stamp_cost;
    a.stamp_cost_flexibility = node.stamp_cost_flexibility;
    a.peering_cost = node.peering_cost;
    if (node.node_name) {
        Bytes name;
        vorlane_core::msgpack::write_bin(
            name, ByteView(reinterpret_cast<const std::uint8_t*>(node.node_name->data()),
                           node.node_name->size()));
        a.metadata.push_back({vorlane_umbel::kAnnounceMetadataName, std::move(name)});
    }
    auto encoded = vorlane_umbel::encode_node_announce(a);
    // It cannot be refused for this content; an announce without app data is still useful.
    return encoded ? std::move(*encoded) : Bytes{};
}

std::vector<EvictionRecord> expire_messages(EngineState& st, std::uint64_t unix_now) {
    auto& store = st.node.message_store;
    const std::uint64_t expiry = st.node.message_expiry_secs;
    std::vector<EvictionRecord> expired;
    store.for_each([&](const vorlane_std::StoredMessage& m) {
        const std::uint64_t age = unix_now > m.received_time ? unix_now - m.received_time : 0;
        if (age > expiry) expired.push_back({m.message_id, age, m.size, false});
    });
    // A message whose file could not be removed stays, and is a candidate again next time.
    std::erase_if(expired, [&](const EvictionRecord& e) {
        auto removed = store.remove(e.message_id);
        return !removed || *removed != vorlane_std::RemoveOutcome::Removed;
    });
    std::erase_if(st.node.seen_messages, [&](const auto& entry) {
        const std::uint64_t age = unix_now > entry.second ? unix_now - entry.second : 0;
        return age > kSeenMessagesMaxAgeSecs;
    });
    return expired;
}

void PropagationEngine::tick_announces(EngineState& st, NodeCore& core, std::uint64_t now_ms,
                                       std::uint64_t unix_now, NodeOutput& out) {
    if (!announce_armed_) {
        announce_armed_ = true;
        next_announce_ms_ = now_ms + first_announce_delay_secs_ * 1000;
    }
    if (now_ms < next_announce_ms_) return;
    const Bytes app_data = build_announce_app_data(st, unix_now);
    if (auto sent = core.announce(st.propagation_destination, ByteView(app_data))) {
        out.merge(std::move(*sent));
        send_console(ConsoleEvent::NodeAnnounceSent{});
    } else {
        VORLANE_LOG(kEngineTarget, Warn, "pelmard: announce failed: {}", sent.error());
    }
    if (auto sent = core.announce(st.control_destination, std::nullopt))
        out.merge(std::move(*sent));
    else
        VORLANE_LOG(kEngineTarget, Warn, "pelmard: control announce failed: {}", sent.error());
    // A failed announce waits for the next interval like a sent one.
    next_announce_ms_ = now_ms + announce_interval_secs_ * 1000;
}

void PropagationEngine::run_maintenance(EngineState& st, std::uint64_t unix_now) {
    report_evictions(expire_messages(st, unix_now), kEngineTarget);
    // A throttle is dropped when its peer offers again after it ran out; one whose peer never
    // does would otherwise stay for good, and anyone can have one made under a new identity.
    std::erase_if(st.peering.throttled_until,
                  [&](const auto& entry) { return entry.second <= unix_now; });
    const auto& store = st.node.message_store;
    // Above the limit (a limit lowered under what is held) the true figure is reported.
    VORLANE_EVENT(kEngineTarget, "PN_STORE", lg::kv("used", store.bytes_used()),
                  lg::kv("limit", store.byte_limit()), lg::kv("count", store.size()));
}

}  // namespace pelmard
