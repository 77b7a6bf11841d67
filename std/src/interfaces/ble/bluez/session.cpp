/*
 * Opens a D-Bus connection to BlueZ, adds matches for BlueZ's InterfacesAdded, InterfacesRemoved
 * and PropertiesChanged signals, tracks the service name, and then wraps method calls, property
 * Get and Set, and GetManagedObjects with the session's default call timeout. Discovery on an
 * adapter is shared through a per-adapter record guarded by mu_. Each DiscoverySession counts as
 * one holder. A holder that finds discovery stopped sends the stored filter and starts it, and the
 * last holder to be destroyed stops it. Device events from signals pass through a Feed that holds
 * them back until the listing of devices BlueZ already knows has been sent. OrderedEvents hands
 * BLE events through a bounded queue to one coroutine, which sends them in queue order.
 */
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "std/src/channel/async.hpp"
#include "std/src/interfaces/ble/bluez/bluez.hpp"

namespace vorlane_std::interfaces::ble {

using dbus::Error;
using dbus::Message;
using dbus::Result;
using dbus::Value;

namespace {

// This is both the capacity of a discovery session's device-event channel and the most events a
// Feed holds before its listing; a Feed drops events past that.
constexpr std::size_t kDeviceEventCapacity = 256;

// Matches only signals whose sender is the BlueZ service, with the given interface and member;
// callers narrow the rule further with a path, path namespace or arg0.
dbus::MatchRule bluez_rule(std::string_view interface, std::string_view member) {
    dbus::MatchRule r;
    r.sender = bluez::kBluezService;
    r.interface = interface;
    r.member = member;
    return r;
}

// Sends one queued item at a time and waits for room on `events`, so events leave in the order
// they were queued. Each responder is answered only after its event's send has finished. The
// coroutine ends when async_receive gives no item or when a send finds the event channel closed.
asio::awaitable<void> pass_on_in_order(channel::Receiver<OrderedEvents::Item> queue,
                                       channel::Sender<BleEvent> events) {
    for (;;) {
        auto next = co_await channel::async_receive(queue);
        if (!next) co_return;
        const auto sent = co_await channel::async_send(events, std::move(next->event));
        // The reply goes out even when the send found the channel closed, so the message's sender
        // gets its answer either way.
        if (next->responder) next->responder.reply();
        if (sent == channel::SendResult::Closed) co_return;
    }
}

}  // namespace

OrderedEvents::OrderedEvents(const asio::any_io_executor& executor,
                             channel::Sender<BleEvent> events, std::size_t capacity)
    : OrderedEvents(executor, std::move(events), channel::bounded<Item>(capacity)) {}

// The queue's sender stays with this object. Its receiver moves into a detached coroutine on
// `executor`, which runs until the queue or the event channel closes.
OrderedEvents::OrderedEvents(const asio::any_io_executor& executor,
                             channel::Sender<BleEvent> events,
                             std::pair<channel::Sender<Item>, channel::Receiver<Item>> queue)
    : queue_(std::move(queue.first)) {
    asio::co_spawn(executor, pass_on_in_order(std::move(queue.second), std::move(events)),
                   asio::detached);
}

// This never waits. It returns false when the bounded queue is full or closed, and in that case
// the event is not passed on.
bool OrderedEvents::pass_on(BleEvent event, dbus::Responder responder) const {
    return queue_.try_send(Item{std::move(event), std::move(responder)}) ==
           channel::SendResult::Sent;
}

// After the close, async_receive gives no further item, so the forwarding coroutine ends.
void OrderedEvents::close() {
    queue_.close();
}

// The three matches are added one after another, and the first failure returns its error with no
// session made. Tracking the BlueZ name comes last, and only after that does the session take the
// connection.
asio::awaitable<Result<std::shared_ptr<BluezSession>>> BluezSession::open(
    const asio::any_io_executor& executor, std::string bus_address, BluezTiming timing) {
    auto connection = co_await dbus::Connection::open(executor, std::move(bus_address));
    if (!connection) co_return std::unexpected(connection.error());
    for (auto [iface, member] :
         {std::pair{dbus::kObjectManagerInterface, std::string_view("InterfacesAdded")},
          std::pair{dbus::kObjectManagerInterface, std::string_view("InterfacesRemoved")},
          std::pair{dbus::kPropertiesInterface, std::string_view("PropertiesChanged")}}) {
        const dbus::MatchRule rule = bluez_rule(iface, member);
        auto added = co_await (*connection)->add_match(rule);
        if (!added) co_return std::unexpected(added.error());
    }
    auto tracked = co_await (*connection)->track_name(std::string(bluez::kBluezService));
    if (!tracked) co_return std::unexpected(tracked.error());
    co_return std::shared_ptr<BluezSession>(new BluezSession(std::move(*connection), timing));
}

// Every call is addressed to the BlueZ service. With no timeout given, timing_.call applies.
asio::awaitable<Result<Message>> BluezSession::call(
    std::string path, std::string_view interface, std::string member, std::vector<Value> args,
    std::optional<std::chrono::milliseconds> timeout) {
    Message m = dbus::method_call(std::string(bluez::kBluezService), std::move(path),
                                  std::string(interface), std::move(member), std::move(args));
    co_return co_await connection_->call(std::move(m), timeout.value_or(timing_.call));
}

// Calls Properties.Get. An InvalidArgs error gives an empty optional, and other errors pass
// through unchanged. A reply with no arguments becomes a Failed error, and otherwise the first
// argument is unwrapped from its variant.
asio::awaitable<std::expected<std::optional<Value>, Error>> BluezSession::get_property(
    std::string path, std::string_view interface, std::string name) {
    std::vector<Value> args;
    args.emplace_back(std::string(interface));
    args.emplace_back(std::move(name));
    auto r = co_await call(std::move(path), dbus::kPropertiesInterface, "Get", std::move(args));
    if (!r) {
        if (r.error().name == dbus::kErrorInvalidArgs) co_return std::optional<Value>{};
        co_return std::unexpected(r.error());
    }
    if (r->args.empty())
        co_return std::unexpected(Error{std::string(dbus::kErrorFailed), "empty Get reply"});
    co_return std::optional<Value>(dbus::unwrap(r->args[0]));
}

asio::awaitable<Result<void>> BluezSession::set_property(std::string path,
                                                         std::string_view interface,
                                                         std::string name, Value value) {
    std::vector<Value> args;
    args.emplace_back(std::string(interface));
    args.emplace_back(std::move(name));
    // Set takes the value wrapped in a variant, after the interface and the property name.
    args.push_back(dbus::variant(std::move(value)));
    auto r = co_await call(std::move(path), dbus::kPropertiesInterface, "Set", std::move(args));
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void>{};
}

asio::awaitable<Result<Message>> BluezSession::managed_objects() {
    // Asked of the root object path with the default timeout, this lists every object BlueZ
    // exports, not only one adapter's.
    co_return co_await call("/", dbus::kObjectManagerInterface, "GetManagedObjects");
}

// The filter is only stored here. It reaches BlueZ when a later open_discovery finds discovery not
// running on that adapter, so it does not affect a discovery already running.
void BluezSession::install_discovery_filter(const std::string& adapter_path,
                                            DiscoveryFilter filter) {
    std::lock_guard lock(mu_);
    discovery_[adapter_path].filter = std::move(filter);
}

BleAdapter adapter_handle(std::shared_ptr<BluezSession> session, std::string name) {
    BleAdapter a;
    // The object path is built from the name, e.g. "hci0" gives "/org/bluez/hci0".
    a.path = "/org/bluez/" + name;
    a.name = std::move(name);
    a.session = std::move(session);
    return a;
}

BleDevice device_for_address(const BleAdapter& adapter, const BleAddress& address) {
    // The path comes from the adapter path and the address alone; nothing is asked of BlueZ, so
    // the device may not exist.
    return BleDevice{adapter, bluez::device_path(adapter.path, address), address};
}

// Device events from the subscriptions, held back until the listing of the devices BlueZ
// already knows has gone first.
struct DiscoverySession::Feed {
    explicit Feed(channel::Sender<DeviceEvent> t) : tx(std::move(t)) {}
    std::mutex mu;
    // Set once, by list_first; until then push holds events instead of sending them.
    bool listed = false;
    std::vector<DeviceEvent> held;
    channel::Sender<DeviceEvent> tx;

