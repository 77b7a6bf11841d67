#include <atomic>
#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/src/log.hpp"
#include "std/src/interfaces/ble/bluez/bluez.hpp"

namespace vorlane_std::interfaces::ble {

using dbus::Value;

namespace {

// What waits for the main task: centrals' writes, arrivals and ends, in the order BlueZ told
// them. Beyond this a write is refused (its central's message is then lost and reassembled
// short); the main task takes one per turn, and BlueZ sends no faster than the radio.
constexpr std::size_t kForwardQueue = 1024;
constexpr std::uint64_t kDefaultAttMtu = 23;

std::string path_element(std::string_view label) {
    std::string out;
    for (char c : label)
        out.push_back(
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_');
    return out.empty() ? std::string("ble") : out;
}

std::vector<std::string> flags(std::span<const std::string_view> list) {
    return {list.begin(), list.end()};
}

// The central's address from a request's "device" option; none when it names no device.
std::optional<BleAddress> device_option(const Value& options) {
    const Value* d = dbus::dict_find(options, "device");
    if (!d) return std::nullopt;
    const auto* p = dbus::get_if<dbus::ObjectPath>(*d);
    if (!p) return std::nullopt;
    const auto slash = p->path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return bluez::device_address_from_path(std::string_view(p->path).substr(0, slash), p->path);
}

std::uint64_t mtu_option(const Value& options, std::uint64_t fallback) {
    if (const Value* m = dbus::dict_find(options, "mtu"))
        if (const auto* q = dbus::get_if<std::uint16_t>(*m)) return *q;
    return fallback;
}

}  // namespace

// The centrals BlueZ told us about in requests to our service. Each request names its central
// ("device"), and BlueZ gives every central's writes as WriteValue calls of their own (without
// WriteAcquired it hands out no write socket, which before 5.69 it shares among all centrals).
// A central's connection ends when BlueZ reports its device no longer connected, or removes it.
struct GattCentrals {
    explicit GattCentrals(OrderedEvents f) : forward(std::move(f)) {}

    // True when `address` was not known yet.
    bool note(const BleAddress& address) {
        std::lock_guard lock(mu);
        return known.insert(address_key(address)).second;
    }
    bool forget(const BleAddress& address) {
        std::lock_guard lock(mu);
        return known.erase(address_key(address)) > 0;
    }
    void forget_all() {
        std::lock_guard lock(mu);
        known.clear();
    }
    bool pass_on(BleEvent event, dbus::Responder responder = {}) {
        return forward.pass_on(std::move(event), std::move(responder));
    }
    // The device at `path` is gone or no longer connected: its central's end, when it was one.
    void ended(const std::string& adapter_path, const std::string& path) {
        auto address = bluez::device_address_from_path(adapter_path, path);
        if (address && forget(*address))
            (void)pass_on(BleEvent{BleEvent::PeripheralWriteClosed{*address}});
    }

