#include "std/src/interfaces/ble/ble.hpp"

#include <algorithm>
#include <expected>
#include <random>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/log.hpp"
#include "core/src/random.hpp"
#include "core/src/saturating.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/ble/main_loop.hpp"
#include "std/src/interfaces/fair_wait.hpp"
#include "std/src/interfaces/task_log.hpp"

namespace vorlane_std::interfaces::ble {

namespace log = vorlane_core::log;
using vorlane_core::sat_add;
using vorlane_core::sat_sub;

namespace {

using Clock = std::chrono::steady_clock;

class SteadyBleClock final : public BleClock {
public:
    std::uint64_t now_ms() override {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - origin_).count());
    }
    Clock::time_point real_time_at(std::uint64_t ms) override {
        // Far enough for any wait, and clear of the time point's overflow.
        return origin_ + std::chrono::milliseconds(std::min<std::uint64_t>(ms, 1ULL << 50));
    }
    void on_step(std::function<void()>) override {}
    asio::awaitable<void> sleep_ms(std::uint64_t ms) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(ms));
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

private:
    Clock::time_point origin_ = Clock::now();
};

// What the supervisor keeps across sessions.
struct Interface {
    asio::any_io_executor executor;
    InterfaceId interface_id = 0;
    std::string name;
    BleSettings settings;
    BleIdentity identity{};
    channel::Sender<driver::PeerEvent> peers;
    BleRuntime runtime;
    channel::Sender<Bytes> inbound;
    channel::Receiver<OutboundFrame> outbound;
    std::shared_ptr<InterfaceStats> stats;
    std::shared_ptr<ReadyLatch> ready;
};

using SessionResult = std::expected<void, std::string>;

// The first pause before registering with BlueZ again after a failed attempt, and the longest.
constexpr std::uint64_t kReregisterFirstMs = 1000;
constexpr std::uint64_t kReregisterMaxMs = 30000;

// BlueZ's changes waiting for the main task; BlueZ does not change faster than it is taken.
constexpr std::size_t kBluezChangeQueue = 16;

// What has to be registered with BlueZ again, and when the next attempt is due.
struct Reregistration {
    bool pending = false;
    bool power = false;
    bool application = false;
    bool advertisement = false;
    std::uint64_t due_ms = 0;
    // The pause after the next failure.
    std::uint64_t backoff_ms = kReregisterFirstMs;
};

// One BlueZ session's objects besides the loop's tables.
struct Session {
    Interface& iface;
    BleAdapter adapter;
    BleLoop loop;
    channel::Sender<BleEvent> event_tx;
    channel::Receiver<BleEvent> events;
    std::vector<std::shared_ptr<BleNotifySession>> notify_sessions;
    std::unique_ptr<GattApplication> gatt;
    std::unique_ptr<Advertisement> advertisement;
    // The free-slot count the advertisement was registered with.
    std::uint8_t advertised_slots = 0;
    std::optional<std::uint64_t> last_notify_ms;
    std::uint64_t origin_ms = 0;
    Reregistration reregistration{};
    // The watches on org.bluez's owner and the adapter's object, and BlueZ's release of the
    // advertisement, in the order BlueZ told them.
    std::vector<dbus::Registration> watches{};
    std::optional<OrderedEvents> bluez_changes{};

    std::uint64_t now() const { return sat_sub(iface.runtime.clock->now_ms(), origin_ms); }
};

std::string error_text(const dbus::Error& e) {
    return dbus::to_string(e);
}

void prune_notify_sessions(Session& s) {
    std::erase_if(s.notify_sessions, [](const auto& n) { return !n || n->stopped(); });
}