    // Called from the signal handlers, possibly while list_first runs; the shared mutex decides
    // which events come after the listing.
    void push(DeviceEvent e) {
        std::lock_guard lock(mu);
        if (!listed) {
            if (held.size() < kDeviceEventCapacity) held.push_back(std::move(e));
            return;
        }
        // A session that does not keep up loses events rather than holding the bus up; the
        // devices come again in the next session's listing.
        (void)tx.try_send(std::move(e));
    }
    // The listing goes first and the held events after it, all under the lock push takes, so no
    // live event can slip ahead of either. A send that finds the channel full or closed drops its
    // event.
    void list_first(std::vector<DeviceEvent> listing) {
        std::lock_guard lock(mu);
        for (auto& e : listing)
            (void)tx.try_send(std::move(e));
        for (auto& e : held)
            (void)tx.try_send(std::move(e));
        held.clear();
        listed = true;
    }
};

DiscoveryFilter scanner_filter() {
    // Filters discovery to LE devices that advertise the service UUID, given as canonical text.
    return DiscoveryFilter{{uuid_text(BLE_SERVICE_UUID)}, "le"};
}

// The function first takes a hold on the adapter's discovery and reads its filter under the
// session lock. It subscribes to the device signals before starting discovery or listing devices,
// so a device that appears in between is held by the feed rather than missed. It starts discovery
// only for a holder that found it stopped, and it releases the feed with the listing last.
asio::awaitable<Result<std::unique_ptr<DiscoverySession>>> open_discovery(
    const BleAdapter& adapter) {
    auto& session = *adapter.session;
    DiscoveryFilter filter;
    bool start = false;
    {
        std::lock_guard lock(session.mu_);
        auto& d = session.discovery_[adapter.path];
        // A holder that finds discovery already running reuses it and sends no filter.
        start = !d.running;
        filter = d.filter;
        ++d.holders;
    }
    // Held from here: a failure below gives the hold back through the session's destructor,
    // which stops discovery only when it was running.
    auto [tx, rx] = channel::bounded<DeviceEvent>(kDeviceEventCapacity);
    std::unique_ptr<DiscoverySession> ds(new DiscoverySession(adapter, std::move(rx)));
    // The feed is shared by every handler and by the listing below, so it lives as long as any
    // subscription still refers to it.
    auto feed = std::make_shared<DiscoverySession::Feed>(std::move(tx));
    const auto& conn = session.connection();
    ds->subscriptions_.push_back(conn->subscribe(
        bluez_rule(dbus::kObjectManagerInterface, "InterfacesAdded"),
        [feed, path = adapter.path](const Message& m) {
            if (auto dev = bluez::added_device(m, path))
                feed->push(DeviceEvent{DeviceEvent::Kind::Added, dev->path, dev->address});
        }));
    ds->subscriptions_.push_back(
        conn->subscribe(bluez_rule(dbus::kObjectManagerInterface, "InterfacesRemoved"),
                        [feed, path = adapter.path](const Message& m) {
                            // InterfacesRemoved carries the object path as its first argument. A
                            // message without one, or whose first argument is not an object path,
                            // is ignored, as is a path that gives no device address under this
                            // adapter.
                            if (m.args.empty()) return;
                            const auto* p = dbus::get_if<dbus::ObjectPath>(m.args[0]);
                            if (!p) return;
                            if (auto a = bluez::device_address_from_path(path, p->path))
                                feed->push(DeviceEvent{DeviceEvent::Kind::Removed, p->path, *a});
                        }));
    {
        dbus::MatchRule r = bluez_rule(dbus::kPropertiesInterface, "PropertiesChanged");
        // Only the adapter object's own changes on the Adapter interface are matched, because arg0
        // of PropertiesChanged is the interface name.
        r.path = adapter.path;
        r.arg0 = bluez::kAdapterInterface;
        ds->subscriptions_.push_back(conn->subscribe(r, [feed](const Message& m) {
            feed->push(DeviceEvent{DeviceEvent::Kind::AdapterChanged, m.path, {}});
        }));
    }
    {
        // BlueZ keeps a device it knows and clears its RSSI when discovery stops; the next
        // advertisement it hears is a change of RSSI (or of the advertised data) on that
        // device, not a new one.
        dbus::MatchRule r = bluez_rule(dbus::kPropertiesInterface, "PropertiesChanged");
        // The path namespace matches the adapter path and every object under it, which includes
        // all of its devices.
        r.path_namespace = adapter.path;
        r.arg0 = bluez::kDeviceInterface;
        ds->subscriptions_.push_back(
            conn->subscribe(r, [feed, path = adapter.path](const Message& m) {
                if (!bluez::advertisement_heard(m)) return;
                if (auto a = bluez::device_address_from_path(path, m.path))
                    feed->push(DeviceEvent{DeviceEvent::Kind::Heard, m.path, *a});
            }));
    }
    if (start) {
        DiscoveryFilter f = filter;
        // When the filter names neither UUIDs nor a transport, "auto" is sent as the transport
        // instead of an empty string.
        if (f.uuids.empty() && f.transport.empty()) f.transport = "auto";
        std::vector<Value> args;
        args.push_back(dbus::property_dict(
            {{"UUIDs", dbus::string_array(f.uuids)}, {"Transport", Value(f.transport)}}));
        auto set = co_await session.call(adapter.path, bluez::kAdapterInterface,
                                         "SetDiscoveryFilter", std::move(args));
        if (!set) co_return std::unexpected(set.error());
        auto started =
            co_await session.call(adapter.path, bluez::kAdapterInterface, "StartDiscovery");
        if (!started) co_return std::unexpected(started.error());
        // running is set only after both SetDiscoveryFilter and StartDiscovery succeeded.
        std::lock_guard lock(session.mu_);
        session.discovery_[adapter.path].running = true;
    }
    // A failed listing is not an error: the feed is released with no known devices, followed by
    // whatever it has held.
    auto listing = co_await session.managed_objects();
    std::vector<DeviceEvent> known;
    if (listing)
        for (auto& d : bluez::managed_devices(*listing, adapter.path))
            known.push_back(DeviceEvent{DeviceEvent::Kind::Added, std::move(d.path), d.address});
    feed->list_first(std::move(known));
    co_return ds;
}

DiscoverySession::~DiscoverySession() {
    // The subscriptions are dropped first so that no more events reach the feed, and only then is
    // the hold given back.
    subscriptions_.clear();
    auto session = adapter_.session;
    bool stop = false;
    {
        std::lock_guard lock(session->mu_);
        auto& d = session->discovery_[adapter_.path];
        // Only the holder that brings the count to zero while discovery runs clears running, and
        // it does so under the lock, so only one StopDiscovery is sent for it.
        stop = --d.holders == 0 && d.running;
        if (stop) d.running = false;
    }
    if (!stop) return;
    // A destructor cannot wait, so StopDiscovery runs detached on the connection's strand. The
    // lambda's copy of the shared_ptr keeps the session alive until the call ends, and the call's
    // result is ignored.
    asio::co_spawn(
        session->connection()->strand(),
        [session, path = adapter_.path]() -> asio::awaitable<void> {
            (void)co_await session->call(path, bluez::kAdapterInterface, "StopDiscovery");
        },
        asio::detached);
}

// Reads the device's AddressType; a failed read, an absent property or a value that is not a
// string each give Unknown.
asio::awaitable<BleAddressKind> device_address_kind(const BleDevice& device) {
    auto r = co_await device.adapter.session->get_property(device.path, bluez::kDeviceInterface,
                                                           "AddressType");
    if (!r || !*r) co_return BleAddressKind::Unknown;
    const auto* text = dbus::get_if<std::string>(**r);
    if (!text) co_return BleAddressKind::Unknown;
    co_return address_kind_from_type(*text, device.address);
}

asio::awaitable<BleAddressKind> lookup_address_kind(const BleAdapter& adapter,
                                                    const BleAddress& address) {
    co_return co_await device_address_kind(device_for_address(adapter, address));
}

}  // namespace vorlane_std::interfaces::ble
