/*
 * Searches the multi-port transmit queue for an entry of the same vport whose encoded frame
 * matches `kiss` byte for byte.
 */
#include "std/src/interfaces/ermo/multi_queue.hpp"

#include <algorithm>

namespace vorlane_std::interfaces::ermo {

bool is_duplicate_queued_vport(const std::deque<VportTxEntry>& queue, std::uint8_t vport_index,
                               vorlane_core::ByteView kiss) {
    return std::any_of(queue.begin(), queue.end(), [&](const VportTxEntry& e) {
        // The size test comes first, so std::equal never reads past the end of either frame.
        return e.vport_index == vport_index && e.kiss.size() == kiss.size() &&
               std::equal(e.kiss.begin(), e.kiss.end(), kiss.begin());
    });
}

}  // namespace vorlane_std::interfaces::ermo
