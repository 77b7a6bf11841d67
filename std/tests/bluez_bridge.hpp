// A BlueZ stand-in whose adapters are radios in range of each other, so that node processes
// on one private bus, each on its own adapter, reach one another as they would over the air.
// It models BlueZ as its D-Bus API documents it, in one of two versions:
// - Mode::Bluez566, BlueZ 5.66 as Debian 12 ships it: a characteristic that offers
//   WriteAcquired gets one write socket (acquired at the first write of any central) that
//   carries every later write of every central, requests included, with nothing telling the
//   centrals apart, and is closed only when its application goes, never at a central's end;
// - Mode::Bluez569, BlueZ from 5.69 on: such a characteristic gets a write socket per central,
//   closed when that central's connection ends.
// Both versions do the rest alike:
// - discovery: adapter X holds a device for Y once it has heard Y's advertisement while
//   discovering, or once the two have connected, and keeps it. The device shows what Y's
//   advertisement carried when last heard (its service UUIDs and manufacturer data) and an RSSI
//   only from the time X hears Y in a discovery until X's discovery stops, when the RSSI is
//   cleared (PropertiesChanged invalidating it). An advertisement is heard when X starts
//   discovering and whenever Y registers one while X discovers: a new device as
//   InterfacesAdded, a known one as PropertiesChanged of its RSSI (and of what changed);
// - connections: Connect on the device brings both sides' devices up, and the GATT
//   applications registered on each adapter then appear below the other side's device, where
//   every call is passed on to the process that registered the application: ReadValue and, for
//   a characteristic without WriteAcquired, every write (request or command) as the same call,
//   with the "device" option naming the caller's device on the serving adapter, "mtu" and
//   "link" as BlueZ sends them; StartNotify and StopNotify as the same calls, and the serving
//   application's PropertiesChanged of "Value" as the same change on the characteristic below
//   the device;
// - an attribute value is at most 512 bytes, and one ATT packet carries MTU - 3: a longer
//   write is refused, a longer notification cut, and each is counted;
// - a connection ends at Disconnect on either device, when the radio link is lost
//   (lose_link), or when a process that took part in it (the one that called Connect, or one
//   whose application was registered on either adapter) leaves the bus: both devices then
//   report Connected false, notifications are stopped and the connection's write sockets
//   closed. A process that leaves the bus also loses its applications, advertisements and
//   discovery;
// - bluetoothd can leave the bus (leave_bus: it releases the advertisements when it goes
//   gracefully, then its name and every object go, with every connection) and come back
//   (come_back: its adapters are announced again; it knows no device, application or
//   advertisement).
// The bridge reassembles the BLE fragments it carries, so tests can see which packets crossed,
// byte for byte.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/framing/ble.hpp"
#include "std/tests/bluez_standin.hpp"

namespace vorlane_std::test {

class BluezBridge {
public:
    enum class Mode : std::uint8_t { Bluez566, Bluez569 };
    struct AdapterDef {
        std::string name;
        std::string address;
        std::string address_type = "public";
    };
    struct Options {
        // The RSSI each device shows once heard.
        std::int16_t rssi = -55;
        // The ATT MTU of every connection.
        std::uint16_t mtu = 185;
        Mode mode = Mode::Bluez566;
    };

    static asio::awaitable<std::unique_ptr<BluezBridge>> start(asio::any_io_executor ex,
                                                               std::string bus_address,
                                                               std::vector<AdapterDef> adapters,
                                                               Options options) {
        auto standin = co_await BluezStandin::start(ex, std::move(bus_address));
        auto impl = std::make_shared<Impl>(std::move(standin), options);
        co_await impl->init(std::move(adapters));
        co_return std::unique_ptr<BluezBridge>(new BluezBridge(std::move(impl)));
    }
    static asio::awaitable<std::unique_ptr<BluezBridge>> start(asio::any_io_executor ex,
                                                               std::string bus_address,
                                                               std::vector<AdapterDef> adapters) {
        co_return co_await start(ex, std::move(bus_address), std::move(adapters), Options{});
    }
    ~BluezBridge() { impl_->close(); }
    BluezBridge(const BluezBridge&) = delete;
    BluezBridge& operator=(const BluezBridge&) = delete;

    BluezStandin& standin() { return *impl_->standin; }

    // Whether adapters `a` and `b` are connected.
    bool connected(const std::string& a, const std::string& b) const {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->conns.find(Impl::key(a, b));
        return it != impl_->conns.end() && it->second.up;
    }
    // The adapter whose node dialled the connection of `a` and `b` (called Connect); empty
    // when they never connected.
    std::string central(const std::string& a, const std::string& b) const {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->conns.find(Impl::key(a, b));
        return it == impl_->conns.end() ? std::string() : it->second.central;
    }
    // Connections made so far (each Connect that brought a pair up).
    std::size_t connections_made() const {
        std::lock_guard lock(impl_->mu);
        return impl_->connections_made;
    }
    // The packets reassembled from what crossed from adapter `from`'s node to `to`'s: the
    // fragments of writes (central to peripheral) and of notifications (peripheral to
    // central), in order.
    std::vector<vorlane_core::Bytes> packets(const std::string& from, const std::string& to) const {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->flows.find({from, to});
        return it == impl_->flows.end() ? std::vector<vorlane_core::Bytes>{} : it->second.packets;
    }
    // The longest value carried from `from`'s node to `to`'s.
    std::size_t longest_value(const std::string& from, const std::string& to) const {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->flows.find({from, to});
        return it == impl_->flows.end() ? 0 : it->second.longest;
    }
    // Values refused or cut for being longer than an attribute or the connection's MTU allows.
    std::size_t oversize() const {
        std::lock_guard lock(impl_->mu);
        return impl_->oversize;
    }
    // Write sockets acquired so far.
    std::size_t write_sockets() const {
        std::lock_guard lock(impl_->mu);
        return impl_->write_sockets;
    }
    // Whether adapter `name` has an advertisement registered.
    bool advertising(const std::string& name) const {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->adapters.find(name);
        return it != impl_->adapters.end() && !it->second.advs.empty();
    }
    // Whether adapter `name` has a GATT application registered.
    bool serving(const std::string& name) const {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->adapters.find(name);
        return it != impl_->adapters.end() && !it->second.apps.empty();
    }
    // Whether adapter `name` is discovering.
    bool discovering(const std::string& name) const {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->adapters.find(name);
        return it != impl_->adapters.end() && !it->second.discovering.empty();
    }
    // The radio link between `a` and `b` is lost (both stay in range).
    void lose_link(const std::string& a, const std::string& b) { impl_->disconnect(a, b); }
    // bluetoothd leaves the bus; `graceful`: it releases the advertisements first, as it does
    // when it is stopped.
    asio::awaitable<void> leave_bus(bool graceful) { co_await impl_->leave_bus(graceful); }
    asio::awaitable<void> come_back() { co_await impl_->standin->come_back(); }

private:
    using Bytes = vorlane_core::Bytes;
    using Value = sd::Value;

