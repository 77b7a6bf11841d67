// BlueZ passes on what remote devices advertise and notify: device properties (RSSI, UUIDs,
// ManufacturerData, AddressType) and their changes, a characteristic's MTU and its notified
// Value, object listings, InterfacesAdded and InterfacesRemoved. Whatever a message from the bus
// holds, the wire decoder and the readers over its values keep within it, and a decoded message
// that can be sent again decodes to the same values.
#include "fuzz/fuzz_check.hpp"
#include "std/src/dbus/message.hpp"
#include "std/src/interfaces/ble/bluez/properties.hpp"

using namespace vorlane_std;
using namespace vorlane_std::interfaces::ble;
using fuzz::check;

namespace {

void read_value(const dbus::Value& v) {
    (void)dbus::signature_of(v);
    (void)dbus::to_text(v);
    (void)bluez::read_rssi(v);
    if (auto uuids = bluez::read_uuids(v)) check(uuids->size() <= 1u << 26);
    (void)bluez::manufacturer_value(v);
    (void)bluez::manufacturer_value(v, 0x004C);
    if (auto t = bluez::read_text(v)) {
        (void)address_kind_from_type(*t, BleAddress{});
        if (auto a = bluez::parse_address_text(*t)) check(address_text(*a).size() == 17);
    }
    (void)bluez::read_bool(v);
    (void)bluez::read_mtu(v);
    (void)bluez::read_bytes(v);
    if (const auto* d = dbus::get_if<dbus::DictValue>(v))
        for (const auto& e : d->entries)
            read_value(e.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = dbus::demarshal(vorlane_core::ByteView(data, size));
    if (!m) return 0;
    for (const auto& a : m->args)
        read_value(a);
    (void)bluez::notification_value(*m);
    (void)bluez::changed_property(*m, bluez::kDeviceInterface, "ServicesResolved");
    constexpr std::string_view adapter = "/org/bluez/hci0";
    if (auto dev = bluez::added_device(*m, adapter))
        check(bluez::device_path(adapter, dev->address).size() == adapter.size() + 22);
    for (const auto& d : bluez::managed_devices(*m, adapter))
        check(d.path.starts_with(adapter));
    for (const auto& o : bluez::managed_gatt_objects(*m, "/org/bluez/hci0/dev_00_11_22_33_44_55",
                                                     bluez::kGattServiceInterface))
        check(o.path.size() > 38);
    (void)bluez::managed_adapters(*m);
    (void)bluez::device_address_from_path(adapter, m->path);
    (void)bluez::advertisement_heard(*m);
    (void)bluez::names_adapter(*m, adapter);
    if (auto removed = bluez::removed_device(*m)) check(removed->starts_with('/'));

    // What decodes and can be encoded again decodes to the same values.
    if (auto wire = dbus::marshal(*m)) {
        auto again = dbus::demarshal(*wire);
        check(again.has_value());
        check(again->args.size() == m->args.size());
        for (std::size_t i = 0; i < m->args.size(); ++i)
            check(dbus::to_text(again->args[i]) == dbus::to_text(m->args[i]));
    }
    return 0;
}
