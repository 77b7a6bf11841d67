// A stand-in for the BlueZ objects the BLE tasks use, on a private bus: it owns "org.bluez",
// serves an object manager at "/", adapters with Adapter1 (discovery filter, start, stop,
// Powered, Address), and remote devices with Device1 (Address, AddressType, RSSI, UUIDs,
// ManufacturerData, Connected, ServicesResolved; Connect, Disconnect). Every method call it
// gets is recorded with its time. A property set to an error answers Get with it; an absent
// one answers InvalidArgs, as BlueZ does. Like bluetoothd it can leave the bus (its name goes,
// and every object with it) and come back with its adapters, announcing each again.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "std/src/dbus/connection.hpp"
#include "std/src/interfaces/ble/bluez/properties.hpp"

namespace vorlane_std::test {

namespace sd = vorlane_std::dbus;

// The mesh's GATT service and its characteristics, as the tests' peers offer them.
inline const std::string kBleService = "37145b00-442d-4a94-917f-8f42c5da28e3";
inline const std::string kBleTx = "37145b00-442d-4a94-917f-8f42c5da28e4";
inline const std::string kBleRx = "37145b00-442d-4a94-917f-8f42c5da28e5";
inline const std::string kBleId = "37145b00-442d-4a94-917f-8f42c5da28e6";

// Owns its bus connection and holds every export as a Registration in registrations_, so clearing
// that vector withdraws the objects while adapters_ keeps what come_back needs to rebuild them.
// mu_ guards the call log, queued failures, handlers, registrations, held responders and adapter
// records, since method handlers append calls while tests read them.
class BluezStandin {
public:
    using Clock = std::chrono::steady_clock;
    // One recorded call: the object path and interface it reached, the member, its arguments as
    // received, its arrival time on the steady clock and the caller's bus name, so tests can check
    // order, timing and caller.
    struct Call {
        std::string path;
        std::string interface;
        std::string member;
        std::vector<sd::Value> args;
        Clock::time_point at;
        std::string sender;
    };
    // A property: a value, absent (InvalidArgs), or an error.
    using Prop = std::optional<sd::Result<sd::Value>>;

    // add_device shares this through a shared_ptr with the device's property getters and Connect
    // handler, so a test that changes a field later changes what Get answers and what Connect
    // does.
    struct DeviceState {
        interfaces::ble::BleAddress address;
        std::string address_type = "public";
        Prop rssi{};
        Prop uuids{};
        Prop manufacturer_data{};
        bool connected = false;
        bool services_resolved = false;
        // Connect never answers (a set-up stuck there).
        bool hang_connect = false;
        // Connect answers this error.
        std::optional<sd::Error> connect_error{};
    };
    // read_value and mtu are captured by value when the characteristic is exported, so later edits
    // to the definition change neither ReadValue nor MTU.
    struct CharDef {
        std::string uuid;
        Prop mtu{};
        vorlane_core::Bytes read_value{};
    };
    struct ServiceDef {
        std::string uuid;
        std::vector<CharDef> chars;
    };

    // Opens the connection, takes org.bluez, then exports the object-manager root. Failing to
    // connect or to take the name throws, so set-up stops at once. The root's Registration goes
    // into registrations_, which is why leave removes the root too.
    static asio::awaitable<std::unique_ptr<BluezStandin>> start(const asio::any_io_executor& ex,
                                                                std::string address) {
        auto c = co_await sd::Connection::open(ex, std::move(address));
        if (!c) throw std::runtime_error("stand-in cannot connect: " + sd::to_string(c.error()));
        auto named = co_await (*c)->request_name("org.bluez");
        if (!named) throw std::runtime_error("stand-in cannot own org.bluez");
        // Plain new rather than make_unique, because the constructor is private.
        std::unique_ptr<BluezStandin> s(new BluezStandin(std::move(*c)));
        sd::ObjectDef root;
        root.object_manager = true;
        s->registrations_.push_back(s->conn_->export_object("/", root));
        co_return s;
    }

    // The same connection that owns org.bluez and carries every export.
    const std::shared_ptr<sd::Connection>& connection() const { return conn_; }

