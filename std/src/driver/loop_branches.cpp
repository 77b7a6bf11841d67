// The event loop's branches for interfaces: inbound frames with their cryptography done before
// the node-core lock, disconnects, new and reconnected interfaces, a lost shared instance,
// peers coming and going, and tunnel synthesis.
#include <utility>

#include "core/src/log.hpp"
#include "std/src/driver/log_targets.hpp"
#include "std/src/driver/loop_state.hpp"
#include "std/src/driver/settings.hpp"

namespace vorlane_std::driver::loop {

namespace {

using vorlane_core::InterfaceId;

// 2026-10-07 18:20:16 UTC, and the span from there to 2200-01-01 00:00:00 UTC.
constexpr std::uint64_t kUsableWallFrom = 1791397216;
constexpr std::uint64_t kUsableWallSpan = 5466721185;
// The anchor state a transport holds until it has learned a time anchor from an announce.
constexpr std::uint8_t kNoTimeAnchor = 4;

}  // namespace

bool clock_usable(std::uint8_t anchor_state,
                  std::optional<std::pair<std::uint64_t, std::uint32_t>> wall) {
    if (anchor_state != kNoTimeAnchor) return true;
    return wall && wall->first - kUsableWallFrom < kUsableWallSpan;
}

std::optional<InterfaceInput> take_interface_input(LoopState& s) {
    if (auto id = s.receivers->disconnected.try_receive()) return InterfaceInput{*id, std::nullopt};
    auto& list = s.interfaces;
    const std::size_t n = list.handles.size();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t at = (list.start + k) % n;
        auto& handle = list.handles[at];
        auto frame = handle.inbound.try_receive();
        if (!frame && frame.error() == channel::ReceiveError::Empty) continue;
        list.start = (at + 1) % n;
        if (!frame) return InterfaceInput{handle.info.interface_id, std::nullopt};
        return InterfaceInput{handle.info.interface_id, std::move(*frame)};
    }
    return std::nullopt;
}

std::pair<Output, std::uint64_t> inbound_locked(StdNodeCore& core, InboundRecord& record,
                                                std::optional<std::uint64_t> data_event_room) {
    core.channel_sink_credit = data_event_room;
    vorlane_core::InboundFrame hints = record.take_hints();
    Output output(
        core.handle_inbound(record.interface_id, std::move(record.frame), std::move(hints)));
    return {std::move(output), core.now_ms()};
}

namespace {

// Who brought an interface about, as far as the lines about it go: the node itself (its
// configuration), a local program (a local client) or a remote peer (a connection a server
// accepted). The last two come and go at others' will.
enum class LineSource : std::uint8_t { Node, LocalClient, RemotePeer };

LineSource line_source(const interfaces::InterfaceInfo* info) {
    if (info && info->local_client) return LineSource::LocalClient;
    if (info && info->accepted) return LineSource::RemotePeer;
    return LineSource::Node;
}

// Every line of the node's own interfaces is written; the others' within their budgets.
shared_instance::LineThrottle::Verdict admit_line(LoopState& s, LineSource source) {
    const auto now = shared_instance::LineThrottle::Clock::now();
    switch (source) {
        case LineSource::LocalClient:
            return s.local_client_lines.admit(now);
        case LineSource::RemotePeer:
            return s.accepted_connection_lines.admit(now);
        case LineSource::Node:
            break;
    }
    return {.write = true, .held_back = 0};
}

}  // namespace

void handle_frame(LoopState& s, InterfaceId id, vorlane_core::Bytes frame) {
    VORLANE_LOG(kDriverTarget, Debug, "driver: received {} bytes from iface {} ({})", frame.size(),
                id, interface_name(s.interfaces, id));
    InboundRecord record =
        build_inbound_record(id, std::move(frame), s.ifac.contains(id), s.keys, *s.node);
    const std::optional<std::uint64_t> room =
        s.events ? std::optional<std::uint64_t>(data_event_room(*s.events)) : std::nullopt;
    // A part of one of the node's incoming transfers is hashed before the lock is taken for it,
    // the bulk of its cost to the node: only the transfer's random hash is read under the lock.
    // Parts the node forwards are not hashed twice.
    if (vorlane_core::is_resource_part_frame(record.frame))
        if (const auto salt = s.lock()->resource_part_salt(record.frame))
            if (const auto map_hash = vorlane_core::resource_part_map_hash(record.frame, *salt))
                record.part_map_hash = std::pair(*salt, *map_hash);
    auto [output, now_ms] = inbound_locked(*s.lock(), record, room);
    if (output.next_deadline_ms) {
        const std::uint64_t ahead =
            *output.next_deadline_ms > now_ms ? *output.next_deadline_ms - now_ms : 0;
        const vorlane_core::MonotonicInstant t = instant_after(s.now(), ahead);
        if (before(t, s.tick_deadline)) s.tick_deadline = t;
    }
    s.dispatch(std::move(output));
}

