// Received announces: validation and the filters (blackholes, echoes, ingress bursts, hop
// limit, replays), the path decision, the announce cache and ratchets, and the announce-table
// entry from which the outbound scheduler rebroadcasts.
#include <bit>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/flow_util.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

namespace {

constexpr std::uint64_t kWallAnchorMin = 1'791'397'216;
constexpr std::uint64_t kWallAnchorEnd = 7'258'118'401;
constexpr std::size_t kHeldDestinationsMax = 256;
// Held announces are released only below this hop count.
constexpr std::uint8_t kHeldAnnounceHopsLimit = 128;
constexpr std::size_t kAnnounceQualityMax = 64;
constexpr std::uint64_t kRecentPathRequestMs = 15'000;
constexpr std::uint64_t kNewcomerPeriodMs = 7'200'000;
constexpr std::uint64_t kBurstMinimumMs = 15'000;

// Returns 0 for an empty span. A path with no random blobs therefore counts as emission 0, and any
// later emission counts as newer.
std::uint64_t largest_emission(std::span<const RandomBlob> blobs) {
    std::uint64_t e = 0;
    for (const auto& b : blobs)
        e = std::max(e, announce_emission_time(b));
    return e;
}

// A path cost as the fraction num / den.
struct Cost {
    std::uint64_t num;
    std::uint64_t den;
};

}  // namespace

// Re-reads the raw announce bytes stored for this destination. A missing cache entry, a failed
// unpack and a failed parse all give nullopt alike.
std::optional<Announce> Transport::cached_announce(const DestinationHash& destination) const {
    const Bytes* cached = storage.get_cached_announce(destination);
    if (!cached) return std::nullopt;
    auto packet = Packet::unpack(*cached);
    if (!packet) return std::nullopt;
    auto announce = Announce::parse(*packet);
    if (!announce) return std::nullopt;
    return std::move(*announce);
}

std::optional<std::uint64_t> Transport::cached_announce_emission(
    const DestinationHash& destination) const {
    auto announce = cached_announce(destination);
    if (!announce) return std::nullopt;
    return announce->emission_time();
}

// Only destinations that already have a path get their state set back to Undetermined. An unknown
// destination gets no state row.
void Transport::reset_path_state(const DestinationHash& destination) {
    if (storage.get_path(destination))
        storage.insert_path_state(destination, static_cast<std::uint8_t>(PathState::Undetermined));
}

// Keeps at most one held announce per destination on each interface. Returns false only when the
// announce could not be held because the interface already holds 256 destinations.
bool Transport::hold_announce(InterfaceId id, const DestinationHash& destination, ByteView raw,
                              std::uint8_t hops) {
    auto& held = held_announces[id];
    if (auto it = held.find(destination); it != held.end()) {
        // Replaces the held copy only when the new one has the same or fewer hops. For example, a
        // held 4-hop copy gives way to a 3-hop one, but not to a 5-hop one. Either way the
        // destination counts as held.
        if (it->second.hops >= hops) it->second = HeldAnnounce{to_bytes(raw), hops};
        return true;
    }
    if (held.size() >= kHeldDestinationsMax) return false;
    held.emplace(destination, HeldAnnounce{to_bytes(raw), hops});
    return true;
}

