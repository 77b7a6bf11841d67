/*
 * Turns queued transmit actions into sends on interface handles, one action after another in
 * order. A targeted send goes to the one handle whose id matches. A broadcast goes to every handle
 * except those in its skip list and its origin. Before either, the interface's access code, when
 * it has settings, is put on that interface's copy of the frame. Outcomes gather in one
 * FramingResult: unknown interfaces as drops, every outcome other than Queued as a failure, and
 * targeted frames that met a full buffer as retries. An interface whose access code fails is
 * skipped with only a warning.
 */
#include "core/src/transport/framing.hpp"

#include <algorithm>

#include "core/src/log.hpp"
#include "core/src/transport/flow_util.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

namespace {

// The frame for one interface: access-coded when the interface has settings.
struct Masked {
    // Set when the access code could not be applied; callers then skip the interface without
    // adding a failure or a drop entry.
    bool failed = false;
    // Absent when the interface has no access code: the bytes go out unchanged.
    std::optional<Bytes> frame;
};

Masked masked_for(const std::map<InterfaceId, IfacSettings>& ifac, InterfaceId id, ByteView data) {
    auto it = ifac.find(id);
    if (it == ifac.end()) return {};
    auto masked = ifac_apply(it->second, data);
    if (!masked) {
        VORLANE_LOG(kTransportTarget, Warn, "IFAC apply failed on iface {}: {:?}", id,
                    masked.error());
        return {true, std::nullopt};
    }
    return {false, std::move(*masked)};
}

void send_targeted(std::span<InterfaceHandle* const> handles, transmit::SendOnInterface& a,
                   const std::map<InterfaceId, IfacSettings>& ifac, FramingResult& out) {
    Masked masked = masked_for(ifac, a.interface, a.data);
    if (masked.failed) return;
    if (masked.frame) a.data = std::move(*masked.frame);
    auto handle = std::find_if(handles.begin(), handles.end(),
                               [&](InterfaceHandle* h) { return h->id() == a.interface; });
    // The handle is found by a linear search over the handles. An unknown id is recorded as a
    // drop, and the record's hash is taken of the frame after coding.
    if (handle == handles.end()) {
        out.drops.emplace_back(a.interface, DropReason::NoSuchInterface);
        if (Transport::packet_logging_enabled()) {
            auto h = packet_hash(a.data);
            VORLANE_EVENT(kPktTarget, "PKT_DROP", log::kv("ph", flow::ph_hex(packet_ph(h))),
                          log::kv("iface_out", a.interface),
                          log::kv("hops", flow::frame_hops(a.data)), log::kv("len", a.data.size()),
                          log::kv("reason", drop_keyword(DropReason::NoSuchInterface)));
        }
        return;
    }
    SendOutcome r = (*handle)->send(a.data, a.via_peer, true);
    if (r == SendOutcome::Queued) return;
    out.failures.push_back({a.interface, r == SendOutcome::Disconnected});
    // Only targeted frames are retried. The data is moved out of the action, which
    // frame_for_interface holds by value.
    if (r == SendOutcome::BufferFull)
        out.retries.push_back({std::move(a.data), a.interface, a.via_peer});
}

void send_broadcast(std::span<InterfaceHandle* const> handles, const transmit::Broadcast& a,
                    const std::map<InterfaceId, IfacSettings>& ifac, FramingResult& out) {
    for (InterfaceHandle* h : handles) {
        const InterfaceId id = h->id();
        const bool is_origin = a.except && *a.except == id;
        // The origin interface is offered the frame only when the broadcast names a peer; the
        // default origin reports that as queued.
        if (is_origin && !a.via_peer) continue;
        // The skip list is searched by binary search, so it must be sorted ascending.
        if (std::binary_search(a.skip.begin(), a.skip.end(), id)) continue;
        Masked masked = masked_for(ifac, id, a.data);
        if (masked.failed) continue;
        ByteView frame = masked.frame ? ByteView(*masked.frame) : ByteView(a.data);
        SendOutcome r =
            is_origin ? h->origin(frame, a.via_peer, false) : h->send_plain(frame, false);
        // A full buffer on a broadcast is recorded as a failure only and never retried.
        if (r != SendOutcome::Queued) out.failures.push_back({id, r == SendOutcome::Disconnected});
    }
}

}  // namespace

FramingResult frame_for_interface(std::span<InterfaceHandle* const> handles,
                                  std::vector<TransmitAction> actions,
                                  const std::map<InterfaceId, IfacSettings>& ifac) {
    FramingResult out;
    for (auto& action : actions) {
        // Any action that is not a targeted send is read as a broadcast.
        if (auto* a = std::get_if<transmit::SendOnInterface>(&action))
            send_targeted(handles, *a, ifac, out);
        else
            send_broadcast(handles, std::get<transmit::Broadcast>(action), ifac, out);
    }
    return out;
}

}  // namespace vorlane_core
