// SegmentCollector: the transfers that senders split into resource segments, gathered per link
// until the last segment completes, so that the engine judges each transfer once and whole.
//
// A sender sends segment k + 1 only after segment k is proven, so on one link segments come
// one at a time and in order. A link collects one transfer at a time: a new first segment, a
// gap, a repeat, a changed segment count or a segment of another transfer ends what the link
// had gathered, and so does a failed segment or the link closing. The bytes that all links may
// gather at once are bounded: a split transfer is admitted at its first advertisement only when
// the whole of it (the advertised size covers every segment) fits beside the others, and a
// sender that sends more than it advertised loses its transfer.
//
// The segments are kept apart and handed out so: joining them is a copy of the whole transfer
// into memory of its size, which the caller makes away from the node-core lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/bytes.hpp"

namespace pelmard {

class SegmentCollector {
public:
    explicit SegmentCollector(std::uint64_t byte_cap) : byte_cap_(byte_cap) {}

    // A segment as its advertisement names it.
    struct Segment {
        vorlane_core::Hash32 original_hash{};
        std::uint32_t index = 1;
        std::uint32_t count = 1;
    };

    // The advertisement of a segment on `link`, announcing `whole_size` bytes for the whole
    // transfer. False when the segment is to be refused: a first segment past the byte cap, or
    // a later one that does not continue the transfer the link gathers (which is then
    // discarded). A transfer in one segment is always admitted; it ends a gathered one.
    bool advertised(const vorlane_core::LinkId& link, const Segment& segment,
                    std::uint64_t whole_size);

    struct Outcome {
        enum class Kind : std::uint8_t {
            // More segments are to come.
            Gathering,
            // The last segment came: `parts`, joined in order, are the whole transfer.
            Whole,
            // The segment does not continue the link's transfer; what was gathered is gone.
            Discarded,
        };
        Kind kind = Kind::Gathering;
        std::vector<vorlane_core::Bytes> parts{};
        // Why a transfer was discarded, for the log.
        std::string_view reason{};
    };
    // Segment `index` of `count` of a split transfer completed on `link` with `data`.
    Outcome completed(const vorlane_core::LinkId& link, std::uint32_t index, std::uint32_t count,
                      vorlane_core::Bytes data);

    // Forgets what `link` gathered: its transfer failed or the link closed.
    void discard(const vorlane_core::LinkId& link);

    std::size_t transfers() const { return transfers_.size(); }
    bool holds(const vorlane_core::LinkId& link) const { return transfers_.contains(link); }
    // Bytes admitted for the transfers being gathered (their advertised whole sizes).
    std::uint64_t bytes_reserved() const { return reserved_; }
    // Bytes a further split transfer may still be admitted for.
    std::uint64_t bytes_free() const { return byte_cap_ - reserved_; }

private:
    struct Transfer {
        std::vector<vorlane_core::Bytes> parts;
        std::uint64_t gathered = 0;
        std::uint64_t reserved = 0;
        vorlane_core::Hash32 original_hash{};
        // The segment expected next, from 1.
        std::uint32_t next = 1;
        std::uint32_t count = 0;
    };
    using Map = std::unordered_map<vorlane_core::LinkId, Transfer, vorlane_core::ByteArrayHash>;
    void erase(Map::iterator it);

    std::uint64_t byte_cap_;
    std::uint64_t reserved_ = 0;
    Map transfers_;
};

}  // namespace pelmard
