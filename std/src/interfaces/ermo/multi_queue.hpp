// Pieces of the multi-port Ermo: its shared transmit queue's duplicate search and the task
// that moves one vport's outbound items into the device's merged stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include <asio/awaitable.hpp>

#include "core/src/bytes.hpp"
#include "std/src/channel/async.hpp"

namespace vorlane_std::interfaces::ermo {

// One frame of the multi-port transmit queue.
struct VportTxEntry {
    vorlane_core::Bytes kiss;
    std::size_t position = 0;  // the vport's place in the configured list
    std::uint32_t enqueued_ms = 0;
    std::uint8_t vport_index = 0;
};

// True when a queued entry of the same vport holds exactly `kiss`.
bool is_duplicate_queued_vport(const std::deque<VportTxEntry>& queue, std::uint8_t vport_index,
                               vorlane_core::ByteView kiss);

// Moves items from `source` to `destination` unchanged, waiting for room, until the source is
// closed and drained or the destination is closed.
template <class T>
asio::awaitable<void> forward_items(channel::Receiver<T> source, channel::Sender<T> destination) {
    while (auto item = co_await channel::async_receive(source)) {
        if (co_await channel::async_send(destination, std::move(*item)) ==
            channel::SendResult::Closed)
            co_return;
    }
}

}  // namespace vorlane_std::interfaces::ermo
