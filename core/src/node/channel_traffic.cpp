// Channel traffic on links: envelopes that arrive in channel packets go into the link's
// channel, and what is then in sequence goes to the application and has its packet proven.
// A packet the node cannot take now (the application's sink is full, the envelope lies beyond
// the receive ring, it cannot be read) is dropped unproven, so its sender resends it later.
#include <limits>

#include "core/src/log.hpp"
#include "core/src/node/node.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

// A throttled warning reports how many events it stood for, at most once in this long.
constexpr std::uint64_t kThrottleIntervalMs = 5'000;

struct ThrottledCount {
    std::uint64_t count = 0;
    std::uint64_t elapsed_s = 0;
};

// Counts one more event against a throttled warning. The first event is reported at once;
// later ones once the interval since the last report has passed. A report restarts the count.
std::optional<ThrottledCount> count_throttled(std::uint64_t& count, std::uint64_t& reported_at_ms,
                                              std::uint64_t now_ms) {
    count = sat_add(count, 1);
    const std::uint64_t elapsed = sat_sub(now_ms, reported_at_ms);
    if (reported_at_ms != 0 && elapsed < kThrottleIntervalMs) return std::nullopt;
    const ThrottledCount report{count, elapsed / 1000};
    count = 0;
    reported_at_ms = now_ms;
    return report;
}

void lower_credit(std::optional<std::uint64_t>& credit, std::uint64_t by) {
    if (credit) *credit = sat_sub(*credit, by);
}

}  // namespace

void NodeCore::handle_channel_packet(const LinkId& link_id, const Packet& packet, ByteView raw,
                                     std::uint64_t now, std::uint64_t now_s,
                                     const std::optional<Hash32>& raw_hash) {
    Link* link = find_link(link_id);
    if (!link) {
        VORLANE_LOG(kLinkMgmtLogTarget, Trace, "Channel packet for unknown link, ignoring link={}",
                    link_id);
        return;
    }
    if (link->state != LinkState::Active) {
        VORLANE_LOG(kLinkMgmtLogTarget, Trace,
                    "Channel packet for non-active link, ignoring link={}", link_id);
        return;
    }
    // Even a packet refused below shows the peer is there.
    link->last_inbound_s = now_s;
    link->inbound_seen = true;

    // Refused before any work: nothing could be handed on, and an unproven packet comes back.
    if (channel_sink_credit && *channel_sink_credit == 0) {
        if (auto report = count_throttled(sink_refusals, sink_refusals_logged_ms, now))
            VORLANE_LOG(kLinkMgmtLogTarget, Warn,
                        "link_mgr: channel packet refused — host sink full, {} refused in last "
                        "{}s (sender will retransmit)",
                        report->count, report->elapsed_s);
        return;
    }

    auto plaintext = link->open(packet.payload());
    if (!plaintext) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "Channel packet decryption failed link={}", link_id);
        return;
    }
    Channel& channel = link->channel_mut(link->rtt_ms());
    // The hash covers neither hop count nor transport header: both ends name the packet alike.
    const Hash32 hash = raw_hash ? *raw_hash : packet_hash(raw);

    // Proofs are built as messages are handed on and sent once the channel is done with.
    std::vector<Bytes> proofs;
    auto prove = [&](const Hash32& h) {
        if (auto proof = prove_channel_packet(*link, link_id, h))
            proofs.push_back(std::move(*proof));
    };

    auto outcome = channel.receive(*plaintext, hash);
    bool ring_full = false;
    if (outcome) {
        if (auto* in_order = std::get_if<receive_outcome::InOrder>(&*outcome)) {
            Envelope& env = in_order->envelope;
            VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                        "link_mgr: channel message received (in-order) seq={} msgtype={} len={}",
                        env.sequence, env.msg_type, env.data.size());
            pending_events.emplace_back(node_event::MessageReceived{std::move(env.data), link_id,
                                                                    env.msg_type, env.sequence});
            lower_credit(channel_sink_credit, 1);
            prove(hash);
        } else if (std::holds_alternative<receive_outcome::Buffered>(*outcome)) {
            // Proven once it is handed on: a proof now would end the sender's retransmits of
            // a message the application has not seen and may never be given if the link dies.
            VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                        "link_mgr: channel message buffered (out-of-order)");
        } else if (std::holds_alternative<receive_outcome::Duplicate>(*outcome)) {
            // Already handed on: the sender missed the proof.
            prove(hash);
        }
    } else if (outcome.error().kind == ChannelErrorKind::RxRingFull) {
        ring_full = true;
    } else {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "link_mgr: channel receive failed e={:?}",
                    outcome.error());
    }

    // Whatever this packet was, what waits in sequence goes on, within the sink's room.
    const std::uint64_t room =
        channel_sink_credit ? *channel_sink_credit : std::numeric_limits<std::uint64_t>::max();
    auto ready = channel.drain_ready(room);
    lower_credit(channel_sink_credit, ready.size());
    for (auto& entry : ready) {
        pending_events.emplace_back(node_event::MessageReceived{std::move(entry.envelope.data),
                                                                link_id, entry.envelope.msg_type,
                                                                entry.envelope.sequence});
        prove(entry.packet_hash);
    }

    if (ring_full) {
        if (auto report = count_throttled(rx_ring_drops, rx_ring_drops_logged_ms, now))
            VORLANE_LOG(kLinkMgmtLogTarget, Warn,
                        "link_mgr: channel rx_ring full — {} messages dropped in last {}s "
                        "(cap={})",
                        report->count, report->elapsed_s, Channel::RX_RING_CAP);
    }

    for (auto& proof : proofs)
        send_link_packet(link_id, std::move(proof));
}

std::optional<Bytes> NodeCore::prove_channel_packet(const Link& link, const LinkId& link_id,
                                                    const Hash32& hash) const {
    const Ed25519SigningKey* key =
        link.proof_signing_key() ? link.proof_signing_key() : link.own_signing_key();
    if (!key) {
        VORLANE_LOG(kLinkMgmtLogTarget, Warn,
                    "link_mgr: channel proof skipped — no signing key link={}", link_id);
        return std::nullopt;
    }
    auto proof = link.build_packet_proof(hash, *key);
    if (!proof) {
        VORLANE_LOG(kLinkMgmtLogTarget, Warn,
                    "link_mgr: channel proof build failed hash={} link={} error={}", to_hex(hash),
                    link_id, debug_string(proof.error()));
        return std::nullopt;
    }
    VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                "link_mgr: channel proof generated hash={} link={} proof_len={}", to_hex(hash),
                link_id, proof->size());
    return std::move(*proof);
}

}  // namespace vorlane_core
