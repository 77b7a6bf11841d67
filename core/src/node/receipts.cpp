// Link delivery receipts: the list and the node's operations on it.
#include "core/src/node/receipts.hpp"

#include <algorithm>

#include "core/src/log.hpp"
#include "core/src/node/node.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

// Keeps the first 16 bytes of the 32-byte hash, the form a proof names; the remaining 16 bytes are
// dropped.
Hash16 truncate(const Hash32& hash) {
    Hash16 t;
    std::copy_n(hash.begin(), t.size(), t.begin());
    return t;
}

}  // namespace

// ---- the list ------------------------------------------------------------------------------

void ChannelReceiptList::append(const ChannelReceipt& receipt) {
    // The list, the per-hash count and the deadline multiset change together here, and forget
    // undoes exactly the two index updates, so every receipt in list_ must have come in through
    // append exactly once.
    list_.push_back(receipt);
    per_truncated_[receipt.truncated] += 1;
    deadlines_.insert(receipt.deadline_ms);
}

// Precondition: the receipt was appended and not yet forgotten, so both lookups find their entry;
// the results are used without a check against end.
void ChannelReceiptList::forget(const ChannelReceipt& receipt) {
    auto count = per_truncated_.find(receipt.truncated);
    // The count entry goes at zero so that contains() in add_replacing_hash and find means at
    // least one receipt still holds that truncated hash.
    if (--count->second == 0) per_truncated_.erase(count);
    // Erasing by iterator removes one copy; erasing by value would also drop the deadlines of
    // other receipts that share this one.
    deadlines_.erase(deadlines_.find(receipt.deadline_ms));
}

template <class Pred>
void ChannelReceiptList::remove_if(Pred pred) {
    // Stable: the others keep their order.
    auto kept = std::remove_if(list_.begin(), list_.end(), [&](const ChannelReceipt& r) {
        // forget runs inside the predicate, before std::remove_if moves the element, so it still
        // sees the receipt's own hash and deadline.
        if (!pred(r)) return false;
        forget(r);
        return true;
    });
    list_.erase(kept, list_.end());
}

// Constant time, but the order changes: the last receipt takes slot i. For example, [A, B, C] with
// i = 0 becomes [C, B].
void ChannelReceiptList::swap_remove(std::size_t i) {
    forget(list_[i]);
    // When i is already the last index the copy is skipped and pop_back alone removes it.
    if (i + 1 != list_.size()) list_[i] = list_.back();
    list_.pop_back();
}

void ChannelReceiptList::add_replacing_hash(const ChannelReceipt& receipt) {
    // Equal full hashes mean equal truncated hashes, so a missing count proves there is nothing to
    // drop and saves the pass over the list.
    if (per_truncated_.contains(receipt.truncated))
        remove_if([&](const ChannelReceipt& r) { return r.hash == receipt.hash; });
    append(receipt);
}

void ChannelReceiptList::add_replacing_sequence(const ChannelReceipt& receipt) {
    // No index covers link and sequence, so this always scans the whole list.
    remove_if([&](const ChannelReceipt& r) {
        return r.link == receipt.link && r.channel_seq == receipt.channel_seq;
    });
    append(receipt);
}

const ChannelReceipt* ChannelReceiptList::find(const Hash16& truncated) const {
    // The count answers a proof for no receipt without scanning.
    if (!per_truncated_.contains(truncated)) return nullptr;
    auto it = std::find_if(list_.begin(), list_.end(),
                           [&](const ChannelReceipt& r) { return r.truncated == truncated; });
    return it == list_.end() ? nullptr : &*it;
}

std::optional<ChannelReceipt> ChannelReceiptList::take(const Hash16& truncated) {
    const ChannelReceipt* found = find(truncated);
    if (!found) return std::nullopt;
    ChannelReceipt taken = *found;
    // find returns a pointer into list_'s storage, so its distance from data() is the index; the
    // receipt was copied first because swap_remove overwrites that slot.
    swap_remove(static_cast<std::size_t>(found - list_.data()));
    return taken;
}