// Emits `bytes` to the subscribed centrals: once per characteristic, since BlueZ sends one
// change of the TX value to every central subscribed to it. False when an emission failed.
bool notify_all(Session& s, const Bytes& bytes) {
    std::vector<const std::string*> done;
    for (const auto& n : s.notify_sessions) {
        if (!n || n->stopped()) continue;
        const std::string& path = n->characteristic_path();
        if (std::any_of(done.begin(), done.end(), [&](const auto* p) { return *p == path; }))
            continue;
        if (!n->notify(bytes)) return false;
        done.push_back(&path);
    }
    return true;
}

asio::awaitable<void> deliver_frame(Session& s, Bytes frame) {
    if (s.iface.inbound.try_send(std::move(frame)) != channel::SendResult::Full) co_return;
    // Waiting for room; a closed channel drops the frame.
    (void)co_await channel::async_send(s.iface.inbound, std::move(frame));
}

asio::awaitable<void> disconnect_device(const BleAdapter& adapter, const BleAddress& address) {
    // A device BlueZ does not know, or one it fails to disconnect, is left as it is.
    (void)co_await adapter.session->call(bluez::device_path(adapter.path, address),
                                         bluez::kDeviceInterface, "Disconnect");
}

asio::awaitable<void> announce_peer(Session& s, const BleIdentity& identity, bool up) {
    if (up)
        VORLANE_EVENT_AT(kBleTarget, Info, "BLE_PEER_UP", log::kv("iface", s.iface.name),
                         log::kv("peer", peer_field(identity)));
    else
        VORLANE_EVENT_AT(kBleTarget, Info, "BLE_PEER_LOST", log::kv("iface", s.iface.name),
                         log::kv("peer", peer_field(identity)));
    driver::PeerEvent event{s.iface.interface_id,
                            up ? driver::PeerEvent::Kind::Up : driver::PeerEvent::Kind::Lost,
                            identity};
    (void)co_await channel::async_send(s.iface.peers, std::move(event));
}

void start_dial(Session& s, const BleAddress& address) {
    CentralLinkParams params{s.iface.name, s.adapter, s.event_tx, s.iface.identity, address};
    asio::co_spawn(s.iface.executor, run_central_link(std::move(params)), asio::detached);
}

asio::awaitable<void> run_steps(Session& s, LoopSteps& steps) {
    LoopSteps batch = std::exchange(steps, {});
    for (LoopStep& step : batch) {
        if (auto* d = std::get_if<LoopStep::Deliver>(&step.value)) {
            co_await deliver_frame(s, std::move(d->frame));
        } else if (auto* x = std::get_if<LoopStep::Disconnect>(&step.value)) {
            co_await disconnect_device(s.adapter, x->address);
        } else if (auto* k = std::get_if<LoopStep::ReadAddressKind>(&step.value)) {
            const BleAddressKind kind = co_await lookup_address_kind(s.adapter, k->address);
            s.loop.set_address_kind(k->address, kind);
        } else if (auto* up = std::get_if<LoopStep::PeerUp>(&step.value)) {
            co_await announce_peer(s, up->identity, true);
        } else if (auto* lost = std::get_if<LoopStep::PeerLost>(&step.value)) {
            co_await announce_peer(s, lost->identity, false);
        } else if (std::holds_alternative<LoopStep::NotifyKeepalive>(step.value)) {
            prune_notify_sessions(s);
            (void)notify_all(s, Bytes{0x00});
        } else if (auto* dial = std::get_if<LoopStep::StartDial>(&step.value)) {
            start_dial(s, dial->address);
        } else if (auto* n = std::get_if<LoopStep::AddNotifySession>(&step.value)) {
            if (n->session) s.notify_sessions.push_back(std::move(n->session));
        }
    }
    // Steps of this batch asked for nothing further; keep the buffer for the next one.
    batch.clear();
    steps = std::move(batch);
}

// BlueZ released the advertisement: a BleEvent, so that the main loop registers it again.
std::function<void()> on_release(Session& s) {
    return [changes = *s.bluez_changes] {
        (void)changes.pass_on(
            BleEvent{BleEvent::BluezChanged{BleEvent::BluezChanged::Kind::AdvertisementReleased,
                                            "BlueZ released the advertisement"}});
    };
}

