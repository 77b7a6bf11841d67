// Receipts of link DATA packets awaiting their proofs: plain data sent on a link, and channel
// envelopes the tick retransmitted. A list in insertion order; receipts leave by proof, by
// expiry or with their link, so it holds at most what is in flight.
#include <algorithm>

#include "core/src/log.hpp"
#include "core/src/node/node.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

Hash16 truncate(const Hash32& hash) {
    Hash16 t;
    std::copy_n(hash.begin(), t.size(), t.begin());
    return t;
}

}  // namespace

Hash32 NodeCore::register_data_receipt(ByteView packet, const LinkId& link_id,
                                       std::uint64_t deadline_ms) {
    const Hash32 hash = packet_hash(packet);
    std::erase_if(channel_receipts, [&](const ChannelReceipt& r) { return r.hash == hash; });
    channel_receipts.push_back(
        ChannelReceipt{truncate(hash), hash, link_id, deadline_ms, std::nullopt});
    return hash;
}

void NodeCore::register_channel_receipt(ByteView packet, const LinkId& link_id,
                                        std::uint16_t sequence, std::uint64_t now) {
    // A retransmission replaces its envelope's earlier receipt, although the packet differs.
    std::erase_if(channel_receipts, [&](const ChannelReceipt& r) {
        return r.link == link_id && r.channel_seq == sequence;
    });
    const Hash32 hash = packet_hash(packet);
    const Hash16 truncated = truncate(hash);
    VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                "link_mgr: registered channel receipt hash={} truncated={} link={}", to_hex(hash),
                to_hex(truncated), link_id);
    channel_receipts.push_back(ChannelReceipt{truncated, hash, link_id,
                                              sat_add(now, CHANNEL_RECEIPT_TIMEOUT_MS), sequence});
}

std::optional<std::pair<LinkId, Hash32>> NodeCore::find_channel_receipt(
    const Hash16& truncated) const {
    for (const auto& r : channel_receipts)
        if (r.truncated == truncated) return std::pair{r.link, r.hash};
    return std::nullopt;
}

std::optional<std::optional<std::uint16_t>> NodeCore::take_channel_receipt(
    const Hash16& truncated) {
    auto it = std::find_if(channel_receipts.begin(), channel_receipts.end(),
                           [&](const ChannelReceipt& r) { return r.truncated == truncated; });
    if (it == channel_receipts.end()) return std::nullopt;
    const std::optional<std::uint16_t> seq = it->channel_seq;
    *it = std::move(channel_receipts.back());
    channel_receipts.pop_back();
    return seq;
}

std::optional<std::uint64_t> NodeCore::next_channel_receipt_deadline() const {
    if (channel_receipts.empty()) return std::nullopt;
    return std::min_element(channel_receipts.begin(), channel_receipts.end(),
                            [](const ChannelReceipt& a, const ChannelReceipt& b) {
                                return a.deadline_ms < b.deadline_ms;
                            })
        ->deadline_ms;
}

void NodeCore::remove_channel_receipts_for_link(const LinkId& link_id) {
    std::erase_if(channel_receipts, [&](const ChannelReceipt& r) { return r.link == link_id; });
}

std::vector<ChannelReceipt> NodeCore::take_expired_channel_receipts(std::uint64_t now) {
    std::vector<ChannelReceipt> expired;
    std::size_t i = 0;
    while (i < channel_receipts.size()) {
        if (channel_receipts[i].deadline_ms > now) {
            ++i;
            continue;
        }
        expired.push_back(std::move(channel_receipts[i]));
        // The last receipt takes the place and is examined next.
        channel_receipts[i] = std::move(channel_receipts.back());
        channel_receipts.pop_back();
    }
    return expired;
}

void NodeCore::expire_channel_receipts(std::uint64_t now) {
    for (auto& r : take_expired_channel_receipts(now))
        if (!r.channel_seq)
            pending_events.emplace_back(node_event::LinkDeliveryFailed{r.hash, r.link});
}

}  // namespace vorlane_core