void ChannelReceiptList::remove_link(const LinkId& link) {
    remove_if([&](const ChannelReceipt& r) { return r.link == link; });
}

std::vector<ChannelReceipt> ChannelReceiptList::take_expired(std::uint64_t now_ms) {
    std::vector<ChannelReceipt> expired;
    // The smallest deadline in the multiset settles a tick with nothing expired without a pass
    // over the list.
    if (deadlines_.empty() || *deadlines_.begin() > now_ms) return expired;
    std::size_t i = 0;
    while (i < list_.size()) {
        // i is not advanced after a removal, because slot i now holds the former last receipt.
        // Example: deadlines [5, 20, 3] at now 10 give [3, 20], then [20]; expired is [5, 3].
        if (list_[i].deadline_ms > now_ms) {
            ++i;
            continue;
        }
        expired.push_back(list_[i]);
        swap_remove(i);
    }
    return expired;
}

std::optional<std::uint64_t> ChannelReceiptList::earliest_deadline() const {
    if (deadlines_.empty()) return std::nullopt;
    return *deadlines_.begin();
}

// ---- the node's operations -----------------------------------------------------------------

Hash32 NodeCore::register_data_receipt(ByteView packet, const LinkId& link_id,
                                       std::uint64_t deadline_ms) {
    // No channel sequence, so if this receipt expires, expire_channel_receipts reports
    // LinkDeliveryFailed for it.
    const Hash32 hash = packet_hash(packet);
    channel_receipts.add_replacing_hash(
        ChannelReceipt{truncate(hash), hash, link_id, deadline_ms, std::nullopt});
    return hash;
}

void NodeCore::register_channel_receipt(ByteView packet, const LinkId& link_id,
                                        std::uint16_t sequence, std::uint64_t now) {
    // A retransmission replaces its envelope's earlier receipt, although the packet differs.
    const Hash32 hash = packet_hash(packet);
    const Hash16 truncated = truncate(hash);
    VORLANE_LOG(kLinkMgmtLogTarget, Debug,
                "link_mgr: registered channel receipt hash={} truncated={} link={}", to_hex(hash),
                to_hex(truncated), link_id);
    // sat_add pins the deadline at the largest value instead of wrapping when now is near the top
    // of the range.
    channel_receipts.add_replacing_sequence(ChannelReceipt{
        truncated, hash, link_id, sat_add(now, CHANNEL_RECEIPT_TIMEOUT_MS), sequence});
}

std::optional<std::pair<LinkId, Hash32>> NodeCore::find_channel_receipt(
    const Hash16& truncated) const {
    const ChannelReceipt* r = channel_receipts.find(truncated);
    if (!r) return std::nullopt;
    return std::pair{r->link, r->hash};
}

// The outer optional says whether a receipt was found; the inner one is its channel sequence,
// which is absent for plain link data.
std::optional<std::optional<std::uint16_t>> NodeCore::take_channel_receipt(
    const Hash16& truncated) {
    auto taken = channel_receipts.take(truncated);
    if (!taken) return std::nullopt;
    return taken->channel_seq;
}

std::optional<std::uint64_t> NodeCore::next_channel_receipt_deadline() const {
    return channel_receipts.earliest_deadline();
}

void NodeCore::remove_channel_receipts_for_link(const LinkId& link_id) {
    channel_receipts.remove_link(link_id);
}

std::vector<ChannelReceipt> NodeCore::take_expired_channel_receipts(std::uint64_t now) {
    return channel_receipts.take_expired(now);
}

void NodeCore::expire_channel_receipts(std::uint64_t now) {
    // Only plain-data receipts raise LinkDeliveryFailed; expired channel-envelope receipts are
    // dropped without an event.
    for (auto& r : take_expired_channel_receipts(now))
        if (!r.channel_seq)
            pending_events.emplace_back(node_event::LinkDeliveryFailed{r.hash, r.link});
}

}  // namespace vorlane_core