    // The record is stored before export so come_back can re-export it. powered is a
    // shared_ptr<bool>, so a Set on Powered writes through the copy captured at export into the
    // record come_back reads, and a returning adapter keeps the state a client set.
    void add_adapter(const std::string& name, const std::string& address, bool powered = true) {
        AdapterRecord record{name, address, std::make_shared<bool>(powered)};
        {
            std::lock_guard lock(mu_);
            adapters_.push_back(record);
        }
        export_adapter(record);
    }

    // bluetoothd goes: every object it served goes with it, and then its name, without a
    // signal of its own (as when the process ends).
    asio::awaitable<void> leave() {
        {
            std::lock_guard lock(mu_);
            registrations_.clear();
        }
        sd::Message release =
            sd::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "ReleaseName", {sd::Value("org.bluez")});
        // If the ReleaseName call does not succeed within five seconds, leave throws.
        auto r = co_await conn_->call(std::move(release), std::chrono::seconds(5));
        if (!r) throw std::runtime_error("stand-in cannot release org.bluez");
    }
    // bluetoothd comes back: it takes the name, serves the root, then finds its adapters (as
    // they were, powered or not) and announces each with InterfacesAdded. It knows no device.
    asio::awaitable<void> come_back() {
        auto named = co_await conn_->request_name("org.bluez");
        if (!named) throw std::runtime_error("stand-in cannot own org.bluez again");
        std::vector<AdapterRecord> adapters;
        {
            std::lock_guard lock(mu_);
            sd::ObjectDef root;
            root.object_manager = true;
            // The root is exported again because leave dropped its registration. adapters_ is
            // copied under the lock because export_adapter takes mu_ itself, and std::mutex cannot
            // be locked twice by one thread.
            registrations_.push_back(conn_->export_object("/", root));
            adapters = adapters_;
        }
        // Each adapter is exported before it is announced, so a client reacting to the signal
        // finds the object already there.
        for (const auto& a : adapters) {
            export_adapter(a);
            // Builds InterfacesAdded's a{sa{sv}} argument: three interfaces, of which only the
            // adapter interface carries a property, Address; the other two carry empty property
            // dicts.
            sd::DictValue ifaces{"s", "a{sv}", {}};
            for (auto name : {interfaces::ble::bluez::kAdapterInterface,
                              interfaces::ble::bluez::kGattManagerInterface,
                              interfaces::ble::bluez::kAdvertisingManagerInterface})
                ifaces.entries.push_back(sd::DictEntry{
                    sd::Value(std::string(name)),
                    sd::property_dict(
                        name == interfaces::ble::bluez::kAdapterInterface
                            ? std::vector<std::pair<std::string, sd::Value>>{{"Address",
                                                                              sd::Value(a.address)}}
                            : std::vector<std::pair<std::string, sd::Value>>{})});
            (void)conn_->send(
                sd::signal("/", std::string(sd::kObjectManagerInterface), "InterfacesAdded",
                           {sd::Value(sd::ObjectPath{"/org/bluez/" + a.name}), sd::Value(ifaces)}));
        }
    }

private:
    // The powered pointer is shared by the record in adapters_, the copy passed to export_adapter
    // and that export's property closures.
    struct AdapterRecord {
        std::string name;
        std::string address;
        std::shared_ptr<bool> powered;
    };

