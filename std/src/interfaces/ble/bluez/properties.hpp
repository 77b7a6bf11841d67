// Readers of what BlueZ sends about remote devices and characteristics. BlueZ passes on what
// a remote device advertises or notifies, so every value here is outside input: each reader
// checks the type it is given and never trusts a shape.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "std/src/dbus/message.hpp"
#include "std/src/interfaces/ble/links/address.hpp"
#include "std/src/interfaces/ble/links/layout.hpp"

namespace vorlane_std::interfaces::ble::bluez {

using vorlane_core::Bytes;

inline constexpr std::string_view kBluezService = "org.bluez";
inline constexpr std::string_view kAdapterInterface = "org.bluez.Adapter1";
inline constexpr std::string_view kDeviceInterface = "org.bluez.Device1";
inline constexpr std::string_view kGattManagerInterface = "org.bluez.GattManager1";
inline constexpr std::string_view kGattServiceInterface = "org.bluez.GattService1";
inline constexpr std::string_view kGattCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr std::string_view kAdvertisingManagerInterface = "org.bluez.LEAdvertisingManager1";
inline constexpr std::string_view kAdvertisementInterface = "org.bluez.LEAdvertisement1";

// The only company identifier whose manufacturer data is reported.
inline constexpr std::uint16_t kCompanyId = 0xFFFF;

using ReadResult = std::expected<dbus::Value, dbus::Error>;

// Typed reads of one property value (as a Get reply or a dictionary entry carries it). A
// value of another type is an error (InvalidArgs is kept for "absent", so these use Failed).
std::expected<std::int16_t, dbus::Error> read_rssi(const dbus::Value& v);
// Each entry parsed as a UUID; one that does not parse fails the whole read.
std::expected<std::vector<BleUuid>, dbus::Error> read_uuids(const dbus::Value& v);
// The bytes under company identifier `company` of a ManufacturerData dictionary
// (a{qv} with byte-array values); none when absent or of another shape.
std::optional<Bytes> manufacturer_value(const dbus::Value& v, std::uint16_t company = kCompanyId);
std::expected<std::string, dbus::Error> read_text(const dbus::Value& v);
std::expected<bool, dbus::Error> read_bool(const dbus::Value& v);
std::expected<std::uint16_t, dbus::Error> read_mtu(const dbus::Value& v);
std::expected<Bytes, dbus::Error> read_bytes(const dbus::Value& v);

// "AA:BB:CC:DD:EE:FF" (either case) as an address.
std::optional<BleAddress> parse_address_text(std::string_view text);
// The BlueZ object path of the device with `address` below `adapter_path`
// ("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF").
std::string device_path(std::string_view adapter_path, const BleAddress& address);
// The address a device object path names, when it is one directly below `adapter_path`.
std::optional<BleAddress> device_address_from_path(std::string_view adapter_path,
                                                   std::string_view path);

// A device BlueZ added (InterfacesAdded with org.bluez.Device1) below `adapter_path`, with
// the address its Address property gives (the path's otherwise).
struct AddedDevice {
    std::string path;
    BleAddress address;
};
std::optional<AddedDevice> added_device(const dbus::Message& interfaces_added,
                                        std::string_view adapter_path);
// Whether an InterfacesAdded or InterfacesRemoved signal adds or removes the Adapter1 at
// `adapter_path`.
bool names_adapter(const dbus::Message& interfaces_signal, std::string_view adapter_path);
// The object path of an InterfacesRemoved signal that removes a Device1.
std::optional<std::string> removed_device(const dbus::Message& interfaces_removed);
// The Device1 objects below `adapter_path` in a GetManagedObjects reply, in its order.
std::vector<AddedDevice> managed_devices(const dbus::Message& reply, std::string_view adapter_path);
// The objects of a GetManagedObjects reply below `parent` carrying `interface`, in the reply's
// order, with that interface's UUID property (absent when it has none or of another type).
struct GattObject {
    std::string path;
    std::optional<std::string> uuid;
};
std::vector<GattObject> managed_gatt_objects(const dbus::Message& reply, std::string_view parent,
                                             std::string_view interface);
// The adapters ("hci0" -> "/org/bluez/hci0") of a GetManagedObjects reply.
std::vector<std::string> managed_adapters(const dbus::Message& reply);

// The new `Value` of a characteristic in its PropertiesChanged signal; none for any other
// change.
std::optional<Bytes> notification_value(const dbus::Message& properties_changed);
// Whether a PropertiesChanged of a Device1 reports an advertisement heard: a new RSSI, or new
// manufacturer data or service UUIDs (an RSSI only invalidated, as at discovery's end, is not).
bool advertisement_heard(const dbus::Message& properties_changed);
// The new value of property `name` of `interface` in a PropertiesChanged signal.
std::optional<dbus::Value> changed_property(const dbus::Message& properties_changed,
                                            std::string_view interface, std::string_view name);

}  // namespace vorlane_std::interfaces::ble::bluez