    struct Impl : std::enable_shared_from_this<Impl> {
        struct App {
            std::string owner;
            std::string root;
        };
        struct Adv {
            std::string owner;
            std::string path;
            // What it carries.
            std::optional<Value> uuids;
            std::optional<Value> manufacturer_data;
        };
        struct Adapter {
            AdapterDef def;
            std::string path;
            interfaces::ble::BleAddress address;
            std::vector<App> apps;
            std::vector<Adv> advs;
            // The processes discovering on it.
            std::set<std::string> discovering;
        };
        // Adapter `local`'s device for adapter `remote`.
        struct Device {
            std::string path;
            sd::Registration object;
            std::optional<Value> uuids;
            std::optional<Value> manufacturer_data;
            // Heard in the running discovery: the RSSI shows.
            bool heard = false;
            bool connected = false;
            bool resolved = false;
            std::vector<sd::Registration> mirrors;
        };
        struct PendingWrite {
            Bytes value;
            sd::Responder responder;
        };
        // A write socket of a serving characteristic, and the writes waiting for it.
        struct WriteSocket {
            std::shared_ptr<asio::posix::stream_descriptor> socket;
            bool acquiring = false;
            std::deque<PendingWrite> queue;
            bool pumping = false;
        };
        // A characteristic of `peripheral`'s application as it appears below `central`'s
        // device for it.
        struct CharMirror {
            std::string central;
            std::string peripheral;
            std::string owner;
            std::string remote_path;
            std::uint64_t generation = 0;
            // The serving characteristic offers WriteAcquired.
            bool write_acquired = false;
            bool notifying = false;
            sd::Registration notify_subscription;
        };
        struct Conn {
            bool up = false;
            std::uint64_t generation = 0;
            std::string central;
            std::set<std::string> owners;
        };
        struct Flow {
            vorlane_core::framing::BleReassembler reassembler{vorlane_core::framing::BleMtuRange{},
                                                              65535};
            std::vector<Bytes> packets;
            std::size_t longest = 0;
        };

        Impl(std::unique_ptr<BluezStandin> s, Options o) : standin(std::move(s)), options(o) {}

        static std::pair<std::string, std::string> key(const std::string& a, const std::string& b) {
            return a < b ? std::pair{a, b} : std::pair{b, a};
        }
        const std::shared_ptr<sd::Connection>& conn() const { return standin->connection(); }
        std::string device_path(const std::string& local, const std::string& remote) const {
            return interfaces::ble::bluez::device_path(adapters.at(local).path,
                                                       adapters.at(remote).address);
        }
        std::string address_text(const std::string& adapter) const {
            const auto& b = adapters.at(adapter).address.bytes;
            return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3],
                               b[4], b[5]);
        }
        // What one ATT value may carry on a connection.
        std::size_t value_room() const {
            return std::min<std::size_t>(vorlane_core::framing::kBleAttMaxValue,
                                         options.mtu - vorlane_core::framing::kBleAttOverhead);
        }

        asio::awaitable<void> init(std::vector<AdapterDef> defs) {
            for (auto& d : defs) {
                auto address = interfaces::ble::bluez::parse_address_text(d.address);
                if (!address) throw std::runtime_error("bad adapter address " + d.address);
                standin->add_adapter(d.name, d.address);
                Adapter a{d, "/org/bluez/" + d.name, *address, {}, {}, {}};
                adapters.emplace(d.name, std::move(a));
            }
            std::weak_ptr<Impl> weak = weak_from_this();
            auto with = [weak](auto fn) {
                return [weak, fn](const BluezStandin::Call& call, sd::Responder r) {
                    if (auto self = weak.lock()) fn(*self, call, std::move(r));
                };
            };
            standin->set_handler("RegisterApplication",
                                 with([](Impl& s, const BluezStandin::Call& c, sd::Responder r) {
                                     s.register_application(c, std::move(r));
                                 }));
            standin->set_handler("UnregisterApplication",
                                 with([](Impl& s, const BluezStandin::Call& c, sd::Responder r) {
                                     s.unregister(c, std::move(r), false);
                                 }));
            standin->set_handler("RegisterAdvertisement",
                                 with([](Impl& s, const BluezStandin::Call& c, sd::Responder r) {
                                     s.register_advertisement(c, std::move(r));
                                 }));
            standin->set_handler("UnregisterAdvertisement",
                                 with([](Impl& s, const BluezStandin::Call& c, sd::Responder r) {
                                     s.unregister(c, std::move(r), true);
                                 }));
            standin->set_handler("StartDiscovery",
                                 with([](Impl& s, const BluezStandin::Call& c, sd::Responder r) {
                                     s.start_discovery(c, std::move(r));
                                 }));
            standin->set_handler("StopDiscovery",
                                 with([](Impl& s, const BluezStandin::Call& c, sd::Responder r) {
                                     s.stop_discovery(s.adapter_of(c.path), c.sender, &r);
                                 }));
            // A process that leaves the bus takes its applications, advertisements, discovery
            // and connections with it.
            sd::MatchRule gone;
            gone.sender = "org.freedesktop.DBus";
            gone.interface = "org.freedesktop.DBus";
            gone.member = "NameOwnerChanged";
            subscriptions.push_back(conn()->subscribe(gone, [weak](const sd::Message& m) {
                auto self = weak.lock();
                if (!self || m.args.size() != 3) return;
                const auto* name = sd::get_if<std::string>(m.args[0]);
                const auto* owner = sd::get_if<std::string>(m.args[2]);
                if (name && owner && owner->empty() && name->starts_with(':'))
                    self->vanished(*name);
            }));
            auto added = co_await conn()->add_match(gone);
            if (!added) throw std::runtime_error("bridge cannot watch the bus's names");
        }

