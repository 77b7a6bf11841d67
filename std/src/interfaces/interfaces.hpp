// The contract between the driver and every interface task: the handle a spawn function
// returns and the records the two sides share.
//
// An interface runs as one task that talks to the driver only through its InterfaceHandle:
// frames arrive on `inbound`, leave on `outbound`, and the task keeps the shared InterfaceStats
// current. The driver never waits on an interface: it hands each frame over with one
// non-waiting send. On an interface whose transmissions the driver paces by radio airtime the
// handle also carries the RadioAirtimeBudget that every send is debited against first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "core/src/bytes.hpp"
#include "core/src/ermo/timing.hpp"
#include "core/src/ifac.hpp"
#include "core/src/transport/types.hpp"
#include "std/src/channel/channel.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/ermo/radio_status.hpp"
#include "std/src/sync_ext.hpp"

namespace vorlane_std::interfaces {

using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::InterfaceId;

// What kind of medium an interface drives: the code the transport and the RPC service report.
// A TCP server's connections are TCP; single- and multi-port Ermo share a code, as do KISS and
// AX.25 KISS. 8 is unused; vorlane_core::kInterfaceKindNone (11) stands for "unknown".
enum class InterfaceKind : std::uint8_t {
    Tcp = 0,
    Udp = 1,
    I2p = 2,
    Serial = 3,
    Ermo = 4,
    Kiss = 5,
    Local = 6,
    Pipe = 7,
    Auto = 9,
    Ble = 10,
};

constexpr std::uint8_t kind_code(InterfaceKind k) {
    return static_cast<std::uint8_t>(k);
}

// Whether an interface has been usable at least once. The task sets it when its link first
// comes up (a swap, so only the first setter wakes anyone); it never goes back. The driver
// and tests wait on it from a coroutine (interfaces/ready_wait.hpp) or a plain thread.
class ReadyLatch {
public:
    explicit ReadyLatch(bool ready = false) : ready_(ready) {}
    ReadyLatch(const ReadyLatch&) = delete;
    ReadyLatch& operator=(const ReadyLatch&) = delete;

    bool is_ready() const { return ready_.load(std::memory_order_acquire); }
    // Marks the latch ready; true when this call changed it (and woke every waiter).
    bool set_ready();
    // Blocks the calling thread until the latch is ready or `timeout` ran out; whether it is.
    bool wait_for(std::chrono::milliseconds timeout) const;

    // For async_wait_ready: parks `w` until the latch is set; false, without parking, when it
    // is set already.
    bool park(channel::detail::WaiterPtr w);
    std::shared_ptr<channel::detail::Core> core() const { return waiters_; }

private:
    std::atomic<bool> ready_;
    std::shared_ptr<channel::detail::Core> waiters_ = std::make_shared<channel::detail::Core>();
};

// What the interface is, as its spawn function describes it.
struct InterfaceInfo {
    // Radio interfaces only: bounds of the transmit jitter, the hold spread and the longest
    // hold of one full-size frame, in ms.
    std::optional<std::uint64_t> tx_jitter_max_ms;
    std::optional<std::uint64_t> tx_hold_spread_max_ms;
    std::optional<std::uint64_t> tx_hold_max_ms;
    // Ermo interfaces: the transmit jitter rule the interface runs.
    std::optional<vorlane_core::ermo::JitterPolicy> jitter_policy;
    // Figures by which links over this interface raise their per-part and path delays, ms.
    std::optional<std::uint64_t> link_part_delay_ms;
    std::optional<std::uint64_t> link_path_delay_ms;
    // Absent from the spawn function; the driver fills it from the configuration.
    std::optional<vorlane_core::IfacSettings> ifac;
    std::string name;
    std::optional<std::uint32_t> hw_mtu;
    std::optional<std::uint32_t> bitrate;
    std::optional<std::uint32_t> effective_bitrate;
    InterfaceId interface_id = 0;
    // Whether ingress control applies; absent: the driver decides from the configuration.
    std::optional<bool> accepts_inbound;
    std::uint8_t mode = static_cast<std::uint8_t>(vorlane_core::InterfaceMode::Full);
    // The transport's kind code; unknown unless the spawn function says what it is.
    std::uint8_t kind = vorlane_core::kInterfaceKindNone;
    // A local client's connection to this node's shared instance.
    bool local_client = false;
    // A connection a server accepted from a remote peer (a TCP server's, an I2P endpoint's):
    // such interfaces come and go at the peer's will.
    bool accepted = false;
};

// One frame on its way to an interface task.
struct OutboundFrame {
    Bytes data;
    // 0 for an ordinary send, 1 for a send the driver retries; only radio interfaces act on it.
    std::uint8_t priority = 0;
    // A key the driver may attach (the link's peer); carried unchanged.
    std::optional<vorlane_core::Hash16> key;
};

// The bit rates the traffic counter derives from the byte counters once a second, with what
// it needs for the next sample.
struct InterfaceRates {
    double rx_bps = 0;
    double tx_bps = 0;
    std::uint64_t last_rx_bytes = 0;
    std::uint64_t last_tx_bytes = 0;
    std::chrono::steady_clock::time_point last_sample = std::chrono::steady_clock::now();
};

// Counters and flags an interface task keeps for the driver and the RPC service; atomics, so
// neither side takes a lock to update or read them. Only the rates, which change together,
// sit behind a lock of their own.
struct InterfaceStats {
    std::atomic<std::uint64_t> rx_bytes{0};
    std::atomic<std::uint64_t> tx_bytes{0};
    std::atomic<std::uint64_t> direct_ingress_drops{0};
    // Frames (and their bytes) dropped on their way to the medium.
    std::atomic<std::uint64_t> tx_dropped_frames{0};
    std::atomic<std::uint64_t> tx_dropped_bytes{0};
    std::atomic<std::uint64_t> tx_dedup_count{0};
    std::atomic<std::uint64_t> tx_stale_count{0};
    std::atomic<std::uint64_t> tx_unaccounted_count{0};
    std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();
    std::atomic<bool> online{false};
    std::atomic<bool> tx_gate_held{false};
    sync_ext::TrackedMutex<InterfaceRates> rates;
    // Radio interfaces only: the modem's latest reports, absent until the first.
    ermo::ErmoRadioStatus::Cell radio_status;
};

// A token bucket over LoRa time on air, in ms: time passing refills it up to cap_ms, every
// frame handed to the radio takes its airtime out of it, and a send may leave the credit as
// low as floor_ms (zero or below: an allowed debt), no lower. All of it is integer ms.
struct RadioAirtimeBudget {
    // What the budget says about one frame now.
    enum class Grant : std::uint8_t {
        Granted,  // debited: the frame may go
        NotNow,   // not enough credit yet; nothing changed
        Never,    // more airtime than the bucket can ever hold above its floor; nothing changed
    };

