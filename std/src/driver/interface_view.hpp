// The driver's send operations on its interface handles, and the view of a handle that it
// lends the transport for each dispatched batch.
//
// A send never waits. On an interface with an airtime budget the frame is debited against the
// budget first; then a copy goes into the interface's outbound channel. The result is Full
// when the channel has no room or the budget refuses the frame for now (the caller keeps it
// for a retry), Closed when the interface task has gone, Sent otherwise. Airtime debited for
// a frame that then meets a full or closed channel stays debited.
//
// A frame whose airtime is more than the budget can ever grant is dropped at once, counted in
// the interface's transmit drop counters and reported Sent: it has left the driver's hands
// for good. Reported Full it would sit at the head of its retry queue for ever, holding every
// frame behind it, and keep scheduling wake-ups at which it still could not leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>

#include "core/src/transport/clock.hpp"
#include "core/src/transport/framing.hpp"
#include "std/src/channel/channel.hpp"
#include "std/src/interfaces/interfaces.hpp"

namespace vorlane_std::driver {

using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::InterfaceId;

// Frames held for interfaces whose channel or budget refused them, by interface id.
using RetryQueues = std::map<InterfaceId, std::deque<Bytes>>;

// The driver's monotonic clock in ms: whole seconds × 1000 plus nanoseconds / 1,000,000.
std::uint64_t monotonic_ms(const vorlane_core::TimeSource& time);

// True while the interface task holds the other end of the outbound channel.
bool is_online(const interfaces::InterfaceHandle& handle);

// Queues a copy of `frame` with the flag byte and optional key; the budget, when there is
// one, is debited at the time `time` reads.
channel::SendResult send_with_extra(interfaces::InterfaceHandle& handle, ByteView frame,
                                    const std::optional<vorlane_core::Hash16>& extra,
                                    std::uint8_t flag, const vorlane_core::TimeSource& time);
inline channel::SendResult send_with_flag(interfaces::InterfaceHandle& handle, ByteView frame,
                                          std::uint8_t flag, const vorlane_core::TimeSource& time) {
    return send_with_extra(handle, frame, std::nullopt, flag, time);
}
inline channel::SendResult send(interfaces::InterfaceHandle& handle, ByteView frame,
                                const vorlane_core::TimeSource& time) {
    return send_with_extra(handle, frame, std::nullopt, 0, time);
}

// The earliest ms at which a frame of `len` bytes may leave the interface: `now_ms` without
// a budget or when the budget allows it now.
std::uint64_t next_send_at(const interfaces::InterfaceHandle& handle, std::size_t len,
                           std::uint64_t now_ms);

// When the driver loop must wake up for a held frame that waits on airtime: the earliest
// next_send_at of the front frames of the queues, or none when a front frame may leave now
// (it waits for channel room, which no timer brings) or no queue holds frames. Queues of
// interfaces that are no longer in the list are skipped.
std::optional<std::uint64_t> earliest_retry_deadline(
    const RetryQueues& queues, std::span<const interfaces::InterfaceHandle> interfaces,
    std::uint64_t now_ms);

// What the transport sees of one handle while a batch is dispatched. Its targeted sends carry
// flag byte 1, broadcasts 0; the via-peer hash rides along as the frame's key. A broadcast
// offered back to the interface it came in on is accepted without sending.
class InterfaceView final : public vorlane_core::InterfaceHandle {
public:
    InterfaceView(interfaces::InterfaceHandle& handle, const vorlane_core::TimeSource& time)
        : handle_(&handle), time_(&time) {}

    InterfaceId id() const override { return handle_->info.interface_id; }
    vorlane_core::SendOutcome send(ByteView data,
                                   const std::optional<vorlane_core::TransportId>& via_peer,
                                   bool targeted) override;

private:
    interfaces::InterfaceHandle* handle_;
    const vorlane_core::TimeSource* time_;
};

}  // namespace vorlane_std::driver
