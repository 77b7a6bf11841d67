// Path requests: sending them, answering or passing on received ones, re-originating them as
// discovery requests, and soliciting a path for a packet that has none.
#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/flow_util.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

namespace {

// Minimum gap between path requests this node originates for one destination. Both request_path
// and reoriginate_path_request compare it against the time stored by insert_path_request.
constexpr std::uint64_t kPathRequestIntervalMs = 20'000;
// Lifetime of a discovery path request entry. Once now reaches this deadline, maintain stops
// retrying the entry and answer_discovery_path_requests only removes it.
constexpr std::uint64_t kDiscoveryTimeoutMs = 30'000;
constexpr std::uint64_t kLocalClientWaitMs = 15'000;
constexpr std::uint64_t kAnswerDelayMs = 400;
// Answers on a roaming interface wait longer than the 400 ms used elsewhere.
constexpr std::uint64_t kRoamingAnswerDelayMs = 1900;
// Destination prefix plus the 16-byte tag. A request also carrying the sender's transport identity
// is longer, and only then is a requester read.
constexpr std::size_t kPathRequestMinPayload = 32;

bool is_mode(std::uint8_t mode, InterfaceMode m) {
    return mode == static_cast<std::uint8_t>(m);
}

}  // namespace

// Makes a tag without randomness. The first 8 bytes are `now` in big-endian order, so tag[0] is
// now >> 56 and tag[7] is the lowest byte. The last 8 bytes are the first 8 bytes of the
// destination hash. Two calls in the same millisecond for the same destination give the same tag.
Hash16 Transport::time_tag(std::uint64_t now, const DestinationHash& destination) {
    Hash16 tag;
    for (std::size_t i = 0; i < 8; ++i)
        tag[i] = static_cast<std::uint8_t>(now >> (8 * (7 - i)));
    std::copy_n(destination.bytes.begin(), 8, tag.begin() + 8);
    return tag;
}