        void close() {
            std::lock_guard lock(mu);
            closed = true;
            subscriptions.clear();
            for (auto& [path, c] : chars)
                c->notify_subscription.reset();
            for (auto& [k, w] : sockets)
                if (w->socket) w->socket->close();
            chars.clear();
            sockets.clear();
            devices.clear();
        }

        std::string adapter_of(const std::string& path) const {
            for (const auto& [name, a] : adapters)
                if (a.path == path) return name;
            return {};
        }

        void register_application(const BluezStandin::Call& c, sd::Responder r) {
            const auto* root = c.args.empty() ? nullptr : sd::get_if<sd::ObjectPath>(c.args[0]);
            if (!root) return r.fail(sd::Error{"org.bluez.Error.InvalidArguments", "no path"});
            std::lock_guard lock(mu);
            auto& apps = adapters.at(adapter_of(c.path)).apps;
            if (std::any_of(apps.begin(), apps.end(), [&](const App& a) {
                    return a.owner == c.sender && a.root == root->path;
                }))
                return r.fail(sd::Error{"org.bluez.Error.AlreadyExists", "Already Exists"});
            apps.push_back(App{c.sender, root->path});
            r.reply();
        }

        void unregister(const BluezStandin::Call& c, sd::Responder r, bool advertisement) {
            const auto* path = c.args.empty() ? nullptr : sd::get_if<sd::ObjectPath>(c.args[0]);
            bool found = false;
            {
                std::lock_guard lock(mu);
                auto& a = adapters.at(adapter_of(c.path));
                if (path && advertisement)
                    found = std::erase_if(a.advs, [&](const Adv& v) {
                        return v.owner == c.sender && v.path == path->path;
                    });
                else if (path)
                    found = std::erase_if(a.apps, [&](const App& v) {
                        return v.owner == c.sender && v.root == path->path;
                    });
            }
            if (!found) return r.fail(sd::Error{"org.bluez.Error.DoesNotExist", "not registered"});
            r.reply();
        }

        // Reads the advertisement's properties from its owner, as BlueZ does before it answers;
        // the adapters discovering hear it.
        void register_advertisement(const BluezStandin::Call& c, sd::Responder r) {
            const auto* path = c.args.empty() ? nullptr : sd::get_if<sd::ObjectPath>(c.args[0]);
            if (!path) return r.fail(sd::Error{"org.bluez.Error.InvalidArguments", "no path"});
            asio::co_spawn(
                conn()->strand(),
                [self = shared_from_this(), c, path = path->path, epoch = epoch,
                 r = std::move(r)]() mutable -> asio::awaitable<void> {
                    sd::Message get =
                        sd::method_call(c.sender, path, std::string(sd::kPropertiesInterface),
                                        "GetAll", {Value("org.bluez.LEAdvertisement1")});
                    auto props = co_await self->conn()->call(std::move(get), kCallLimit);
                    if (!props || props->args.empty()) {
                        r.fail(sd::Error{"org.bluez.Error.Failed", "advertisement unreadable"});
                        co_return;
                    }
                    const Value all = props->args[0];
                    const std::string name = self->adapter_of(c.path);
                    std::vector<std::string> listeners;
                    {
                        std::lock_guard lock(self->mu);
                        // bluetoothd left meanwhile: the registration went with it.
                        if (self->epoch != epoch) {
                            r.fail(sd::Error{"org.bluez.Error.Failed", "Failed"});
                            co_return;
                        }
                        Adv adv{c.sender, path, std::nullopt, std::nullopt};
                        if (const Value* u = sd::dict_find(all, "ServiceUUIDs"))
                            adv.uuids = sd::unwrap(*u);
                        if (const Value* m = sd::dict_find(all, "ManufacturerData"))
                            adv.manufacturer_data = sd::unwrap(*m);
                        self->adapters.at(name).advs.push_back(std::move(adv));
                        for (const auto& [other, a] : self->adapters)
                            if (other != name && !a.discovering.empty()) listeners.push_back(other);
                    }
                    r.reply();
                    for (const auto& other : listeners)
                        self->hear(other, name);
                },
                asio::detached);
        }

        void start_discovery(const BluezStandin::Call& c, sd::Responder r) {
            const std::string name = adapter_of(c.path);
            std::vector<std::string> heard;
            {
                std::lock_guard lock(mu);
                Adapter& a = adapters.at(name);
                if (a.discovering.contains(c.sender))
                    return r.fail(
                        sd::Error{"org.bluez.Error.InProgress", "Operation already in progress"});
                const bool first = a.discovering.empty();
                a.discovering.insert(c.sender);
                if (first)
                    for (const auto& [other, o] : adapters)
                        if (other != name && !o.advs.empty()) heard.push_back(other);
            }
            r.reply();
            for (const auto& other : heard)
                hear(name, other);
        }

