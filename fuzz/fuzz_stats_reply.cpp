// A control reply on arbitrary bytes: the reader never fails other than by its result, and a
// map it reads comes back the same once written again and read again.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.hpp"
#include "umbel/src/propagation_node/stats.hpp"

using namespace vorlane_umbel;
using fuzz::check;

namespace {

// NaN stays NaN: floats compared by their bits.
bool same(const NodeStats& a, const NodeStats& b) {
    NodeStats x = a, y = b;
    if (std::memcmp(&x.uptime, &y.uptime, sizeof x.uptime) != 0) return false;
    x.uptime = y.uptime = 0;
    if (x.peers.size() != y.peers.size()) return false;
    for (std::size_t i = 0; i < x.peers.size(); ++i) {
        if (std::memcmp(&x.peers[i].acceptance_rate, &y.peers[i].acceptance_rate, sizeof(double)) !=
            0)
            return false;
        x.peers[i].acceptance_rate = y.peers[i].acceptance_rate = 0;
    }
    return x == y;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StatsReply r = decode_stats_response(ByteView(data, size));
    if (auto* s = std::get_if<StatsReply::Stats>(&r.value)) {
        const Bytes again = encode_stats_response(*s->stats);
        StatsReply back = decode_stats_response(again);
        auto* b = std::get_if<StatsReply::Stats>(&back.value);
        check(b != nullptr);
        check(same(*b->stats, *s->stats));
    }
    return 0;
}
