/*
 * Reads the values and signals BlueZ sends over D-Bus into plain types. The typed readers accept
 * exactly one D-Bus type each and otherwise return a Failed error naming the signature they got.
 * Address text and device object paths are converted both ways through parse_pairs, and the path
 * checks directly_below and below decide which objects belong to an adapter or a parent. The
 * signal and GetManagedObjects extractors share device_entry and lists_interface, and each returns
 * none or an empty list, never an error, when a message has another shape.
 */
#include "std/src/interfaces/ble/bluez/properties.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorlane_std::interfaces::ble::bluez {

using dbus::DictValue;
using dbus::Error;
using dbus::get_if;
using dbus::Value;

namespace {

// The error text joins `what` with the signature of the unwrapped value, so the caller sees which
// type arrived in place of the one it expected.
Error wrong_type(std::string_view what, const Value& v) {
    return Error{std::string(dbus::kErrorFailed),
                 fmt::format("{} of type '{}'", what, dbus::signature_of(dbus::unwrap(v)))};
}

// Returns -1 for anything that is not a hex digit, and callers treat any negative result as a
// parse failure; both 'c' and 'C' give 12.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "AA?BB?CC?DD?EE?FF" with `sep` between the pairs.
std::optional<BleAddress> parse_pairs(std::string_view text, char sep) {
    // 17 is six two-digit pairs plus five separators. Pair i has its digits at i*3 and i*3+1 and
    // its separator at i*3+2; the last pair has none, hence the i < 5 test.
    if (text.size() != 17) return std::nullopt;
    BleAddress a;
    for (std::size_t i = 0; i < 6; ++i) {
        const int hi = hex_digit(text[i * 3]);
        const int lo = hex_digit(text[i * 3 + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != sep)) return std::nullopt;
        // "AB" gives hi 10 and lo 11, so the byte is 10 << 4 | 11 = 0xAB.
        a.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return a;
}

const std::string* object_path_text(const Value& v) {
    if (const auto* p = get_if<dbus::ObjectPath>(v)) return &p->path;
    return nullptr;
}

// The path must be longer than the parent plus a slash, start with the parent, continue with '/',
// and hold no further '/'. With parent "/org/bluez/hci0", "/org/bluez/hci0/dev_X" passes, while
// "/org/bluez/hci0/dev_X/service0", "/org/bluez/hci01" and "/org/bluez/hci0/" all fail.
bool directly_below(std::string_view path, std::string_view parent) {
    if (path.size() <= parent.size() + 1 || !path.starts_with(parent) || path[parent.size()] != '/')
        return false;
    return path.find('/', parent.size() + 1) == std::string_view::npos;
}

// The same prefix test as directly_below without the single-level limit, so objects at any depth
// under `parent` pass.
bool below(std::string_view path, std::string_view parent) {
    return path.size() > parent.size() + 1 && path.starts_with(parent) &&
           path[parent.size()] == '/';
}

// The interfaces-and-properties dictionary's entry for `interface` (a{sa{sv}}).
const Value* interface_properties(const Value& ifaces, std::string_view interface) {
    return dbus::dict_find(ifaces, interface);
}

}  // namespace

std::expected<std::int16_t, Error> read_rssi(const Value& v) {
    // Only an int16 is accepted; other integer types are not converted and give an error.
    if (const auto* n = get_if<std::int16_t>(v)) return *n;
    return std::unexpected(wrong_type("RSSI", v));
}

std::expected<std::vector<BleUuid>, Error> read_uuids(const Value& v) {
    const auto* a = get_if<dbus::ArrayValue>(v);
    // The array must declare string elements; an empty string array yields an empty vector rather
    // than an error.
    if (!a || a->element_signature != "s") return std::unexpected(wrong_type("UUIDs", v));
    std::vector<BleUuid> out;
    out.reserve(a->items.size());
    for (const auto& item : a->items) {
        const auto* text = std::get_if<std::string>(&item.v);
        auto uuid = text ? parse_uuid(*text) : std::nullopt;
        if (!uuid)
            return std::unexpected(Error{std::string(dbus::kErrorFailed), "UUID does not parse"});
        out.push_back(*uuid);
    }
    return out;
}

std::optional<Bytes> manufacturer_value(const Value& v, std::uint16_t company) {
    const auto* d = get_if<DictValue>(v);
    // The dictionary's keys must be uint16. The first entry whose key equals `company` decides the
    // result: when its value is not a byte array the result is none, and later entries are not
    // examined.
    if (!d || d->key_signature != "q") return std::nullopt;
    for (const auto& e : d->entries) {
        const auto* key = std::get_if<std::uint16_t>(&e.key.v);
        if (!key || *key != company) continue;
        if (const auto* bytes = get_if<Bytes>(e.value)) return *bytes;
        return std::nullopt;
    }
    return std::nullopt;
}

std::expected<std::string, Error> read_text(const Value& v) {
    if (const auto* s = get_if<std::string>(v)) return *s;
    return std::unexpected(wrong_type("text", v));
}

std::expected<bool, Error> read_bool(const Value& v) {
    if (const auto* b = get_if<bool>(v)) return *b;
    return std::unexpected(wrong_type("boolean", v));
}

std::expected<std::uint16_t, Error> read_mtu(const Value& v) {
    if (const auto* q = get_if<std::uint16_t>(v)) return *q;
    return std::unexpected(wrong_type("MTU", v));
}

std::expected<Bytes, Error> read_bytes(const Value& v) {
    if (const auto* b = get_if<Bytes>(v)) return *b;
    return std::unexpected(wrong_type("value", v));
}

std::optional<BleAddress> parse_address_text(std::string_view text) {
    return parse_pairs(text, ':');
}

std::string device_path(std::string_view adapter_path, const BleAddress& address) {
    const auto& b = address.bytes;
    // Each byte is written as two uppercase hex digits joined by '_', the same layout
    // device_address_from_path reads back; a byte 0x0a appears as "0A".
    return fmt::format("{}/dev_{:02X}_{:02X}_{:02X}_{:02X}_{:02X}_{:02X}", adapter_path, b[0], b[1],
                       b[2], b[3], b[4], b[5]);
}

std::optional<BleAddress> device_address_from_path(std::string_view adapter_path,
                                                   std::string_view path) {
    // Only a leaf one level below the adapter can name a device; deeper objects such as a device's
    // services give none.
    if (!directly_below(path, adapter_path)) return std::nullopt;
    std::string_view leaf = path.substr(adapter_path.size() + 1);
    if (!leaf.starts_with("dev_")) return std::nullopt;
    // The four characters of "dev_" are dropped, and the remaining 17 must be six hex pairs
    // separated by '_'.
    return parse_pairs(leaf.substr(4), '_');
}

namespace {

std::optional<AddedDevice> device_entry(const std::string& path, const Value& ifaces,
                                        std::string_view adapter_path) {
    // The object must carry Device1 and sit directly below the adapter; the path's address is the
    // fallback, replaced only by an Address property that is a string and parses.
    const Value* props = interface_properties(ifaces, kDeviceInterface);
    if (!props) return std::nullopt;
    auto from_path = device_address_from_path(adapter_path, path);
    if (!from_path) return std::nullopt;
    BleAddress address = *from_path;
    if (const Value* a = dbus::dict_find(*props, "Address"))
        if (const auto* text = get_if<std::string>(*a))
            if (auto parsed = parse_address_text(*text)) address = *parsed;
    return AddedDevice{path, address};
}

}  // namespace

std::optional<AddedDevice> added_device(const dbus::Message& m, std::string_view adapter_path) {
    // The signal must carry the object path and its interfaces dictionary; with fewer than two
    // arguments nothing is reported.
    if (m.args.size() < 2) return std::nullopt;
    const std::string* path = object_path_text(m.args[0]);
    if (!path) return std::nullopt;
    return device_entry(*path, m.args[1], adapter_path);
}

namespace {

// Whether the interfaces of an InterfacesAdded (a{sa{sv}}) or InterfacesRemoved (as) signal
// name `interface`.
bool lists_interface(const Value& interfaces, std::string_view interface) {
    // The dictionary lookup covers the InterfacesAdded shape. When it finds nothing, the value is
    // tried as an array of interface-name strings, the InterfacesRemoved shape.
    if (interface_properties(interfaces, interface)) return true;
    const auto* list = get_if<dbus::ArrayValue>(interfaces);
    if (!list) return false;
    return std::any_of(list->items.begin(), list->items.end(), [&](const Value& item) {
        const auto* name = std::get_if<std::string>(&item.v);
        return name && *name == interface;
    });
}

}  // namespace

bool names_adapter(const dbus::Message& m, std::string_view adapter_path) {
    if (m.args.size() < 2) return false;
    const std::string* path = object_path_text(m.args[0]);
    // The path must equal `adapter_path` exactly; an object below the adapter does not count.
    return path && *path == adapter_path && lists_interface(m.args[1], kAdapterInterface);
}

std::optional<std::string> removed_device(const dbus::Message& m) {
    if (m.args.size() < 2) return std::nullopt;
    const std::string* path = object_path_text(m.args[0]);
    if (!path || !lists_interface(m.args[1], kDeviceInterface)) return std::nullopt;
    return *path;
}

std::vector<AddedDevice> managed_devices(const dbus::Message& reply,
                                         std::string_view adapter_path) {
    std::vector<AddedDevice> out;
    // A reply with no arguments, or whose first argument is not a dictionary, yields an empty
    // list; entries whose key is not an object path are skipped.
    if (reply.args.empty()) return out;
    const auto* d = get_if<DictValue>(reply.args[0]);
    if (!d) return out;
    for (const auto& e : d->entries) {
        const std::string* path = object_path_text(e.key);
        if (!path) continue;
        if (auto dev = device_entry(*path, e.value, adapter_path)) out.push_back(std::move(*dev));
    }
    return out;
}

std::vector<GattObject> managed_gatt_objects(const dbus::Message& reply, std::string_view parent,
                                             std::string_view interface) {
    std::vector<GattObject> out;
    if (reply.args.empty()) return out;
    const auto* d = get_if<DictValue>(reply.args[0]);
    if (!d) return out;
    for (const auto& e : d->entries) {
        const std::string* path = object_path_text(e.key);
        // Depth is not limited, so characteristics nested under a service below `parent` are found
        // too. An object without `interface` is skipped, and its uuid stays absent unless UUID is
        // a string.
        if (!path || !below(*path, parent)) continue;
        const Value* props = interface_properties(e.value, interface);
        if (!props) continue;
        GattObject o{*path, std::nullopt};
        if (const Value* u = dbus::dict_find(*props, "UUID"))
            if (const auto* text = get_if<std::string>(*u)) o.uuid = *text;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<std::string> managed_adapters(const dbus::Message& reply) {
    std::vector<std::string> out;
    if (reply.args.empty()) return out;
    const auto* d = get_if<DictValue>(reply.args[0]);
    if (!d) return out;
    // Only objects one level below this root that carry Adapter1 are kept, and the root plus its
    // slash is cut off, so "/org/bluez/hci0" gives "hci0".
    constexpr std::string_view root = "/org/bluez";
    for (const auto& e : d->entries) {
        const std::string* path = object_path_text(e.key);
        if (!path || !directly_below(*path, root)) continue;
        if (interface_properties(e.value, kAdapterInterface))
            out.push_back(path->substr(root.size() + 1));
    }
    return out;
}

std::optional<dbus::Value> changed_property(const dbus::Message& m, std::string_view interface,
                                            std::string_view name) {
    if (m.args.size() < 2) return std::nullopt;
    // Only the first two arguments are read, the interface name and the changed-values dictionary.
    // A property that is merely invalidated is not in that dictionary and gives none.
    const auto* iface = std::get_if<std::string>(&m.args[0].v);
    if (!iface || *iface != interface) return std::nullopt;
    const Value* v = dbus::dict_find(m.args[1], name);
    if (!v) return std::nullopt;
    return dbus::unwrap(*v);
}

bool advertisement_heard(const dbus::Message& m) {
    // Any one of the three properties present among the changed values is enough.
    for (std::string_view name : {"RSSI", "ManufacturerData", "UUIDs"})
        if (changed_property(m, kDeviceInterface, name)) return true;
    return false;
}

std::optional<Bytes> notification_value(const dbus::Message& m) {
    auto v = changed_property(m, kGattCharacteristicInterface, "Value");
    if (!v) return std::nullopt;
    // The returned value is already unwrapped, so the variant is tested directly for bytes; any
    // other type gives none.
    if (const auto* b = std::get_if<Bytes>(&v->v)) return *b;
    return std::nullopt;
}

}  // namespace vorlane_std::interfaces::ble::bluez