        // The last discovering process stops: the RSSI of every device heard is cleared.
        void stop_discovery(const std::string& name, const std::string& sender, sd::Responder* r) {
            std::vector<std::string> cleared;
            {
                std::lock_guard lock(mu);
                Adapter& a = adapters.at(name);
                if (!a.discovering.erase(sender)) {
                    if (r) r->fail(sd::Error{"org.bluez.Error.Failed", "No discovery started"});
                    return;
                }
                if (a.discovering.empty())
                    for (auto& [k, d] : devices)
                        if (k.first == name && std::exchange(d.heard, false))
                            cleared.push_back(d.path);
            }
            if (r) r->reply();
            for (const auto& path : cleared)
                (void)conn()->emit_properties_changed(
                    path, std::string(interfaces::ble::bluez::kDeviceInterface), {}, {"RSSI"});
        }

        // Adapter `local`, discovering, hears `remote`'s advertisement: a new device is added
        // with what it carries; a known one shows its RSSI again and what changed.
        void hear(const std::string& local, const std::string& remote) {
            std::vector<std::pair<std::string, Value>> props;
            std::string path;
            bool fresh = false;
            {
                std::lock_guard lock(mu);
                const Adapter& r = adapters.at(remote);
                if (r.advs.empty() || adapters.at(local).discovering.empty()) return;
                const Adv& adv = r.advs.back();
                fresh = ensure_device(local, remote);
                Device& d = devices.at({local, remote});
                path = d.path;
                auto same = [](const std::optional<Value>& a, const std::optional<Value>& b) {
                    return a.has_value() == b.has_value() &&
                           (!a || sd::to_text(*a) == sd::to_text(*b));
                };
                if (fresh) props.emplace_back("Address", Value(address_text(remote)));
                if (!d.heard) props.emplace_back("RSSI", Value(options.rssi));
                if (adv.uuids && (fresh || !same(d.uuids, adv.uuids)))
                    props.emplace_back("UUIDs", *adv.uuids);
                if (adv.manufacturer_data &&
                    (fresh || !same(d.manufacturer_data, adv.manufacturer_data)))
                    props.emplace_back("ManufacturerData", *adv.manufacturer_data);
                d.heard = true;
                d.uuids = adv.uuids;
                d.manufacturer_data = adv.manufacturer_data;
            }
            announce(path, fresh, std::move(props));
        }

        // InterfacesAdded for a new device, PropertiesChanged of `props` for a known one.
        void announce(const std::string& path, bool fresh,
                      std::vector<std::pair<std::string, Value>> props) {
            const std::string iface(interfaces::ble::bluez::kDeviceInterface);
            if (fresh) {
                sd::DictValue ifaces{"s", "a{sv}", {}};
                ifaces.entries.push_back(sd::DictEntry{Value(iface), sd::property_dict(props)});
                (void)conn()->send(sd::signal("/", std::string(sd::kObjectManagerInterface),
                                              "InterfacesAdded",
                                              {Value(sd::ObjectPath{path}), Value(ifaces)}));
            } else if (!props.empty()) {
                (void)conn()->emit_properties_changed(path, iface, std::move(props));
            }
        }

        // Exports adapter `local`'s device for `remote` when it has none yet (under mu).
        bool ensure_device(const std::string& local, const std::string& remote) {
            auto [slot, fresh] = devices.try_emplace({local, remote});
            if (!fresh) return false;
            Device& device = slot->second;
            device.path = device_path(local, remote);
            std::weak_ptr<Impl> weak = weak_from_this();
            const std::string iface(interfaces::ble::bluez::kDeviceInterface);
            sd::InterfaceDef dev{iface, {}, {}};
            dev.methods.push_back(
                {"Connect", [weak, local, remote](const sd::Message& m, sd::Responder r) {
                     if (auto self = weak.lock())
                         self->connect(local, remote, m.sender, std::move(r));
                 }});
            dev.methods.push_back(
                {"Disconnect", [weak, local, remote](const sd::Message&, sd::Responder r) {
                     if (auto self = weak.lock()) self->disconnect(local, remote);
                     r.reply();
                 }});
            auto prop = [weak, local, remote](auto read) {
                return [weak, local, remote, read]() -> sd::Result<Value> {
                    auto self = weak.lock();
                    if (!self) return std::unexpected(sd::Error{"org.bluez.Error.Failed", "gone"});
                    std::lock_guard lock(self->mu);
                    auto it = self->devices.find({local, remote});
                    if (it == self->devices.end())
                        return std::unexpected(sd::Error{"org.bluez.Error.Failed", "gone"});
                    std::optional<Value> v = read(*self, it->second);
                    if (!v)
                        return std::unexpected(
                            sd::Error{std::string(sd::kErrorInvalidArgs), "No such property"});
                    return *v;
                };
            };
            const Adapter& r = adapters.at(remote);
            dev.properties.push_back(
                {"Address",
                 [text = address_text(remote)] { return sd::Result<Value>(Value(text)); },
                 {}});
            dev.properties.push_back(
                {"AddressType",
                 [t = r.def.address_type] { return sd::Result<Value>(Value(t)); },
                 {}});
            dev.properties.push_back({"RSSI", prop([](Impl& s, Device& d) -> std::optional<Value> {
                                          if (!d.heard) return std::nullopt;
                                          return Value(s.options.rssi);
                                      })});
            dev.properties.push_back({"UUIDs", prop([](Impl&, Device& d) { return d.uuids; })});
            dev.properties.push_back(
                {"ManufacturerData", prop([](Impl&, Device& d) { return d.manufacturer_data; })});
            dev.properties.push_back({"Connected", prop([](Impl&, Device& d) {
                                          return std::optional<Value>(Value(d.connected));
                                      })});
            dev.properties.push_back({"ServicesResolved", prop([](Impl&, Device& d) {
                                          return std::optional<Value>(Value(d.resolved));
                                      })});
            device.object = conn()->export_object(device.path, sd::ObjectDef{{dev}});
            return true;
        }

