// The BLE main loop's event handling fed arbitrary event sequences: writes and identities of
// centrals, notifications of dialled peers, sightings with arbitrary manufacturer data from
// known and fresh addresses, central links coming up (with their answer and frame queue) and
// going down, centrals arriving and ending, BlueZ lost and back, outbound frames, dial timers
// and ticks over a clock that jumps. The BlueZ steps are carried out in memory: a read address kind is handed back, a dial
// is remembered until its link comes up or goes down. Whatever arrives: the table keeps its
// limits, every announced peer is a linked one and goes exactly once, the maps, the window,
// the dial queue and the central queues stay within their bounds.
#include <map>
#include <vector>

#include "core/src/framing/ble.hpp"
#include "core/src/packet.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/script_reader.hpp"
#include "std/src/channel/oneshot.hpp"
#include "std/src/interfaces/ble/main_loop.hpp"

using namespace vorlane_std::interfaces::ble;
using fuzz::check;
using vorlane_core::Bytes;
using vorlane_core::fuzzing::ScriptReader;
namespace channel = vorlane_std::channel;

namespace {

constexpr std::size_t kKnownAddresses = 8;

BleAddress known_address(std::uint8_t n) {
    return address_from_key(0xB00000000000ULL + n % kKnownAddresses);
}

BleIdentity identity_of(std::uint8_t n) {
    BleIdentity id{};
    id[0] = static_cast<std::uint8_t>(n % 6);
    id[15] = 0xA5;
    return id;
}

struct Harness {
    BleLoop& loop;
    std::map<BleIdentity, int> up;
    std::vector<channel::Receiver<FragmentedFrame>> queues;
    std::size_t delivered = 0;

    void run(LoopSteps& steps) {
        for (auto& step : steps) {
            if (auto* d = std::get_if<LoopStep::Deliver>(&step.value)) {
                check(d->frame.size() <= kBleMaxFrameLen);
                ++delivered;
            } else if (auto* k = std::get_if<LoopStep::ReadAddressKind>(&step.value)) {
                loop.set_address_kind(k->address,
                                      static_cast<BleAddressKind>(address_key(k->address) % 4));
            } else if (auto* u = std::get_if<LoopStep::PeerUp>(&step.value)) {
                check(++up[u->identity] == 1);
            } else if (auto* l = std::get_if<LoopStep::PeerLost>(&step.value)) {
                check(--up[l->identity] == 0);
            }
        }
        steps.clear();
    }

