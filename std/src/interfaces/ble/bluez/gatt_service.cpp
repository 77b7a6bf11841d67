#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/log.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/ble/bluez/bluez.hpp"

namespace vorlane_std::interfaces::ble {

using dbus::Value;

namespace {

// Write acquisitions waiting for the write-socket task.
constexpr std::size_t kAcquisitionQueue = 16;
// BlueZ gives MTUs as 16-bit values; a larger figure is not taken for a buffer size.
constexpr std::uint64_t kMaxDatagram = 65535;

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

struct Acquisition {
    BleAddress address;
    std::uint64_t mtu = 0;
    dbus::Responder responder;
};

asio::awaitable<void> run_write_socket_task(std::string label,
                                            channel::Receiver<Acquisition> control,
                                            channel::Sender<BleEvent> events) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto next = co_await channel::async_receive(control);
        if (!next) co_return;
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
            const std::string error = std::strerror(errno);
            VORLANE_LOG(kBleBluezTarget, Warn, "BLE {}: write socket for {} not created: {}", label,
                        address_text(next->address), error);
            next->responder.fail(dbus::Error{"org.bluez.Error.Failed", error});
            continue;
        }
        dbus::UnixFd ours(sv[0]);
        dbus::UnixFd theirs(sv[1]);
        std::vector<Value> reply;
        reply.emplace_back(theirs);
        reply.emplace_back(
            static_cast<std::uint16_t>(std::min<std::uint64_t>(next->mtu, kMaxDatagram)));
        next->responder.reply(std::move(reply));
        VORLANE_LOG(kBleBluezTarget, Debug, "BLE {}: write socket acquired for {} (mtu {})", label,
                    address_text(next->address), next->mtu);
        asio::co_spawn(executor,
                       run_write_socket_reader(std::move(ours), next->address, next->mtu, events),
                       asio::detached);
    }
}

}  // namespace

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
                                 std::shared_ptr<BleNotifySession::Notifier> notifier)
    : adapter_(std::move(adapter)),
      root_(std::move(root)),
      objects_(std::move(objects)),
      notifier_(std::move(notifier)) {}