        void set_link_state(const std::string& local, const std::string& remote, bool connected,
                            bool resolved) {
            std::string path;
            bool fresh = false;
            {
                std::lock_guard lock(mu);
                fresh = ensure_device(local, remote);
                auto& d = devices.at({local, remote});
                d.connected = connected;
                d.resolved = resolved;
                path = d.path;
            }
            // A device BlueZ makes for a connection is announced first.
            if (fresh) announce(path, true, {{"Address", Value(address_text(remote))}});
            (void)conn()->emit_properties_changed(
                path, std::string(interfaces::ble::bluez::kDeviceInterface),
                {{"Connected", Value(connected)}, {"ServicesResolved", Value(resolved)}});
        }

        void connect(const std::string& local, const std::string& remote, const std::string& caller,
                     sd::Responder r) {
            std::uint64_t generation = 0;
            {
                std::lock_guard lock(mu);
                Conn& c = conns[key(local, remote)];
                if (c.up) return r.reply();
                c.up = true;
                c.central = local;
                generation = ++c.generation;
                ++connections_made;
                c.owners = {caller};
                for (const auto* name : {&local, &remote})
                    for (const auto& app : adapters.at(*name).apps)
                        c.owners.insert(app.owner);
            }
            set_link_state(local, remote, true, false);
            set_link_state(remote, local, true, false);
            r.reply();
            // Each side's application is resolved below the other side's device.
            asio::co_spawn(
                conn()->strand(),
                [self = shared_from_this(), local, remote, generation]() -> asio::awaitable<void> {
                    co_await self->mirror(local, remote, generation);
                    co_await self->mirror(remote, local, generation);
                    {
                        std::lock_guard lock(self->mu);
                        const Conn& c = self->conns[key(local, remote)];
                        if (!c.up || c.generation != generation) co_return;
                    }
                    self->set_link_state(local, remote, true, true);
                    self->set_link_state(remote, local, true, true);
                },
                asio::detached);
        }

        // Exports the objects of `peripheral`'s applications below `central`'s device for it.
        asio::awaitable<void> mirror(std::string central, std::string peripheral,
                                     std::uint64_t generation) {
            std::vector<App> apps;
            {
                std::lock_guard lock(mu);
                apps = adapters.at(peripheral).apps;
            }
            int n = 0;
            for (const auto& app : apps) {
                sd::Message list =
                    sd::method_call(app.owner, app.root, std::string(sd::kObjectManagerInterface),
                                    "GetManagedObjects");
                auto listing = co_await conn()->call(std::move(list), kCallLimit);
                if (!listing || listing->args.empty()) continue;
                const auto* objects = sd::get_if<sd::DictValue>(listing->args[0]);
                if (!objects) continue;
                std::lock_guard lock(mu);
                const Conn& c = conns[key(central, peripheral)];
                if (!c.up || c.generation != generation) co_return;
                auto& device = devices.at({central, peripheral});
                for (const auto& service : objects->entries) {
                    const auto* spath = sd::get_if<sd::ObjectPath>(service.key);
                    const Value* sprops =
                        sd::dict_find(service.value, interfaces::ble::bluez::kGattServiceInterface);
                    if (!spath || !sprops) continue;
                    const std::string mirror_service =
                        fmt::format("{}/service{:04x}", device.path, ++n);
                    sd::InterfaceDef si{
                        std::string(interfaces::ble::bluez::kGattServiceInterface), {}, {}};
                    copy_properties(*sprops, {"UUID", "Primary"}, si);
                    si.properties.push_back({"Device", [p = device.path] {
                                                 return sd::Result<Value>(Value(sd::ObjectPath{p}));
                                             }});
                    device.mirrors.push_back(
                        conn()->export_object(mirror_service, sd::ObjectDef{{si}}));
                    for (const auto& ch : objects->entries) {
                        const auto* cpath = sd::get_if<sd::ObjectPath>(ch.key);
                        const Value* cprops = sd::dict_find(
                            ch.value, interfaces::ble::bluez::kGattCharacteristicInterface);
                        if (!cpath || !cprops) continue;
                        const Value* of = sd::dict_find(*cprops, "Service");
                        const auto* owner_service = of ? sd::get_if<sd::ObjectPath>(*of) : nullptr;
                        if (!owner_service || owner_service->path != spath->path) continue;
                        const std::string mirror_char =
                            fmt::format("{}/char{:04x}", mirror_service, ++n);
                        auto state = std::make_shared<CharMirror>();
                        state->central = central;
                        state->peripheral = peripheral;
                        state->owner = app.owner;
                        state->remote_path = cpath->path;
                        state->generation = generation;
                        if (const Value* wa = sd::dict_find(*cprops, "WriteAcquired"))
                            state->write_acquired = sd::get_if<bool>(*wa) && *sd::get_if<bool>(*wa);
                        chars[mirror_char] = state;
                        device.mirrors.push_back(conn()->export_object(
                            mirror_char, char_object(mirror_char, mirror_service, *cprops)));
                    }
                }
            }
        }

        static void copy_properties(const Value& props, std::vector<std::string> names,
                                    sd::InterfaceDef& into) {
            for (const auto& name : names)
                if (const Value* v = sd::dict_find(props, name))
                    into.properties.push_back(
                        {name, [v = sd::unwrap(*v)] { return sd::Result<Value>(v); }});
        }