asio::awaitable<dbus::Result<std::unique_ptr<Advertisement>>> advertise(Session& s,
                                                                        std::uint8_t free) {
    co_return co_await register_advertisement(s.adapter, s.iface.identity, s.iface.name, free,
                                              on_release(s));
}

// Advertises only while an incoming link has room, with the current free-slot count. False
// when a registration failed (warned).
asio::awaitable<bool> advertising_gate(Session& s) {
    if (!s.iface.settings.enable_peripheral) co_return true;
    const std::uint8_t free = s.loop.free_slots();
    if (free == 0) {
        if (s.advertisement) {
            s.advertisement.reset();
            VORLANE_EVENT_AT(kBleTarget, Info, "BLE_ADV_GATE", log::kv("iface", s.iface.name),
                             log::kv("state", "off"), log::kv("reason", "full"));
        }
        co_return true;
    }
    if (s.advertisement && s.advertised_slots == free) co_return true;
    const bool refresh = s.advertisement != nullptr;
    s.advertisement.reset();
    auto registered = co_await advertise(s, free);
    if (!registered) {
        VORLANE_LOG(kBleTarget, Warn, "BLE {}: re-registering advertisement failed ({}); retrying",
                    s.iface.name, dbus::to_string(registered.error()));
        co_return false;
    }
    s.advertisement = std::move(*registered);
    s.advertised_slots = free;
    VORLANE_EVENT_AT(kBleTarget, Info, "BLE_ADV_GATE", log::kv("iface", s.iface.name),
                     log::kv("state", "on"), log::kv("free_slots", free),
                     log::kv("refresh", refresh));
    co_return true;
}

// The advertising gate, unless a registration with BlueZ is pending: that one registers the
// advertisement when its time comes, keeping its back-off.
asio::awaitable<void> run_gate(Session& s) {
    if (!s.reregistration.pending) (void)co_await advertising_gate(s);
}

// What BlueZ lost or regained. The loop has ended the links of a lost BlueZ already; here go
// the registrations and the notify sessions, and a registration is made due.
void on_bluez_changed(Session& s, const BleEvent::BluezChanged& e) {
    Reregistration& r = s.reregistration;
    const bool peripheral = s.iface.settings.enable_peripheral;
    switch (e.kind) {
        case BleEvent::BluezChanged::Kind::Lost:
            VORLANE_LOG(kBleTarget, Warn, "BLE {}: {}; its links and registrations are gone",
                        s.iface.name, e.reason);
            s.notify_sessions.clear();
            if (s.gatt) s.gatt->bluez_lost();
            s.advertisement.reset();
            // Tried after a pause unless BlueZ shows itself again first.
            r = Reregistration{true,
                               true,
                               peripheral,
                               peripheral,
                               s.now() + kReregisterFirstMs,
                               kReregisterFirstMs};
            return;
        case BleEvent::BluezChanged::Kind::Back:
            // Only what was lost is registered again (a BlueZ that comes back announces itself
            // twice: its name, then its adapter), and at once.
            if (!r.pending) return;
            r.due_ms = s.now();
            r.backoff_ms = kReregisterFirstMs;
            break;
        case BleEvent::BluezChanged::Kind::AdvertisementReleased:
            // Only the advertisement BlueZ holds now counts; an older one was let go anyway.
            if (!peripheral || !s.advertisement || !s.advertisement->released()) return;
            s.advertisement.reset();
            r.advertisement = true;
            if (!r.pending) {
                r.pending = true;
                r.due_ms = s.now();
                r.backoff_ms = kReregisterFirstMs;
            }
            break;
    }
    VORLANE_LOG(kBleTarget, Info, "BLE {}: {}; registering with BlueZ again", s.iface.name,
                e.reason);
}

