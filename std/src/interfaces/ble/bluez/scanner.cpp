/*
 * Scans repeatedly for devices. Each round opens a discovery session and takes its device events
 * until the deadline set by timing().discovery_session passes or the session's channel closes. The
 * session is then dropped, and the scanner waits discovery_interval before the next round; a
 * failed open is logged and followed by the same wait. Each Added or Heard event is turned by
 * sight into property reads and one Sighting sent on `events`, and the scanner returns once that
 * channel is closed.
 */
#include <random>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/log.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/ble/bluez/bluez.hpp"

namespace vorlane_std::interfaces::ble {

namespace {

// Skipped drops one event after a failed or malformed read; Closed means the consumers' channel is
// gone and ends the scanner.
enum class Handled : std::uint8_t { Sent, Skipped, Closed };

// One device event's reads, in order, each awaited before the next; the session's deadline is
// not watched meanwhile.
asio::awaitable<Handled> sight(const BleAdapter& adapter, const BleAddress& address,
                               channel::Sender<BleEvent>& events) {
    const BleDevice device = device_for_address(adapter, address);
    auto& session = *adapter.session;
    BleEvent::Sighting s;
    s.address = address;
    // A failed read skips the event. A successful read holding no value leaves the rssi field at
    // its default.
    auto rssi = co_await session.get_property(device.path, bluez::kDeviceInterface, "RSSI");
    if (!rssi) co_return Handled::Skipped;
    if (*rssi) {
        auto v = bluez::read_rssi(**rssi);
        if (!v) co_return Handled::Skipped;
        s.rssi = *v;
    }
    s.address_kind = co_await device_address_kind(device);
    auto uuids = co_await session.get_property(device.path, bluez::kDeviceInterface, "UUIDs");
    if (!uuids) co_return Handled::Skipped;
    if (*uuids) {
        auto list = bluez::read_uuids(**uuids);
        if (!list) co_return Handled::Skipped;
        // has_service is set only when the device's UUID list contains BLE_SERVICE_UUID.
        s.has_service = std::find(list->begin(), list->end(), BLE_SERVICE_UUID) != list->end();
    }
    auto mfr =
        co_await session.get_property(device.path, bluez::kDeviceInterface, "ManufacturerData");
    // Unlike RSSI and UUIDs, a failed or missing ManufacturerData read does not skip the event;
    // the field is then left unset.
    if (mfr && *mfr) s.manufacturer_data = bluez::manufacturer_value(**mfr);
    // Built outside the co_await: g++ 12 destroys a braced temporary of a co_await
    // expression too early.
    BleEvent event{std::move(s)};
    const auto sent = co_await channel::async_send(events, std::move(event));
    co_return sent == channel::SendResult::Closed ? Handled::Closed : Handled::Sent;
}

}  // namespace

asio::awaitable<void> run_ble_scanner(std::string name, BleAdapter adapter,
                                      std::chrono::milliseconds discovery_interval,
                                      channel::Sender<BleEvent> events) {
    using namespace asio::experimental::awaitable_operators;
    using Clock = std::chrono::steady_clock;
    const auto executor = co_await asio::this_coro::executor;
    std::mt19937 coin{std::random_device{}()};
    asio::steady_timer timer(executor);
    // The pause and the deadline wait share one timer. This holds because the two are never
    // awaited at once.
    auto pause = [&]() -> asio::awaitable<void> {
        timer.expires_after(discovery_interval);
        co_await timer.async_wait(asio::use_awaitable);
    };

    // Recording the filter cannot fail in this client layer; the warning stays for one that
    // checks it.
    adapter.session->install_discovery_filter(adapter.path, scanner_filter());

    for (;;) {
        auto opened = co_await open_discovery(adapter);
        if (!opened) {
            VORLANE_LOG(kBleBluezTarget, Debug, "BLE {}: discovery failed: {}", name,
                        dbus::to_string(opened.error()));
            co_await pause();
            continue;
        }
        std::unique_ptr<DiscoverySession> ds = std::move(*opened);
        // Each session gets one fixed deadline, measured from its opening and not from the last
        // event.
        const auto deadline = Clock::now() + adapter.session->timing().discovery_session;
        for (;;) {
            std::optional<DeviceEvent> next;
            // Once the deadline has passed, an odd coin ends the session at once. An even coin
            // still takes one waiting event first and ends the session only when none is waiting.
            const bool expired = Clock::now() >= deadline;
            // Both ready: either may go first, with an even chance.
            if (expired && (coin() & 1)) break;
            if (auto item = ds->events().try_receive()) {
                next = std::move(*item);
            } else if (item.error() == channel::ReceiveError::Closed || expired) {
                break;
            } else {
                // Waiting for an event races the timer set to the deadline. When the timer wins,
                // the loop comes round, finds the deadline expired, and ends the session.
                timer.expires_at(deadline);
                auto which = co_await (channel::async_receive(ds->events()) ||
                                       timer.async_wait(asio::use_awaitable));
                if (which.index() == 1) continue;
                auto received = std::get<0>(std::move(which));
                // An empty receive means the session's channel closed, which ends this session.
                if (!received) break;
                next = std::move(*received);
            }
            // Other kinds of device event are ignored; only Added and Heard lead to property
            // reads.
            if (next->kind != DeviceEvent::Kind::Added && next->kind != DeviceEvent::Kind::Heard)
                continue;
            if (co_await sight(adapter, next->address, events) == Handled::Closed) co_return;
        }
        // The discovery session is dropped before the pause, so it is not kept open while the
        // scanner waits.
        ds.reset();
        co_await pause();
    }
}

}  // namespace vorlane_std::interfaces::ble