        sd::ObjectDef char_object(const std::string& path, const std::string& service,
                                  const Value& props) {
            sd::InterfaceDef ci{
                std::string(interfaces::ble::bluez::kGattCharacteristicInterface), {}, {}};
            copy_properties(props, {"UUID", "Flags"}, ci);
            ci.properties.push_back({"Service", [service] {
                                         return sd::Result<Value>(Value(sd::ObjectPath{service}));
                                     }});
            ci.properties.push_back(
                {"MTU", [mtu = options.mtu] { return sd::Result<Value>(Value(mtu)); }});
            std::weak_ptr<Impl> weak = weak_from_this();
            for (const char* member : {"ReadValue", "WriteValue", "StartNotify", "StopNotify"})
                ci.methods.push_back({member, [weak, path, member = std::string(member)](
                                                  const sd::Message& m, sd::Responder r) {
                                          if (auto self = weak.lock())
                                              self->char_call(path, member, m.args, std::move(r));
                                      }});
            return sd::ObjectDef{{ci}};
        }

        // The options BlueZ adds to a call into a serving application: the calling central's
        // device on the serving adapter, the MTU and the link.
        std::vector<std::pair<std::string, Value>> serving_options(const CharMirror& c) const {
            return {{"device", Value(sd::ObjectPath{device_path(c.peripheral, c.central)})},
                    {"mtu", Value(options.mtu)},
                    {"link", Value("LE")}};
        }

        std::shared_ptr<CharMirror> live_char(const std::string& path) {
            auto it = chars.find(path);
            if (it == chars.end()) return nullptr;
            auto c = conns.find(key(it->second->central, it->second->peripheral));
            if (c == conns.end() || !c->second.up || c->second.generation != it->second->generation)
                return nullptr;
            return it->second;
        }

        void char_call(const std::string& path, const std::string& member, std::vector<Value> args,
                       sd::Responder r) {
            std::shared_ptr<CharMirror> c;
            {
                std::lock_guard lock(mu);
                c = live_char(path);
            }
            if (!c) return r.fail(sd::Error{"org.bluez.Error.NotConnected", "Not connected"});
            auto option = [&](std::size_t i, std::string_view name) -> const Value* {
                return i < args.size() ? sd::dict_find(args[i], name) : nullptr;
            };
            if (member == "WriteValue") {
                const auto* value = args.empty() ? nullptr : sd::get_if<Bytes>(args[0]);
                if (!value)
                    return r.fail(sd::Error{"org.bluez.Error.InvalidArguments", "no value"});
                const Value* type = option(1, "type");
                const auto* type_text = type ? sd::get_if<std::string>(*type) : nullptr;
                const bool command = type_text && *type_text == "command";
                if (value->size() > value_room()) {
                    std::lock_guard lock(mu);
                    ++oversize;
                    return r.fail(sd::Error{"org.bluez.Error.InvalidValueLength",
                                            "value longer than an ATT value may be"});
                }
                {
                    std::lock_guard lock(mu);
                    carried(c->central, c->peripheral, *value);
                }
                if (c->write_acquired) return write_on_socket(c, *value, std::move(r));
                auto opts = serving_options(*c);
                opts.emplace_back("type", Value(command ? "command" : "request"));
                if (const Value* o = option(1, "offset"))
                    opts.emplace_back("offset", sd::unwrap(*o));
                if (!command)
                    return forward(c, member, {*value, sd::property_dict(opts)}, std::move(r));
                // A command has no response: the central is answered once it went out.
                forward(c, member, {*value, sd::property_dict(opts)}, sd::Responder{});
                return r.reply();
            }
            if (member == "ReadValue") {
                auto opts = serving_options(*c);
                if (const Value* o = option(0, "offset"))
                    opts.emplace_back("offset", sd::unwrap(*o));
                return forward(c, member, {sd::property_dict(opts)}, std::move(r));
            }
            if (member == "StartNotify") return start_notify(c, path, std::move(r));
            // StopNotify.
            bool was = false;
            {
                std::lock_guard lock(mu);
                was = std::exchange(c->notifying, false);
                c->notify_subscription.reset();
            }
            if (!was) return r.reply();
            forward(c, member, {}, std::move(r));
        }

        void forward(std::shared_ptr<CharMirror> c, std::string member, std::vector<Value> args,
                     sd::Responder r) {
            asio::co_spawn(
                conn()->strand(),
                [self = shared_from_this(), c, member, args = std::move(args),
                 r = std::move(r)]() mutable -> asio::awaitable<void> {
                    sd::Message m = sd::method_call(
                        c->owner, c->remote_path,
                        std::string(interfaces::ble::bluez::kGattCharacteristicInterface), member,
                        std::move(args));
                    auto reply = co_await self->conn()->call(std::move(m), kCallLimit);
                    if (!r) co_return;
                    if (!reply)
                        r.fail(reply.error());
                    else
                        r.reply(reply->args);
                },
                asio::detached);
        }

        void start_notify(std::shared_ptr<CharMirror> c, std::string path, sd::Responder r) {
            asio::co_spawn(
                conn()->strand(),
                [self = shared_from_this(), c, path,
                 r = std::move(r)]() mutable -> asio::awaitable<void> {
                    {
                        // Taken from here on: the serving side may notify before its reply
                        // to StartNotify is read.
                        std::lock_guard lock(self->mu);
                        if (std::exchange(c->notifying, true)) {
                            r.reply();
                            co_return;
                        }
                    }
                    // Subscribed before the serving side is told, so that no change is lost.
                    sd::MatchRule rule;
                    rule.sender = c->owner;
                    rule.path = c->remote_path;
                    rule.interface = sd::kPropertiesInterface;
                    rule.member = "PropertiesChanged";
                    std::weak_ptr<Impl> weak = self;
                    {
                        auto sub =
                            self->conn()->subscribe(rule, [weak, c, path](const sd::Message& m) {
                                if (auto s = weak.lock()) s->notified(*c, path, m);
                            });
                        std::lock_guard lock(self->mu);
                        c->notify_subscription = std::move(sub);
                    }
                    auto matched = co_await self->conn()->add_match(rule);
                    if (!matched) {
                        self->stop_notifying(*c);
                        r.fail(matched.error());
                        co_return;
                    }
                    sd::Message start = sd::method_call(
                        c->owner, c->remote_path,
                        std::string(interfaces::ble::bluez::kGattCharacteristicInterface),
                        "StartNotify");
                    auto started = co_await self->conn()->call(std::move(start), kCallLimit);
                    if (!started) {
                        self->stop_notifying(*c);
                        r.fail(started.error());
                        co_return;
                    }
                    r.reply();
                },
                asio::detached);
        }