    // Exports /org/bluez/<name> with three interfaces: the adapter interface with the discovery
    // methods plus Address and Powered, and the GATT-manager and advertising-manager interfaces
    // with their register and unregister methods. Every method goes through recorded, so fail_next
    // and set_handler apply to it.
    void export_adapter(const AdapterRecord& record) {
        const std::string& name = record.name;
        const std::string& address = record.address;
        auto powered_flag = record.powered;
        const std::string path = "/org/bluez/" + name;
        sd::InterfaceDef adapter{std::string(interfaces::ble::bluez::kAdapterInterface), {}, {}};
        for (const char* m : {"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"})
            adapter.methods.push_back(recorded(path, adapter.name, m));
        adapter.properties.push_back({"Address", [address] { return sd::Value(address); }, {}});
        sd::InterfaceDef gatt{std::string(interfaces::ble::bluez::kGattManagerInterface), {}, {}};
        for (const char* m : {"RegisterApplication", "UnregisterApplication"})
            gatt.methods.push_back(recorded(path, gatt.name, m));
        sd::InterfaceDef adv{
            std::string(interfaces::ble::bluez::kAdvertisingManagerInterface), {}, {}};
        for (const char* m : {"RegisterAdvertisement", "UnregisterAdvertisement"})
            adv.methods.push_back(recorded(path, adv.name, m));
        // A Set with a bool stores it through the shared flag. A value of any other type is
        // ignored, and the Set still succeeds.
        adapter.properties.push_back({"Powered",
                                      [powered_flag] { return sd::Value(*powered_flag); },
                                      [powered_flag](const sd::Value& v) -> sd::Result<void> {
                                          if (const auto* b = sd::get_if<bool>(v))
                                              *powered_flag = *b;
                                          return {};
                                      }});
        // Only the export happens under mu_. add_adapter and come_back call this without holding
        // the lock.
        std::lock_guard lock(mu_);
        registrations_.push_back(conn_->export_object(path, sd::ObjectDef{{adapter, gatt, adv}}));
    }

public:
    // Exports the device below the adapter; `announce` emits InterfacesAdded for it.
    std::shared_ptr<DeviceState> add_device(const std::string& adapter, DeviceState d,
                                            bool announce) {
        auto state = std::make_shared<DeviceState>(std::move(d));
        const std::string path =
            interfaces::ble::bluez::device_path("/org/bluez/" + adapter, state->address);
        sd::InterfaceDef dev{std::string(interfaces::ble::bluez::kDeviceInterface), {}, {}};
        // Connect is recorded but ignores fail_next and set_handler. Under the lock, hang_connect
        // parks the responder in held_, so no reply goes out. Otherwise connect_error is answered;
        // else the device is marked connected and the call replied to. The first successful
        // connect also sets ServicesResolved and signals it; later ones emit nothing, since
        // nothing resets it.
        dev.methods.push_back(sd::MethodDef{
            "Connect",
            [this, path, state, iface = dev.name](const sd::Message& m, sd::Responder r) {
                {
                    std::lock_guard lock(mu_);
                    calls_.push_back(Call{path, iface, "Connect", m.args, Clock::now(), m.sender});
                    if (state->hang_connect) {
                        held_.push_back(std::move(r));
                        return;
                    }
                }
                if (state->connect_error) return r.fail(*state->connect_error);
                state->connected = true;
                // The reply is sent before the ServicesResolved signal, so a client sees Connect
                // return first.
                r.reply();
                if (!state->services_resolved) {
                    state->services_resolved = true;
                    (void)conn_->emit_properties_changed(path, iface,
                                                         {{"ServicesResolved", sd::Value(true)}});
                }
            }});
        // Disconnect is only recorded; connected and services_resolved keep their values.
        dev.methods.push_back(recorded(path, dev.name, "Disconnect"));
        const auto& a = state->address.bytes;
        // Upper-case and colon-separated from bytes[0] to bytes[5]: bytes 00 1A 7D DA 71 02 give
        // 00:1A:7D:DA:71:02. The text is fixed when the device is exported.
        const std::string text = fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", a[0],
                                             a[1], a[2], a[3], a[4], a[5]);
        dev.properties.push_back({"Address", [text] { return sd::Value(text); }, {}});
        dev.properties.push_back(
            {"AddressType", [state] { return sd::Value(state->address_type); }, {}});
        // RSSI, UUIDs and ManufacturerData go through prop, so an unset one answers InvalidArgs
        // and one set to an error answers that error; the other four always return a value.
        dev.properties.push_back({"RSSI", [state] { return prop(state->rssi); }, {}});
        dev.properties.push_back({"UUIDs", [state] { return prop(state->uuids); }, {}});
        dev.properties.push_back(
            {"ManufacturerData", [state] { return prop(state->manufacturer_data); }, {}});
        dev.properties.push_back(
            {"Connected", [state] { return sd::Value(state->connected); }, {}});
        dev.properties.push_back(
            {"ServicesResolved", [state] { return sd::Value(state->services_resolved); }, {}});
        {
            std::lock_guard lock(mu_);
            registrations_.push_back(conn_->export_object(path, sd::ObjectDef{{dev}}));
        }
        // Without announce the object is exported silently, and a client learns of it only by
        // asking. With it, InterfacesAdded carries the device interface with Address alone.
        if (announce) {
            sd::DictValue ifaces{"s", "a{sv}", {}};
            ifaces.entries.push_back(sd::DictEntry{
                sd::Value(dev.name), sd::property_dict({{"Address", sd::Value(text)}})});
            (void)conn_->send(sd::signal("/", std::string(sd::kObjectManagerInterface),
                                         "InterfacesAdded",
                                         {sd::Value(sd::ObjectPath{path}), sd::Value(ifaces)}));
        }
        return state;
    }

    // Sets the device's RSSI (none: cleared) and emits its change, as BlueZ does when it hears
    // the device again during discovery or when discovery stops.
    void set_rssi(const std::string& adapter, DeviceState& d, std::optional<std::int16_t> rssi) {
        // This builds the same path as add_device, so adapter must name the adapter the device was
        // added under. d must be the state add_device returned, or the getters will not see the
        // change.
        const std::string path =
            interfaces::ble::bluez::device_path("/org/bluez/" + adapter, d.address);
        const std::string iface(interfaces::ble::bluez::kDeviceInterface);
        if (rssi) {
            d.rssi = sd::Value(*rssi);
            (void)conn_->emit_properties_changed(path, iface, {{"RSSI", sd::Value(*rssi)}});
        } else {
            // Clearing makes RSSI answer InvalidArgs again; the signal lists it as invalidated
            // rather than changed.
            d.rssi = std::nullopt;
            (void)conn_->emit_properties_changed(path, iface, {}, {"RSSI"});
        }
    }

    // Exports GATT services and characteristics below a device, in order.
    void add_gatt(const std::string& device_path, const std::vector<ServiceDef>& services) {
        // n counts services and characteristics together, in four hex digits. Two services with
        // two characteristics each give service0001 (char0002, char0003) and service0004
        // (char0005, char0006); each char path sits under its service's path.
        int n = 0;
        for (const auto& svc : services) {
            const std::string spath = fmt::format("{}/service{:04x}", device_path, ++n);
            sd::InterfaceDef si{"org.bluez.GattService1", {}, {}};
            si.properties.push_back({"UUID", [u = svc.uuid] { return sd::Value(u); }, {}});
            si.properties.push_back({"Primary", [] { return sd::Value(true); }, {}});
            // mu_ stays held through the service's export and all its characteristics' exports,
            // and is released at the end of each loop pass.
            std::lock_guard lock(mu_);
            registrations_.push_back(conn_->export_object(spath, sd::ObjectDef{{si}}));
            for (const auto& ch : svc.chars) {
                const std::string cpath = fmt::format("{}/char{:04x}", spath, ++n);
                sd::InterfaceDef ci{"org.bluez.GattCharacteristic1", {}, {}};
                ci.properties.push_back({"UUID", [u = ch.uuid] { return sd::Value(u); }, {}});
                ci.properties.push_back({"MTU", [m = ch.mtu] { return prop(m); }, {}});
                // These go through recorded, so fail_next and set_handler keyed on their names
                // affect them. ReadValue below is recorded but always replies with the stored
                // bytes.
                for (const char* m : {"WriteValue", "StartNotify", "StopNotify"})
                    ci.methods.push_back(recorded(cpath, ci.name, m));
                ci.methods.push_back(sd::MethodDef{
                    "ReadValue",
                    [this, cpath, v = ch.read_value](const sd::Message& m, sd::Responder r) {
                        {
                            std::lock_guard inner(mu_);
                            calls_.push_back(Call{cpath, "org.bluez.GattCharacteristic1",
                                                  "ReadValue", m.args, Clock::now(), m.sender});
                        }
                        // Every read answers the same bytes, captured at export.
                        r.reply({sd::Value(v)});
                    }});
                registrations_.push_back(conn_->export_object(cpath, sd::ObjectDef{{ci}}));
            }
        }
    }
    // A notification of the characteristic at `path`.
    void notify(const std::string& path, vorlane_core::Bytes value) {
        (void)conn_->emit_properties_changed(path, "org.bluez.GattCharacteristic1",
                                             {{"Value", sd::Value(std::move(value))}});
    }
    // Calls of `member`, in order.
    std::vector<Call> calls_of(const std::string& member) const {
        // Filters a snapshot taken from calls(), so mu_ is not held while it loops.
        std::vector<Call> out;
        for (auto& c : calls())
            if (c.member == member) out.push_back(c);
        return out;
    }

    // Returns a copy made under the lock, so callers can read it while handlers keep appending.
    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // The first recorded call of `member`.
    std::optional<Call> find(const std::string& member) const {
        // Searches a snapshot in arrival order; nullopt when no such call was recorded.
        for (auto& c : calls())
            if (c.member == member) return c;
        return std::nullopt;
    }
    std::vector<std::string> members() const {
        // Member names of every recorded call in arrival order, duplicates kept.
        std::vector<std::string> out;
        for (const auto& c : calls())
            out.push_back(c.member);
        return out;
    }
    // The next call of `member` fails with `error`.
    void fail_next(const std::string& member, sd::Error error) {
        std::lock_guard lock(mu_);
        // Errors queue per member name across all paths, first in, first out. Two fail_next calls
        // for StartDiscovery fail the next two such calls on any adapter, and the third succeeds.
        // Only methods built by recorded consume them; Connect and ReadValue do not.
        failures_[member].push_back(std::move(error));
    }
    // Calls of `member` on adapters are answered by `handler` (after being recorded) instead
    // of at once: for a stand-in that does what BlueZ would with them.
    using Handler = std::function<void(const Call& call, sd::Responder responder)>;
    // Keyed by member only, so a handler covers every recorded method of that name on any object;
    // setting it again replaces the earlier one. A queued failure wins over the handler. The call
    // is answered only when the handler uses the responder.
    void set_handler(const std::string& member, Handler handler) {
        std::lock_guard lock(mu_);
        handlers_[member] = std::move(handler);
    }

