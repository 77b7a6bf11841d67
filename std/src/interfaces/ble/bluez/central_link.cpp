/*
 * Runs one dialled peer as a GATT client over BlueZ. Setup connects the device if needed, waits
 * for its services to resolve and finds our TX, RX and identity characteristics. It then reads the
 * peer's identity and MTU, offers the link to the main task as CentralLinkUp and, once accepted,
 * subscribes to TX and writes our own identity to RX. The frame loop fairly watches notifications,
 * outgoing frames and device changes: notifications become CentralData, frames become paced
 * write-commands, and a device reported as not connected ends the loop. run_central_link races the
 * setup against the timer and always ends with one CentralLinkDown.
 */
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/ble/bluez/bluez.hpp"
#include "std/src/interfaces/fair_wait.hpp"

namespace vorlane_std::interfaces::ble {

using dbus::Value;
namespace log = vorlane_core::log;

namespace {

// The error name of a Connect that met another attempt on the device; it is what sets
// other_attempt.
constexpr std::string_view kErrorInProgress = "org.bluez.Error.InProgress";
// The payload size reported when the TX characteristic's MTU cannot be read; the reserve is not
// subtracted from it.
constexpr std::uint64_t kFallbackAttMtu = 23;
// Subtracted from a readable MTU: an MTU of 185 reports 180, and an MTU of 5 or less reports 0.
constexpr std::uint64_t kMtuReserve = 5;
// The least time between the end of one non-short frame's writes and the start of the next.
constexpr std::uint64_t kFrameGapMs = 100;
// A frame of one fragment shorter than this many bytes is written at once and leaves the gap's
// clock alone.
constexpr std::size_t kShortFrame = 5;
// Notifications waiting for the loop; BlueZ does not wait for us, so beyond this they are
// dropped (the reassembler then refuses the broken message).
constexpr std::size_t kNotificationQueue = 1024;

// A subscription that queues what it matches; `end` closes the queue.
struct SignalQueue {
    channel::Receiver<dbus::Message> rx;
    dbus::Registration registration;
};

// The handler only ever try_sends, so it never waits on the bus strand; a full or closed queue
// drops the message. The sender lives in a shared_ptr so that every copy of the handler holds the
// same one.
SignalQueue queue_signals(dbus::Connection& conn, dbus::MatchRule rule) {
    auto [tx, rx] = channel::bounded<dbus::Message>(kNotificationQueue);
    auto sender = std::make_shared<channel::Sender<dbus::Message>>(std::move(tx));
    auto reg = conn.subscribe(std::move(rule), [sender](const dbus::Message& m) {
        (void)sender->try_send(dbus::Message(m));
    });
    return SignalQueue{std::move(rx), std::move(reg)};
}

// Matches PropertiesChanged signals from BlueZ on exactly one object path.
dbus::MatchRule properties_of(const std::string& path) {
    dbus::MatchRule r;
    r.sender = bluez::kBluezService;
    r.path = path;
    r.interface = dbus::kPropertiesInterface;
    r.member = "PropertiesChanged";
    return r;
}

// Any UUID that does not parse fails the whole setup with this error, even on a service that is
// not ours.
dbus::Error parse_error(const std::string& text) {
    return dbus::Error{std::string(dbus::kErrorFailed), "UUID does not parse: " + text};
}

// The main task closed its channel or declined the link; the result is logged as neither a timeout
// nor an error.
struct Refused {};

struct GattClientLink {
    std::string rx_path;
    std::string tx_path;
    SignalQueue notifications;
    // Device property changes: a device that is no longer connected ends the stream.
    SignalQueue device;
    channel::Receiver<FragmentedFrame> frames;
};

using SetupResult = std::variant<GattClientLink, Refused, dbus::Error>;
// Boxed, so that racing it against the time limit does not flatten its alternatives.
struct SetupOutcome {
    SetupResult result;
};

// BlueZ's WriteValue options: "request" asks for an acknowledged write (the identity), "command"
// for a write without response (the frames).
Value write_options(const char* type) {
    return dbus::property_dict({{"offset", Value(std::uint16_t{0})},
                                {"type", Value(type)},
                                {"prepare-authorize", Value(false)}});
}

// An absent property becomes an InvalidArgs error carrying the property's name, so callers only
// ever see a value or an error.
asio::awaitable<dbus::Result<bool>> read_bool(BluezSession& s, const std::string& path,
                                              const char* name) {
    auto r = co_await s.get_property(path, bluez::kDeviceInterface, name);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return std::unexpected(dbus::Error{std::string(dbus::kErrorInvalidArgs), name});
    auto b = bluez::read_bool(**r);
    if (!b) co_return std::unexpected(b.error());
    co_return *b;
}

// other_attempt is an out-parameter because an error result alone cannot tell the caller to leave
// the device connected.
asio::awaitable<SetupResult> gatt_client_setup_steps(CentralLinkParams& p, bool& other_attempt) {
    auto& session = *p.adapter.session;
    auto& conn = *session.connection();
    const BleDevice device = device_for_address(p.adapter, p.peer);

    // Connect is called only when the device is not already connected, as it is when the peer has
    // connected to us.
    auto connected = co_await read_bool(session, device.path, "Connected");
    if (!connected) co_return connected.error();
    if (!*connected) {
        auto c = co_await session.call(device.path, bluez::kDeviceInterface, "Connect");
        if (!c) {
            // Someone else's attempt on the device (the peer connecting to us, say): ending
            // the connection would end that attempt.
            if (c.error().name == kErrorInProgress) other_attempt = true;
            co_return c.error();
        }
    }

    // Subscribed before ServicesResolved is read, so that its change cannot slip between.
    SignalQueue device_changes = queue_signals(conn, properties_of(device.path));
    auto resolved = co_await read_bool(session, device.path, "ServicesResolved");
    if (!resolved) co_return resolved.error();
    // If Connected is false by now, setup fails at once. Otherwise it waits for a change setting
    // ServicesResolved to true. Other changes in the queue are skipped, so only the queue closing
    // or the time limit ends the wait.
    if (!*resolved) {
        auto still = co_await read_bool(session, device.path, "Connected");
        if (!still) co_return still.error();
        if (!*still) co_return dbus::Error{std::string(kServicesNotResolved), ""};
        for (;;) {
            auto m = co_await channel::async_receive(device_changes.rx);
            // The queue closes only when the connection has gone.
            if (!m) co_return dbus::Error{std::string(dbus::kErrorDisconnected), "connection gone"};
            auto v = bluez::changed_property(*m, bluez::kDeviceInterface, "ServicesResolved");
            if (v && dbus::get_if<bool>(*v) && *dbus::get_if<bool>(*v)) break;
        }
    }

    // One listing serves the search for both the service and its characteristics.
    auto listing = co_await session.managed_objects();
    if (!listing) co_return listing.error();
    std::optional<std::string> tx, rx, id;
    for (const auto& service :
         bluez::managed_gatt_objects(*listing, device.path, bluez::kGattServiceInterface)) {
        // Only services directly below the device.
        if (service.path.find('/', device.path.size() + 1) != std::string::npos) continue;
        const std::string text = service.uuid.value_or("");
        // For device "/org/bluez/hci0/dev_X", "/org/bluez/hci0/dev_X/service000a" has no '/' past
        // the device path and is kept.
        auto uuid = parse_uuid(text);
        if (!uuid) co_return parse_error(text);
        if (*uuid != BLE_SERVICE_UUID) continue;
        for (const auto& ch : bluez::managed_gatt_objects(*listing, service.path,
                                                          bluez::kGattCharacteristicInterface)) {
            const std::string ct = ch.uuid.value_or("");
            auto cu = parse_uuid(ct);
            if (!cu) co_return parse_error(ct);
            // When several characteristics carry one UUID, the last one listed wins.
            if (*cu == BLE_TX_CHAR_UUID) tx = ch.path;
            if (*cu == BLE_RX_CHAR_UUID) rx = ch.path;
            if (*cu == BLE_IDENTITY_CHAR_UUID) id = ch.path;
        }
    }
    // All three characteristics are needed; a peer lacking any of them gets the layout error.
    if (!tx || !rx || !id) co_return layout_not_found_error();

    std::vector<Value> read_args;
    read_args.push_back(dbus::property_dict({{"offset", Value(std::uint16_t{0})}}));
    auto ident = co_await session.call(*id, bluez::kGattCharacteristicInterface, "ReadValue",
                                       std::move(read_args));
    if (!ident) co_return ident.error();
    // The identity must be exactly 16 bytes; any other answer counts as a missing layout rather
    // than a read failure.
    const auto* bytes = ident->args.empty() ? nullptr : dbus::get_if<Bytes>(ident->args[0]);
    if (!bytes || bytes->size() != 16) co_return layout_not_found_error();
    BleIdentity peer_identity{};
    std::copy(bytes->begin(), bytes->end(), peer_identity.begin());

    std::uint64_t mtu = kFallbackAttMtu;
    auto mtu_read = co_await session.get_property(*tx, bluez::kGattCharacteristicInterface, "MTU");
    // A failed or absent MTU read is not an error; the fallback stays.
    if (mtu_read && *mtu_read)
        if (auto m = bluez::read_mtu(**mtu_read)) mtu = *m > kMtuReserve ? *m - kMtuReserve : 0;

    // The frame sender goes to the main task in CentralLinkUp. Its receiver stays here, so
    // dropping the link closes the main task's queue.
    auto [frames_tx, frames_rx] = channel::bounded<FragmentedFrame>(kCentralFrameQueueCapacity);
    auto [accept_tx, accept_rx] = channel::oneshot<bool>();
    BleEvent up{BleEvent::CentralLinkUp{p.peer, peer_identity, mtu, std::move(accept_tx),
                                        std::move(frames_tx)}};
    // The link is offered before anything is subscribed; a closed main channel refuses it.
    if (co_await channel::async_send(p.events, std::move(up)) == channel::SendResult::Closed)
        co_return Refused{};
    auto accepted = co_await channel::async_receive(accept_rx);
    // A dropped reply (closed oneshot) counts as a refusal, the same as an explicit false.
    if (!accepted || !*accepted) co_return Refused{};

    // Subscribed before StartNotify, so that notifications sent as soon as it succeeds are queued
    // rather than missed.
    SignalQueue notifications = queue_signals(conn, properties_of(*tx));
    auto started = co_await session.call(*tx, bluez::kGattCharacteristicInterface, "StartNotify");
    if (!started) co_return started.error();
    std::vector<Value> write_args;
    // Our identity goes in one acknowledged write, after notifications have started, so the peer's
    // reply can be heard.
    write_args.emplace_back(Bytes(p.own_identity.begin(), p.own_identity.end()));
    write_args.push_back(write_options("request"));
    auto wrote = co_await session.call(*rx, bluez::kGattCharacteristicInterface, "WriteValue",
                                       std::move(write_args));
    if (!wrote) co_return wrote.error();
    co_return GattClientLink{*rx, *tx, std::move(notifications), std::move(device_changes),
                             std::move(frames_rx)};
}

// Wraps the result in SetupOutcome for the race in run_central_link.
asio::awaitable<SetupOutcome> gatt_client_setup(CentralLinkParams& p, bool& other_attempt) {
    // Awaited into a named value first: g++ 12 mishandles a co_await inside braces.
    SetupResult result = co_await gatt_client_setup_steps(p, other_attempt);
    co_return SetupOutcome{std::move(result)};
}

// Milliseconds since `epoch` on the steady clock; this is the loop's time base for the frame gap.
std::uint64_t ms_since(std::chrono::steady_clock::time_point epoch) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - epoch)
                                          .count());
}

