// Proofs travel back the way their packet came: to a receipt of this node, to a local
// destination or link, or on through the link table or the reverse table. Link proofs that
// pass through are checked against the destination's key, and their hop counts keep the link
// table's frozen counts and the path table honest.
#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "core/src/transport/flow_util.hpp"
#include "core/src/transport/transport.hpp"

namespace vorlane_core {

namespace {

// A 96-byte proof names its receipt in its first 16 bytes, and it is passed on to the receipt
// event as it is.
constexpr std::size_t kExplicitProofLen = 96;
// A 64-byte proof carries no receipt key of its own, so its receipt is looked up by the proof
// packet's destination hash instead.
constexpr std::size_t kImplicitProofLen = 64;

}  // namespace

TransportSendResult Transport::handle_proof(Packet&& packet, InterfaceId id,
                                            const Hash32& packet_hash) {
    const DestinationHash destination = packet.destination_hash;
    const bool link_proof = packet.context == PacketContext::Lrproof;
    const ByteView payload = packet.payload();
    // Short form of the packet hash, handed to forward_checked on both forwarding paths below.
    const std::uint64_t ph = packet_ph(packet_hash);
    VORLANE_LOG(kTransportTarget, Trace, "handling proof dest=<{}> iface={} proof_len={}",
                destination, iface_log_name(id), payload.size());
    if (link_proof)
        VORLANE_LOG(kTransportTarget, Debug,
                    "LRPROOF arrived dest=<{}> iface={} hops={} proof_len={}", destination,
                    iface_log_name(id), packet.hops, payload.size());

    // A proof of a packet this node sent concludes its receipt and goes no further.
    std::optional<TruncatedHash> receipt_key;
    // Any other payload length skips the receipt lookup altogether and goes on to the
    // local-destination check.
    if (payload.size() == kExplicitProofLen) {
        receipt_key.emplace();
        std::copy_n(payload.begin(), 16, receipt_key->begin());
    } else if (payload.size() == kImplicitProofLen) {
        receipt_key = destination.bytes;
    }
    if (receipt_key) {
        // A match ends the proof here, before local delivery or forwarding is considered; with no
        // matching receipt the proof falls through unchanged.
        if (const PacketReceipt* receipt = storage.get_receipt(*receipt_key)) {
            transport_event::ProofReceived ev;
            if (payload.size() == kExplicitProofLen) {
                VORLANE_LOG(kTransportTarget, Trace,
                            "Proof matched local receipt (explicit format) dest={}", destination);
                std::copy(payload.begin(), payload.end(), ev.proof.begin());
            } else {
                VORLANE_LOG(kTransportTarget, Trace,
                            "Proof matched local receipt (implicit format) dest={}", destination);
                // The implicit form is widened to the explicit layout: the receipt's 32-byte
                // packet hash first, then the 64 payload bytes, so the event's proof is 96 bytes
                // either way.
                std::copy(receipt->packet_hash.begin(), receipt->packet_hash.end(),
                          ev.proof.begin());
                std::copy(payload.begin(), payload.end(), ev.proof.begin() + 32);
            }
            ev.receipt_key = *receipt_key;
            ev.destination = receipt->destination_hash;
            ev.packet_hash = receipt->packet_hash;
            events.emplace_back(ev);
            return {};
        }
    }

    if (local_destinations.contains(destination)) {
        VORLANE_LOG(kTransportTarget, Debug, "Proof for <{}> delivered to local destination on {}",
                    destination, iface_log_name(id));
        // The hash is stored before the packet is moved into the event.
        storage.add_packet_hash(packet_hash);
        events.emplace_back(
            transport_event::PacketReceived{std::move(packet), destination, id, packet_hash});
        return {};
    }

    // Final fallback for proofs this node does not forward: only a packet addressed to a link-type
    // destination is handed up as PacketReceived; anything else ends with no event and no drop
    // count, yet is still reported as success.
    auto deliver_to_own_link = [&]() -> TransportSendResult {
        if (packet.destination_type == DestinationType::Link) {
            storage.add_packet_hash(packet_hash);
            events.emplace_back(
                transport_event::PacketReceived{std::move(packet), destination, id, packet_hash});
        }
        return {};
    };
    // Logs and counts the drop as LrproofInvalid; used by the hop-asymmetry, size, key and
    // signature rejections below.
    auto drop_invalid = [&]() -> TransportSendResult {
        log_packet_drop(packet_hash, packet, id, DropReason::LrproofInvalid);
        count_drop(DropReason::LrproofInvalid);
        return {};
    };

    const bool from_local = local_client_interfaces.contains(id);
    const LinkId link_id(destination.bytes);
    const LinkEntry* link = storage.get_link_entry(link_id);
    // A link counts as local when either side of its table entry is a local client interface.
    const bool for_local = link && (local_client_interfaces.contains(link->receiving_interface) ||
                                    local_client_interfaces.contains(link->next_hop_interface));
    // Forwarding needs transport enabled, or a local client interface on the arriving side or on
    // either side of the link.
    const bool in_scope = config.transport_enabled || from_local || for_local;
    // An out-of-scope link proof stops here; an out-of-scope proof of any other kind skips the
    // link-table branch and reaches the reverse-table check, which applies its own scope rule.
    if (!in_scope && link_proof) {
        VORLANE_LOG(kTransportTarget, Debug,
                    "LRPROOF for <{}> on {}: transport={} from_local={} for_local={}", destination,
                    iface_log_name(id), config.transport_enabled, from_local, for_local);
        return deliver_to_own_link();
    }

    if (in_scope && link) {
        // Copied, because the stored entry is changed below before the forward.
        const LinkEntry entry = *link;
        if (link_proof)
            VORLANE_LOG(kTransportTarget, Debug,
                        "LRPROOF link_table hit dest=<{}> iface={} hops={} entry(next_hop={} "
                        "remaining={} recv={} hops={})",
                        destination, iface_log_name(id), packet.hops,
                        iface_log_name(entry.next_hop_interface), entry.remaining_hops,
                        iface_log_name(entry.receiving_interface), entry.hops);

        InterfaceId out;
        std::optional<std::uint8_t> expected;
        bool towards_initiator = false;
        // When both sides of the link share one interface the arrival interface cannot tell the
        // direction, so the hop count decides: with hops=2 and remaining_hops=3, a link proof
        // arriving on that interface is accepted only at 3 hops, any other proof at 2 or 3. No
        // expected count is set, so no rewrite follows.
        if (entry.next_hop_interface == entry.receiving_interface) {
            const InterfaceId shared = entry.next_hop_interface;
            const bool accepted = id == shared && (packet.hops == entry.remaining_hops ||
                                                   (!link_proof && packet.hops == entry.hops));
            if (!accepted) {
                VORLANE_LOG(kTransportTarget, Debug,
                            "same-interface link repeat: hops match neither frozen count, "
                            "dropping echo link_id={} dest={} packet_hops={} hops={} "
                            "remaining_hops={} iface={}",
                            destination, entry.destination_hash, packet.hops, entry.hops,
                            entry.remaining_hops, iface_log_name(id));
                record_drop(packet_hash, packet, id, DropReason::LinkRepeatEcho);
                return {};
            }
            out = shared;
        } else if (id == entry.next_hop_interface ||
                   (id != entry.receiving_interface && local_client_interfaces.contains(id) &&
                    local_client_interfaces.contains(entry.next_hop_interface))) {
            // Arrival from the next-hop side, or from a second local client interface while the
            // next hop is also one, sends the proof back towards the initiator, where it must
            // match the remaining hop count.
            out = entry.receiving_interface;
            expected = entry.remaining_hops;
            towards_initiator = true;
        } else if (id == entry.receiving_interface) {
            // From the receiving side the proof travels towards the next hop and must match the
            // entry's taken hop count.
            out = entry.next_hop_interface;
            expected = entry.hops;
        } else {
            // An interface on neither side of the link drops the proof without a drop count.
            VORLANE_LOG(kTransportTarget, Debug,
                        "Dropped proof for <{}> on {}, unknown link direction (next_hop={}, "
                        "recv={})",
                        destination, iface_log_name(id), iface_log_name(entry.next_hop_interface),
                        iface_log_name(entry.receiving_interface));
            return {};
        }

        std::optional<std::uint8_t> rewrite_to;
        bool rebalance = false;
        // A hop count matching neither frozen count drops the proof when rewriting is off;
        // otherwise the forwarded copy is set to the expected count.
        if (expected && packet.hops != *expected) {
            // The diagnostics feed only the warning text.
            const auto diag = path_diagnostics(entry.destination_hash, now_ms());
            const char* count_name = towards_initiator ? "remaining_hops" : "taken hops";
            const char* dir = towards_initiator ? "next_hop" : "received";
            if (!config.lrproof_hop_rewrite) {
                VORLANE_LOG(kTransportTarget, Warn,
                            "LRPROOF hop asymmetry: dropping proof, hops match neither frozen "
                            "count ({}) link_id={} dest={} packet_hops={} hops={} "
                            "remaining_hops={} dir={} path_hops_now={} path_age_ms={} "
                            "path_next_hop={} path_iface={}",
                            count_name, destination, entry.destination_hash, packet.hops,
                            entry.hops, entry.remaining_hops, dir, diag.path_hops_now,
                            diag.path_age_ms, diag.path_next_hop, diag.path_iface);
                return drop_invalid();
            }
            VORLANE_LOG(kTransportTarget, Warn,
                        "LRPROOF hop asymmetry: rewriting forwarded hops to the frozen count ({}) "
                        "link_id={} dest={} packet_hops={} hops={} remaining_hops={} dir={} "
                        "path_hops_now={} path_age_ms={} path_next_hop={} path_iface={} "
                        "rewritten_to={}",
                        count_name, destination, entry.destination_hash, packet.hops, entry.hops,
                        entry.remaining_hops, dir, diag.path_hops_now, diag.path_age_ms,
                        diag.path_next_hop, diag.path_iface, *expected);
            rewrite_to = *expected;
            // Rebalancing is only decided here and is applied after the signature check, so a
            // proof that fails verification changes neither the link nor the path. It needs an
            // unvalidated entry with a known signing key and a link proof heading to the
            // initiator.
            rebalance = towards_initiator && link_proof && !entry.validated &&
                        entry.signing_key.has_value();
        }

        if (link_proof) {
            // Accepted sizes are 96 bytes, or 99 with three trailing bytes that the signature also
            // covers.
            if (payload.size() != 96 && payload.size() != 99) {
                VORLANE_LOG(kTransportTarget, Warn,
                            "Dropped LRPROOF, malformed proof size dest={} len={}", destination,
                            payload.size());
                return drop_invalid();
            }
            // Without a cached signing key the proof is forwarded unverified, with only a warning.
            if (!entry.signing_key) {
                VORLANE_LOG(kTransportTarget, Warn,
                            "forwarding LRPROOF without signature validation — announce not "
                            "cached for link link_id={}",
                            destination);
            } else {
                if (!ed25519_public_key_valid(*entry.signing_key)) {
                    VORLANE_LOG(kTransportTarget, Warn,
                                "Dropped LRPROOF, malformed Ed25519 key dest={}", destination);
                    return drop_invalid();
                }
                // Signed data is the link id (16 bytes), payload bytes 64 to 95, the signing key
                // (32 bytes), then any bytes past 96: a 96-byte proof signs 80 bytes, a 99-byte
                // one 83.
                std::array<std::uint8_t, 83> signed_data;
                std::copy_n(destination.bytes.begin(), 16, signed_data.begin());
                std::copy_n(payload.begin() + 64, 32, signed_data.begin() + 16);
                std::copy_n(entry.signing_key->begin(), 32, signed_data.begin() + 48);
                std::copy(payload.begin() + 96, payload.end(), signed_data.begin() + 80);
                const std::size_t signed_len = 80 + (payload.size() - 96);
                // The signature is the first 64 payload bytes.
                if (!ed25519_verify(*entry.signing_key, ByteView(signed_data.data(), signed_len),
                                    payload.first(64))) {
                    VORLANE_LOG(kTransportTarget, Warn,
                                "Dropped LRPROOF, signature verification failed dest={}",
                                destination);
                    return drop_invalid();
                }
            }
        }

        const std::uint64_t now = now_ms();
        // The link's remaining hop count and the path's hop count take the hop count the proof
        // arrived with, read before the rewrite at the forward, not the rewritten one.
        if (rebalance) {
            if (LinkEntry* stored = storage.get_link_entry_mut(link_id))
                stored->remaining_hops = packet.hops;
            const PathUpdate update = rebalance_path_hops(entry.destination_hash, packet.hops);
            VORLANE_LOG(kTransportTarget, Warn,
                        "LRPROOF hop asymmetry: rebalanced link and path to the validated proof's "
                        "hop count link_id={} dest={} packet_hops={} remaining_hops_before={} "
                        "remaining_hops_after={} path_rebalance={} dir=next_hop",
                        destination, entry.destination_hash, packet.hops, entry.remaining_hops,
                        packet.hops, debug_string(update));
        }
        // The first proof through validates the entry and restarts its timestamp; if it arrived on
        // a different local client interface than the recorded next hop while both are local, the
        // next hop moves to the arrival interface. Non-link proofs refresh the timestamp each
        // time.
        if (LinkEntry* stored = storage.get_link_entry_mut(link_id)) {
            if (!stored->validated) {
                stored->timestamp = now;
                stored->validated = true;
                if (id != stored->next_hop_interface && local_client_interfaces.contains(id) &&
                    local_client_interfaces.contains(stored->next_hop_interface))
                    stored->next_hop_interface = id;
            }
            if (!link_proof) stored->timestamp = now;
        }
        // Only non-link proofs have their hash stored here.
        if (!link_proof) storage.add_packet_hash(packet_hash);
        VORLANE_LOG(kTransportTarget, Debug, "Proof for <{}> forwarding via link table to {}",
                    destination, iface_log_name(out));
        // The rewrite comes last, after verification and rebalancing have used the arrived hop
        // count.
        if (rewrite_to) packet.hops = *rewrite_to;
        return forward_checked(out, id, packet, ph, std::nullopt);
    }

    // A link proof with no link table entry goes to a local link, if any, and never uses the
    // reverse table.
    if (link_proof) {
        if (in_scope)
            VORLANE_LOG(kTransportTarget, Debug,
                        "LRPROOF for <{}> on {}: no link_table entry found", destination,
                        iface_log_name(id));
        return deliver_to_own_link();
    }

    // Proofs of forwarded packets go back where the packet came from, once.
    const TruncatedHash reverse_key = destination.bytes;
    // The proof's destination is the proven packet's hash cut to 16 bytes (see send_proof), and
    // that is the key looked up in the reverse table.
    const ReverseEntry* reverse = storage.get_reverse_entry(reverse_key);
    const bool may_forward =
        config.transport_enabled || from_local ||
        (reverse && local_client_interfaces.contains(reverse->receiving_interface));
    if (may_forward) {
        // The entry is removed whenever forwarding is allowed, even when the interface does not
        // match, so each reverse entry serves at most one proof.
        auto removed = storage.remove_reverse_entry(reverse_key);
        // Forwarded only if the proof arrived on the interface the original packet left through;
        // it goes back out where that packet came in.
        if (removed && removed->outbound_interface == id) {
            VORLANE_LOG(kTransportTarget, Trace,
                        "Proof for <{}> forwarding via reverse table to {}", destination,
                        iface_log_name(removed->receiving_interface));
            return forward_checked(removed->receiving_interface, id, packet, ph, std::nullopt);
        }
    }
    return deliver_to_own_link();
}

TransportSendResult Transport::send_proof(
    const Hash32& packet_hash, const DestinationHash& destination, const Identity& signer,
    std::optional<std::pair<InterfaceId, std::optional<TransportId>>> via) {
    // A failure to create the proof is reported as no_path.
    auto proof = signer.create_proof(packet_hash);
    if (!proof) return std::unexpected(TransportSendError::no_path());
    DestinationHash proven;
    // The proof is addressed to the proven packet's hash cut to its first 16 bytes, the key
    // handle_proof uses for its receipt and reverse-table lookups.
    std::copy_n(packet_hash.begin(), 16, proven.bytes.begin());
    Packet packet = Packet::new_proof(proven, *proof);
    VORLANE_EVENT(kTransportTarget, "PROOF_GEN", log::kv("for_pkt", proven.hex()),
                  log::kv("to_dst", destination.hex()));
    // With no interface given, the stored path to the destination supplies interface and peer; no
    // path means no_path.
    if (!via) {
        const PathEntry* path = storage.get_path(destination);
        if (!path) return std::unexpected(TransportSendError::no_path());
        via.emplace(path->interface, path->peer);
    }
    const auto& [out, peer] = *via;
    if (peer) {
        VORLANE_EVENT(kTransportTarget, "PROOF_SEND", log::kv("pkt", proven.hex()),
                      log::kv("iface", iface_event_name(out)), log::kv("peer", peer->hex()));
    } else {
        VORLANE_EVENT(kTransportTarget, "PROOF_SEND", log::kv("pkt", proven.hex()),
                      log::kv("iface", iface_event_name(out)));
    }
    auto bytes = packet.pack();
    // A pack failure is returned as its own error, and nothing is sent or counted.
    if (!bytes) return std::unexpected(TransportSendError(bytes.error()));
    send_on_interface(out, std::move(*bytes), std::nullopt, peer);
    counters.packets_sent += 1;
    return {};
}

PathUpdate Transport::rebalance_path_hops(const DestinationHash& destination, std::uint8_t hops) {
    const PathEntry* path = storage.get_path(destination);
    if (!path) return path_update::NoEntry{};
    if (path->hops == hops) return path_update::Unchanged{hops};
    // A path that goes through a next hop is not shortened to one hop or fewer; the refusal is
    // logged and the path kept. Example: a path at 3 hops via a next hop, offered 1, stays at 3.
    if (hops <= 1 && path->next_hop) {
        VORLANE_EVENT(kTransportTarget, "PATH_REBALANCE_HELD", log::kv("dst", destination.hex()),
                      log::kv("from", path->hops), log::kv("refused", hops),
                      log::kv("next_hop", path->next_hop->hex()),
                      log::kv("iface", iface_event_name(path->interface)));
        return path_update::HeldForNextHop{path->hops, hops};
    }
    // The entry is copied and reinserted whole with only its hop count changed.
    PathEntry updated = *path;
    const std::uint8_t before = updated.hops;
    updated.hops = hops;
    storage.insert_path(destination, std::move(updated));
    VORLANE_EVENT(kTransportTarget, "PATH_REBALANCE", log::kv("dst", destination.hex()),
                  log::kv("from", before), log::kv("to", hops));
    return path_update::Adopted{before, hops};
}

PathDiagnostics Transport::path_diagnostics(const DestinationHash& destination,
                                            std::uint64_t now) const {
    const PathEntry* path = storage.get_path(destination);
    // With no path every field reads none.
    if (!path) return {"none", "none", "none", "none"};
    // The time the path was learned is its expiry minus the interface's path lifetime: expires
    // 1,000,000 with a lifetime of 600,000 gives 400,000, and at now=450,000 the age shown is
    // 50,000 ms. Both subtractions saturate at zero.
    const std::uint64_t learned = sat_sub(path->expires, path_lifetime(path->interface));
    return {fmt::format("{}", path->hops), fmt::format("{}", sat_sub(now, learned)),
            path->next_hop ? path->next_hop->hex() : std::string("none"),
            iface_event_name(path->interface)};
}

}  // namespace vorlane_core
