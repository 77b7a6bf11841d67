// Receipts of link DATA packets this node sent and still expects a proof for.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/bytes.hpp"

namespace vorlane_core {

// How long a retransmitted channel envelope's receipt waits for its proof.
inline constexpr std::uint64_t CHANNEL_RECEIPT_TIMEOUT_MS = 30'000;

struct ChannelReceipt {
    // The first 16 bytes of `hash`: what a proof names.
    Hash16 truncated{};
    Hash32 hash{};
    LinkId link;
    std::uint64_t deadline_ms = 0;
    // The channel envelope the packet carried; absent for plain link data.
    std::optional<std::uint16_t> channel_seq;
    friend bool operator==(const ChannelReceipt&, const ChannelReceipt&) = default;
};

// The node's receipts in insertion order; each operation says how it changes the order.
// Receipts leave by proof, by expiry or with their link, so the list holds what is in flight:
// at a high send rate that is thousands. Beside the list it keeps the count of receipts per
// truncated hash and the multiset of deadlines, so that sending (which asks whether the hash
// is already held and, through the next deadline, for the earliest deadline), a proof for no
// receipt and a tick with nothing expired cost a lookup rather than a pass over the list.
class ChannelReceiptList {
public:
    // Drops every receipt with the receipt's hash, then appends it.
    void add_replacing_hash(const ChannelReceipt& receipt);
    // Drops every receipt of the same link and sequence, then appends it.
    void add_replacing_sequence(const ChannelReceipt& receipt);
    // The first receipt, in list order, with this truncated hash.
    const ChannelReceipt* find(const Hash16& truncated) const;
    // Removes the first match by moving the last receipt into its place.
    std::optional<ChannelReceipt> take(const Hash16& truncated);
    void remove_link(const LinkId& link);
    // Scans from the front; an expired receipt is replaced by the last one, which is examined
    // next. Gives the removed receipts in that order.
    std::vector<ChannelReceipt> take_expired(std::uint64_t now_ms);
    std::optional<std::uint64_t> earliest_deadline() const;

    std::size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    const ChannelReceipt& operator[](std::size_t i) const { return list_[i]; }
    const ChannelReceipt& back() const { return list_.back(); }
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }

private:
    template <class Pred>
    void remove_if(Pred pred);
    void append(const ChannelReceipt& receipt);
    void forget(const ChannelReceipt& receipt);
    void swap_remove(std::size_t i);

    std::vector<ChannelReceipt> list_;
    std::unordered_map<Hash16, std::uint32_t, ByteArrayHash> per_truncated_;
    std::multiset<std::uint64_t> deadlines_;
};

}  // namespace vorlane_core
