// The status and peers report of whatever a node answers: it never fails, and no byte of it
// but the line feeds can drive a terminal (no C0 or C1 control, no DEL), whatever names and
// numbers the answer holds.
#include <cstdint>
#include <string>

#include "daemon/src/report.hpp"
#include "fuzz/fuzz_check.hpp"
#include "umbel/src/propagation_node/stats.hpp"

using fuzz::check;

namespace {

bool terminal_safe(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n') continue;
        if (b < 0x20 || b == 0x7f) return false;
        if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) < 0xa0)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto reply = vorlane_umbel::decode_stats_response(vorlane_umbel::ByteView(data, size));
    if (const auto* s = std::get_if<vorlane_umbel::StatsReply::Stats>(&reply.value)) {
        const std::string both = pelmard::node_status_report(*s->stats, true, true, 1'800'000'000);
        check(terminal_safe(both));
    }
    return 0;
}