    std::mutex mu;
    std::set<std::uint64_t> known;
    OrderedEvents forward;
};

struct BleNotifySession::Notifier {
    std::shared_ptr<dbus::Connection> connection;
    std::string path;
    // Counts StartNotify calls and StopNotify; sessions older than the last StopNotify are
    // stopped (BlueZ stops notifying only when no central is subscribed any more).
    std::atomic<std::uint64_t> stop_epoch{0};
    std::atomic<bool> gone{false};
};

BleNotifySession::BleNotifySession(std::shared_ptr<Notifier> n)
    : notifier_(std::move(n)), started_epoch_(notifier_ ? notifier_->stop_epoch.load() : 0) {}

bool BleNotifySession::stopped() const {
    return !notifier_ || notifier_->gone.load() || notifier_->stop_epoch.load() != started_epoch_;
}

dbus::Result<void> BleNotifySession::notify(const Bytes& value) {
    if (stopped())
        return std::unexpected(
            dbus::Error{"org.bluez.Error.NotPermitted", "notifications stopped"});
    return notifier_->connection->emit_properties_changed(
        notifier_->path, std::string(bluez::kGattCharacteristicInterface),
        {{"Value", Value(value)}});
}

const std::string& BleNotifySession::characteristic_path() const {
    return notifier_->path;
}

GattApplication::GattApplication(BleAdapter adapter, std::string root,
                                 std::vector<dbus::Registration> objects,
                                 std::shared_ptr<BleNotifySession::Notifier> notifier,
                                 std::shared_ptr<GattCentrals> centrals)
    : adapter_(std::move(adapter)),
      root_(std::move(root)),
      objects_(std::move(objects)),
      notifier_(std::move(notifier)),
      centrals_(std::move(centrals)) {}

GattApplication::~GattApplication() {
    notifier_->gone = true;
    objects_.clear();
    // What the queue to the main task holds still goes on; then its task ends.
    centrals_->forward.close();
    auto session = adapter_.session;
    asio::co_spawn(
        session->connection()->strand(),
        [session, path = adapter_.path, root = root_]() -> asio::awaitable<void> {
            std::vector<Value> args;
            args.emplace_back(dbus::ObjectPath{root});
            (void)co_await session->call(path, bluez::kGattManagerInterface,
                                         "UnregisterApplication", std::move(args));
        },
        asio::detached);
}

void GattApplication::bluez_lost() {
    ++notifier_->stop_epoch;
    centrals_->forget_all();
}

asio::awaitable<dbus::Result<void>> register_application(const BleAdapter& adapter,
                                                         const std::string& root) {
    std::vector<Value> args;
    args.emplace_back(dbus::ObjectPath{root});
    args.push_back(dbus::property_dict({}));
    auto r = co_await adapter.session->call(adapter.path, bluez::kGattManagerInterface,
                                            "RegisterApplication", std::move(args));
    if (!r) co_return std::unexpected(r.error());
    co_return dbus::Result<void>{};
}

asio::awaitable<dbus::Result<void>> GattApplication::register_again() {
    // What BlueZ held of the last registration is gone with it: its centrals and
    // subscriptions.
    bluez_lost();
    auto r = co_await register_application(adapter_, root_);
    // BlueZ kept it after all.
    if (!r && r.error().name == "org.bluez.Error.AlreadyExists") co_return dbus::Result<void>{};
    co_return r;
}

asio::awaitable<dbus::Result<std::unique_ptr<GattApplication>>> register_gatt_application(
    BleAdapter adapter, channel::Sender<BleEvent> events, std::string label, BleIdentity identity) {
    const auto executor = co_await asio::this_coro::executor;
    const auto& conn = adapter.session->connection();
    const std::string root = "/org/vorlane/" + path_element(label);
    const std::string service = root + "/service0";
    const std::string tx_path = service + "/char0";
    const std::string rx_path = service + "/char1";
    const std::string id_path = service + "/char2";
    const std::string bluez_name(bluez::kBluezService);
    const std::string char_iface(bluez::kGattCharacteristicInterface);

    auto notifier = std::make_shared<BleNotifySession::Notifier>();
    notifier->connection = conn;
    notifier->path = tx_path;
    // Started at once: nothing reaches it before the registration below lets BlueZ call.
    auto centrals = std::make_shared<GattCentrals>(OrderedEvents(executor, events, kForwardQueue));

    auto characteristic = [&](const BleUuid& uuid, std::span<const std::string_view> f,
                              std::vector<dbus::MethodDef> methods) {
        dbus::InterfaceDef def{char_iface, std::move(methods), {}};
        def.properties.push_back({"UUID", [t = uuid_text(uuid)] { return Value(t); }});
        def.properties.push_back(
            {"Service", [service] { return Value(dbus::ObjectPath{service}); }});
        def.properties.push_back({"Flags", [list = flags(f)] { return dbus::string_array(list); }});
        dbus::ObjectDef object{{std::move(def)}};
        object.allowed_caller = bluez_name;
        return object;
    };
    // A read names the central reading: one that is new is connecting to us.
    auto reading = [centrals](const dbus::Message& call) {
        if (call.args.empty()) return;
        if (auto address = device_option(call.args[0]))
            if (centrals->note(*address))
                (void)centrals->pass_on(BleEvent{BleEvent::PeripheralConnected{*address}});
    };

    // TX: reads answer nothing; each StartNotify is one central's notification session.
    std::vector<dbus::MethodDef> tx_methods;
    tx_methods.push_back({"ReadValue", [reading](const dbus::Message& call, dbus::Responder r) {
                              reading(call);
                              r.reply({Value(Bytes{})});
                          }});
    // In order with the writes: a central subscribes before it writes its identity, so its
    // link, once up, has the session to be notified through.
    tx_methods.push_back(
        {"StartNotify", [notifier, centrals](const dbus::Message&, dbus::Responder r) {
             r.reply();
             auto session = std::make_shared<BleNotifySession>(notifier);
             (void)centrals->pass_on(BleEvent{BleEvent::NotifySession{std::move(session)}});
         }});
    tx_methods.push_back({"StopNotify", [notifier](const dbus::Message&, dbus::Responder r) {
                              ++notifier->stop_epoch;
                              r.reply();
                          }});

    // RX: every write, request or command, comes as WriteValue naming its central; it is
    // answered once the main task has taken it.
    std::vector<dbus::MethodDef> rx_methods;
    rx_methods.push_back(
        {"WriteValue", [centrals](const dbus::Message& call, dbus::Responder r) {
             const auto* value = call.args.empty() ? nullptr : dbus::get_if<Bytes>(call.args[0]);
             const Value options =
                 call.args.size() < 2 ? Value(dbus::DictValue{"s", "v", {}}) : call.args[1];
             auto address = device_option(options);
             if (!value || !address) {
                 r.fail(dbus::Error{"org.bluez.Error.InvalidArguments", "bad write"});
                 return;
             }
             if (value->empty()) {
                 r.reply();
                 return;
             }
             (void)centrals->note(*address);
             BleEvent event{
                 BleEvent::PeripheralData{*address, mtu_option(options, kDefaultAttMtu), *value}};
             if (!centrals->pass_on(std::move(event), r))
                 r.fail(dbus::Error{"org.bluez.Error.Failed", "too many writes waiting"});
         }});

    std::vector<dbus::MethodDef> id_methods;
    id_methods.push_back(
        {"ReadValue", [reading, identity](const dbus::Message& call, dbus::Responder r) {
             reading(call);
             r.reply({Value(Bytes(identity.begin(), identity.end()))});
         }});

    std::vector<dbus::Registration> objects;
    dbus::ObjectDef root_def;
    root_def.object_manager = true;
    root_def.allowed_caller = bluez_name;
    objects.push_back(conn->export_object(root, root_def));
    dbus::ObjectDef service_def{
        {dbus::InterfaceDef{std::string(bluez::kGattServiceInterface),
                            {},
                            {{"UUID", [] { return Value(uuid_text(BLE_SERVICE_UUID)); }},
                             {"Primary", [] { return Value(true); }}}}}};
    service_def.allowed_caller = bluez_name;
    objects.push_back(conn->export_object(service, service_def));
    objects.push_back(conn->export_object(
        tx_path, characteristic(BLE_TX_CHAR_UUID, kBleTxCharFlags, std::move(tx_methods))));
    objects.push_back(conn->export_object(
        rx_path, characteristic(BLE_RX_CHAR_UUID, kBleRxCharFlags, std::move(rx_methods))));
    objects.push_back(conn->export_object(
        id_path,
        characteristic(BLE_IDENTITY_CHAR_UUID, kBleIdentityCharFlags, std::move(id_methods))));

    // A central's end: its device no longer connected, or removed.
    {
        dbus::MatchRule changed;
        changed.sender = bluez_name;
        changed.path_namespace = adapter.path;
        changed.interface = dbus::kPropertiesInterface;
        changed.member = "PropertiesChanged";
        changed.arg0 = bluez::kDeviceInterface;
        objects.push_back(
            conn->subscribe(changed, [centrals, path = adapter.path](const dbus::Message& m) {
                auto c = bluez::changed_property(m, bluez::kDeviceInterface, "Connected");
                const bool* connected = c ? dbus::get_if<bool>(*c) : nullptr;
                if (connected && !*connected) centrals->ended(path, m.path);
            }));
        dbus::MatchRule removed;
        removed.sender = bluez_name;
        removed.interface = dbus::kObjectManagerInterface;
        removed.member = "InterfacesRemoved";
        objects.push_back(
            conn->subscribe(removed, [centrals, path = adapter.path](const dbus::Message& m) {
                if (auto device = bluez::removed_device(m)) centrals->ended(path, *device);
            }));
    }

    auto registered = co_await register_application(adapter, root);
    if (!registered) {
        notifier->gone = true;
        centrals->forward.close();
        co_return std::unexpected(registered.error());
    }
    co_return std::make_unique<GattApplication>(std::move(adapter), root, std::move(objects),
                                                std::move(notifier), std::move(centrals));
}

}  // namespace vorlane_std::interfaces::ble
