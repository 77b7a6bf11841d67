// The segments of split transfers as peers send them to a propagation node: advertisements,
// completions, failures and closed links, in any order, on four links. Whatever arrives, the
// bytes admitted stay within the cap and are held only while a transfer is gathered, and a
// transfer comes out whole only as the segments it took in, in order, joined.
#include <array>
#include <map>

#include "daemon/src/engine/segments.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/script_reader.hpp"

using fuzz::check;
using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::LinkId;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vorlane_core::fuzzing::ScriptReader in{ByteView(data, size)};
    const std::uint64_t cap = 1 + std::uint64_t{in.byte()} * 8;
    pelmard::SegmentCollector segments(cap);
    std::array<LinkId, 4> links{};
    for (std::size_t i = 0; i < links.size(); ++i)
        links[i].bytes.fill(static_cast<std::uint8_t>(i + 1));
    // What each link's transfer has taken in so far, as the collector's answers tell it.
    std::map<LinkId, Bytes> taken;
    while (in.more()) {
        const std::uint8_t op = in.byte();
        const LinkId& link = links[(op >> 2) & 3];
        const std::uint32_t index = in.byte() & 7;
        const std::uint32_t count = in.byte() & 7;
        if ((op & 3) == 0) {
            vorlane_core::Hash32 first{};
            first.fill(in.byte() & 3);
            const std::uint64_t whole = std::uint64_t{in.byte()} * 4;
            const bool admitted = segments.advertised(link, {first, index, count}, whole);
            if (index <= 1 || count <= 1 || !admitted) taken.erase(link);
            if (admitted && index == 1 && count > 1) taken[link] = {};
        } else if ((op & 3) == 1) {
            const ByteView part = in.take(in.byte() & 31);
            auto outcome = segments.completed(link, index, count, vorlane_core::to_bytes(part));
            using Kind = pelmard::SegmentCollector::Outcome::Kind;
            auto it = taken.find(link);
            if (outcome.kind == Kind::Discarded) {
                taken.erase(link);
            } else {
                check(it != taken.end());
                it->second.insert(it->second.end(), part.begin(), part.end());
                if (outcome.kind == Kind::Whole) {
                    check(vorlane_core::concat(outcome.parts) == it->second);
                    taken.erase(it);
                } else {
                    check(outcome.parts.empty());
                }
            }
        } else {
            segments.discard(link);
            taken.erase(link);
        }
        check(segments.transfers() == taken.size());
        check(segments.bytes_reserved() <= cap);
        check(segments.transfers() > 0 || segments.bytes_reserved() == 0);
    }
    return 0;
}