// The frame loop; returns when the link ends.
asio::awaitable<void> frame_loop(CentralLinkParams& p, GattClientLink& link) {
    auto& session = *p.adapter.session;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer gap_timer(executor);
    // Random numbers for FairWait, used to choose among sources that are ready at the same time.
    std::mt19937 coin{std::random_device{}()};
    const auto epoch = std::chrono::steady_clock::now();
    // When the last non-short frame's writes ended, in ms since `epoch`; none before the first, so
    // the first frame never waits.
    std::optional<std::uint64_t> last_write_end;

    // A notification: passes it on; false when the loop must end.
    auto on_signal = [&](dbus::Message m) -> asio::awaitable<bool> {
        // Signals without a notification value are skipped and do not end the loop.
        auto value = bluez::notification_value(m);
        if (!value) co_return true;
        BleEvent data{BleEvent::CentralData{p.peer, std::move(*value)}};
        co_return co_await channel::async_send(p.events, std::move(data)) !=
            channel::SendResult::Closed;
    };
    // Only an explicit Connected=false ends the link; other device property changes are ignored.
    auto device_gone = [](const dbus::Message& m) {
        auto v = bluez::changed_property(m, bluez::kDeviceInterface, "Connected");
        return v && dbus::get_if<bool>(*v) && !*dbus::get_if<bool>(*v);
    };
    // A frame: writes it; false when a write failed.
    auto on_frame = [&](FragmentedFrame frame) -> asio::awaitable<bool> {
        const bool is_short =
            frame.fragments.size() == 1 && frame.fragments[0].size() < kShortFrame;
        if (!is_short && last_write_end) {
            // Example: last_write_end 1000 and now 1040 give due 1100 and a 60 ms wait; at now
            // 1150 there is no wait. sat_add keeps the sum from wrapping.
            const std::uint64_t due = vorlane_core::sat_add(*last_write_end, kFrameGapMs);
            const std::uint64_t now = ms_since(epoch);
            if (due > now) {
                const std::uint64_t wait = due - now;
                VORLANE_EVENT_AT(kBleBluezTarget, Info, "BLE_TX_GAP", log::kv("iface", p.name),
                                 log::kv("addr", addr_field(p.peer)), log::kv("waited_ms", wait));
                gap_timer.expires_after(std::chrono::milliseconds(wait));
                co_await gap_timer.async_wait(asio::use_awaitable);
            }
        }
        bool failed = false;
        // Fragments are written in order, one call each, and the first failure drops the rest of
        // the frame.
        for (auto& fragment : frame.fragments) {
            std::vector<Value> args;
            args.emplace_back(std::move(fragment));
            args.push_back(write_options("command"));
            auto r = co_await session.call(link.rx_path, bluez::kGattCharacteristicInterface,
                                           "WriteValue", std::move(args));
            if (!r) {
                VORLANE_LOG(kBleBluezTarget, Debug, "BLE {}: write to {} failed: {}", p.name,
                            address_text(p.peer), dbus::to_string(r.error()));
                failed = true;
                break;
            }
        }
        // Set even after a failed write, which ends the loop anyway.
        if (!is_short) last_write_end = ms_since(epoch);
        co_return !failed;
    };

    // The three sources are watched, never raced as receives: a receive that lost a race just
    // as it took its item would drop it (a frame, a notification).
    enum Source : std::size_t { kNotifications, kFrames, kDevice, kSourceCount };
    // FairWait wakes when any armed source rings; ready() tells which sources hold something, and
    // arm() re-arms all three.
    FairWait wait(executor, [&coin] { return static_cast<std::uint32_t>(coin()); });
    ChannelSource<dbus::Message> notification_source;
    ChannelSource<FragmentedFrame> frame_source;
    ChannelSource<dbus::Message> device_source;
    auto ready = [&](std::size_t source) {
        switch (source) {
            case kNotifications:
                return ChannelSource<dbus::Message>::ready(link.notifications.rx);
            case kFrames:
                return ChannelSource<FragmentedFrame>::ready(link.frames);
            default:
                return ChannelSource<dbus::Message>::ready(link.device.rx);
        }
    };
    auto arm = [&] {
        notification_source.arm(link.notifications.rx, executor, wait.ringer());
        frame_source.arm(link.frames, executor, wait.ringer());
        device_source.arm(link.device.rx, executor, wait.ringer());
    };

    // After a wake, try_receive may find the source empty; that only restarts the wait. A closed
    // source ends the loop.
    for (;;) {
        switch (co_await wait.next(kSourceCount, ready, arm, FairWait::Clock::time_point::max())) {
            case kNotifications: {
                auto n = link.notifications.rx.try_receive();
                if (!n) {
                    if (n.error() == channel::ReceiveError::Closed) co_return;
                    break;
                }
                if (!co_await on_signal(std::move(*n))) co_return;
                break;
            }
            case kFrames: {
                auto f = link.frames.try_receive();
                if (!f) {
                    if (f.error() == channel::ReceiveError::Closed) co_return;
                    break;
                }
                if (!co_await on_frame(std::move(*f))) co_return;
                break;
            }
            default: {
                auto d = link.device.rx.try_receive();
                if (!d) {
                    if (d.error() == channel::ReceiveError::Closed) co_return;
                    break;
                }
                // Ending here drops the link's queues with the caller's outcome, closing the frame
                // queue for the main task.
                if (device_gone(*d)) co_return;
                break;
            }
        }
    }
}

}  // namespace