// The payload is the destination, then this node's identity hash only when transport is enabled,
// then the tag. handle_path_request reads the tag from the end and treats any bytes between as the
// requester. Inline-copy and pack failures are returned as errors.
std::expected<Bytes, TransportSendError> Transport::build_path_request(
    const DestinationHash& destination, const Hash16& tag) const {
    std::array<std::uint8_t, 48> payload;
    std::size_t len = 0;
    auto put = [&](ByteView part) {
        std::copy(part.begin(), part.end(), payload.begin() + static_cast<std::ptrdiff_t>(len));
        len += part.size();
    };
    put(destination.view());
    if (config.transport_enabled) put(identity.hash().view());
    put(tag);
    Packet packet;
    packet.destination_type = DestinationType::Plain;
    packet.destination_hash = path_request_destination;
    auto inline_payload = PacketPayload::inline_copy(ByteView(payload.data(), len));
    if (!inline_payload) return std::unexpected(TransportSendError(inline_payload.error()));
    packet.payload_data = std::move(*inline_payload);
    std::array<std::uint8_t, kMtu> buf;
    auto n = packet.pack_into(buf);
    if (!n) return std::unexpected(TransportSendError(n.error()));
    return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

// A path through a rediscovery interface is marked Unresponsive before the rate check, so this
// happens even when no request goes out. With no interface given, the request is broadcast;
// otherwise it goes on that one interface.
TransportSendResult Transport::request_path(const DestinationHash& destination,
                                            std::optional<InterfaceId> id, const Hash16& tag) {
    const std::uint64_t now = now_ms();
    if (const PathEntry* path = storage.get_path(destination);
        path && rediscovery_interfaces.contains(path->interface))
        storage.insert_path_state(destination, static_cast<std::uint8_t>(PathState::Unresponsive));
    // sat_sub gives 0 when the clock is behind the stored time, so that case also counts as within
    // the interval. A rate-limited call returns success with nothing sent.
    if (auto last = storage.get_path_request(destination);
        last && sat_sub(now, *last) < kPathRequestIntervalMs)
        return {};
    // The send time is stored before building, so a failed build still blocks another request for
    // 20 s.
    storage.insert_path_request(destination, now);
    auto bytes = build_path_request(destination, tag);
    if (!bytes) return std::unexpected(bytes.error());
    if (!id) {
        note_path_request_broadcast(std::nullopt, {});
        broadcast(*bytes);
        return {};
    }
    note_path_request_sent(*id);
    send_on_interface(*id, std::move(*bytes), std::nullopt, std::nullopt);
    counters.packets_sent += 1;
    return {};
}

// PathLost is queued only when a path was actually removed. A missing path returns false with no
// event.
bool Transport::invalidate_path(const DestinationHash& destination) {
    if (!storage.remove_path(destination)) return false;
    events.emplace_back(transport_event::PathLost{destination});
    return true;
}

TransportSendResult Transport::handle_path_request(const Packet& packet, InterfaceId id) {
    const ByteView payload = packet.payload();
    if (payload.size() < kPathRequestMinPayload) {
        VORLANE_LOG(kTransportTarget, Trace, "Dropped truncated path request len={}",
                    payload.size());
        return {};
    }
    const DestinationHash destination = *DestinationHash::from_prefix(payload);
    Hash16 tag;
    // The tag is always the last 16 bytes. In a 32-byte payload it directly follows the
    // destination; in a longer one the requester sits between them.
    std::copy_n(payload.end() - 16, 16, tag.begin());
    std::optional<TransportId> requester;
    if (payload.size() > kPathRequestMinPayload)
        requester = TransportId::from_prefix(payload.subspan(16));

    VORLANE_LOG(kTransportTarget, Debug, "Path request for <{}> on {}", destination,
                iface_log_name(id));
    const std::uint64_t now = now_ms();
    // Logged before the duplicate check, so duplicates are counted in this interface's history
    // too.
    path_requests_received[id].push(now);

    // Destination and tag together form the duplicate key. The code treats a true return from
    // insert_path_request_tag as "already seen".
    PathRequestTagKey key;
    std::copy_n(destination.bytes.begin(), 16, key.begin());
    std::copy_n(tag.begin(), 16, key.begin() + 16);
    if (storage.insert_path_request_tag(key)) {
        VORLANE_LOG(kTransportTarget, Trace, "Ignoring duplicate path request for <{}>",
                    destination);
        return {};
    }

    const bool ingress_limited =
        !ingress_control_off.contains(id) && path_request_ingress_limited(id);

    const PathEntry* found = storage.get_path(destination);
    // A snapshot copy: the branches below change storage while they still read this path.
    const std::optional<PathEntry> path = found ? std::optional(*found) : std::nullopt;
    // A path held through a local client: the requester is remembered with a 15 s wait, and the
    // cached announce is refreshed. Processing then continues.
    if (!local_client_interfaces.empty() && path &&
        local_client_interfaces.contains(path->interface)) {
        path_request_waits[destination] = PathRequestWait{id, sat_add(now, kLocalClientWaitMs)};
        storage.touch_cached_announce(destination, now);
    }

    // Local destinations are not answered here. The event leaves the answer to whoever owns the
    // destination.
    if (local_destinations.contains(destination)) {
        VORLANE_LOG(kTransportTarget, Debug,
                    "Answering path request for <{}> on {}, destination is local", destination,
                    iface_log_name(id));
        events.emplace_back(transport_event::PathRequestReceived{destination, id});
        return {};
    }

    const bool from_local_client = local_client_interfaces.contains(id);
    // An answer would point the requester at itself as next hop.
    if (path && requester && path->next_hop && *path->next_hop == *requester) {
        VORLANE_LOG(kTransportTarget, Debug,
                    "Not answering path request for <{}> on {}, next hop is the requestor",
                    destination, iface_log_name(id));
        count_drop(DropReason::NextHopIsRequestor);
        notify_drop(packet, id, DropReason::NextHopIsRequestor, std::nullopt);
        return {};
    }

    const bool cached = storage.get_cached_announce(destination) != nullptr;
    // A local client gets the cached announce at once, with no delay.
    if (from_local_client && path && cached) {
        answer_local_client_path_request(destination, id);
        return {};
    }

    if (!from_local_client && config.transport_enabled && path && cached) {
        std::uint64_t delay = kAnswerDelayMs;
        // Roaming example: the path's interface equals id, so both sides share one roaming medium
        // and no answer is sent. Otherwise the delay becomes 1900 ms.
        if (is_mode(interface_mode(id), InterfaceMode::Roaming)) {
            if (path->interface == id) {
                VORLANE_LOG(kTransportTarget, Debug,
                            "Not answering path request for <{}> on roaming interface {}, next "
                            "hop is on the same roaming interface",
                            destination, iface_log_name(id));
                return {};
            }
            delay = kRoamingAnswerDelayMs;
        }
        VORLANE_LOG(kTransportTarget, Debug, "Answering path request for <{}> on {}, path is known",
                    destination, iface_log_name(id));
        schedule_cached_path_response(destination, id, delay);
        // When the path runs through a different local-client interface, that client is also sent
        // the request with the same tag, so it can answer itself.
        if (path->interface != id && local_client_interfaces.contains(path->interface)) {
            auto bytes = build_path_request(destination, tag);
            if (!bytes) return std::unexpected(bytes.error());
            note_path_request_sent(path->interface);
            send_raw_on_interface(path->interface, *bytes, std::nullopt, std::nullopt);
        }
        return {};
    }

    // With no usable cached path, a local client's request is re-packed unchanged and sent on
    // every other named interface. No rate limit or egress check applies.
    if (from_local_client) {
        std::array<std::uint8_t, kMtu> buf;
        auto n = packet.pack_into(buf);
        if (!n) return std::unexpected(TransportSendError(n.error()));
        const ByteView bytes(buf.data(), *n);
        VORLANE_LOG(kTransportTarget, Debug,
                    "Path request for <{}> from local client, forwarding to all other interfaces",
                    destination);
        for (const auto& [other, name] : interface_names) {
            if (other == id) continue;
            note_path_request_sent(other);
            send_on_interface(other, to_bytes(bytes), std::nullopt, std::nullopt);
            counters.packets_sent += 1;
        }
        return {};
    }

    const std::uint8_t mode = interface_mode(id);
    const bool mode_gate = config.transport_enabled && (is_mode(mode, InterfaceMode::AccessPoint) ||
                                                        is_mode(mode, InterfaceMode::Roaming) ||
                                                        is_mode(mode, InterfaceMode::Gateway));
    // A retrying-mode interface under its ingress burst limit drops the request outright. Neither
    // local clients nor reoriginate_path_request get it.
    if (mode_gate && ingress_limited) {
        VORLANE_LOG(kTransportTarget, Debug,
                    "Not re-originating recursive path request, PR ingress burst limit active "
                    "dest={} iface={}",
                    destination, iface_log_name(id));
        return {};
    }
    // Discovery also starts for a destination whose announce is cached but whose path is gone. The
    // ingress limit cancels this discovery, but the request still falls through to local clients
    // or reoriginate_path_request.
    bool discover = mode_gate || (config.transport_enabled && cached && !path);
    if (discover && ingress_limited) discover = false;

    bool reoriginate = false;
    bool to_local_clients = false;
    if (discover) {
        // A pending discovery for this destination absorbs the request. A different arrival
        // interface is added as an extra requester, so the eventual answer reaches it as well.
        if (const DiscoveryPathRequest* pending = storage.get_discovery_path_request(destination)) {
            if (pending->requesting_interface != id) discovery_requesters.emplace(destination, id);
            counters.path_request_pending_suppressed += 1;
            if (flow::transport_events_enabled()) {
                // Starts at 1 to include the interface of the original request.
                std::size_t requesters = 1;
                for (auto it = discovery_requesters.lower_bound({destination, 0});
                     it != discovery_requesters.end() && it->first == destination; ++it)
                    ++requesters;
                VORLANE_EVENT(
                    kTransportTarget, "PR_PENDING_SUPPRESSED", log::kv("dst", destination.hex()),
                    log::kv("iface_in", iface_event_name(id)), log::kv("requesters", requesters));
            }
            return {};
        }
        // maintain re-broadcasts this entry while its deadline is ahead.
        storage.insert_discovery_path_request(destination, id, sat_add(now, kDiscoveryTimeoutMs));
        VORLANE_LOG(kTransportTarget, Debug,
                    "Attempting to discover unknown path to <{}> on behalf of path request on {}",
                    destination, iface_log_name(id));
        reoriginate = true;
        to_local_clients = !local_client_interfaces.empty();
    } else if (!local_client_interfaces.empty()) {
        to_local_clients = true;
    }

    if (reoriginate || to_local_clients) {
        // The incoming tag is kept. Nodes that already stored this destination and tag drop the
        // copy as a duplicate.
        auto bytes = build_path_request(destination, tag);
        if (!bytes) return std::unexpected(bytes.error());
        const std::vector<InterfaceId> limited = egress_limited_interfaces(id);
        for (InterfaceId l : limited)
            VORLANE_LOG(kTransportTarget, Debug,
                        "Not sending recursive path request, egress limiting active dest={} "
                        "iface={}",
                        destination, iface_log_name(l));
        auto is_limited = [&](InterfaceId i) {
            return std::find(limited.begin(), limited.end(), i) != limited.end();
        };
        if (reoriginate) {
            broadcast_except(id, std::nullopt, limited, *bytes, std::nullopt);
            note_path_request_broadcast(id, limited);
        }
        if (to_local_clients) {
            for (InterfaceId client : local_client_interfaces) {
                if (client == id || is_limited(client)) continue;
                // When re-originating, the broadcast above has already noted the send, so each
                // client is noted only otherwise.
                if (!reoriginate) note_path_request_sent(client);
                send_on_interface(client, *bytes, std::nullopt, std::nullopt);
                counters.packets_sent += 1;
            }
        }
        // Requests that were only passed to local clients, or not sent at all, continue to
        // reoriginate_path_request.
        if (reoriginate) return {};
    }
    return reoriginate_path_request(destination, id);
}

// Acts only with transport enabled and no usable path: none, one on a rediscovery interface, or
// one marked Unresponsive. Targets exclude the arrival, local-client, rediscovery and
// egress-limited interfaces, and any with no counted peers.
TransportSendResult Transport::reoriginate_path_request(const DestinationHash& destination,
                                                        InterfaceId receiving) {
    if (!config.transport_enabled) return {};
    const PathEntry* path = storage.get_path(destination);
    const bool offline_path = path && rediscovery_interfaces.contains(path->interface);
    if (path && !offline_path &&
        storage.get_path_state(destination) != static_cast<std::uint8_t>(PathState::Unresponsive))
        return {};

    const std::vector<InterfaceId> limited = egress_limited_interfaces(receiving);
    std::vector<InterfaceId> targets;
    for (const auto& [id, name] : interface_names) {
        if (id == receiving || local_client_interfaces.contains(id) ||
            rediscovery_interfaces.contains(id) ||
            std::find(limited.begin(), limited.end(), id) != limited.end())
            continue;
        auto peers = peer_counts.find(id);
        if (peers == peer_counts.end() || peers->second == 0) continue;
        targets.push_back(id);
    }
    if (targets.empty()) return {};

    const std::uint64_t now = now_ms();
    // The rate limit and the pending-discovery check come after target selection. A call with no
    // targets therefore records nothing.
    if (auto last = storage.get_path_request(destination);
        (last && sat_sub(now, *last) < kPathRequestIntervalMs) ||
        storage.get_discovery_path_request(destination))
        return {};
    storage.insert_path_request(destination, now);
    // An offline path is marked Unresponsive only when a request really goes out.
    if (offline_path)
        storage.insert_path_state(destination, static_cast<std::uint8_t>(PathState::Unresponsive));
    storage.insert_discovery_path_request(destination, receiving,
                                          sat_add(now, kDiscoveryTimeoutMs));
    // Listed here, maintain neither retries this request nor counts it as withheld.
    reoriginated_discovery.insert(destination);

    auto bytes = build_path_request(destination, time_tag(now, destination));
    if (!bytes) return std::unexpected(bytes.error());
    for (InterfaceId target : targets) {
        VORLANE_EVENT(kTransportTarget, "PR_REORIG", log::kv("dst", destination.hex()),
                      log::kv("iface_in", iface_event_name(receiving)),
                      log::kv("iface_out", iface_event_name(target)),
                      log::kv("peers", peer_counts[target]));
        note_path_request_sent(target);
        send_on_interface(target, *bytes, std::nullopt, std::nullopt);
        counters.packets_sent += 1;
    }
    return {};
}

// Solicits a path for a relayed packet with no route by broadcasting a request with a time-based
// tag. Requests arriving from local clients are skipped, and failures are only logged.
void Transport::relay_path_solicit(const DestinationHash& destination, InterfaceId receiving) {
    if (!config.transport_enabled || local_client_interfaces.contains(receiving)) return;
    VORLANE_EVENT(kTransportTarget, "PATH_SOLICIT", log::kv("dst", destination.hex()),
                  log::kv("iface_in", iface_event_name(receiving)),
                  log::kv("reason", "relay-no-path"));
    auto result = request_path(destination, std::nullopt, time_tag(now_ms(), destination));
    if (!result)
        VORLANE_LOG(kTransportTarget, Debug, "relay path solicit failed (best-effort) e={}",
                    result.error());
}

}  // namespace vorlane_core
