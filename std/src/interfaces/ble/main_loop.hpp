// The BLE main task's decisions, apart from its waiting and its BlueZ calls: what each event,
// the dial timer, the housekeeping tick and an outbound frame do to the session's tables, and
// which steps (deliver a frame, disconnect a device, announce a peer, ...) they then ask of
// BlueZ and the driver, in order. The session (ble.cpp) runs those steps and awaits each one
// before it takes its next input, so a handler's state changes and its steps form one turn.
//
// Plain data and functions: the time comes in as an argument and nothing here waits, so the
// same code serves the session, the tests on a stepped clock, the fuzz target and the
// benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/ble/links/links.hpp"
#include "std/src/interfaces/interfaces.hpp"

namespace vorlane_std::interfaces::ble {

// Back-offs the loop sets, ms.
inline constexpr std::uint64_t kBackoffShortMs = 5000;
inline constexpr std::uint64_t kBackoffLongMs = 120000;
// The gap the notify path keeps between two bursts, ms.
inline constexpr std::uint64_t kNotifyGapMs = 100;
inline constexpr std::uint64_t kTickMs = 1000;

// One thing a handler asks of BlueZ or the driver.
struct LoopStep {
    // A whole frame for the driver's inbound channel.
    struct Deliver {
        Bytes frame;
    };
    struct Disconnect {
        BleAddress address;
    };
    // Read the device's address kind, then hand it to BleLoop::set_address_kind.
    struct ReadAddressKind {
        BleAddress address;
    };
    struct PeerUp {
        BleIdentity identity{};
    };
    struct PeerLost {
        BleIdentity identity{};
    };
    // One byte 0x00 to every subscribed central.
    struct NotifyKeepalive {};
    // Start the central link task of a dial.
    struct StartDial {
        BleAddress address;
        InitiationDecision decision = InitiationDecision::InitiateLowerAddress;
    };
    // A central subscribed to TX.
    struct AddNotifySession {
        std::shared_ptr<BleNotifySession> session;
    };

    std::variant<Deliver, Disconnect, ReadAddressKind, PeerUp, PeerLost, NotifyKeepalive, StartDial,
                 AddNotifySession>
        value;
};

using LoopSteps = std::vector<LoopStep>;

// The state of one BlueZ session's main loop: the link table with its churn ledger, the scan
// window and dial queue, the back-offs, address kinds and last scan decisions, and the frame
// queues of the central links. The notify sessions and the advertisement stay with the session,
// which owns the BlueZ objects.
class BleLoop {
public:
    // `stats` is the handle's record; its counters are raised here.
    BleLoop(std::string label, const BleSettings& settings, const BleIdentity& identity,
            const BleAddress& own_address, std::uint64_t dial_seed,
            std::shared_ptr<InterfaceStats> stats);
    BleLoop(const BleLoop&) = delete;
    BleLoop& operator=(const BleLoop&) = delete;

    // One event from a sub-task, taken at `now` (session ms). A NotifySession becomes a step.
    // The data of a PeripheralData or CentralData event is only read, so its buffer may be
    // used again for the next one.
    void on_event(BleEvent& event, std::uint64_t now, LoopSteps& steps);
    void on_event(BleEvent&& event, std::uint64_t now, LoopSteps& steps) {
        on_event(event, now, steps);
    }
    // The dial timer fired (or the window may be due): closes a due window and drains the queue.
    void on_dial_timer(std::uint64_t now, LoopSteps& steps);
    // The housekeeping tick: keepalives, expiry, unidentified centrals, the maps' pruning.
    void on_tick(std::uint64_t now, LoopSteps& steps);
    // The address kind read for a link that came up.
    void set_address_kind(const BleAddress& address, BleAddressKind kind);

    // The first half of sending one outbound frame: the plan, with BLE_TX_ROUTE, BLE_TX_FLOOD
    // or, for a route miss, BLE_TX_ROUTE_MISS and the drop counted (none returned then).
    std::optional<TxPlan> begin_transmit(ByteView frame, const std::optional<BleIdentity>& dest);
    // The second half, after the notify part: offers the per-link fragments to the central
    // queues and counts the frame as sent when the notify burst completed (`notified`) or a
    // queue took it.
    void finish_transmit(TxPlan& plan, std::size_t frame_len, bool notified);

    // When the dial timer fires (session ms), if armed.
    std::optional<std::uint64_t> dial_deadline() const;
    std::uint8_t free_slots() const { return table_.free_slots(); }

    const std::string& label() const { return label_; }
    const BleSettings& settings() const { return settings_; }
    const BleLinkTable& table() const { return table_; }
    const DialQueue& dial_queue() const { return queue_; }
    const ScanWindow& window() const { return window_; }
    const DialBackoff& backoff() const { return backoff_; }
    const AddressKinds& address_kinds() const { return kinds_; }
    const LastDecisions& last_decisions() const { return decisions_; }
    const BleChurnLedger& churn() const { return churn_; }
    std::size_t central_queue_count() const { return central_queues_.size(); }
    // Central link tasks started and not yet ended (their CentralLinkDown not yet taken).
    std::size_t central_tasks() const { return central_tasks_.size(); }
    bool has_central_queue(const BleAddress& a) const {
        return central_queues_.contains(address_key(a));
    }

private:
    void on_peripheral_data(BleEvent::PeripheralData& e, std::uint64_t now, LoopSteps& steps);
    void on_peripheral_write_closed(const BleEvent::PeripheralWriteClosed& e, LoopSteps& steps);
    void on_sighting(const BleEvent::Sighting& e, std::uint64_t now, LoopSteps& steps);
    void on_central_link_up(BleEvent::CentralLinkUp& e, std::uint64_t now, LoopSteps& steps);
    void on_central_data(BleEvent::CentralData& e, std::uint64_t now, LoopSteps& steps);
    void on_central_link_down(const BleEvent::CentralLinkDown& e, std::uint64_t now,
                              LoopSteps& steps);
    void on_bluez_changed(const BleEvent::BluezChanged& e, LoopSteps& steps);
    // What follows a WholeMessage or FragmentError outcome; false for any other outcome.
    bool take_data_outcome(CentralWriteOutcome& outcome, const BleAddress& address,
                           LoopSteps& steps);
    // The older link a new one replaced: churn, its events, its queue and its device.
    void drop_replaced(const ReplacedLink& old, const BleIdentity& identity,
                       const BleAddress& address, BleRole role, std::uint64_t now,
                       LoopSteps& steps);
    // A device is disconnected only while nothing else of the interface uses its connection:
    // BlueZ has one connection per address and drops it whole, and one peer may hold a link in
    // each role under one address, be connecting to our GATT service (an unidentified central)
    // or be in a dial of ours that has not ended yet.
    void disconnect(const BleAddress& address, LoopSteps& steps) const;
    void dial_started(LoopSteps& steps);
    DialStarter starter(LoopSteps& steps);

    std::string label_;
    BleSettings settings_;
    BleAddress own_address_;
    std::shared_ptr<InterfaceStats> stats_;
    BleLinkTable table_;
    BleChurnLedger churn_;
    ScanWindow window_;
    DialQueue queue_;
    DialBackoff backoff_;
    AddressKinds kinds_;
    LastDecisions decisions_;
    std::map<std::uint64_t, channel::Sender<FragmentedFrame>> central_queues_;
    // Central link tasks running, by address key: the dial started and its task not ended.
    std::map<std::uint64_t, std::uint32_t> central_tasks_;
};

}  // namespace vorlane_std::interfaces::ble
