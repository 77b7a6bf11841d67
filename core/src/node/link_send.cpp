// Sending on links and proving delivery: the application's data with its receipt, the explicit
// proof of a received packet, and the proofs that come back for packets this node sent.
#include <algorithm>

#include "core/src/log.hpp"
#include "core/src/node/node.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

// A data receipt waits six RTTs, but never less than this.
constexpr std::uint64_t kMinDataReceiptWaitMs = 1'000;
constexpr std::uint64_t kDataReceiptRtts = 6;

}  // namespace

// Rejects a missing or non-active link, and data larger than the link's MDU, before anything is
// encrypted. It then registers a data receipt and queues the packet, and returns the receipt hash
// together with the output of processing transport actions.
std::expected<SentOnLink, NodeSendError> NodeCore::send_on_link(
    const LinkId& given, ByteView data, std::optional<std::uint64_t> receipt_wait_ms) {
    // Every later step, including the receipt's link, uses the resolved id rather than the one
    // given.
    const LinkId link_id = resolve_link_id(given);
    Link* link = find_link(link_id);
    if (!link) return std::unexpected(NodeSendErrorKind::NoLink);
    if (link->state != LinkState::Active) return std::unexpected(NodeSendErrorKind::LinkFailed);
    if (data.size() > Link::mdu(link->mtu)) return std::unexpected(NodeSendErrorKind::TooLarge);
    auto packet = link->build_encrypted_packet(data, PacketContext::None, *rng);
    if (!packet) return std::unexpected(NodeSendErrorKind::LinkFailed);
    // An explicit wait wins; otherwise six RTTs with a 1000 ms floor. An RTT of 50 ms gives 300,
    // which is raised to 1000; an RTT of 400 ms gives 2400. Saturating arithmetic keeps a huge RTT
    // or clock from wrapping the deadline into the past.
    const std::uint64_t wait = receipt_wait_ms.value_or(
        std::max(sat_mul(link->rtt_ms(), kDataReceiptRtts), kMinDataReceiptWaitMs));
    const Hash32 receipt = register_data_receipt(*packet, link_id, sat_add(now_ms(), wait));
    send_link_packet(link_id, std::move(*packet));
    return SentOnLink{receipt, process_transport_actions()};
}

// Signs a proof of the packet hash with the link's proof key, falling back to the link's own key,
// and fails with NoIdentity if it has neither. Unlike send_on_link, it does not check the link's
// state.
std::expected<NodeOutput, LinkError> NodeCore::prove_link_packet(const LinkId& given,
                                                                 const Hash32& hash) {
    const LinkId link_id = resolve_link_id(given);
    const Link* link = find_link(link_id);
    if (!link) return std::unexpected(LinkErrorKind::NotFound);
    const Ed25519SigningKey* key =
        link->proof_signing_key() ? link->proof_signing_key() : link->own_signing_key();
    if (!key) return std::unexpected(LinkErrorKind::NoIdentity);
    auto proof = link->build_packet_proof(hash, *key);
    if (!proof) return std::unexpected(proof.error());
    send_link_packet(link_id, std::move(*proof));
    return process_transport_actions();
}

void NodeCore::handle_packet_proof(const Packet& packet) {
    const ByteView payload = packet.payload();
    Hash32 proof_hash;
    // The proof payload begins with the full 32-byte hash of the proven packet; receipts are
    // looked up by its first 16 bytes.
    std::copy_n(payload.begin(), proof_hash.size(), proof_hash.begin());
    Hash16 truncated;
    std::copy_n(proof_hash.begin(), truncated.size(), truncated.begin());
    // The proof is addressed to the link, so its destination hash serves as the link id.
    const LinkId link_id(packet.destination_hash.bytes);
    VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                "link_mgr: data proof received proof_hash={} truncated={} link={} receipts={}",
                to_hex(proof_hash), to_hex(truncated), link_id, channel_receipts.size());

    const auto receipt = find_channel_receipt(truncated);
    if (!receipt) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "link_mgr: data proof — no matching receipt receipts={}",
                    channel_receipts.size());
        return;
    }
    const auto& [receipt_link, receipt_hash] = *receipt;
    // A receipt recorded for another link is neither confirmed nor taken, so a proof arriving on
    // the wrong link has no effect.
    if (receipt_link != link_id) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug, "link_mgr: data proof — link_id mismatch");
        return;
    }
    Link* link = find_link(link_id);
    if (!link || !link->validate_packet_proof(payload, receipt_hash)) {
        VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                    "link_mgr: data proof — signature validation failed");
        return;
    }

    // Only after the signature checks does the proof count as inbound traffic. It clears a stale
    // state, refreshes the last-inbound second and feeds the RTT confirmation, all before the
    // receipt is taken.
    const std::uint64_t now = now_ms();
    recover_from_stale(link_id, now / 1000);
    link->last_inbound_s = now / 1000;
    link->inbound_seen = true;
    confirm_rtt_by_traffic(link_id);

    const auto sequence = take_channel_receipt(truncated);
    // With no sequence, no delivery event is raised. An inner value is a channel sequence, which
    // is marked delivered only while the link still has a channel.
    if (!sequence) return;
    VORLANE_LOG(kLinkMgmtLogTarget, Debug, "link_mgr: data proof validated — delivered receipts={}",
                channel_receipts.size());
    if (*sequence && link->channel) link->channel->mark_delivered(**sequence, now, link->rtt_ms());
    pending_events.emplace_back(node_event::LinkDeliveryConfirmed{receipt_hash, link_id});
}

}  // namespace vorlane_core
