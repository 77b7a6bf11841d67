// The transmit side of an Ermo session as a state machine without input or output.
//
// Outbound packets wait in a send queue of at most 64 frames and leave one at a time when a
// random acquisition delay or the post-transmit hold has passed, the modem has said its own
// queue has room (with ready flow control) and the frame has not gone stale in a long hold.
// Every operation takes the session clock's "now" in ms; what the session must do comes back
// as deadlines (the TX, gate and ready-wait timers) and as writes taken with next_write(),
// whose outcome the session reports with write_done() or write_failed(). The session carries
// these out and does nothing else on the transmit side, so tables of cases can drive the
// scheduler on a manual clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/ermo/commands.hpp"
#include "core/src/ermo/radio.hpp"
#include "core/src/ermo/timing.hpp"
#include "std/src/interfaces/interfaces.hpp"

namespace vorlane_std::interfaces::ermo {

using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::ermo::ErmoHoldWindow;
using vorlane_core::ermo::ErmoJitterState;
using vorlane_core::ermo::SlotChoice;

inline constexpr std::size_t kSendQueueMax = 64;
inline constexpr std::size_t kAccountingMax = 8;
// The shortest hold after a send, however short the frame's airtime and backoff.
inline constexpr std::uint64_t kHoldFloorMs = 50;

// Moves the hold window on at `now_ms`: a hold starts when sending is gated (the modem's queue
// full with frames waiting) and is recorded when it ends after lasting its threshold. Whether
// the send is held now.
bool step_hold_window(ErmoHoldWindow& hold, bool gated, std::uint64_t now_ms);

// Publishes a change of the duty hold on an interface: its flag and a DUTY_HOLD event.
void publish_duty_hold(InterfaceStats& stats, std::string_view name, bool held);

// Logs a failed write or flush of a frame (`frame`) or of a ready query on the port of `name`
// and gives the session's end reason.
std::string_view write_failure_reason(std::string_view name, bool frame, bool in_flush,
                                      std::string_view error);

// One frame of the send queue.
struct ErmoTxEntry {
    Bytes kiss;  // the packet as a KISS data frame, encoded once on arrival
    std::uint64_t raw_len = 0;
    std::uint32_t enqueued_ms = 0;
    std::uint8_t priority = 0;
    // Handed over a second time after the accounting found no trace of the first.
    std::uint8_t rehanded = 0;
};

// One frame handed to the modem, kept until the modem's channel-time reports account for it.
struct ErmoTxRecord {
    Bytes kiss;
    std::uint64_t deadline_ms = 0;  // session ms: hand-over plus the frame's hold
    std::uint64_t window_end_ms = 0;
    std::uint64_t raw_len = 0;
    std::uint64_t handover_wall_ms = 0;
    std::uint64_t hold_ms = 0;
    std::uint16_t st_lock = 0;
    std::uint16_t lt_lock = 0;
    std::uint16_t airtime_short_at_tx = 0;
    std::uint16_t airtime_short_seen = 0;
    std::uint16_t airtime_long_at_tx = 0;
    std::uint16_t airtime_long_seen = 0;
    std::uint16_t channel_load_seen = 0;
    std::uint16_t expected_rise = 0;
    std::uint32_t enqueued_ms = 0;
    std::uint8_t priority = 0;
    std::uint8_t rehanded = 0;
};

struct SchedulerSettings {
    std::string name;
    std::uint32_t bandwidth = 0;
    std::uint8_t spreading_factor = 0;
    std::uint8_t coding_rate = 0;
    // Effective airtime locks, hundredths of a percent; 0 for none.
    std::uint16_t st_lock = 0;
    std::uint16_t lt_lock = 0;
    bool ready_flow_control = false;
    std::uint8_t jitter_arm = 0;
    SlotChoice slot_choice;
};

// The ready-wait base: the time of 508 bytes at the raw bit rate, 1 ms to 2 s; 2 s when the
// bit rate is 0.
std::uint64_t ready_wait_base_ms(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                                 std::uint8_t coding_rate);
// How long the gate must stay shut to count as a duty hold: the airtime of 508 bytes plus 2 s.
std::uint32_t hold_threshold_ms(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                                std::uint8_t coding_rate);

class TxScheduler {
public:
    // `random` supplies the post-transmit spread; `jitter` is the session's jitter record.
    TxScheduler(SchedulerSettings settings, InterfaceStats& stats, ErmoJitterState jitter,
                std::function<std::uint32_t()> random);

    // An outbound item from the driver. False when it duplicated a queued frame and was
    // dropped: the pass then skips its end (no transmit step).
    bool enqueue_outbound(const OutboundFrame& item, std::uint64_t now_ms);
    void on_tx_timer(std::uint64_t now_ms);
    void on_gate_timer(std::uint64_t now_ms);
    // Queues a ready query to write.
    void on_ready_wait_timer(std::uint64_t now_ms);
    // The modem's 0x0F reply; ignored without ready flow control.
    void on_ready_answer(ByteView payload);
    // Re-queues a handed-back frame, updates the hold and the gate, and runs the transmit
    // step, which may queue a frame to write.
    void end_of_pass(std::uint64_t now_ms);