    void check_state() {
        const BleLinkTable& t = loop.table();
        check(t.links().size() <= t.max_links());
        check(t.count(BleRole::Central) <= 1);
        check(t.count(BleRole::Peripheral) <= t.max_peripheral_links());
        std::size_t live = 0;
        for (const auto& [identity, n] : up) {
            check(n == 0 || n == 1);
            live += static_cast<std::size_t>(n);
        }
        check(live == t.links().size());
        check(loop.central_queue_count() <= t.count(BleRole::Central));
        check(loop.address_kinds().size() <= t.links().size() + kKnownAddresses);
        check(loop.last_decisions().size() <= LastDecisions::kCapacity);
        check(loop.dial_queue().entries.size() <= DialQueue::kMaxEntries);
        check(loop.window().occupied() <= kScanWindowSlots);
        check(t.unidentified().size() <= 2 * kKnownAddresses);
        // Dials go one at a time, and one to a fresh address never ends here.
        check(loop.central_tasks() <= kKnownAddresses + 1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScriptReader in{vorlane_core::ByteView(data, size)};
    const std::uint8_t setup = in.byte();
    BleSettings settings;
    settings.max_links = setup % 6;
    if (setup & 0x40) settings.accept_only = {BlePeerEntry::identity_prefix({1, 0, 0, 0})};
    if (setup & 0x80) settings.initiate_only = {BlePeerEntry::address(known_address(3))};
    settings.min_rssi = static_cast<std::int8_t>(in.byte());
    auto stats = std::make_shared<vorlane_std::interfaces::InterfaceStats>();
    BleLoop loop("ble_0", settings, identity_of(5), known_address(4), 0x9E3779B97F4A7C15ULL, stats);
    Harness h{loop, {}, {}, 0};
    LoopSteps steps;
    std::uint64_t now = 0;
    const Bytes sample = [] {
        Bytes f(300);
        for (std::size_t i = 0; i < f.size(); ++i)
            f[i] = static_cast<std::uint8_t>(i * 31);
        return f;
    }();

    while (in.more()) {
        const std::uint8_t op = in.byte();
        const std::uint8_t arg = in.byte();
        const BleAddress a = known_address(arg);
        switch (op % 12) {
            case 0: {  // a central's write: arbitrary bytes
                const vorlane_core::ByteView body = in.take(in.byte());
                loop.on_event(BleEvent{BleEvent::PeripheralData{a, 23u + in.byte() * 2u,
                                                                Bytes(body.begin(), body.end())}},
                              now, steps);
                break;
            }
            case 1: {  // a central's identity write
                const BleIdentity id = identity_of(in.byte());
                loop.on_event(
                    BleEvent{BleEvent::PeripheralData{a, 185, Bytes(id.begin(), id.end())}}, now,
                    steps);
                break;
            }
            case 2: {  // the fragments of a real frame from a central or a dialled peer
                const std::size_t mtu = 23 + in.byte();
                const bool central = (arg & 0x80) != 0;
                std::vector<Bytes> fragments = *vorlane_core::framing::ble_fragment(sample, mtu);
                for (Bytes& fragment : fragments) {
                    if (central)
                        loop.on_event(BleEvent{BleEvent::CentralData{a, std::move(fragment)}}, now,
                                      steps);
                    else
                        loop.on_event(
                            BleEvent{BleEvent::PeripheralData{a, mtu, std::move(fragment)}}, now,
                            steps);
                    h.run(steps);
                }
                break;
            }
            case 3:  // a central's arrival or end, or BlueZ lost or back
                if (arg & 0x80)
                    loop.on_event(BleEvent{BleEvent::PeripheralConnected{a}}, now, steps);
                else if (arg & 0x40)
                    loop.on_event(BleEvent{BleEvent::BluezChanged{
                                      (arg & 0x20) ? BleEvent::BluezChanged::Kind::Lost
                                                   : BleEvent::BluezChanged::Kind::Back,
                                      ""}},
                                  now, steps);
                else
                    loop.on_event(BleEvent{BleEvent::PeripheralWriteClosed{a}}, now, steps);
                break;
            case 4: {  // a sighting, from a known or a fresh address
                BleEvent::Sighting s;
                s.address = (arg & 0x80)
                                ? address_from_key(0x300000000000ULL + in.byte() * 977ULL + now)
                                : a;
                s.has_service = (arg & 0x40) != 0;
                s.address_kind = static_cast<BleAddressKind>(in.byte() % 4);
                if (arg & 0x20) s.rssi = static_cast<std::int8_t>(in.byte());
                if (arg & 0x10) {
                    const vorlane_core::ByteView md = in.take(in.byte() % 12);
                    s.manufacturer_data = Bytes(md.begin(), md.end());
                }
                loop.on_event(BleEvent{std::move(s)}, now, steps);
                break;
            }
            case 5: {  // a dialled peer's link comes up
                auto [atx, arx] = channel::oneshot<bool>();
                auto [ftx, frx] = channel::bounded<FragmentedFrame>(1 + in.byte() % 4);
                const BleIdentity id = identity_of(in.byte());
                loop.on_event(BleEvent{BleEvent::CentralLinkUp{a, id, 23u + in.byte() * 2u,
                                                               std::move(atx), std::move(ftx)}},
                              now, steps);
                if (h.queues.size() < 32) h.queues.push_back(std::move(frx));
                break;
            }
            case 6: {  // a notification, arbitrary
                const vorlane_core::ByteView body = in.take(in.byte());
                loop.on_event(BleEvent{BleEvent::CentralData{a, Bytes(body.begin(), body.end())}},
                              now, steps);
                break;
            }
            case 7:
                loop.on_event(BleEvent{BleEvent::CentralLinkDown{a, (arg & 0x80) != 0}}, now,
                              steps);
                break;
            case 8:
                loop.on_event(BleEvent{BleEvent::NotifySession{nullptr}}, now, steps);
                break;
            case 9: {  // an outbound frame
                std::optional<BleIdentity> dest;
                if (arg & 1) dest = identity_of(in.byte());
                auto plan = loop.begin_transmit(sample, dest);
                if (plan) loop.finish_transmit(*plan, sample.size(), (arg & 2) != 0);
                // Central link tasks take their frames now and then.
                if (arg & 4)
                    for (auto& q : h.queues)
                        while (q.try_receive()) {
                        }
                break;
            }
            case 10:
                if (const auto due = loop.dial_deadline(); due && *due <= now + 2000) {
                    now = std::max(now, *due);
                    loop.on_dial_timer(now, steps);
                }
                break;
            default:
                now += static_cast<std::uint64_t>(arg) * (op & 0x80 ? 1000 : 10);
                loop.on_tick(now, steps);
                break;
        }
        h.run(steps);
        h.check_state();
    }
    return 0;
}