        void stop_notifying(CharMirror& c) {
            std::lock_guard lock(mu);
            c.notifying = false;
            c.notify_subscription.reset();
        }

        // A change of the serving characteristic's Value: the notification to the central.
        void notified(CharMirror& c, const std::string& path, const sd::Message& m) {
            auto value = interfaces::ble::bluez::notification_value(m);
            if (!value) return;
            {
                std::lock_guard lock(mu);
                if (!c.notifying) return;
                // BlueZ cuts a notification to what one attribute value and one ATT packet
                // carry.
                if (value->size() > value_room()) {
                    ++oversize;
                    value->resize(value_room());
                }
                carried(c.peripheral, c.central, *value);
            }
            (void)conn()->emit_properties_changed(
                path, std::string(interfaces::ble::bluez::kGattCharacteristicInterface),
                {{"Value", Value(*value)}});
        }

        // The write socket a write of `c` goes on: one per serving characteristic before 5.69,
        // one per central and characteristic from 5.69 on.
        std::string socket_key(const CharMirror& c) const {
            const std::string serving = c.owner + c.remote_path;
            return options.mode == Mode::Bluez566 ? serving : serving + "|" + c.central;
        }

        void write_on_socket(std::shared_ptr<CharMirror> c, Bytes value, sd::Responder r) {
            std::shared_ptr<WriteSocket> w;
            bool start = false;
            {
                std::lock_guard lock(mu);
                auto& slot = sockets[socket_key(*c)];
                if (!slot) slot = std::make_shared<WriteSocket>();
                w = slot;
                w->queue.push_back(PendingWrite{std::move(value), std::move(r)});
                start = !std::exchange(w->pumping, true);
            }
            // (Spawned on the strand it runs at once, so not under the lock.)
            if (start)
                asio::co_spawn(conn()->strand(), pump(shared_from_this(), c, w), asio::detached);
        }