GattApplication::~GattApplication() {
    notifier_->gone = true;
    objects_.clear();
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
    auto [control_tx, control_rx] = channel::bounded<Acquisition>(kAcquisitionQueue);
    auto acquire = std::make_shared<channel::Sender<Acquisition>>(std::move(control_tx));
    auto tx_events = std::make_shared<channel::Sender<BleEvent>>(events);

    auto characteristic = [&](const BleUuid& uuid, std::span<const std::string_view> f,
                              std::vector<dbus::MethodDef> methods,
                              std::vector<dbus::PropertyDef> extra) {
        dbus::InterfaceDef def{char_iface, std::move(methods), {}};
        def.properties.push_back({"UUID", [t = uuid_text(uuid)] { return Value(t); }});
        def.properties.push_back(
            {"Service", [service] { return Value(dbus::ObjectPath{service}); }});
        def.properties.push_back({"Flags", [list = flags(f)] { return dbus::string_array(list); }});
        for (auto& p : extra)
            def.properties.push_back(std::move(p));
        dbus::ObjectDef object{{std::move(def)}};
        object.allowed_caller = bluez_name;
        return object;
    };

    // TX: reads answer nothing; each StartNotify is one central's notification session.
    std::vector<dbus::MethodDef> tx_methods;
    tx_methods.push_back(
        {"ReadValue", [](const dbus::Message&, dbus::Responder r) { r.reply({Value(Bytes{})}); }});
    tx_methods.push_back(
        {"StartNotify", [notifier, tx_events, executor](const dbus::Message&, dbus::Responder r) {
             r.reply();
             auto session = std::make_shared<BleNotifySession>(notifier);
             // Waiting for room is the main task's back-pressure; it happens off the strand.
             asio::co_spawn(
                 executor,
                 [tx_events, session]() -> asio::awaitable<void> {
                     auto sender = *tx_events;
                     BleEvent event{BleEvent::NotifySession{session}};
                     (void)co_await channel::async_send(sender, std::move(event));
                 },
                 asio::detached);
         }});
    tx_methods.push_back({"StopNotify", [notifier](const dbus::Message&, dbus::Responder r) {
                              ++notifier->stop_epoch;
                              r.reply();
                          }});

    // RX: writes come over acquired sockets; a write request (as a peer's identity write is)
    // comes as WriteValue and is passed on the same way.
    std::vector<dbus::MethodDef> rx_methods;
    rx_methods.push_back(
        {"AcquireWrite", [acquire](const dbus::Message& call, dbus::Responder r) {
             const Value options =
                 call.args.empty() ? Value(dbus::DictValue{"s", "v", {}}) : call.args[0];
             auto address = device_option(options);
             if (!address) {
                 r.fail(dbus::Error{"org.bluez.Error.InvalidArguments", "no device"});
                 return;
             }
             Acquisition a{*address, mtu_option(options, 23), std::move(r)};
             if (acquire->try_send(std::move(a)) != channel::SendResult::Sent)
                 a.responder.fail(dbus::Error{"org.bluez.Error.InProgress", "busy"});
         }});
    rx_methods.push_back(
        {"WriteValue", [tx_events, executor](const dbus::Message& call, dbus::Responder r) {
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
             BleEvent event{BleEvent::PeripheralData{*address, mtu_option(options, 23), *value}};
             asio::co_spawn(
                 executor,
                 [tx_events, event = std::move(event),
                  r = std::move(r)]() mutable -> asio::awaitable<void> {
                     auto sender = *tx_events;
                     (void)co_await channel::async_send(sender, std::move(event));
                     r.reply();
                 },
                 asio::detached);
         }});

    std::vector<dbus::MethodDef> id_methods;
    id_methods.push_back({"ReadValue", [identity](const dbus::Message&, dbus::Responder r) {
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
        tx_path, characteristic(BLE_TX_CHAR_UUID, kBleTxCharFlags, std::move(tx_methods), {})));
    std::vector<dbus::PropertyDef> rx_extra;
    rx_extra.push_back({"WriteAcquired", [] { return Value(true); }});
    objects.push_back(
        conn->export_object(rx_path, characteristic(BLE_RX_CHAR_UUID, kBleRxCharFlags,
                                                    std::move(rx_methods), std::move(rx_extra))));
    objects.push_back(conn->export_object(
        id_path,
        characteristic(BLE_IDENTITY_CHAR_UUID, kBleIdentityCharFlags, std::move(id_methods), {})));

    std::vector<Value> args;
    args.emplace_back(dbus::ObjectPath{root});
    args.push_back(dbus::property_dict({}));
    auto registered = co_await adapter.session->call(adapter.path, bluez::kGattManagerInterface,
                                                     "RegisterApplication", std::move(args));
    if (!registered) {
        notifier->gone = true;
        co_return std::unexpected(registered.error());
    }
    asio::co_spawn(executor, run_write_socket_task(label, std::move(control_rx), std::move(events)),
                   asio::detached);
    co_return std::make_unique<GattApplication>(std::move(adapter), root, std::move(objects),
                                                std::move(notifier));
}

asio::awaitable<void> run_write_socket_reader(dbus::UnixFd socket, BleAddress address,
                                              std::uint64_t mtu, channel::Sender<BleEvent> events) {
    const auto executor = co_await asio::this_coro::executor;
    const int fd = socket.release();
    asio::posix::stream_descriptor descriptor(executor, fd);
    descriptor.non_blocking(true);
    Bytes buffer(static_cast<std::size_t>(std::min(mtu, kMaxDatagram)));
    for (;;) {
        const ssize_t n = ::recv(descriptor.native_handle(), buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            std::error_code ec;
            co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            continue;
        }
        if (n <= 0) break;
        BleEvent event{
            BleEvent::PeripheralData{address, mtu, Bytes(buffer.begin(), buffer.begin() + n)}};
        if (co_await channel::async_send(events, std::move(event)) == channel::SendResult::Closed)
            co_return;
    }
    BleEvent closed{BleEvent::PeripheralWriteClosed{address}};
    (void)co_await channel::async_send(events, std::move(closed));
}

}  // namespace vorlane_std::interfaces::ble
