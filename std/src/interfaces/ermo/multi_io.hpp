// The traffic of a multi-port Ermo as a state machine without input or output.
//
// One device carries several radios (vports). Received frames are addressed by the vport the
// device last selected (0x1F reports); outgoing frames of every vport share one queue of at
// most 64, leave one at a time after the previous frame's hold time, and, with ready flow
// control, only once the device has said it has room. Every operation takes the run's ms
// clock; the device task carries out the writes handed out by next_write() and the deliveries
// on_frame() returns, and fires the two timers at their deadlines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/ermo/radio.hpp"
#include "core/src/framing/kiss.hpp"
#include "std/src/interfaces/ermo/configure.hpp"
#include "std/src/interfaces/interfaces.hpp"

namespace vorlane_std::interfaces::ermo {

inline constexpr std::size_t kMultiQueueMax = 64;

// One frame of the shared transmit queue.
struct ErmoVportTxEntry {
    Bytes kiss;  // select-interface prefix and data frame, encoded once on arrival
    Bytes packet;
    std::size_t position = 0;  // the vport's place in the configured list
    std::uint32_t enqueued_ms = 0;
};

// The ready-query base of a set of vports: the slowest one's time for 508 bytes, 1 ms to 2 s
// (2 s without vports).
std::uint64_t multi_ready_base_ms(const std::vector<ErmoVportConfig>& vports);
// The longest 508-byte airtime of the vports plus 2 s (2 s without vports).
std::uint32_t multi_hold_threshold_ms(const std::vector<ErmoVportConfig>& vports);

class ErmoMultiIo {
public:
    struct Outcome {
        enum class Kind : std::uint8_t { Continue, Deliver, End };
        Kind kind = Kind::Continue;
        std::size_t position = 0;  // Deliver
        Bytes packet;              // Deliver
        std::string_view reason;   // End
    };

    // `vports` must outlive the run; `inbound_closed[i]` says whether vport i's driver end is
    // already gone. `random` draws the hold spread.
    ErmoMultiIo(std::string device_name, const std::vector<ErmoVportConfig>& vports,
                const std::vector<bool>& inbound_closed, bool flow_control,
                std::function<std::uint32_t()> random);

    // Whether any vport is left to serve.
    bool any_live() const;

    // One frame from the device.
    Outcome on_frame(const vorlane_core::framing::KissFrame& frame);
    // The vport's inbound channel was found closed: deregisters it (once). True when no vport
    // is left, the run's end without a reason.
    bool deregister(std::size_t position);
    // A frame from a vport's driver end; false when it was dropped (the pass skips its steps).
    bool on_outbound(std::size_t position, const OutboundFrame& frame, std::uint64_t now_ms);
    void on_hold_timer();
    // Queues a ready query to write.
    void on_ready_timer(std::uint64_t now_ms);
    // The hold-state step, then the transmit step.
    void end_of_pass(std::uint64_t now_ms);

    // The next bytes to write whole and flush, or null.
    const Bytes* next_write() const;
    void write_done(std::uint64_t now_ms);
    // Logs the failure and gives the run's end reason; a frame goes back to the head.
    std::string_view write_failed(bool in_flush, std::string_view error);

    std::optional<std::uint64_t> hold_deadline() const { return hold_deadline_; }
    std::optional<std::uint64_t> ready_deadline() const { return ready_deadline_; }
    std::uint64_t ready_base_ms() const { return ready_base_ms_; }
    std::uint64_t ready_interval_ms() const { return ready_interval_ms_; }
    const std::deque<ErmoVportTxEntry>& queue() const { return queue_; }
    std::uint8_t receive_vport() const { return receive_vport_; }
    bool deregistered(std::size_t position) const { return deregistered_[position]; }

    // The run ends with `reason`: every queued frame is counted as dropped and reported per
    // vport.
    void flush_on_exit(std::string_view reason);

private:
    enum class Write : std::uint8_t { None, Frame, FrameQuery, TimerQuery };

    void hold_state_step(std::uint64_t now_ms);
    void transmit_step(std::uint64_t now_ms);
    void arm_ready(std::uint64_t now_ms);
    void post_transmit(std::uint64_t now_ms);
    void count_drop(std::size_t position, std::uint64_t len) const;

    std::string name_;
    const std::vector<ErmoVportConfig>& vports_;
    bool flow_control_;
    std::function<std::uint32_t()> random_;
    // The device's vport number to the list position; the last with a number wins.
    std::map<std::uint8_t, std::size_t> index_map_;
    std::vector<bool> deregistered_;

    std::uint8_t receive_vport_ = 0;
    std::deque<ErmoVportTxEntry> queue_;
    bool may_send_ = true;
    bool ready_ = true;
    std::uint64_t ready_base_ms_;
    std::uint64_t ready_interval_ms_;
    std::optional<std::uint64_t> ready_deadline_;
    std::optional<std::uint64_t> hold_deadline_;
    vorlane_core::ermo::ErmoHoldWindow hold_;
    bool held_published_ = false;

    std::optional<ErmoVportTxEntry> in_flight_;
    Write write_ = Write::None;
    const Bytes ready_query_;
};

}  // namespace vorlane_std::interfaces::ermo