    // The next bytes to write completely and flush, or null.
    const Bytes* next_write() const;
    // The write and flush of next_write() succeeded.
    void write_done(std::uint64_t now_ms, std::uint64_t wall_ms);
    // They failed: logs the warning and gives the session's end reason. A frame goes back to
    // the head of the queue, so the end's drain counts it.
    std::string_view write_failed(bool in_flush, std::string_view error);

    // The modem's reported CSMA figures; a zero slot or DIFS keeps the previous one.
    void set_device_slot(std::uint16_t slot_ms);
    void set_device_difs(std::uint16_t difs_ms);
    void set_device_cw_max(std::uint8_t cw_max);
    // A channel statistics report was seen: the accounting starts, with these figures.
    void on_channel_stats(std::uint16_t airtime_short, std::uint16_t airtime_long);
    // A frame the accounting hands back, put at the head at the end of the pass (several in
    // one pass keep the order they came back in).
    void hand_back(ErmoTxEntry entry);
    bool chtm_seen() const { return chtm_seen_; }

    // Timer deadlines in session ms; none while unarmed.
    std::optional<std::uint64_t> tx_deadline() const { return tx_deadline_; }
    std::optional<std::uint64_t> gate_deadline() const { return gate_deadline_; }
    std::optional<std::uint64_t> ready_deadline() const { return ready_deadline_; }

    const std::deque<ErmoTxEntry>& queue() const { return queue_; }
    std::deque<ErmoTxEntry>& queue() { return queue_; }
    const std::deque<ErmoTxRecord>& accounting() const { return accounting_; }
    std::deque<ErmoTxRecord>& accounting() { return accounting_; }
    const ErmoHoldWindow& hold() const { return hold_; }
    const ErmoJitterState& jitter() const { return jitter_; }
    bool may_send() const { return may_send_; }
    bool device_ready() const { return device_ready_; }
    std::uint64_t ready_wait_ms() const { return ready_wait_ms_; }
    const SchedulerSettings& settings() const { return settings_; }

private:
    enum class Write : std::uint8_t { None, Frame, FrameQuery, TimerQuery };

    std::uint64_t draw_jitter(std::uint64_t raw_len);
    void update_hold(std::uint64_t now_ms);
    void update_gate(std::uint64_t now_ms);
    void transmit_step(std::uint64_t now_ms);
    void arm_ready_wait(std::uint64_t now_ms);
    void post_transmit(std::uint64_t now_ms, std::uint64_t wall_ms);

    SchedulerSettings settings_;
    InterfaceStats& stats_;
    ErmoJitterState jitter_;
    std::function<std::uint32_t()> random_;

    std::deque<ErmoTxEntry> queue_;
    std::deque<ErmoTxRecord> accounting_;
    std::vector<ErmoTxEntry> handed_back_;
    bool may_send_ = false;
    bool device_ready_ = true;
    std::optional<std::uint64_t> tx_deadline_;
    std::uint64_t pending_jitter_ms_ = 0;
    std::optional<std::uint64_t> gate_start_ms_;
    std::optional<std::uint64_t> gate_deadline_;
    bool gate_warned_ = false;
    std::optional<std::uint64_t> ready_deadline_;
    std::uint64_t ready_base_ms_;
    std::uint64_t ready_wait_ms_;
    ErmoHoldWindow hold_;
    bool held_reported_ = false;
    std::optional<std::uint16_t> device_slot_ms_;
    std::optional<std::uint16_t> device_difs_ms_;
    std::optional<std::uint8_t> device_cw_max_;
    bool chtm_seen_ = false;
    std::uint16_t last_airtime_short_ = 0;
    std::uint16_t last_airtime_long_ = 0;

    // The frame being written, and which write the session is to carry out next.
    std::optional<ErmoTxEntry> in_flight_;
    Write write_ = Write::None;
    const Bytes ready_query_ = vorlane_core::ermo::ready_query_frame();
};

// True, counted and logged (LORA_TX_DEDUP), when a queued entry holds exactly `kiss`.
bool is_duplicate_queued(std::string_view name, InterfaceStats& stats,
                         const std::deque<ErmoTxEntry>& queue, ByteView kiss,
                         std::uint64_t raw_len);
// Removes entries from the head until one is not stale by the hold window, dropping (counted,
// LORA_TX_STALE) each stale one; the first fresh entry, or none.
std::optional<ErmoTxEntry> pop_next_frame(std::string_view name, InterfaceStats& stats,
                                          std::deque<ErmoTxEntry>& queue,
                                          const ErmoHoldWindow& hold, std::uint32_t now_ms);

// Drops every queued frame at the end of a session, counting them, with ERMO_TX_QUEUE_DROP
// when there were any.
void flush_queue_on_exit(std::string_view name, InterfaceStats& stats,
                         std::deque<ErmoTxEntry>& queue, std::string_view reason);

}  // namespace vorlane_std::interfaces::ermo
