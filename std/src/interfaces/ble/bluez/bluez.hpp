// The BLE interface's client layer over BlueZ on the D-Bus system bus, and the tasks that talk
// to BlueZ: the scanner, the local GATT service with the centrals it serves, the central
// links, the advertisement and the address-kind reads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "std/src/channel/queue.hpp"
#include "std/src/dbus/connection.hpp"
#include "std/src/interfaces/ble/bluez/properties.hpp"
#include "std/src/interfaces/ble/links/events.hpp"

namespace vorlane_std::interfaces::ble {

// The times the BlueZ tasks keep. Tests shorten them; the defaults are the interface's own.
struct BluezTiming {
    // How long one discovery session stays open.
    std::chrono::milliseconds discovery_session{2000};
    // The limit on a central link's whole set-up.
    std::chrono::milliseconds central_setup{20000};
    // The limit on RegisterAdvertisement.
    std::chrono::milliseconds advertisement_call{120000};
    // Every other BlueZ call (libdbus's own default).
    std::chrono::milliseconds call{25000};
};

// A discovery filter as SetDiscoveryFilter takes it.
struct DiscoveryFilter {
    std::vector<std::string> uuids;
    std::string transport = "auto";
};

class DiscoverySession;
struct BleAdapter;

// Messages for the main task from handlers that must not wait (those of D-Bus signals and
// exported methods): queued in the order given and passed on one at a time, each waiting for
// room in the main task's channel, so that none overtakes another. A request that waits for its
// message to be taken is answered then. Copies share the queue.
class OrderedEvents {
public:
    struct Item {
        BleEvent event;
        dbus::Responder responder;
    };

    // Starts the task that passes the queued messages on to `events`.
    OrderedEvents(const asio::any_io_executor& executor, channel::Sender<BleEvent> events,
                  std::size_t capacity);
    // False when the queue is full or closed (the message is dropped, the request left).
    bool pass_on(BleEvent event, dbus::Responder responder = {}) const;
    // Ends the task once it has passed on what the queue holds.
    void close();

private:
    OrderedEvents(const asio::any_io_executor& executor, channel::Sender<BleEvent> events,
                  std::pair<channel::Sender<Item>, channel::Receiver<Item>> queue);

    // Sending through a copy is the same as through the original; handlers hold const ones.
    mutable channel::Sender<Item> queue_;
};

// One system-bus connection with the signal subscriptions the BLE tasks rely on, shared by
// every adapter handle of one BLE interface session.
class BluezSession : public std::enable_shared_from_this<BluezSession> {
public:
    // Connects to the bus at `bus_address`, adds the match rules for InterfacesAdded,
    // InterfacesRemoved and PropertiesChanged from org.bluez (in that order) and follows the
    // owner of org.bluez, whose signals alone are taken.
    static asio::awaitable<dbus::Result<std::shared_ptr<BluezSession>>> open(
        const asio::any_io_executor& executor, std::string bus_address, BluezTiming timing = {});

    const std::shared_ptr<dbus::Connection>& connection() const { return connection_; }
    const BluezTiming& timing() const { return timing_; }

