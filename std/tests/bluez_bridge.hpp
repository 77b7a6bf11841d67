// A BlueZ stand-in whose adapters are radios in range of each other, so that node processes
// on one private bus, each on its own adapter, reach one another as they would over the air.
//
// Built on BluezStandin (which owns "org.bluez" and serves the adapters). For every pair of
// adapters X and Y, adapter X holds a device for Y's address once Y has advertised or the two
// have connected. The device shows what Y's registered advertisement carries (its service
// UUIDs and manufacturer data, an RSSI while Y advertises) and connects the two: Connect on it
// brings both sides' devices up, and the GATT applications registered on each adapter then
// appear below the other side's device, where every call is passed on to the process that
// registered the application:
// - ReadValue and write requests as the same calls, with the "device" option naming the
//   caller's device on the serving adapter, "mtu" and "link" as BlueZ sends them;
// - write commands as datagrams on the socket that AcquireWrite of the serving characteristic
//   returns (acquired at the first command, closed when the connection ends);
// - StartNotify and StopNotify as the same calls, and the serving application's
//   PropertiesChanged of "Value" as the same change on the characteristic below the device.
// A value longer than the connection's ATT MTU allows is refused (writes) or cut (notifications)
// as BlueZ does, and counted. A connection ends at Disconnect on either device, or when a
// process that took part in it (the one that called Connect, or one whose application was
// registered on either adapter) leaves the bus: both devices then report Connected false,
// notifications are stopped and the write sockets closed. A process that leaves the bus also
// loses its applications and advertisements. The bridge reassembles the BLE fragments it
// carries, so tests can see which packets crossed, byte for byte.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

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
    struct AdapterDef {
        std::string name;
        std::string address;
        std::string address_type = "public";
    };
    struct Options {
        // The RSSI each device shows while its node advertises.
        std::int16_t rssi = -55;
        // The ATT MTU of every connection.
        std::uint16_t mtu = 185;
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
    // fragments of write commands (central to peripheral) and of notifications (peripheral to
    // central), in order.
    std::vector<vorlane_core::Bytes> packets(const std::string& from, const std::string& to) const {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->flows.find({from, to});
        return it == impl_->flows.end() ? std::vector<vorlane_core::Bytes>{} : it->second.packets;
    }
    // Values refused or cut for being longer than the connection's MTU allows.
    std::size_t oversize() const {
        std::lock_guard lock(impl_->mu);
        return impl_->oversize;
    }
    // Whether adapter `name` has an advertisement registered.
    bool advertising(const std::string& name) const {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->adapters.find(name);
        return it != impl_->adapters.end() && !it->second.advs.empty();
    }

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
        };
        struct Adapter {
            AdapterDef def;
            std::string path;
            interfaces::ble::BleAddress address;
            std::vector<App> apps;
            std::vector<Adv> advs;
        };
        // Adapter `local`'s device for adapter `remote`.
        struct Device {
            std::string path;
            sd::Registration object;
            std::optional<Value> uuids;
            std::optional<Value> manufacturer_data;
            bool connected = false;
            bool resolved = false;
            std::vector<sd::Registration> mirrors;
        };
        struct PendingWrite {
            Bytes value;
            sd::Responder responder;
        };
        // A characteristic of `peripheral`'s application as it appears below `central`'s
        // device for it.
        struct CharMirror {
            std::string central;
            std::string peripheral;
            std::string owner;
            std::string remote_path;
            std::uint64_t generation = 0;
            bool notifying = false;
            sd::Registration notify_subscription;
            std::shared_ptr<asio::posix::stream_descriptor> socket;
            std::deque<PendingWrite> queue;
            bool pumping = false;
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

        asio::awaitable<void> init(std::vector<AdapterDef> defs) {
            for (auto& d : defs) {
                auto address = interfaces::ble::bluez::parse_address_text(d.address);
                if (!address) throw std::runtime_error("bad adapter address " + d.address);
                standin->add_adapter(d.name, d.address);
                Adapter a{d, "/org/bluez/" + d.name, *address, {}, {}};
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
            // A process that leaves the bus takes its applications, advertisements and
            // connections with it.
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
            for (auto& [path, c] : chars) {
                c->notify_subscription.reset();
                if (c->socket) c->socket->close();
            }
            chars.clear();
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
            adapters.at(adapter_of(c.path)).apps.push_back(App{c.sender, root->path});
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

        // Reads the advertisement's properties from its owner, as BlueZ does before it answers,
        // and shows them on the other adapters' devices for this one.
        void register_advertisement(const BluezStandin::Call& c, sd::Responder r) {
            const auto* path = c.args.empty() ? nullptr : sd::get_if<sd::ObjectPath>(c.args[0]);
            if (!path) return r.fail(sd::Error{"org.bluez.Error.InvalidArguments", "no path"});
            asio::co_spawn(
                conn()->strand(),
                [self = shared_from_this(), c, path = path->path,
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
                    std::vector<std::pair<std::string, bool>> announce;
                    {
                        std::lock_guard lock(self->mu);
                        self->adapters.at(name).advs.push_back(Adv{c.sender, path});
                        for (auto& [other, a] : self->adapters) {
                            if (other == name) continue;
                            const bool fresh = self->ensure_device(other, name);
                            auto& d = self->devices.at({other, name});
                            if (const Value* u = sd::dict_find(all, "ServiceUUIDs"))
                                d.uuids = sd::unwrap(*u);
                            if (const Value* m = sd::dict_find(all, "ManufacturerData"))
                                d.manufacturer_data = sd::unwrap(*m);
                            announce.emplace_back(other, fresh);
                        }
                    }
                    for (const auto& [other, fresh] : announce)
                        self->announce_device(other, name, fresh);
                    r.reply();
                },
                asio::detached);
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
            const auto& b = r.address.bytes;
            const std::string text = fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0],
                                                 b[1], b[2], b[3], b[4], b[5]);
            dev.properties.push_back(
                {"Address", [text] { return sd::Result<Value>(Value(text)); }, {}});
            dev.properties.push_back(
                {"AddressType",
                 [t = r.def.address_type] { return sd::Result<Value>(Value(t)); },
                 {}});
            dev.properties.push_back(
                {"RSSI", prop([remote](Impl& s, Device&) -> std::optional<Value> {
                     if (s.adapters.at(remote).advs.empty()) return std::nullopt;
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

        // InterfacesAdded for a new device, PropertiesChanged for one already known.
        void announce_device(const std::string& local, const std::string& remote, bool fresh) {
            std::vector<std::pair<std::string, Value>> props;
            std::string path;
            {
                std::lock_guard lock(mu);
                const Device& d = devices.at({local, remote});
                path = d.path;
                const auto& b = adapters.at(remote).address.bytes;
                props.emplace_back(
                    "Address", Value(fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0],
                                                 b[1], b[2], b[3], b[4], b[5])));
                if (!adapters.at(remote).advs.empty()) props.emplace_back("RSSI", options.rssi);
                if (d.uuids) props.emplace_back("UUIDs", *d.uuids);
                if (d.manufacturer_data)
                    props.emplace_back("ManufacturerData", *d.manufacturer_data);
            }
            const std::string iface(interfaces::ble::bluez::kDeviceInterface);
            if (fresh) {
                sd::DictValue ifaces{"s", "a{sv}", {}};
                ifaces.entries.push_back(sd::DictEntry{Value(iface), sd::property_dict(props)});
                (void)conn()->send(sd::signal("/", std::string(sd::kObjectManagerInterface),
                                              "InterfacesAdded",
                                              {Value(sd::ObjectPath{path}), Value(ifaces)}));
            } else {
                props.erase(props.begin());
                (void)conn()->emit_properties_changed(path, iface, std::move(props));
            }
        }

        void set_link_state(const std::string& local, const std::string& remote, bool connected,
                            bool resolved) {
            std::string path;
            {
                std::lock_guard lock(mu);
                ensure_device(local, remote);
                auto& d = devices.at({local, remote});
                d.connected = connected;
                d.resolved = resolved;
                path = d.path;
            }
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
            const std::string iface(interfaces::ble::bluez::kGattCharacteristicInterface);
            auto option = [&](std::size_t i, std::string_view name) -> const Value* {
                return i < args.size() ? sd::dict_find(args[i], name) : nullptr;
            };
            if (member == "WriteValue") {
                const auto* value = args.empty() ? nullptr : sd::get_if<Bytes>(args[0]);
                if (!value)
                    return r.fail(sd::Error{"org.bluez.Error.InvalidArguments", "no value"});
                const Value* type = option(1, "type");
                const auto* type_text = type ? sd::get_if<std::string>(*type) : nullptr;
                if (value->size() + vorlane_core::framing::kBleAttOverhead > options.mtu) {
                    std::lock_guard lock(mu);
                    ++oversize;
                    return r.fail(sd::Error{"org.bluez.Error.InvalidValueLength",
                                            "value longer than the MTU allows"});
                }
                if (type_text && *type_text == "command") {
                    bool start = false;
                    {
                        std::lock_guard lock(mu);
                        carried(c->central, c->peripheral, *value);
                        c->queue.push_back(PendingWrite{*value, std::move(r)});
                        start = !std::exchange(c->pumping, true);
                    }
                    // (Spawned on the strand it runs at once, so not under the lock.)
                    if (start)
                        asio::co_spawn(conn()->strand(), pump(shared_from_this(), c),
                                       asio::detached);
                    return;
                }
                auto opts = serving_options(*c);
                opts.emplace_back("type", Value("request"));
                if (const Value* o = option(1, "offset"))
                    opts.emplace_back("offset", sd::unwrap(*o));
                return forward(c, member, {*value, sd::property_dict(opts)}, std::move(r));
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
                // BlueZ cuts a notification to what one ATT packet carries.
                const std::size_t room = options.mtu - vorlane_core::framing::kBleAttOverhead;
                if (value->size() > room) {
                    ++oversize;
                    value->resize(room);
                }
                carried(c.peripheral, c.central, *value);
            }
            (void)conn()->emit_properties_changed(
                path, std::string(interfaces::ble::bluez::kGattCharacteristicInterface),
                {{"Value", Value(*value)}});
        }

        // Write commands of one characteristic, in order, over its acquired socket.
        static asio::awaitable<void> pump(std::shared_ptr<Impl> self,
                                          std::shared_ptr<CharMirror> c) {
            for (;;) {
                std::optional<PendingWrite> next;
                std::shared_ptr<asio::posix::stream_descriptor> socket;
                {
                    std::lock_guard lock(self->mu);
                    if (c->queue.empty()) {
                        c->pumping = false;
                        co_return;
                    }
                    next.emplace(std::move(c->queue.front()));
                    c->queue.pop_front();
                    socket = c->socket;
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
                    if (!self->live_char_of(*c)) {
                        socket->close();
                        next->responder.fail(
                            sd::Error{"org.bluez.Error.NotConnected", "Not connected"});
                        continue;
                    }
                    c->socket = socket;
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

        bool live_char_of(const CharMirror& c) {
            auto it = conns.find(key(c.central, c.peripheral));
            return it != conns.end() && it->second.up && it->second.generation == c.generation;
        }

        // Fragments that crossed from `from`'s node to `to`'s (under mu).
        void carried(const std::string& from, const std::string& to, const Bytes& fragment) {
            Flow& f = flows[{from, to}];
            auto r = f.reassembler.push(fragment, 0);
            if (r.kind == vorlane_core::framing::BleReassembly::Kind::Complete &&
                f.packets.size() < kMaxPackets)
                f.packets.push_back(std::move(r.message));
        }

        void disconnect(const std::string& a, const std::string& b) {
            std::vector<std::shared_ptr<CharMirror>> gone;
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
                for (const auto& pair : {std::pair{a, b}, std::pair{b, a}})
                    if (auto d = devices.find(pair); d != devices.end())
                        for (auto& m : d->second.mirrors)
                            mirrors.push_back(std::move(m));
                for (const auto& pair : {std::pair{a, b}, std::pair{b, a}})
                    if (auto d = devices.find(pair); d != devices.end()) d->second.mirrors.clear();
            }
            set_link_state(a, b, false, false);
            set_link_state(b, a, false, false);
            mirrors.clear();
            for (auto& c : gone) {
                bool notifying = false;
                std::deque<PendingWrite> queue;
                {
                    std::lock_guard lock(mu);
                    notifying = std::exchange(c->notifying, false);
                    c->notify_subscription.reset();
                    if (c->socket) c->socket->close();
                    queue.swap(c->queue);
                }
                for (auto& w : queue)
                    w.responder.fail(sd::Error{"org.bluez.Error.NotConnected", "Not connected"});
                // The central is gone: BlueZ stops the serving side's notifications.
                if (notifying) forward(c, "StopNotify", {}, sd::Responder{});
            }
        }

        void vanished(const std::string& name) {
            std::vector<std::pair<std::string, std::string>> drop;
            {
                std::lock_guard lock(mu);
                if (closed) return;
                for (auto& [n, a] : adapters) {
                    std::erase_if(a.apps, [&](const App& v) { return v.owner == name; });
                    std::erase_if(a.advs, [&](const Adv& v) { return v.owner == name; });
                }
                for (const auto& [k, c] : conns)
                    if (c.up && c.owners.contains(name)) drop.push_back(k);
            }
            for (const auto& [a, b] : drop)
                disconnect(a, b);
        }

        static constexpr std::chrono::milliseconds kCallLimit{10000};
        static constexpr std::size_t kMaxPackets = 256;

        std::unique_ptr<BluezStandin> standin;
        Options options;
        mutable std::mutex mu;
        bool closed = false;
        std::map<std::string, Adapter> adapters;
        std::map<std::pair<std::string, std::string>, Device> devices;
        std::map<std::pair<std::string, std::string>, Conn> conns;
        std::map<std::string, std::shared_ptr<CharMirror>> chars;
        std::map<std::pair<std::string, std::string>, Flow> flows;
        std::vector<sd::Registration> subscriptions;
        std::size_t connections_made = 0;
        std::size_t oversize = 0;
    };

    explicit BluezBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace vorlane_std::test