private:
    explicit BluezStandin(std::shared_ptr<sd::Connection> c) : conn_(std::move(c)) {}

    // nullopt becomes InvalidArgs; otherwise the stored Result is returned as it is, value or
    // error.
    static sd::Result<sd::Value> prop(const Prop& p) {
        if (!p)
            return std::unexpected(
                sd::Error{std::string(sd::kErrorInvalidArgs), "No such property"});
        return *p;
    }

    // Under mu_ this logs the call, pops the first queued failure for the member and copies any
    // handler. It answers only after unlocking, so a handler may call fail_next, set_handler or
    // calls() without deadlocking on mu_.
    sd::MethodDef recorded(std::string path, std::string iface, std::string member) {
        return sd::MethodDef{
            member, [this, path, iface, member](const sd::Message& m, sd::Responder r) {
                std::optional<sd::Error> fail;
                Handler handler;
                // The same Call is logged and passed to the handler, with its time taken as the
                // message is handled.
                const Call call{path, iface, member, m.args, Clock::now(), m.sender};
                {
                    std::lock_guard lock(mu_);
                    calls_.push_back(call);
                    auto it = failures_.find(member);
                    if (it != failures_.end() && !it->second.empty()) {
                        fail = it->second.front();
                        it->second.erase(it->second.begin());
                    }
                    auto h = handlers_.find(member);
                    if (h != handlers_.end()) handler = h->second;
                }
                if (fail)
                    r.fail(*fail);
                else if (handler)
                    handler(call, std::move(r));
                else
                    r.reply();
            }};
    }

    std::shared_ptr<sd::Connection> conn_;
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::map<std::string, std::vector<sd::Error>> failures_;
    std::map<std::string, Handler> handlers_;
    // Keeps every export alive; clearing it removes the objects from the bus.
    std::vector<sd::Registration> registrations_;
    // Responders of Connect calls parked by hang_connect; nothing here answers them.
    std::vector<sd::Responder> held_;
    // Every adapter added so far, in order, re-exported by come_back; leave does not clear it.
    std::vector<AdapterRecord> adapters_;
};

}  // namespace vorlane_std::test
