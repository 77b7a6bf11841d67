/*
 * Tracks split transfers per link: the segment it expects next, the bytes gathered so far and the
 * bytes reserved under a shared cap. `advertised` admits or ends a transfer when a segment is
 * announced, and `completed` appends the segment's data. `erase` is the single exit path, and it
 * always returns the reservation, so `reserved_` equals the sum over the live transfers.
 */
#include "daemon/src/engine/segments.hpp"

#include <utility>

namespace pelmard {

void SegmentCollector::erase(Map::iterator it) {
    reserved_ -= it->second.reserved;
    transfers_.erase(it);
}

void SegmentCollector::discard(const vorlane_core::LinkId& link) {
    if (auto it = transfers_.find(link); it != transfers_.end()) erase(it);
}

bool SegmentCollector::advertised(const vorlane_core::LinkId& link, const Segment& segment,
                                  std::uint64_t whole_size) {
    auto it = transfers_.find(link);
    if (segment.count <= 1 || segment.index <= 1) {
        // Whatever the link gathered, its sender has moved on to another transfer.
        if (it != transfers_.end()) erase(it);
        if (segment.index != 1) return false;
        if (segment.count <= 1) return true;
        // Written as a subtraction so `reserved_ + whole_size` cannot wrap. With a cap of 1000,
        // 600 reserved and a whole size of 500, the transfer is refused.
        if (whole_size > byte_cap_ - reserved_) return false;
        transfers_.emplace(link,
                           Transfer{{}, 0, whole_size, segment.original_hash, 1, segment.count});
        reserved_ += whole_size;
        return true;
    }
    // A later segment continues the transfer only if its index, its count and its original hash
    // all match.
    const bool continues = it != transfers_.end() && it->second.next == segment.index &&
                           it->second.count == segment.count &&
                           it->second.original_hash == segment.original_hash;
    if (!continues && it != transfers_.end()) erase(it);
    return continues;
}

SegmentCollector::Outcome SegmentCollector::completed(const vorlane_core::LinkId& link,
                                                      std::uint32_t index, std::uint32_t count,
                                                      vorlane_core::Bytes data) {
    using Kind = Outcome::Kind;
    auto it = transfers_.find(link);
    if (it == transfers_.end()) return {Kind::Discarded, {}, "no transfer under way"};
    Transfer& t = it->second;
    if (index != t.next || count != t.count) {
        erase(it);
        return {Kind::Discarded, {}, "segment out of sequence"};
    }
    // `gathered` never exceeds `reserved`, so the subtraction cannot wrap. Data beyond the
    // advertised whole size ends the transfer.
    if (data.size() > t.reserved - t.gathered) {
        erase(it);
        return {Kind::Discarded, {}, "more data than advertised"};
    }
    t.gathered += data.size();
    t.parts.push_back(std::move(data));
    // With a count of 3, segments 1 and 2 leave `next` at 2 and 3 and report Gathering. Segment 3
    // finds `next` equal to the count and yields Whole.
    if (t.next++ < t.count) return {Kind::Gathering, {}, {}};
    Outcome whole{Kind::Whole, std::move(t.parts), {}};
    erase(it);
    return whole;
}

}  // namespace pelmard
