// What the BLE sub-tasks (GATT service, scanner, central links) report to the BLE main task,
// over the one event channel the main task creates for each BlueZ session, and the frames the
// main task queues to a central link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "std/src/channel/oneshot.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/ble/links/address.hpp"

namespace vorlane_std::interfaces::ble {

using vorlane_core::Bytes;

// Capacity of the event channel of one BlueZ session; every send waits for room.
inline constexpr std::size_t kBleEventCapacity = 64;
// Capacity of a central link's frame queue; the main task offers frames without waiting.
inline constexpr std::size_t kCentralFrameQueueCapacity = 32;

// One outbound frame as the main task queues it to a central link: its fragments, in order,
// cut for the link's MTU.
struct FragmentedFrame {
    std::vector<Bytes> fragments;
};

// A central's subscription to the TX characteristic, through which the holder notifies that
// one central; defined by the GATT service.
class BleNotifySession;

struct BleEvent {
    // A central wrote to our RX characteristic (one write, never empty).
    struct PeripheralData {
        BleAddress address;
        // The ATT MTU BlueZ gave with the write.
        std::uint64_t mtu = 0;
        Bytes bytes;
    };
    // That central's connection to our GATT service ended: BlueZ reported its device no
    // longer connected, or removed it.
    struct PeripheralWriteClosed {
        BleAddress address;
    };
    // A central started notifications on TX.
    struct NotifySession {
        std::shared_ptr<BleNotifySession> session;
    };
    // The scanner saw a device.
    struct Sighting {
        BleAddress address;
        // The device's UUIDs list our service (false when the property is absent or empty).
        bool has_service = false;
        BleAddressKind address_kind = BleAddressKind::Unknown;
        // dBm; absent when BlueZ has none.
        std::optional<std::int16_t> rssi;
        // The value under company identifier 0xFFFF, when there is one.
        std::optional<Bytes> manufacturer_data;
    };
    // A dialled peer's GATT set-up reached its identity and MTU. The main task answers on
    // `accept` (true: taken; false or dropped unanswered: refused) and keeps `frames` while it
    // takes the link.
    struct CentralLinkUp {
        BleAddress address;
        BleIdentity identity{};
        std::uint64_t mtu = 0;
        channel::OneShotSender<bool> accept;
        channel::Sender<FragmentedFrame> frames;
    };
    // One notification of a dialled peer's TX characteristic, unchanged (possibly empty).
    struct CentralData {
        BleAddress address;
        Bytes value;
    };
    // A central link task ended, with or without a link; sent exactly once per task. The main
    // task disconnects the device unless something else of the interface still uses it.
    struct CentralLinkDown {
        BleAddress address;
        // BlueZ refused the task's Connect because another attempt on the device was under
        // way: that connection is not the task's to end.
        bool other_attempt = false;
    };
    // A central showed itself on our GATT service (read a characteristic) before writing: it is
    // connecting to us, and its connection is in use.
    struct PeripheralConnected {
        BleAddress address;
    };
    // What BlueZ holds for the interface changed under it.
    struct BluezChanged {
        enum class Kind : std::uint8_t {
            // org.bluez went or changed hands, or the adapter was removed: every connection and
            // registration went with it.
            Lost,
            // org.bluez has an owner again, or the adapter is back: register again.
            Back,
            // BlueZ released the advertisement: register it again.
            AdvertisementReleased,
        };
        Kind kind = Kind::Lost;
        // What happened, for the log line.
        std::string reason;
    };

    // The variant's index is its number in the channel's message table.
    std::variant<PeripheralData, PeripheralWriteClosed, NotifySession, Sighting, CentralLinkUp,
                 CentralData, CentralLinkDown, PeripheralConnected, BluezChanged>
        value;
};

}  // namespace vorlane_std::interfaces::ble
