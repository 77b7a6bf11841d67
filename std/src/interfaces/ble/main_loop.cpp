/*
 * Runs the BLE main task's state. Each event, tick and transmit passes through BleLoop, which
 * updates its link table, dial queue, scan window, back-offs and churn ledger, and appends
 * LoopSteps for its caller to carry out. Two maps keyed by address track central links:
 * central_tasks_ counts the dial tasks started through starter, and central_queues_ holds the
 * frame queue of each accepted central link for keepalives and transmits. disconnect consults both
 * maps and the table, so it emits a Disconnect step only when nothing still uses the address. A
 * transmit is planned and logged by begin_transmit; finish_transmit then queues fragments to
 * central links and counts the result.
 */
#include "std/src/interfaces/ble/main_loop.hpp"

#include <utility>

#include "core/src/log.hpp"

namespace vorlane_std::interfaces::ble {

namespace log = vorlane_core::log;

namespace {

// Merges the handler lambdas into one visitor, so std::visit calls the lambda whose parameter
// matches the active alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The loop is the only writer of the received-bytes counter: a plain load and store keep it
// current for its readers without a locked add per fragment, which cost as much as taking the
// fragment.
void add_received(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

BleLoop::BleLoop(std::string label, const BleSettings& settings, const BleIdentity& identity,
                 const BleAddress& own_address, std::uint64_t dial_seed,
                 std::shared_ptr<InterfaceStats> stats)
    : label_(std::move(label)),
      settings_(settings),
      own_address_(own_address),
      stats_(std::move(stats)),
      table_(identity, settings.accept_only, settings.max_links),
      queue_(dial_seed) {}

void BleLoop::on_event(BleEvent& event, std::uint64_t now, LoopSteps& steps) {
    // A PeripheralConnected event is only noted in the table; the central becomes a link once its
    // write returns an Identified outcome in on_peripheral_data.
    std::visit(
        Overloaded{
            [&](BleEvent::PeripheralData& e) { on_peripheral_data(e, now, steps); },
            [&](BleEvent::PeripheralWriteClosed& e) { on_peripheral_write_closed(e, steps); },
            [&](BleEvent::NotifySession& e) {
                // The session is moved into the step; the loop keeps nothing of it.
                steps.push_back({LoopStep::AddNotifySession{std::move(e.session)}});
            },
            [&](BleEvent::Sighting& e) { on_sighting(e, now, steps); },
            [&](BleEvent::CentralLinkUp& e) { on_central_link_up(e, now, steps); },
            [&](BleEvent::CentralData& e) { on_central_data(e, now, steps); },
            [&](BleEvent::CentralLinkDown& e) { on_central_link_down(e, now, steps); },
            [&](BleEvent::PeripheralConnected& e) { table_.note_central(e.address, now); },
            [&](BleEvent::BluezChanged& e) { on_bluez_changed(e, steps); },
        },
        event.value);
}

bool BleLoop::take_data_outcome(CentralWriteOutcome& outcome, const BleAddress& address,
                                LoopSteps& steps) {
    // Returns true when the outcome was a whole message, which is delivered, or a bad fragment,
    // which is dropped and logged at Debug. Any other outcome is left to the caller, and
    // on_central_data discards it.
    if (auto* whole = std::get_if<CentralWriteOutcome::WholeMessage>(&outcome.value)) {
        steps.push_back({LoopStep::Deliver{std::move(whole->message)}});
        return true;
    }
    if (std::holds_alternative<CentralWriteOutcome::FragmentError>(outcome.value)) {
        VORLANE_LOG(kBleTarget, Debug, "BLE {}: bad fragment from {} dropped", label_,
                    address_text(address));
        return true;
    }
    return false;
}

void BleLoop::on_peripheral_data(BleEvent::PeripheralData& e, std::uint64_t now, LoopSteps& steps) {
    // Bytes are counted before the write is parsed, so refused and malformed writes are counted
    // too.
    add_received(stats_->rx_bytes, e.bytes.size());
    CentralWriteOutcome outcome = table_.on_central_write(e.address, e.mtu, e.bytes, now);
    if (!take_data_outcome(outcome, e.address, steps)) {
        // ReadAddressKind is pushed before anything else. A replaced link is dropped before the
        // new link is logged up. A replacement pushes neither PeerLost for the old link nor PeerUp
        // for the new one, so no PeerLost or PeerUp step marks the swap.
        if (auto* id = std::get_if<CentralWriteOutcome::Identified>(&outcome.value)) {
            steps.push_back({LoopStep::ReadAddressKind{e.address}});
            if (id->replaced)
                drop_replaced(*id->replaced, id->identity, e.address, BleRole::Peripheral, now,
                              steps);
            const BleLink* link = table_.find(e.address, BleRole::Peripheral);
            // Falls back to the write's MTU if the table finds no peripheral link at this address.
            log_link_up(label_, id->identity, e.address, BleRole::Peripheral,
                        link ? link->mtu : e.mtu);
            if (!id->replaced) steps.push_back({LoopStep::PeerUp{id->identity}});
        } else if (auto* refused =
                       std::get_if<CentralWriteOutcome::AdmissionRefused>(&outcome.value)) {
            // The identity a refused central wrote is its first 16 bytes.
            BleIdentity claimed{};
            // Only a write of exactly kIdentityWriteLen bytes is copied; otherwise claimed stays
            // value-initialised for the log.
            if (e.bytes.size() == kIdentityWriteLen)
                std::copy(e.bytes.begin(), e.bytes.end(), claimed.begin());
            log_link_refused(label_, refused->reason, BleRole::Peripheral, claimed, e.address,
                             settings_.accept_only.size());
            // A refused central gets the long back-off. disconnect then emits a step only if
            // nothing else still holds the address.
            backoff_.set(e.address, now, kBackoffLongMs);
            disconnect(e.address, steps);
        }
    }
    // Abandoned reassemblies are reported after each write, whenever the table lists any.
    if (!table_.rx_abandons().empty()) log_rx_abandons(label_, table_);
}

void BleLoop::on_peripheral_write_closed(const BleEvent::PeripheralWriteClosed& e,
                                         LoopSteps& steps) {
    // Only a removed peripheral link yields PeerLost; a closed write from an address with no link
    // does nothing.
    if (auto removed = table_.remove_peripheral_link(e.address)) {
        log_link_down(label_, *removed, "disconnected");
        steps.push_back({LoopStep::PeerLost{removed->identity}});
    }
}

DialStarter BleLoop::starter(LoopSteps& steps) {
    // The callback captures steps by reference, so it must not outlive the LoopSteps passed in.
    // Each call counts one more task for the address, and on_central_link_down counts it back.
    return [this, &steps](const BleAddress& address, InitiationDecision decision) {
        ++central_tasks_[address_key(address)];
        steps.push_back({LoopStep::StartDial{address, decision}});
    };
}

void BleLoop::on_sighting(const BleEvent::Sighting& e, std::uint64_t now, LoopSteps& steps) {
    const DialStarter start = starter(steps);
    // The context borrows the loop's members only for this call. The result is dropped because
    // every effect already sits in the loop's state or in steps.
    SightingContext ctx{label_, settings_, own_address_, table_,     window_,
                        queue_, backoff_,  churn_,       decisions_, start};
    (void)handle_sighting(ctx, e, now);
}

void BleLoop::on_dial_timer(std::uint64_t now, LoopSteps& steps) {
    const DialStarter start = starter(steps);
    close_scan_window(label_, window_, table_, queue_, backoff_, now, start);
}

void BleLoop::on_central_link_up(BleEvent::CentralLinkUp& e, std::uint64_t now, LoopSteps& steps) {
    // A refused link is answered false on its accept channel. LimitReached earns the short
    // back-off; any other refusal earns the long one.
    LinkAdmission admission =
        table_.insert_link(e.identity, e.address, BleRole::Central, e.mtu, now);
    auto* added = std::get_if<LinkAdmission::Added>(&admission.value);
    if (!added) {
        log_link_refused(label_, admission, BleRole::Central, e.identity, e.address,
                         settings_.accept_only.size());
        const bool limit = std::holds_alternative<LinkAdmission::LimitReached>(admission.value);
        backoff_.set(e.address, now, limit ? kBackoffShortMs : kBackoffLongMs);
        // The link kept in its place, its queue and its device stay as they are; the refused
        // link tears itself down.
        (void)e.accept.send(false);
        return;
    }
    // A link that came up counts as activity for the fallback timer, and it ends the dial that
    // produced it.
    window_.fallback().restart(now);
    (void)queue_.finish_dial(e.address, now);
    steps.push_back({LoopStep::ReadAddressKind{e.address}});
    if (added->replaced)
        drop_replaced(*added->replaced, e.identity, e.address, BleRole::Central, now, steps);
    log_link_up(label_, e.identity, e.address, BleRole::Central,
                table_.find(e.address, BleRole::Central)->mtu);
    if (!added->replaced) steps.push_back({LoopStep::PeerUp{e.identity}});
    // The frame queue is stored only once the task took the acceptance, and it replaces any older
    // queue for the address.
    if (e.accept.send(true)) {
        central_queues_.insert_or_assign(address_key(e.address), std::move(e.frames));
    } else {
        // The link task went before its answer: its queue would lead nowhere, and it sends its
        // CentralLinkDown once it has torn down.
        central_queues_.erase(address_key(e.address));
    }
}

void BleLoop::on_central_data(BleEvent::CentralData& e, std::uint64_t now, LoopSteps& steps) {
    add_received(stats_->rx_bytes, e.value.size());
    CentralWriteOutcome outcome = table_.on_fragment(e.address, BleRole::Central, e.value, now);
    (void)take_data_outcome(outcome, e.address, steps);
    if (!table_.rx_abandons().empty()) log_rx_abandons(label_, table_);
}

void BleLoop::on_central_link_down(const BleEvent::CentralLinkDown& e, std::uint64_t now,
                                   LoopSteps& steps) {
    // The timer restart, finish_dial and queue removal run whether or not a link was up, so a
    // failed dial is cleaned up the same way as a dropped link.
    window_.fallback().restart(now);
    (void)queue_.finish_dial(e.address, now);
    central_queues_.erase(address_key(e.address));
    // This matches the increment in starter. The entry is erased at zero so that disconnect no
    // longer sees a live task.
    if (auto task = central_tasks_.find(address_key(e.address)); task != central_tasks_.end())
        if (--task->second == 0) central_tasks_.erase(task);
    if (auto removed = table_.remove_central_link(e.address)) {
        log_link_down(label_, *removed, "disconnected");
        steps.push_back({LoopStep::PeerLost{removed->identity}});
    }
    // The task's connection ends with it, unless it was another attempt's.
    if (!e.other_attempt) disconnect(e.address, steps);
    backoff_.extend(e.address, now, kBackoffShortMs);
}

void BleLoop::on_bluez_changed(const BleEvent::BluezChanged& e, LoopSteps& steps) {
    // Only a Lost change acts; every other kind leaves the state as it is.
    if (e.kind != BleEvent::BluezChanged::Kind::Lost) return;
    // Nothing is left to disconnect: the links ended with BlueZ's connections. The central
    // link tasks end as their queues close, or at their next BlueZ call.
    central_queues_.clear();
    for (const RemovedLink& link : table_.remove_all()) {
        log_link_down(label_, link, "disconnected");
        steps.push_back({LoopStep::PeerLost{link.identity}});
    }
}

void BleLoop::drop_replaced(const ReplacedLink& old, const BleIdentity& identity,
                            const BleAddress& address, BleRole role, std::uint64_t now,
                            LoopSteps& steps) {
    // The churn ledger gets the old link's remembered address kind before the link's queue and
    // connection are torn down.
    churn_.note_churn(label_, old.identity, old.address, kinds_.get(old.address), "replaced", now);
    log_link_replaced(label_, identity, address, role, old);
    log_link_down(label_, RemovedLink{old.identity, old.address, old.old_role}, "displaced");
    // The displaced central link loses its queue at once, so no further frames or keepalives reach
    // it.
    if (old.old_role == BleRole::Central) central_queues_.erase(address_key(old.address));
    disconnect(old.address, steps);
}

void BleLoop::disconnect(const BleAddress& address, LoopSteps& steps) const {
    // An address still linked, still identifying, or still held by a running dial task is left
    // connected, because a Disconnect step would cut that user.
    if (table_.has_address(address) || table_.is_unidentified(address) ||
        central_tasks_.contains(address_key(address)))
        return;
    steps.push_back({LoopStep::Disconnect{address}});
}

void BleLoop::on_tick(std::uint64_t now, LoopSteps& steps) {
    // Keepalives go to peripheral links as one notify step, and to each central link as a one-byte
    // 0x00 frame on its queue. Links with no queue are skipped.
    const KeepalivesDue due = table_.keepalives_due(now);
    if (due.notify_due) steps.push_back({LoopStep::NotifyKeepalive{}});
    for (const BleAddress& a : due.central) {
        auto it = central_queues_.find(address_key(a));
        if (it == central_queues_.end()) continue;
        // A full or closed queue skips this keepalive; the next one comes with the next period.
        (void)it->second.try_send(FragmentedFrame{{Bytes{0x00}}});
    }
    // Each expired link is recorded in the churn ledger, loses its queue, gets a disconnect step
    // and a short back-off, and finally PeerLost.
    const ExpiryResult expired = table_.expire(now);
    for (const ExpiredLink& link : expired.links) {
        churn_.note_churn(label_, link.identity, link.address, kinds_.get(link.address),
                          link.role == BleRole::Central ? "expiry_central" : "expiry_peripheral",
                          now);
        log_link_down(label_, link, "timeout");
        if (link.role == BleRole::Central) central_queues_.erase(address_key(link.address));
        disconnect(link.address, steps);
        backoff_.set(link.address, now, kBackoffShortMs);
        steps.push_back({LoopStep::PeerLost{link.identity}});
    }
    // Unidentified connections that timed out are only disconnected; no PeerLost is pushed for
    // them.
    for (const BleAddress& a : expired.unidentified) {
        VORLANE_LOG(kBleTarget, Debug,
                    "BLE {}: disconnecting {} — no identity handshake within timeout", label_,
                    address_text(a));
        disconnect(a, steps);
    }
    // Pruning runs after expiry, so the same tick already sees the back-offs set for just-expired
    // links.
    backoff_.prune(now);
    kinds_.prune(table_);
    // A window whose deadline passed without another sighting closes here.
    on_dial_timer(now, steps);
}

void BleLoop::set_address_kind(const BleAddress& address, BleAddressKind kind) {
    // A link that went while its kind was read leaves nothing to remember.
    if (table_.has_address(address)) kinds_.set(address, kind);
}

std::optional<std::uint64_t> BleLoop::dial_deadline() const {
    return queue_.timer_deadline();
}

std::optional<TxPlan> BleLoop::begin_transmit(ByteView frame,
                                              const std::optional<BleIdentity>& dest) {
    // RouteMiss counts the whole frame as dropped and returns nullopt, so the caller sends
    // nothing.
    TxPlan plan = table_.plan_tx(frame, dest);
    switch (plan.kind) {
        case TxPlan::Kind::RouteMiss:
            stats_->tx_dropped_frames.fetch_add(1, std::memory_order_relaxed);
            stats_->tx_dropped_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
            VORLANE_EVENT_AT(kBleTarget, Warn, "BLE_TX_ROUTE_MISS", log::kv("iface", label_),
                             log::kv("peer", peer_field(dest.value_or(BleIdentity{}))),
                             log::kv("len", frame.size()));
            return std::nullopt;
        case TxPlan::Kind::RouteCentral:
        case TxPlan::Kind::RoutePeripheral:
            VORLANE_EVENT_AT(
                kBleTarget, Info, "BLE_TX_ROUTE", log::kv("iface", label_),
                log::kv("peer", peer_field(dest.value_or(BleIdentity{}))),
                log::kv("conn", plan.kind == TxPlan::Kind::RouteCentral ? "central" : "peripheral"),
                log::kv("len", frame.size()));
            break;
        case TxPlan::Kind::Flood:
            VORLANE_EVENT_AT(kBleTarget, Info, "BLE_TX_FLOOD", log::kv("iface", label_),
                             log::kv("links", table_.links().size()), log::kv("len", frame.size()));
            break;
    }
    return plan;
}

void BleLoop::finish_transmit(TxPlan& plan, std::size_t frame_len, bool notified) {
    // sent starts from the notify result, so tx_bytes grows by the frame length once if any link
    // took the frame, not once per link.
    bool sent = notified;
    for (auto& [address, fragments] : plan.per_link) {
        auto it = central_queues_.find(address_key(address));
        // A link with no central queue is skipped without counting a send or a drop.
        if (it == central_queues_.end()) continue;
        // The depth is read before the fragments are moved into the queue.
        const std::size_t depth = fragments.size();
        if (it->second.try_send(FragmentedFrame{std::move(fragments)}) ==
            channel::SendResult::Sent) {
            sent = true;
            continue;
        }
        // Each central queue that refuses the frame counts as a separate drop of the full frame
        // length.
        stats_->tx_dropped_frames.fetch_add(1, std::memory_order_relaxed);
        stats_->tx_dropped_bytes.fetch_add(frame_len, std::memory_order_relaxed);
        const std::optional<BleIdentity> peer = table_.identity_of(address);
        VORLANE_EVENT_AT(kBleTarget, Warn, "BLE_TX_FANOUT_DROP", log::kv("iface", label_),
                         log::kv("peer", peer ? peer_field(*peer) : std::string()),
                         log::kv("len", frame_len), log::kv("depth", depth));
    }
    if (sent) stats_->tx_bytes.fetch_add(frame_len, std::memory_order_relaxed);
}

}  // namespace vorlane_std::interfaces::ble