// Registers with BlueZ again what it lost, when due; a failure doubles the pause (up to 30 s).
asio::awaitable<void> register_again(Session& s) {
    Reregistration& r = s.reregistration;
    if (!r.pending || s.now() < r.due_ms) co_return;
    auto failed = [&](const std::string& why) {
        VORLANE_LOG(kBleTarget, Warn,
                    "BLE {}: registering with BlueZ again failed ({}); retrying in {}ms",
                    s.iface.name, why, r.backoff_ms);
        r.due_ms = s.now() + r.backoff_ms;
        r.backoff_ms = std::min(r.backoff_ms * 2, kReregisterMaxMs);
    };
    if (r.power) {
        // As at the session's start; a BlueZ that came back may hold the adapter off.
        auto powered = co_await s.adapter.session->set_property(
            s.adapter.path, bluez::kAdapterInterface, "Powered", dbus::Value(true));
        if (!powered) {
            failed(error_text(powered.error()));
            co_return;
        }
        r.power = false;
    }
    if (r.application && s.gatt) {
        auto registered = co_await s.gatt->register_again();
        if (!registered) {
            failed(error_text(registered.error()));
            co_return;
        }
        r.application = false;
    }
    if (r.advertisement) {
        s.advertisement.reset();
        // A node without a free slot advertises nothing: the gate registers once it has one.
        if (!co_await advertising_gate(s)) {
            failed("advertisement refused");
            co_return;
        }
        r.advertisement = false;
    }
    r = Reregistration{};
    VORLANE_LOG(kBleTarget, Info, "BLE {}: registered with BlueZ again", s.iface.name);
}

// Turns what BlueZ says of itself into BleEvent::BluezChanged: org.bluez leaving or changing
// hands, and the adapter's object removed or added.
void watch_bluez(Session& s) {
    const auto& conn = s.adapter.session->connection();
    s.bluez_changes.emplace(s.iface.executor, s.event_tx, kBluezChangeQueue);
    auto send = [changes = *s.bluez_changes](BleEvent::BluezChanged::Kind kind,
                                             std::string reason) {
        (void)changes.pass_on(BleEvent{BleEvent::BluezChanged{kind, std::move(reason)}});
    };
    using Kind = BleEvent::BluezChanged::Kind;
    dbus::MatchRule owner;
    owner.sender = "org.freedesktop.DBus";
    owner.interface = "org.freedesktop.DBus";
    owner.member = "NameOwnerChanged";
    owner.arg0 = bluez::kBluezService;
    s.watches.push_back(conn->subscribe(owner, [send](const dbus::Message& m) {
        if (m.args.size() != 3) return;
        const auto* old_owner = dbus::get_if<std::string>(m.args[1]);
        const auto* new_owner = dbus::get_if<std::string>(m.args[2]);
        if (!old_owner || !new_owner) return;
        if (!old_owner->empty()) send(Kind::Lost, "org.bluez left the bus");
        if (!new_owner->empty()) send(Kind::Back, "org.bluez has a new owner");
    }));
    auto adapter_rule = [](const char* member) {
        dbus::MatchRule r;
        r.sender = bluez::kBluezService;
        r.interface = dbus::kObjectManagerInterface;
        r.member = member;
        return r;
    };
    s.watches.push_back(conn->subscribe(
        adapter_rule("InterfacesRemoved"),
        [send, path = s.adapter.path, name = s.adapter.name](const dbus::Message& m) {
            if (bluez::names_adapter(m, path))
                send(Kind::Lost, fmt::format("adapter {} was removed", name));
        }));
    s.watches.push_back(conn->subscribe(
        adapter_rule("InterfacesAdded"),
        [send, path = s.adapter.path, name = s.adapter.name](const dbus::Message& m) {
            if (bluez::names_adapter(m, path))
                send(Kind::Back, fmt::format("adapter {} is back", name));
        }));
}

