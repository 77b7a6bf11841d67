// The Bluetooth LE interface: one adapter driven through BlueZ on the D-Bus system bus, in
// both roles at once unless one is switched off. spawn_ble hands the driver its handle and
// starts the supervisor, which runs one BlueZ session after another (a failed one is retried
// every 10 s): the session powers the adapter, registers the GATT service and advertisement
// (peripheral role), starts the scanner (central role) and runs the main loop, which owns
// every BLE table and carries frames both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "std/src/channel/queue.hpp"
#include "std/src/driver/loop_handle.hpp"
#include "std/src/interfaces/ble/bluez/bluez.hpp"
#include "std/src/interfaces/ble/links/links.hpp"
#include "std/src/interfaces/interfaces.hpp"

namespace vorlane_std::interfaces::ble {

inline constexpr std::size_t kBleChannelCapacity = 256;
inline constexpr std::uint32_t kBleBitrate = 700000;
inline constexpr std::chrono::seconds kBleSessionRetry{10};

// Where the session reads its time (ms, monotonic) and takes its pauses. Tests step one by
// hand; the default follows the steady clock.
class BleClock {
public:
    virtual ~BleClock() = default;
    virtual std::uint64_t now_ms() = 0;
    // The steady-clock instant at which now_ms() reaches `ms`: when the loop's wait must end
    // at the latest.
    virtual std::chrono::steady_clock::time_point real_time_at(std::uint64_t ms) = 0;
    // `ring` is called whenever the clock moves by other means than real time passing, so that
    // a wait looks at its deadlines again. Called once per session; the last one counts.
    virtual void on_step(std::function<void()> ring) = 0;
    // Completes once `ms` have passed on this clock.
    virtual asio::awaitable<void> sleep_ms(std::uint64_t ms) = 0;
};

std::shared_ptr<BleClock> steady_ble_clock();

// What the interface needs besides its settings; tests replace the defaults.
struct BleRuntime {
    // The bus BlueZ is on; empty: the system bus.
    std::string bus_address;
    BluezTiming timing{};
    // Null: steady_ble_clock().
    std::shared_ptr<BleClock> clock;
    // The dial queue's seed for each session; null: the system's random source.
    std::function<std::uint64_t()> seed;
    // The starting source of each wait of the main loop; null: a seeded generator.
    std::function<std::uint32_t()> random;
};

// Starts the interface and returns its handle at once: both channels of 256 frames, no
// hardware MTU, 700000 bit/s, kind Ble, online, its ready latch raised when a session comes
// up. `peers` gets one PeerEvent (with `interface_id`) per peer up and lost.
InterfaceHandle spawn_ble(const asio::any_io_executor& executor, InterfaceId interface_id,
                          std::string name, BleSettings settings, BleIdentity identity,
                          channel::Sender<driver::PeerEvent> peers, BleRuntime runtime = {});

}  // namespace vorlane_std::interfaces::ble