    std::int64_t credit_ms = 0;
    // Monotonic ms of the last accepted send.
    std::uint64_t last_refill_ms = 0;
    std::int64_t floor_ms = 0;
    std::int64_t cap_ms = 0;
    // The frame length the two bounds were computed for.
    std::uint32_t full_frame_len = kFullFrameLen;
    std::uint32_t bandwidth_hz = 0;
    std::uint16_t preamble_symbols = 0;
    std::uint8_t spreading_factor = 0;
    std::uint8_t coding_rate = 0;
    // The driver has warned that this interface drops frames the budget can never grant.
    bool never_warned = false;

    static constexpr std::uint32_t kFullFrameLen = 564;

    // A new budget for a radio profile: no credit, a floor of minus one full frame's airtime
    // and room for two.
    static RadioAirtimeBudget for_profile(std::uint32_t bandwidth_hz, std::uint8_t spreading_factor,
                                          std::uint8_t coding_rate, std::uint16_t preamble_symbols);

    // Time on air of a frame of `len` bytes at this profile.
    std::uint64_t airtime_ms(std::size_t len) const;
    // Debits a frame of `len` bytes at `now_ms` when the credit allows it.
    Grant try_debit(std::size_t len, std::uint64_t now_ms);
    // The earliest ms at which a frame of `len` bytes may go, `now_ms` when it may go now.
    std::uint64_t next_send_at(std::size_t len, std::uint64_t now_ms) const;
};

using SharedAirtimeBudget = std::shared_ptr<sync_ext::TrackedMutex<RadioAirtimeBudget>>;

// What a spawn function hands to the driver; the task keeps the other ends of the channels
// and its own shares of the records. Dropping the handle (or its outbound end) ends the task.
struct InterfaceHandle {
    InterfaceInfo info;
    channel::Sender<OutboundFrame> outbound;
    // Declared after `outbound` so that it is destroyed first: a task whose frame pump ends on
    // the outbound channel closing then always finds inbound closed too, and stops instead of
    // taking it for a lost link and reconnecting.
    channel::Receiver<Bytes> inbound;
    std::shared_ptr<InterfaceStats> stats;
    std::shared_ptr<ReadyLatch> ready;
    // Present only on interfaces the driver paces by airtime.
    SharedAirtimeBudget airtime;
};

// What a new handle starts with; the rest of its InterfaceInfo is left for the caller.
struct InterfaceHandleSetup {
    std::string name{};
    InterfaceId interface_id = 0;
    std::optional<InterfaceKind> kind{};
    std::optional<std::uint32_t> hw_mtu{};
    std::uint8_t mode = static_cast<std::uint8_t>(vorlane_core::InterfaceMode::Full);
    // Frames each way (0 counts as 1).
    std::size_t capacity = 1;
    // Bytes the inbound channel may hold besides its frame count; 0 bounds frames only.
    std::size_t inbound_max_bytes = 0;
    // The ready latch's and the online flag's first states.
    bool ready = false;
    bool online = false;
};

// A new handle and the interface task's ends of its two channels.
struct InterfaceEnds {
    InterfaceHandle handle;
    channel::Sender<Bytes> inbound;
    channel::Receiver<OutboundFrame> outbound;
};

InterfaceEnds make_interface_handle(InterfaceHandleSetup setup);

// The first handle with interface id `id`, or null.
template <class Handle>
requires std::is_same_v<std::remove_const_t<Handle>, InterfaceHandle> Handle* find_handle(
    std::span<Handle> handles, InterfaceId id) {
    for (Handle& h : handles)
        if (h.info.interface_id == id) return &h;
    return nullptr;
}

}  // namespace vorlane_std::interfaces