asio::awaitable<void> transmit(Session& s, OutboundFrame frame) {
    std::optional<TxPlan> plan = s.loop.begin_transmit(frame.data, frame.key);
    if (!plan) co_return;
    bool notified = false;
    if (!plan->shared_fragments.empty()) {
        prune_notify_sessions(s);
        if (!s.notify_sessions.empty()) {
            const std::uint64_t now = s.now();
            const std::uint64_t wait =
                s.last_notify_ms ? sat_sub(sat_add(*s.last_notify_ms, kNotifyGapMs), now) : 0;
            if (wait > 0) {
                VORLANE_EVENT_AT(kBleTarget, Info, "BLE_TX_GAP", log::kv("iface", s.iface.name),
                                 log::kv("link", "notify"), log::kv("waited_ms", wait));
                co_await s.iface.runtime.clock->sleep_ms(wait);
            }
            bool completed = true;
            for (const Bytes& fragment : plan->shared_fragments) {
                // A failed notification ends the burst: the rest of the frame is dropped.
                if (!notify_all(s, fragment)) {
                    completed = false;
                    break;
                }
            }
            s.last_notify_ms = s.now();
            notified = completed;
        }
    }
    s.loop.finish_transmit(*plan, frame.data.size(), notified);
}

enum Source : std::size_t { kOutbound, kEvents, kDialTimer, kTick, kSourceCount };

// The main loop; returns when a channel closes, or with an error when the bus connection has
// gone (the next session starts over on a new one).
asio::awaitable<SessionResult> run_main_loop(Session& s) {
    const auto executor = co_await asio::this_coro::executor;
    BleClock& clock = *s.iface.runtime.clock;
    FairWait wait(executor, s.iface.runtime.random);
    ChannelSource<OutboundFrame> outbound_source;
    ChannelSource<BleEvent> event_source;
    clock.on_step(wait.ringer());
    std::uint64_t next_tick = s.now() + kTickMs;
    LoopSteps steps;

    auto ready = [&](std::size_t source) {
        switch (source) {
            case kOutbound:
                return ChannelSource<OutboundFrame>::ready(s.iface.outbound);
            case kEvents:
                return ChannelSource<BleEvent>::ready(s.events);
            case kDialTimer: {
                const auto at = s.loop.dial_deadline();
                return at && s.now() >= *at;
            }
            case kTick:
                return s.now() >= next_tick;
            default:
                return false;
        }
    };
    auto arm = [&] {
        outbound_source.arm(s.iface.outbound, executor, wait.ringer());
        event_source.arm(s.events, executor, wait.ringer());
    };
    auto wake_at = [&] {
        std::uint64_t at = next_tick;
        if (const auto dial = s.loop.dial_deadline()) at = std::min(at, *dial);
        return clock.real_time_at(sat_add(s.origin_ms, at));
    };

    for (;;) {
        switch (co_await wait.next(kSourceCount, ready, arm, wake_at())) {
            case kOutbound: {
                auto frame = s.iface.outbound.try_receive();
                if (!frame) {
                    if (frame.error() == channel::ReceiveError::Closed) co_return SessionResult{};
                    break;
                }
                co_await transmit(s, std::move(*frame));
                break;
            }
            case kEvents: {
                auto event = s.events.try_receive();
                if (!event) {
                    if (event.error() == channel::ReceiveError::Closed) co_return SessionResult{};
                    break;
                }
                s.loop.on_event(*event, s.now(), steps);
                co_await run_steps(s, steps);
                if (const auto* changed = std::get_if<BleEvent::BluezChanged>(&event->value)) {
                    on_bluez_changed(s, *changed);
                    co_await register_again(s);
                }
                co_await run_gate(s);
                break;
            }
            case kDialTimer:
                s.loop.on_dial_timer(s.now(), steps);
                co_await run_steps(s, steps);
                break;
            case kTick: {
                const std::uint64_t now = s.now();
                // A late tick runs once and the next follows a period later: never a burst.
                next_tick = now + kTickMs;
                if (!s.adapter.session->connection()->connected())
                    co_return std::unexpected(std::string("D-Bus connection lost"));
                if (s.iface.inbound.is_closed()) co_return SessionResult{};
                prune_notify_sessions(s);
                s.loop.on_tick(now, steps);
                co_await run_steps(s, steps);
                co_await register_again(s);
                // Expiry frees slots: without this a node whose only links expired would stay
                // unadvertised until some event came.
                co_await run_gate(s);
                break;
            }
            default:
                break;
        }
    }
}