void handle_disconnect(LoopState& s, InterfaceId id) {
    const auto* handle = interfaces::find_handle(std::span(s.interfaces.handles), id);
    const LineSource source = line_source(handle ? &handle->info : nullptr);
    if (const auto v = admit_line(s, source); v.write)
        VORLANE_LOG(kDriverTarget, Warn, "Interface {} ({}) disconnected{}", id,
                    interface_name(s.interfaces, id), shared_instance::held_back_note(v.held_back));
    s.peer_counts.erase(id);
    vorlane_core::NodeOutput down = s.lock()->handle_interface_down(id);
    s.dispatch(std::move(down));

    if (auto queue = forget_interface_retry_state(id, s.retry); queue && !queue->empty()) {
        const std::uint64_t k = queue->size();
        if (const auto v = admit_line(s, source); v.write)
            VORLANE_LOG(kDriverTarget, Warn,
                        "Interface {} destroyed {} queued frame(s) on disconnect — the sender "
                        "MUST re-send on a fresh link (#25){}",
                        id, k, shared_instance::held_back_note(v.held_back));
        Output dropped;
        dropped.events.emplace_back(driver_event::FramesDropped{id, k, kFramesLostWithRetryQueue});
        s.dispatch(std::move(dropped));
    }

    if (!remove_interface_handles(s.interfaces, id)) s.early_disconnects.insert(id);
    retire_interface(*s.interface_registry, *s.statistics, *s.local_clients, id);
    sync_ext::lock_or_recover(*s.statistics)->erase(id);
    forget_discovery_interface(s, id);
}

void handle_new_interface(LoopState& s, interfaces::InterfaceHandle entry) {
    const InterfaceId id = entry.info.interface_id;
    // It went away before it was attached: it never is.
    if (s.early_disconnects.erase(id) > 0) return;
    if (const auto v = admit_line(s, line_source(&entry.info)); v.write)
        VORLANE_LOG(kDriverTarget, Info, "New connection: {} ({}){}", entry.info.name, id,
                    shared_instance::held_back_note(v.held_back));
    const auto& info = entry.info;
    {
        auto g = s.lock();
        auto& transport = g->transport;
        transport.register_interface(id, info.name);
        if (info.hw_mtu) transport.hardware_mtu[id] = *info.hw_mtu;
        if (info.local_client) transport.local_client_interfaces.insert(id);
        transport.set_interface_mode(id, info.mode);
        transport.set_interface_kind(id, info.kind);
        if (info.bitrate) transport.set_interface_bitrate(id, *info.bitrate);
        transport.set_interface_ingress_control(id, info.accepts_inbound.value_or(true));
        if (info.ifac) g->set_interface_record(id, *info.ifac);
        // A rebuilt bootstrap-only interface gets its configured settings again.
        if (const InterfaceConfig* config = bootstrap_config(s, id))
            apply_interface_settings(transport, id, *config);
    }
    if (info.ifac) s.ifac.insert_or_assign(id, *info.ifac);
    sync_ext::lock_or_recover(*s.statistics)->insert_or_assign(id, entry.stats);
    const bool local_client = info.local_client;
    push_interface_handle(s.interfaces, std::move(entry));
    if (local_client) return;
    vorlane_core::NodeOutput output = s.lock()->handle_interface_up(id);
    s.dispatch(std::move(output));
}

void handle_reconnected(LoopState& s, InterfaceId id) {
    VORLANE_LOG(kDriverTarget, Info, "Interface {} reconnected, re-announcing destinations", id);
    // Going down took the access codes out of the node core.
    if (auto it = s.ifac.find(id); it != s.ifac.end())
        s.lock()->set_interface_record(id, it->second);
    vorlane_core::NodeOutput output = s.lock()->handle_interface_up(id);
    s.dispatch(std::move(output));
}

void handle_shared_instance_lost(LoopState& s, InterfaceId id) {
    VORLANE_LOG(kDriverTarget, Warn,
                "Shared instance on interface {} ({}) disappeared, dropping its paths", id,
                interface_name(s.interfaces, id));
    vorlane_core::NodeOutput output = s.lock()->handle_shared_instance_lost(id);
    s.dispatch(std::move(output));
}

void handle_peer_event(LoopState& s, const PeerEvent& event) {
    const InterfaceId id = event.interface;
    const bool up = event.kind == PeerEvent::Kind::Up;
    std::uint64_t& count = s.peer_counts[id];
    if (up)
        ++count;
    else if (count > 0)
        --count;
    const std::uint64_t peers = count;

    vorlane_core::NodeOutput output;
    {
        auto g = s.lock();
        if (peers == 0)
            g->transport.peer_counts.erase(id);
        else
            g->transport.peer_counts[id] = peers;
        if (up) {
            output = g->handle_peer_up(id, vorlane_core::IdentityHash(event.peer));
            const bool usable = clock_usable(g->transport.wall_clock_anchor_state, s.time().wall());
            const std::uint64_t now_ms = g->now_ms();
            vorlane_core::NodeOutput announced = announce_on_peer_up(
                *g, s.announce_policy, id, announce_policy::PeerUp{event.peer, id}, now_ms, usable,
                s.reannounce);
            // Only its packets: its deadline and events are the node core's business.
            for (auto& action : announced.actions)
                output.actions.push_back(std::move(action));
        } else {
            output = g->handle_peer_lost(id, vorlane_core::IdentityHash(event.peer));
        }
    }
    s.dispatch(std::move(output));
}

void handle_synthesize_tunnel(LoopState& s, InterfaceId id) {
    vorlane_core::NodeOutput output = s.lock()->synthesize_tunnel(id);
    s.dispatch(std::move(output));
}

}  // namespace vorlane_std::driver::loop