    // A method call on a BlueZ object (default limit: timing().call).
    asio::awaitable<dbus::Result<dbus::Message>> call(
        std::string path, std::string_view interface, std::string member,
        std::vector<dbus::Value> args = {},
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // A property read: none when BlueZ answers InvalidArgs (the property is absent).
    asio::awaitable<std::expected<std::optional<dbus::Value>, dbus::Error>> get_property(
        std::string path, std::string_view interface, std::string name);
    asio::awaitable<dbus::Result<void>> set_property(std::string path, std::string_view interface,
                                                     std::string name, dbus::Value value);
    // GetManagedObjects of BlueZ's root object.
    asio::awaitable<dbus::Result<dbus::Message>> managed_objects();

    // The filter every later discovery session on `adapter_path` starts with.
    void install_discovery_filter(const std::string& adapter_path, DiscoveryFilter filter);

private:
    friend class DiscoverySession;
    friend asio::awaitable<dbus::Result<std::unique_ptr<DiscoverySession>>> open_discovery(
        const BleAdapter& adapter);

    BluezSession(std::shared_ptr<dbus::Connection> c, BluezTiming t)
        : connection_(std::move(c)), timing_(t) {}

    struct AdapterDiscovery {
        DiscoveryFilter filter;
        int holders = 0;
        // Discovery was started by this process and not stopped since.
        bool running = false;
    };

    std::shared_ptr<dbus::Connection> connection_;
    BluezTiming timing_;
    std::mutex mu_;
    std::map<std::string, AdapterDiscovery> discovery_;
};

// One adapter (its name, "hci0", and object path, "/org/bluez/hci0") with the session every
// call on it goes through. Copies share the session.
struct BleAdapter {
    std::string name;
    std::string path;
    std::shared_ptr<BluezSession> session;
};

// The adapter handle for `name`.
BleAdapter adapter_handle(std::shared_ptr<BluezSession> session, std::string name);

// A remote device object below an adapter.
struct BleDevice {
    BleAdapter adapter;
    std::string path;
    BleAddress address;
};
BleDevice device_for_address(const BleAdapter& adapter, const BleAddress& address);

// What a discovery session reports: a device BlueZ holds or added, one it heard again (a
// change of RSSI or of what it advertises on a device it already held), one it removed, and a
// change of the adapter.
struct DeviceEvent {
    enum class Kind : std::uint8_t { Added, Removed, AdapterChanged, Heard };
    Kind kind = Kind::Added;
    std::string path;
    BleAddress address;
};

// A running discovery on one adapter, shared with every other holder in the process; the
// last one to go stops discovery (posted, not awaited). Device events: first every device
// BlueZ already holds below the adapter, then those it adds, hears again or removes.
class DiscoverySession {
public:
    ~DiscoverySession();
    DiscoverySession(const DiscoverySession&) = delete;
    DiscoverySession& operator=(const DiscoverySession&) = delete;

    // The next event; none once the connection has gone.
    channel::Receiver<DeviceEvent>& events() { return rx_; }

private:
    friend asio::awaitable<dbus::Result<std::unique_ptr<DiscoverySession>>> open_discovery(
        const BleAdapter& adapter);
    struct Feed;
    DiscoverySession(BleAdapter adapter, channel::Receiver<DeviceEvent> rx)
        : adapter_(std::move(adapter)), rx_(std::move(rx)) {}

    BleAdapter adapter_;
    channel::Receiver<DeviceEvent> rx_;
    std::vector<dbus::Registration> subscriptions_;
};

// Starts discovery on the adapter (SetDiscoveryFilter with its installed filter, then
// StartDiscovery), or joins the one this process already runs there.
asio::awaitable<dbus::Result<std::unique_ptr<DiscoverySession>>> open_discovery(
    const BleAdapter& adapter);

// The discovery filter of the scanner: our service UUID over LE, nothing else.
DiscoveryFilter scanner_filter();

// The scanner task: 2 s discovery sessions (BluezTiming::discovery_session) separated by
// `discovery_interval`, one BleEvent::Sighting per device listed, added or heard again. Ends
// when `events` closes.
asio::awaitable<void> run_ble_scanner(std::string name, BleAdapter adapter,
                                      std::chrono::milliseconds discovery_interval,
                                      channel::Sender<BleEvent> events);

// The kind of the device's address from its AddressType; Unknown for any failure.
asio::awaitable<BleAddressKind> device_address_kind(const BleDevice& device);
// The same for the device of `address` on the adapter.
asio::awaitable<BleAddressKind> lookup_address_kind(const BleAdapter& adapter,
                                                    const BleAddress& address);

}  // namespace vorlane_std::interfaces::ble

namespace vorlane_std::interfaces::ble {

// A central's subscription to our TX characteristic: notifying through it emits the
// characteristic's new Value as PropertiesChanged, which BlueZ sends on as a notification.
// BlueZ notifies every subscribed central of one such change, so sessions of one
// characteristic (same `characteristic_path`) need one emission per value, not one each.
class BleNotifySession {
public:
    struct Notifier;
    explicit BleNotifySession(std::shared_ptr<Notifier> n);
    // The central unsubscribed (StopNotify) or the application is gone.
    bool stopped() const;
    dbus::Result<void> notify(const Bytes& value);
    const std::string& characteristic_path() const;

private:
    std::shared_ptr<Notifier> notifier_;
    std::uint64_t started_epoch_ = 0;
};

struct GattCentrals;

// Keeps the GATT application registered; dropping it unregisters it (posted).
class GattApplication {
public:
    GattApplication(BleAdapter adapter, std::string root, std::vector<dbus::Registration> objects,
                    std::shared_ptr<BleNotifySession::Notifier> notifier,
                    std::shared_ptr<GattCentrals> centrals);
    ~GattApplication();
    GattApplication(const GattApplication&) = delete;
    GattApplication& operator=(const GattApplication&) = delete;
    const std::string& root() const { return root_; }