// The adapter: the configured one; else hci0 when present, else the first by name.
std::expected<std::string, std::string> choose_adapter(const Interface& ifc,
                                                       std::vector<std::string> present) {
    if (ifc.settings.adapter && !ifc.settings.adapter->empty()) return *ifc.settings.adapter;
    if (present.empty()) return std::unexpected(std::string("no Bluetooth adapter found"));
    if (std::find(present.begin(), present.end(), "hci0") != present.end())
        return std::string("hci0");
    std::sort(present.begin(), present.end());
    return present.front();
}

asio::awaitable<SessionResult> run_ble_session(Interface& ifc) {
    const auto executor = co_await asio::this_coro::executor;
    std::string bus = ifc.runtime.bus_address.empty() ? dbus::Connection::system_bus_address()
                                                      : ifc.runtime.bus_address;
    auto opened = co_await BluezSession::open(executor, std::move(bus), ifc.runtime.timing);
    if (!opened) co_return std::unexpected(error_text(opened.error()));
    std::shared_ptr<BluezSession> bluez_session = std::move(*opened);

    auto listing = co_await bluez_session->managed_objects();
    if (!listing) co_return std::unexpected(error_text(listing.error()));
    auto chosen = choose_adapter(ifc, bluez::managed_adapters(*listing));
    if (!chosen) co_return std::unexpected(chosen.error());
    BleAdapter adapter = adapter_handle(bluez_session, *chosen);

    auto powered = co_await bluez_session->set_property(adapter.path, bluez::kAdapterInterface,
                                                        "Powered", dbus::Value(true));
    if (!powered) co_return std::unexpected(error_text(powered.error()));
    auto address_value =
        co_await bluez_session->get_property(adapter.path, bluez::kAdapterInterface, "Address");
    if (!address_value) co_return std::unexpected(error_text(address_value.error()));
    std::optional<BleAddress> address;
    if (*address_value)
        if (const auto text = bluez::read_text(**address_value))
            address = bluez::parse_address_text(*text);
    if (!address)
        co_return std::unexpected(fmt::format("adapter {} has no readable address", adapter.name));

    auto [event_tx, event_rx] = channel::bounded<BleEvent>(kBleEventCapacity);
    const std::uint64_t seed = ifc.runtime.seed();
    Session s{ifc,
              adapter,
              BleLoop(ifc.name, ifc.settings, ifc.identity, *address, seed | 1, ifc.stats),
              event_tx,
              std::move(event_rx),
              {},
              nullptr,
              nullptr,
              0,
              std::nullopt,
              0,
              {},
              {},
              std::nullopt};

    // Watched from before the registrations, so that none of BlueZ's changes slips between.
    watch_bluez(s);
    if (ifc.settings.enable_peripheral) {
        auto gatt = co_await register_gatt_application(adapter, event_tx, ifc.name, ifc.identity);
        if (!gatt) co_return std::unexpected(error_text(gatt.error()));
        s.gatt = std::move(*gatt);
        const std::uint8_t free = s.loop.free_slots();
        auto adv = co_await advertise(s, free);
        if (!adv) co_return std::unexpected(error_text(adv.error()));
        s.advertisement = std::move(*adv);
        s.advertised_slots = free;
    }
    // Held by the scanner's completion too, so that it outlives a scanner still unwinding.
    auto scanner_stop = std::make_shared<asio::cancellation_signal>();
    if (ifc.settings.enable_central) {
        const auto interval =
            std::chrono::duration_cast<std::chrono::milliseconds>(ifc.settings.discovery_interval);
        asio::co_spawn(executor, run_ble_scanner(ifc.name, adapter, interval, event_tx),
                       asio::bind_cancellation_slot(scanner_stop->slot(),
                                                    [scanner_stop](std::exception_ptr) {}));
    }
    VORLANE_LOG(kBleTarget, Info,
                "BLE {}: up on {} addr {} name VK-… (peripheral={}, central={}, max_links={})",
                ifc.name, adapter.name, address_text(*address), ifc.settings.enable_peripheral,
                ifc.settings.enable_central, ifc.settings.max_links);
    ifc.ready->set_ready();
    s.origin_ms = ifc.runtime.clock->now_ms();

    SessionResult result = co_await run_main_loop(s);

    if (ifc.settings.enable_central) scanner_stop->emit(asio::cancellation_type::terminal);
    s.watches.clear();
    s.advertisement.reset();
    s.gatt.reset();
    s.bluez_changes->close();
    co_return result;
}