        // The writes of one socket, in order; the first acquires it with the options of the
        // central whose write it is.
        static asio::awaitable<void> pump(std::shared_ptr<Impl> self, std::shared_ptr<CharMirror> c,
                                          std::shared_ptr<WriteSocket> w) {
            for (;;) {
                std::optional<PendingWrite> next;
                std::shared_ptr<asio::posix::stream_descriptor> socket;
                {
                    std::lock_guard lock(self->mu);
                    if (w->queue.empty()) {
                        w->pumping = false;
                        co_return;
                    }
                    next.emplace(std::move(w->queue.front()));
                    w->queue.pop_front();
                    socket = w->socket;
                }
                if (!socket) {
                    auto opts = self->serving_options(*c);
                    sd::Message acquire = sd::method_call(
                        c->owner, c->remote_path,
                        std::string(interfaces::ble::bluez::kGattCharacteristicInterface),
                        "AcquireWrite", {sd::property_dict(opts)});
                    auto got = co_await self->conn()->call(std::move(acquire), kCallLimit);
                    const auto* fd =
                        got && !got->args.empty() ? sd::get_if<sd::UnixFd>(got->args[0]) : nullptr;
                    if (!fd || fd->get() < 0) {
                        next->responder.fail(
                            got ? sd::Error{"org.bluez.Error.Failed", "no write socket"}
                                : got.error());
                        continue;
                    }
                    sd::UnixFd owned = *fd;
                    socket = std::make_shared<asio::posix::stream_descriptor>(
                        self->conn()->strand(), owned.release());
                    socket->non_blocking(true);
                    std::lock_guard lock(self->mu);
                    ++self->write_sockets;
                    w->socket = socket;
                }
                for (;;) {
                    const ssize_t n = ::send(socket->native_handle(), next->value.data(),
                                             next->value.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n >= 0) {
                        next->responder.reply();
                        break;
                    }
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        next->responder.fail(
                            sd::Error{"org.bluez.Error.Failed", std::strerror(errno)});
                        break;
                    }
                    std::error_code ec;
                    co_await socket->async_wait(asio::posix::descriptor_base::wait_write,
                                                asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) {
                        next->responder.fail(
                            sd::Error{"org.bluez.Error.NotConnected", "Not connected"});
                        break;
                    }
                }
            }
        }

        // Fragments that crossed from `from`'s node to `to`'s (under mu).
        void carried(const std::string& from, const std::string& to, const Bytes& fragment) {
            Flow& f = flows[{from, to}];
            f.longest = std::max(f.longest, fragment.size());
            auto r = f.reassembler.push(fragment, 0);
            if (r.kind == vorlane_core::framing::BleReassembly::Kind::Complete &&
                f.packets.size() < kMaxPackets)
                f.packets.push_back(std::move(r.message));
        }

        void disconnect(const std::string& a, const std::string& b) {
            std::vector<std::shared_ptr<CharMirror>> gone;
            std::vector<std::shared_ptr<WriteSocket>> closed_sockets;
            std::vector<sd::Registration> mirrors;
            {
                std::lock_guard lock(mu);
                auto it = conns.find(key(a, b));
                if (it == conns.end() || !it->second.up) return;
                it->second.up = false;
                ++it->second.generation;
                for (auto c = chars.begin(); c != chars.end();) {
                    if (key(c->second->central, c->second->peripheral) == key(a, b)) {
                        gone.push_back(c->second);
                        c = chars.erase(c);
                    } else {
                        ++c;
                    }
                }
                // From 5.69 a central's write sockets end with its connection; before, the
                // one socket of a characteristic stays.
                if (options.mode == Mode::Bluez569)
                    for (const auto& c : gone)
                        if (auto s = sockets.find(socket_key(*c)); s != sockets.end()) {
                            closed_sockets.push_back(s->second);
                            sockets.erase(s);
                        }
                for (const auto& pair : {std::pair{a, b}, std::pair{b, a}})
                    if (auto d = devices.find(pair); d != devices.end()) {
                        for (auto& m : d->second.mirrors)
                            mirrors.push_back(std::move(m));
                        d->second.mirrors.clear();
                    }
            }
            set_link_state(a, b, false, false);
            set_link_state(b, a, false, false);
            mirrors.clear();
            close_sockets(closed_sockets);
            for (auto& c : gone) {
                bool notifying = false;
                {
                    std::lock_guard lock(mu);
                    notifying = std::exchange(c->notifying, false);
                    c->notify_subscription.reset();
                }
                // The central is gone: BlueZ stops the serving side's notifications.
                if (notifying) forward(c, "StopNotify", {}, sd::Responder{});
            }
        }

        void close_sockets(std::vector<std::shared_ptr<WriteSocket>>& list) {
            for (auto& w : list) {
                std::deque<PendingWrite> queue;
                {
                    std::lock_guard lock(mu);
                    if (w->socket) w->socket->close();
                    queue.swap(w->queue);
                }
                for (auto& p : queue)
                    p.responder.fail(sd::Error{"org.bluez.Error.NotConnected", "Not connected"});
            }
        }

        void vanished(const std::string& name) {
            std::vector<std::pair<std::string, std::string>> drop;
            std::vector<std::string> stopped;
            std::vector<std::shared_ptr<WriteSocket>> closed_sockets;
            {
                std::lock_guard lock(mu);
                if (closed) return;
                for (auto& [n, a] : adapters) {
                    std::erase_if(a.apps, [&](const App& v) { return v.owner == name; });
                    std::erase_if(a.advs, [&](const Adv& v) { return v.owner == name; });
                    if (a.discovering.contains(name)) stopped.push_back(n);
                }
                for (const auto& [k, c] : conns)
                    if (c.up && c.owners.contains(name)) drop.push_back(k);
                for (auto s = sockets.begin(); s != sockets.end();) {
                    if (s->first.starts_with(name + "/")) {
                        closed_sockets.push_back(s->second);
                        s = sockets.erase(s);
                    } else {
                        ++s;
                    }
                }
            }
            for (const auto& n : stopped)
                stop_discovery(n, name, nullptr);
            for (const auto& [a, b] : drop)
                disconnect(a, b);
            close_sockets(closed_sockets);
        }

        // bluetoothd goes: the advertisements released when it goes gracefully, then every
        // connection, device, registration and discovery without a signal, and its name.
        asio::awaitable<void> leave_bus(bool graceful) {
            std::vector<Adv> advs;
            std::vector<std::shared_ptr<CharMirror>> gone;
            std::vector<std::shared_ptr<WriteSocket>> closed_sockets;
            std::vector<sd::Registration> objects;
            {
                std::lock_guard lock(mu);
                ++epoch;
                for (auto& [n, a] : adapters) {
                    if (graceful) advs.insert(advs.end(), a.advs.begin(), a.advs.end());
                    a.advs.clear();
                    a.apps.clear();
                    a.discovering.clear();
                }
                for (auto& [k, c] : conns)
                    if (c.up) {
                        c.up = false;
                        ++c.generation;
                    }
                for (auto& [p, c] : chars)
                    gone.push_back(c);
                chars.clear();
                for (auto& [k, s] : sockets)
                    closed_sockets.push_back(s);
                sockets.clear();
                for (auto& [k, d] : devices) {
                    objects.push_back(std::move(d.object));
                    for (auto& m : d.mirrors)
                        objects.push_back(std::move(m));
                }
                devices.clear();
            }
            for (const auto& adv : advs) {
                sd::Message release =
                    sd::method_call(adv.owner, adv.path, "org.bluez.LEAdvertisement1", "Release");
                (void)co_await conn()->call(std::move(release), kCallLimit);
            }
            for (auto& c : gone) {
                std::lock_guard lock(mu);
                c->notifying = false;
                c->notify_subscription.reset();
            }
            close_sockets(closed_sockets);
            objects.clear();
            co_await standin->leave();
            // What was registered while the advertisements were released went too.
            std::lock_guard lock(mu);
            ++epoch;
            for (auto& [n, a] : adapters) {
                a.advs.clear();
                a.apps.clear();
                a.discovering.clear();
            }
        }

        static constexpr std::chrono::milliseconds kCallLimit{10000};
        static constexpr std::size_t kMaxPackets = 4096;

        std::unique_ptr<BluezStandin> standin;
        Options options;
        mutable std::mutex mu;
        bool closed = false;
        std::map<std::string, Adapter> adapters;
        std::map<std::pair<std::string, std::string>, Device> devices;
        std::map<std::pair<std::string, std::string>, Conn> conns;
        std::map<std::string, std::shared_ptr<CharMirror>> chars;
        // By socket_key.
        std::map<std::string, std::shared_ptr<WriteSocket>> sockets;
        std::map<std::pair<std::string, std::string>, Flow> flows;
        std::vector<sd::Registration> subscriptions;
        std::size_t connections_made = 0;
        std::size_t oversize = 0;
        std::size_t write_sockets = 0;
        // Grows each time bluetoothd leaves.
        std::uint64_t epoch = 0;
    };

    explicit BluezBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace vorlane_std::test