// Decides whether announces arriving on this interface currently count as a burst. The answer
// comes from the per-second rate over the interface's stored receive times, and it latches once
// set.
bool Transport::ingress_burst_active(InterfaceId id) {
    const std::uint64_t now = now_ms();
    double rate = 0.0;
    bool settled = false;
    if (auto it = announces_received.find(id); it != announces_received.end()) {
        auto& times = it->second.times;
        // With fewer than three timestamps the rate stays 0, so no burst can start.
        if (times.size() >= 3) {
            const std::uint64_t oldest = times.front();
            const std::uint64_t age = sat_sub(now, oldest);
            const std::size_t n = times.size();
            // At most one timestamp older than 10 s is dropped per call, so the window shrinks
            // gradually.
            if (age > 10'000) times.pop_front();
            // The rate uses the count from before the pop. For example, 6 times with the oldest
            // 2,000 ms ago give 6 / 2.0 = 3.0 per second. When the oldest equals now, the rate
            // stays 0 and there is no division by zero.
            if (oldest < now) rate = static_cast<double>(n) / (static_cast<double>(age) / 1000.0);
        }
        settled = times.size() > 5;
    }
    IngressRecord& record = ingress_record(id);
    // For the first 7,200,000 ms (two hours) after an interface registers, it bursts above 3
    // announces per second. After that the limit is 10.
    const double threshold = sat_sub(now, record.registered_at) < kNewcomerPeriodMs ? 3.0 : 10.0;
    if (!record.burst_active) {
        // A rate equal to the threshold does not start a burst, because the comparison is strict.
        if (rate <= threshold) return false;
        record.burst_active = true;
        record.burst_activated = now;
        record.hold_until = sat_add(now, kBurstMinimumMs);
        return true;
    }
    // An active burst ends only when the rate is below the threshold, more than 5 times remain,
    // and at least 15 s have passed since it started. The call still returns true on the call that
    // ends it.
    if (rate < threshold && settled && now > sat_add(record.burst_activated, kBurstMinimumMs))
        record.burst_active = false;
    return true;
}

// Keeps a 16-bit history, per destination, of whether each emission was heard directly. It feeds
// the loss estimate in `lower_path_cost` and does nothing unless path choice is HopsAndLoss.
void Transport::record_announce_quality(const DestinationHash& destination, std::uint64_t emission,
                                        bool heard_direct) {
    if (config.path_choice != PathChoice::HopsAndLoss) return;
    auto it = announce_quality.find(destination);
    if (it == announce_quality.end()) {
        // When 64 destinations are tracked, the entry at the container's `begin()` is dropped to
        // make room.
        if (announce_quality.size() >= kAnnounceQualityMax)
            announce_quality.erase(announce_quality.begin());
        announce_quality.emplace(destination, AnnounceQuality{emission, 0, 0, heard_direct});
        return;
    }
    AnnounceQuality& q = it->second;
    if (emission > q.last_emission) {
        // A newer emission shifts the previous emission's direct flag into the history, so the
        // current emission's flag is not in `history` yet. `samples` stops at 16, the width of
        // `history`.
        q.history = static_cast<std::uint16_t>(q.history << 1 | (q.heard_direct ? 1 : 0));
        q.samples = static_cast<std::uint8_t>(std::min(q.samples + 1, 16));
        q.last_emission = emission;
        q.heard_direct = heard_direct;
    } else if (emission == q.last_emission) {
        // A repeat of the same emission can only turn the direct flag on. It never adds a sample.
        q.heard_direct = q.heard_direct || heard_direct;
    }
}

// Returns true only under HopsAndLoss when the new path costs strictly less than the old. The cost
// is the hop count, or a loss figure for one-hop direct paths once more than two samples exist.
bool Transport::lower_path_cost(const DestinationHash& destination, bool old_via_transport,
                                std::uint8_t old_hops, std::uint8_t new_hops,
                                bool new_direct) const {
    if (config.path_choice != PathChoice::HopsAndLoss) return false;
    Cost old_cost{old_hops, 1};
    Cost new_cost{new_hops, 1};
    auto it = announce_quality.find(destination);
    if (it != announce_quality.end() && it->second.samples > 2) {
        const AnnounceQuality& q = it->second;
        const std::uint64_t successes =
            static_cast<std::uint64_t>(std::popcount(q.history)) + (q.heard_direct ? 1 : 0);
        const std::uint64_t tries = std::uint64_t{q.samples} + 1;
        // The loss cost is (tries/successes)². For example, 4 samples, history bits 0101 and
        // heard_direct give 3 of 5, so 25/9 ≈ 2.78. Against a 2-hop path: 25×1 < 2×9 is false, so
        // the new path is not lower. Zero successes gives a cost above any hop count.
        const Cost loss =
            successes == 0 ? Cost{4'294'967'295, 1} : Cost{tries * tries, successes * successes};
        if (new_hops == 1 && new_direct) new_cost = loss;
        // The old path counts as direct when it has no next hop.
        if (old_hops == 1 && !old_via_transport) old_cost = loss;
    }
    // Cross-multiplying keeps the comparison in integers. The products stay far below 64 bits
    // because `den` is at most 289.
    return new_cost.num * old_cost.den < old_cost.num * new_cost.den;
}

// Copies a path learned on an interface bound to a tunnel into that tunnel's path store and
// extends the tunnel's lifetime from now.
void Transport::associate_tunnel_path(InterfaceId id, const DestinationHash& destination,
                                      const PathEntry& path, std::uint64_t now) {
    auto binding = interface_tunnels.find(id);
    if (binding == interface_tunnels.end()) return;
    const TunnelId tunnel = binding->second;
    // A binding whose tunnel no longer exists is erased, and nothing is stored.
    if (!tunnels.contains(tunnel)) {
        interface_tunnels.erase(binding);
        return;
    }
    tunnels.store_path(tunnel, destination,
                       TunnelPath{path.random_blobs, path.expires, now, path.next_hop, path.hops});
    tunnels.set_expires(tunnel, sat_add(now, kTunnelLifetimeMs));
    VORLANE_EVENT(kTransportTarget, "TUNNEL_PATH_ASSOCIATED", log::kv("dst", destination.hex()),
                  log::kv("tunnel", to_hex(tunnel)));
}

// The drops below return an empty success. Only parse and validation failures return an error. The
// steps run in this order: filters, path decision, table and cache updates, rebroadcast entry,
// then events.
TransportSendResult Transport::process_announce(const Packet& packet, ByteView raw, InterfaceId id,
                                                bool from_held, bool signature_verified) {
    // Every announce a node makes fits the MTU in the plain header form; a relay adds only
    // its transport id. Anything longer would be stored and relayed whole, so it costs no
    // more than the drop.
    if (packet.payload().size() + kHeader1Size > kMtu) {
        VORLANE_LOG(kTransportTarget, Debug,
                    "Dropped announce for <{}> on {}, {} bytes exceed the MTU",
                    packet.destination_hash, iface_log_name(id), raw.size());
        record_drop(packet_hash(raw), packet, id, DropReason::AnnounceTooLarge);
        return {};
    }
    auto parsed = Announce::parse(packet);
    if (!parsed) return std::unexpected(TransportSendError(parsed.error()));
    const Announce& announce = *parsed;
    const DestinationHash& destination = announce.destination_hash;
    const std::uint64_t now = now_ms();
    const bool is_path_response = packet.context == PacketContext::PathResponse;
    const std::uint8_t hops = packet.hops;

    // Checked before the signature: a blackholed identity costs no verification.
    const IdentityHash identity_hash = announce.identity_hash();
    if (blackholes.contains(identity_hash)) {
        VORLANE_LOG(kTransportTarget, Debug,
                    "Dropped announce from blackholed identity dest={} identity={}", destination,
                    identity_hash);
        count_drop(DropReason::BlackholedAnnounce);
        return {};
    }

    // A caller that has already checked the signature skips full validation, but the destination
    // hash is still checked against the announce.
    if (signature_verified) {
        if (!announce.check_destination_hash())
            return std::unexpected(
                TransportSendError(AnnounceError(AnnounceErrorKind::HashMismatch)));
    } else if (auto valid = announce.validate(); !valid) {
        return std::unexpected(TransportSendError(valid.error()));
    }

    const std::uint64_t emission = announce.emission_time();
    // Only when no wall clock is available: an emission time inside the accepted range can move
    // the estimated wall time forward.
    if (!clock.wall_secs() && emission >= kWallAnchorMin && emission < kWallAnchorEnd) {
        // Without an anchor, the estimate is the range minimum plus the node's uptime in seconds.
        // With an anchor, it is the anchor's seconds plus the seconds elapsed since the anchor was
        // set.
        const std::uint64_t estimate =
            wall_clock_anchor ? sat_add(wall_clock_anchor->unix_secs,
                                        sat_sub(now, wall_clock_anchor->clock_ms) / 1000)
                              : now / 1000 + kWallAnchorMin;
        if (estimate < emission) {
            // In state 4, the emission is taken as-is and the state becomes 3. Otherwise the new
            // anchor is at most one day (86,400 s) ahead of the current estimate.
            std::uint64_t anchor = emission;
            if (wall_clock_anchor_state == 4)
                wall_clock_anchor_state = 3;
            else
                anchor = std::min(sat_add(estimate, 86'400), emission);
            wall_clock_anchor = WallClockAnchor{anchor, now};
        }
    }

    // The echo check comes before the receive time is recorded, so this node's own announces do
    // not count toward an interface's burst rate.
    if (local_destinations.contains(destination)) {
        VORLANE_LOG(kTransportTarget, Trace, "Dropped announce for own destination (echo) dest={}",
                    destination);
        return {};
    }

    announces_received[id].push(now);

    const PathEntry* path = storage.get_path(destination);
    // Announces for destinations with an open discovery request bypass ingress limiting.
    if (!storage.get_discovery_path_request(destination)) {
        const auto requested = storage.get_path_request(destination);
        const bool recently_requested =
            requested && sat_sub(now, *requested) < kRecentPathRequestMs;
        // Only announces for unknown destinations are limited. Announces released from hold,
        // recently requested ones and interfaces with ingress control off are exempt.
        const bool limited =
            !from_held && !path && !recently_requested && !ingress_control_off.contains(id);
        if (limited && ingress_burst_active(id)) {
            // A held announce is released only below 128 hops and within the hop limit; one
            // that could never be released would occupy a hold slot for good.
            if (hops > config.max_forward_hops || hops >= kHeldAnnounceHopsLimit) {
                VORLANE_LOG(kTransportTarget, Debug,
                            "Dropped announce, hops exceed max_hops dest={} hops={} max_hops={}",
                            destination, hops, config.max_forward_hops);
                count_drop(DropReason::AnnounceOverMaxHops);
                return {};
            }
            const bool held = hold_announce(id, destination, raw, hops);
            VORLANE_LOG(kTransportTarget, Debug,
                        "Ingress burst limit active, holding excess announce for unknown "
                        "destination dest={} iface={} hops={} held={}",
                        destination, iface_log_name(id), hops, held);
            VORLANE_EVENT(kTransportTarget, "ANN_HELD", log::kv("dst", destination.hex()),
                          log::kv("hops", hops), log::kv("iface", iface_event_name(id)),
                          log::kv("held", held));
            // An announce that could not be held is dropped, and counted as dropped only in that
            // case.
            if (!held) count_drop(DropReason::IngressBurstAnnounce);
            return {};
        }
    }

    VORLANE_LOG(kTransportTarget, Debug,
                "received announce dest=<{}> iface={} hops={} path_response={}", destination,
                iface_log_name(id), hops, is_path_response);
    VORLANE_EVENT(kTransportTarget, "ANN_RX", log::kv("dst", destination.hex()),
                  log::kv("hops", hops), log::kv("iface", iface_event_name(id)),
                  log::kv("path_response", is_path_response));

    if (hops > config.max_forward_hops) {
        VORLANE_LOG(kTransportTarget, Debug,
                    "Dropped announce, hops exceed max_hops dest={} hops={} max_hops={}",
                    destination, hops, config.max_forward_hops);
        count_drop(DropReason::AnnounceOverMaxHops);
        return {};
    }

    // A neighbour passing on the announce this node is about to rebroadcast carries the same
    // random hash, so this bookkeeping comes before the replay drop that would hide it.
    const bool from_local = local_client_interfaces.contains(id);
    bool recent_entry = false;
    // The rebroadcast bookkeeping applies only while this destination's announce-table entry is
    // younger than the configured maximum age.
    if (AnnounceEntry* entry = storage.get_announce_entry_mut(destination);
        entry && sat_sub(now, entry->timestamp) < config.announce_entry_max_age_ms) {
        // Adds hop counts, stopping at 255 instead of wrapping.
        const auto plus = [](std::uint8_t h, int n) {
            return static_cast<std::uint8_t>(std::min(h + n, 255));
        };
        // One hop more than the entry means a neighbour rebroadcast the same announce. Two such
        // copies cancel the pending retry.
        if (hops == plus(entry->hops, 1)) {
            entry->local_rebroadcasts = plus(entry->local_rebroadcasts, 1);
            if (entry->local_rebroadcasts >= 2 && entry->retries != 0) {
                entry->retransmit_timeout.reset();
                VORLANE_LOG(kTransportTarget, Trace,
                            "Rebroadcasted announce has been passed on to another node, no "
                            "further tries needed dest={}",
                            destination);
            }
        } else if (hops == plus(entry->hops, 2) && entry->retries != 0 &&
                   entry->retransmit_timeout) {
            entry->retransmit_timeout.reset();
            VORLANE_LOG(kTransportTarget, Trace,
                        "Rebroadcasted announce has been forwarded by another node, no further "
                        "tries needed dest={}",
                        destination);
        }
        // A recent entry makes a later non-improving announce count as rate-limited, unless the
        // announce came from a local client.
        recent_entry = !from_local;
    }

    // The announce was heard directly when its packet carries no transport id.
    const bool heard_direct = !packet.transport_id.has_value();
    const std::uint8_t path_state = storage.get_path_state(destination);
    const bool unresponsive = path_state == static_cast<std::uint8_t>(PathState::Unresponsive);
    if (path && std::find(path->random_blobs.begin(), path->random_blobs.end(),
                          announce.random_hash) != path->random_blobs.end()) {
        // A seen random hash still passes when the path is Unresponsive, when the new copy has
        // fewer hops, or when it lowers the HopsAndLoss cost.
        const bool replay = !unresponsive && hops >= path->hops &&
                            !lower_path_cost(destination, path->next_hop.has_value(), path->hops,
                                             hops, heard_direct);
        if (replay) {
            VORLANE_LOG(kTransportTarget, Trace,
                        "Dropped announce, random hash already seen (replay) dest={}", destination);
            count_drop(DropReason::AnnounceReplay);
            return {};
        }
    }

    // Quality history records only ordinary announces from the network, not path responses or
    // copies from local clients.
    if (!is_path_response && !from_local)
        record_announce_quality(destination, emission, heard_direct);

    // The path decision. Storage has not changed since `path` was read, except announce-table
    // entries, so the pointer still holds.
    std::optional<std::string_view> adopted;
    bool reset_state = false;
    bool counts_toward_limit = false;
    if (!path) {
        if (!from_local && storage.get_local_client_known_dest(destination)) {
            auto cached = cached_announce_emission(destination);
            // For example, a local client's destination cached at emission 500 drops an arriving
            // emission of 500 or less as a replay. The copy is still passed on to the local
            // clients.
            if (cached && *cached >= emission) {
                VORLANE_LOG(kTransportTarget, Debug,
                            "Dropped announce for a local client's destination, not newer than "
                            "our own cached emission (replay) dest={} iface={}",
                            destination, iface_log_name(id));
                count_drop(DropReason::AnnounceReplay);
                relay_announce_to_local_clients(raw, hops, id);
                return {};
            }
        }
        adopted = "new_destination";
    } else {
        // The newest emission among the stored random blobs stands for the path's current
        // announce.
        const std::uint64_t stored_emission = largest_emission(path->random_blobs);
        const bool hops_and_loss = config.path_choice == PathChoice::HopsAndLoss;
        // With equal or fewer hops, a newer emission always wins. The same emission wins only when
        // the path is better, which means fewer hops, or lower cost under HopsAndLoss.
        if (hops <= path->hops) {
            const bool better = hops_and_loss
                                    ? lower_path_cost(destination, path->next_hop.has_value(),
                                                      path->hops, hops, heard_direct)
                                    : hops < path->hops;
            if (emission > stored_emission) {
                adopted = "newer_emission";
                reset_state = true;
            } else if (emission == stored_emission && better) {
                adopted = hops_and_loss ? "same_emission_lower_cost" : "same_emission_fewer_hops";
                reset_state = true;
                counts_toward_limit = true;
            } else {
                counts_toward_limit = true;
            }
        } else if (now >= path->expires) {
            adopted = "expired_path";
            reset_state = true;
        } else if (emission > stored_emission) {
            adopted = "newer_emission_worse_hops";
            reset_state = true;
        } else if (emission == stored_emission && unresponsive) {
            adopted = "unresponsive_same_emission";
        } else if (emission == stored_emission &&
                   lower_path_cost(destination, path->next_hop.has_value(), path->hops, hops,
                                   heard_direct)) {
            adopted = "same_emission_lower_cost_worse_hops";
            reset_state = true;
            counts_toward_limit = true;
        } else {
            counts_toward_limit = true;
        }
    }
    const bool rate_limited = recent_entry && counts_toward_limit;

    // These inserts happen whether or not the path is adopted, so ratchets and local-client
    // knowledge stay current.
    if (from_local) storage.insert_local_client_known_dest(destination, now);
    if (announce.ratchet) storage.insert_known_ratchet(destination, *announce.ratchet, now);

    if (!adopted) {
        // `path` may have moved with the inserts above.
        path = storage.get_path(destination);
        if (rate_limited) {
            VORLANE_LOG(kTransportTarget, Trace,
                        "Dropped announce, rate limited (no path improvement) dest={}",
                        destination);
            count_drop(DropReason::AnnounceRateLimited);
            return {};
        }
        VORLANE_LOG(kTransportTarget, Trace,
                    "Valid announce for <{}> {} hops away on {}, but path not updated (current "
                    "path is equal or better)",
                    destination, hops, iface_log_name(id));
        // The kept path gains this random hash, so a later copy of the same announce is recognised
        // by the replay check.
        if (path) {
            PathEntry kept = *path;
            kept.random_blobs =
                random_blobs_with(kept.random_blobs, announce.random_hash, config.max_random_blobs);
            storage.insert_path(destination, std::move(kept));
        }
        return {};
    }

    {
        const PathEntry* old = storage.get_path(destination);
        PathEntry entry;
        // The old random blobs carry over into the new entry, so replays of earlier announces stay
        // recognisable after the path changes.
        entry.random_blobs = random_blobs_with(
            old ? std::span<const RandomBlob>(old->random_blobs) : std::span<const RandomBlob>(),
            announce.random_hash, config.max_random_blobs);
        // The lifetime depends on the receiving interface, through `path_lifetime`.
        entry.expires = sat_add(now, path_lifetime(id));
        entry.interface = id;
        entry.next_hop = packet.transport_id;
        entry.peer = origin_value;
        entry.hops = hops;
        storage.insert_path(destination, entry);
        if (reset_state) reset_path_state(destination);
        associate_tunnel_path(id, destination, entry, now);
        VORLANE_EVENT(kTransportTarget, "PATH_ADD", log::kv("dst", destination.hex()),
                      log::kv("hops", hops), log::kv("iface", iface_event_name(id)),
                      log::kv("next_hop", flow::hex_of(packet.transport_id)),
                      log::kv("source", "announce"), log::kv("reason", *adopted),
                      log::kv("ok", storage.get_path(destination) != nullptr),
                      log::kv("table_len", storage.path_count()));
        if (packet.transport_id)
            VORLANE_LOG(kTransportTarget, Debug,
                        "Destination <{}> is now {} hops away via <{}> on {}", destination, hops,
                        *packet.transport_id, iface_log_name(id));
        else
            VORLANE_LOG(kTransportTarget, Debug,
                        "Destination <{}> is now {} hops away (direct) on {}", destination, hops,
                        iface_log_name(id));
    }

    // Code 0 means no discovery request, 1 an open one (deadline not yet reached) and 2 an expired
    // one. The code indexes `kDiscovery` below.
    std::uint8_t discovery_code = 0;
    bool discovery_answered = false;
    if (const DiscoveryPathRequest* d = storage.get_discovery_path_request(destination)) {
        discovery_code = now < d->deadline ? 1 : 2;
    }
    if (config.transport_enabled) {
        discovery_answered = discovery_code == 1;
        answer_discovery_path_requests(destination, hops, raw);
    }

    // Path responses skip the per-destination rebroadcast rate check.
    const bool rate_blocked = !is_path_response && check_announce_rate(id, destination, now);
    if (rate_blocked) {
        VORLANE_LOG(kTransportTarget, Trace,
                    "Announce rebroadcast blocked by per-destination rate limit dest={}",
                    destination);
        count_drop(DropReason::AnnounceRateLimited);
    }

    if (from_local) storage.insert_local_client_dest(destination, id);

    // Rebroadcast is ruled out for path responses, for rate-blocked or rate-limited announces,
    // and, when transport is off, for anything not from a local client.
    const bool should_rebroadcast = !(is_path_response || rate_blocked || rate_limited ||
                                      (!config.transport_enabled && !from_local));
    VORLANE_LOG(kTransportTarget, Debug,
                "announce rebroadcast decision dest={} hops={} transport={} from_local={} "
                "is_path_response={} rate_blocked={} rate_limited={} should_rebroadcast={}",
                destination, hops, config.transport_enabled, from_local, is_path_response,
                rate_blocked, rate_limited, should_rebroadcast);

    bool entry_made = false;
    if (!rate_blocked) {
        bool pending = false;
        // A path response arriving from a local client for a waiting path request still gets an
        // entry, and the wait is cleared.
        if (is_path_response && from_local) pending = path_request_waits.erase(destination) > 0;
        if (pending || (!rate_limited && !is_path_response)) {
            AnnounceEntry entry;
            entry.timestamp = now;
            entry.receiving_interface = id;
            entry.hops = hops;
            entry.packet = to_bytes(raw);
            // Entries from local clients or for pending waits get one retry and go out at once.
            // Others get no retry and a jittered time.
            entry.retries = (from_local || pending) ? 1 : 0;
            if (pending || (should_rebroadcast && from_local))
                entry.retransmit_timeout = now;
            else if (should_rebroadcast)
                entry.retransmit_timeout =
                    sat_add(now, rebroadcast_jitter(destination, raw, 0, announce_window_base()));
            // Copied before the entry is moved into storage, for the log line below.
            const auto retransmit_at = entry.retransmit_timeout;
            const auto retries = entry.retries;
            storage.insert_announce_entry(destination, std::move(entry));
            entry_made = true;
            if (retransmit_at)
                VORLANE_LOG(kTransportTarget, Debug,
                            "announce queued for rebroadcast dest=<{}> hops={} retransmit_at_ms={} "
                            "retries={}",
                            destination, hops, *retransmit_at, retries);
        }
    }

    // Every adopted announce is cached, even when it is not rebroadcast, so `cached_announce` can
    // serve it later.
    storage.insert_cached_announce(destination, to_bytes(raw));
    relay_announce_to_local_clients(raw, hops, id);

    if (!entry_made && !discovery_answered && (config.transport_enabled || from_local) &&
        local_client_interfaces.empty()) {
        // 1 means rate-blocked and 2 rate-limited. 0 is reached only by a path response that made
        // no entry, because every other unblocked case makes one.
        const std::uint8_t closed = rate_blocked ? 1 : rate_limited ? 2 : 0;
        static constexpr std::array<std::string_view, 3> kClosed{"path_response", "rate_blocked",
                                                                 "rate_limited"};
        static constexpr std::array<std::string_view, 3> kDiscovery{"none", "open", "expired"};
        VORLANE_EVENT(kTransportTarget, "ANNOUNCE_LEARNED_NOT_RELAYED",
                      log::kv("dst", destination.hex()), log::kv("closed", kClosed[closed]),
                      log::kv("discovery", kDiscovery[discovery_code]));
        events.emplace_back(
            transport_event::AnnounceLearnedNotRelayed{closed, discovery_code, destination});
    }

    // These events are queued only for adopted announces. The early returns above emit none of
    // them.
    counters.announces_accepted += 1;
    events.emplace_back(transport_event::PathFound{destination, id, hops});
    events.emplace_back(transport_event::AnnounceReceived{std::move(*parsed), id});
    return {};
}

}  // namespace vorlane_core