bool driver_gone(const Interface& ifc) {
    return ifc.outbound.is_closed() || ifc.inbound.is_closed();
}

asio::awaitable<void> supervise_ble_session(std::shared_ptr<Interface> ifc) {
    for (;;) {
        SessionResult result = co_await run_ble_session(*ifc);
        if (result) break;
        VORLANE_LOG(kBleTarget, Warn, "BLE {}: BlueZ session failed ({}); retrying in {}s",
                    ifc->name, result.error(), kBleSessionRetry.count());
        co_await ifc->runtime.clock->sleep_ms(
            std::chrono::duration_cast<std::chrono::milliseconds>(kBleSessionRetry).count());
        if (driver_gone(*ifc)) break;
    }
    // The interface is gone: what the driver still queued goes with it.
    ifc->outbound.close();
    while (ifc->outbound.try_receive()) {
    }
}

}  // namespace

std::shared_ptr<BleClock> steady_ble_clock() {
    return std::make_shared<SteadyBleClock>();
}

InterfaceHandle spawn_ble(const asio::any_io_executor& executor, InterfaceId interface_id,
                          std::string name, BleSettings settings, BleIdentity identity,
                          channel::Sender<driver::PeerEvent> peers, BleRuntime runtime) {
    if (!runtime.clock) runtime.clock = steady_ble_clock();
    if (!runtime.seed) {
        runtime.seed = [] {
            const auto bytes = vorlane_core::secure_random().bytes<8>();
            std::uint64_t v = 0;
            for (std::uint8_t b : bytes)
                v = v << 8 | b;
            return v;
        };
    }
    if (!runtime.random) {
        runtime.random = [engine = std::make_shared<std::minstd_rand>(std::random_device{}())] {
            return static_cast<std::uint32_t>((*engine)());
        };
    }
    auto [handle, in_tx, out_rx] = make_interface_handle({.name = name,
                                                          .interface_id = interface_id,
                                                          .kind = InterfaceKind::Ble,
                                                          .capacity = kBleChannelCapacity,
                                                          .ready = false,
                                                          .online = true});
    handle.info.bitrate = kBleBitrate;
    auto ifc = std::make_shared<Interface>(Interface{
        executor, interface_id, std::move(name), std::move(settings), identity, std::move(peers),
        std::move(runtime), std::move(in_tx), std::move(out_rx), handle.stats, handle.ready});
    asio::co_spawn(executor, supervise_ble_session(std::move(ifc)),
                   task_failure_logger(vorlane_core::log::target(kBleTarget), "BLE task"));
    return std::move(handle);
}

}  // namespace vorlane_std::interfaces::ble