    // BlueZ lost what it held of the application (it went, or the adapter did): the centrals
    // and their subscriptions are gone, and nothing is reported of their ends.
    void bluez_lost();
    // Registers the same objects again (after bluez_lost); BlueZ still holding them is success.
    asio::awaitable<dbus::Result<void>> register_again();

private:
    BleAdapter adapter_;
    std::string root_;
    std::vector<dbus::Registration> objects_;
    std::shared_ptr<BleNotifySession::Notifier> notifier_;
    std::shared_ptr<GattCentrals> centrals_;
};

// Exports the application (one primary service with TX, RX and identity, callable by BlueZ
// alone) and registers it with GattManager1. The centrals' writes (PeripheralData), their first
// reads (PeripheralConnected) and their ends (PeripheralWriteClosed, when BlueZ reports the
// device no longer connected or removes it) reach `events` in the order BlueZ gave them; each
// write is answered once the main task has taken it.
asio::awaitable<dbus::Result<std::unique_ptr<GattApplication>>> register_gatt_application(
    BleAdapter adapter, channel::Sender<BleEvent> events, std::string label, BleIdentity identity);

}  // namespace vorlane_std::interfaces::ble

namespace vorlane_std::interfaces::ble {

// The advertisement's manufacturer-data record: version 3, flags 0x18 with the free incoming
// slots (at most 3) in bits 2..1, then the identity hint.
std::array<std::uint8_t, 6> advertisement_record(const BleIdentity& identity,
                                                 std::uint32_t free_slots);

// Keeps the advertisement registered; dropping it unregisters it (posted).
class Advertisement {
public:
    Advertisement(BleAdapter adapter, std::string path, dbus::Registration object,
                  std::shared_ptr<std::atomic<bool>> released);
    ~Advertisement();
    Advertisement(const Advertisement&) = delete;
    Advertisement& operator=(const Advertisement&) = delete;
    const std::string& path() const { return path_; }
    // BlueZ released it (LEAdvertisement1.Release): it no longer advertises it.
    bool released() const;

private:
    BleAdapter adapter_;
    std::string path_;
    dbus::Registration object_;
    std::shared_ptr<std::atomic<bool>> released_;
};

// Exports the advertisement (service UUID, local name, the record under company 0xFFFF) and
// registers it with LEAdvertisingManager1 (BluezTiming::advertisement_call limit). When BlueZ
// releases it, `on_release` runs (once, on the bus connection's strand).
asio::awaitable<dbus::Result<std::unique_ptr<Advertisement>>> register_advertisement(
    BleAdapter adapter, BleIdentity identity, std::string label, std::uint32_t free_slots,
    std::function<void()> on_release = {});

}  // namespace vorlane_std::interfaces::ble

namespace vorlane_std::interfaces::ble {

// What the main task gives a central link task.
struct CentralLinkParams {
    std::string name;
    BleAdapter adapter;
    channel::Sender<BleEvent> events;
    BleIdentity own_identity{};
    BleAddress peer;
};

// The error of a peer without the Dureriz GATT layout: printed "GATT services have not been
// resolved for that Bluetooth device: Dureriz GATT layout not found on peer".
dbus::Error layout_not_found_error();
inline constexpr std::string_view kServicesNotResolved =
    "GATT services have not been resolved for that Bluetooth device";

// One dialled peer: set-up under BluezTiming::central_setup, the frame loop, then exactly one
// CentralLinkDown, after which the main task decides whether to disconnect the device. When
// the main task is gone, the task disconnects it itself (unless its Connect met another
// attempt).
asio::awaitable<void> run_central_link(CentralLinkParams params);

}  // namespace vorlane_std::interfaces::ble