// The peer-facing text starts with kServicesNotResolved, so it reads like BlueZ's own error for
// unresolved services.
dbus::Error layout_not_found_error() {
    return dbus::Error{std::string(kServicesNotResolved), "Dureriz GATT layout not found on peer"};
}

asio::awaitable<void> run_central_link(CentralLinkParams p) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    // The timer starts before setup and bounds all of it, including the wait for the main task to
    // accept.
    asio::steady_timer limit(executor, p.adapter.session->timing().central_setup);
    bool other_attempt = false;
    {
        // The race yields index 0 for the setup and index 1 for the timer; whichever loses is
        // cancelled, so a timeout abandons the setup wherever it stands.
        auto outcome =
            co_await (gatt_client_setup(p, other_attempt) || limit.async_wait(asio::use_awaitable));
        if (outcome.index() == 1) {
            VORLANE_LOG(kBleBluezTarget, Debug, "BLE {}: central {} setup timed out", p.name,
                        address_text(p.peer));
        } else {
            auto result = std::move(std::get<0>(outcome).result);
            if (auto* error = std::get_if<dbus::Error>(&result)) {
                VORLANE_LOG(kBleBluezTarget, Debug, "BLE {}: central {} failed: {}", p.name,
                            address_text(p.peer), dbus::to_string(*error));
            } else if (auto* link = std::get_if<GattClientLink>(&result)) {
                // The frame loop is not under the time limit; it runs until the link ends.
                co_await frame_loop(p, *link);
                // Releasing the stream ends the subscription; StopNotify is not waited for.
                auto session = p.adapter.session;
                asio::co_spawn(
                    session->connection()->strand(),
                    [session, tx = link->tx_path]() -> asio::awaitable<void> {
                        (void)co_await session->call(tx, bluez::kGattCharacteristicInterface,
                                                     "StopNotify");
                    },
                    asio::detached);
            }
        }
    }
    // Teardown: the link's objects went with `outcome` (closing the frame queue for the main
    // task). The main task disconnects the device once nothing else of the interface uses its
    // connection (the peer may hold a link to us over it, or be connecting); with the main task
    // gone, nothing else does.
    BleEvent down{BleEvent::CentralLinkDown{p.peer, other_attempt}};
    // The device is disconnected here only when the main task's channel is closed and no other
    // attempt was met.
    if (co_await channel::async_send(p.events, std::move(down)) == channel::SendResult::Sent ||
        other_attempt)
        co_return;
    const BleDevice device = device_for_address(p.adapter, p.peer);
    (void)co_await p.adapter.session->call(device.path, bluez::kDeviceInterface, "Disconnect");
}

}  // namespace vorlane_std::interfaces::ble
