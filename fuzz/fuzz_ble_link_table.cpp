// The BLE link table fed a script of arbitrary writes, notifications and identity writes from
// eight addresses, removals, transmit plans and a moving clock. Whatever peers send: one link
// per identity, at most one central-role link, the limits kept, every MTU at least 23, no
// message longer than a packet, and the lists within their bounds.
#include <set>

#include "core/src/packet.hpp"
#include "fuzz/fuzz_check.hpp"
#include "std/src/interfaces/ble/links/links.hpp"

using namespace vorlane_std::interfaces::ble;
using fuzz::check;
using vorlane_core::ByteView;

namespace {

constexpr std::size_t kScriptAddresses = 8;

void check_table(const BleLinkTable& t) {
    std::set<BleIdentity> ids;
    for (const BleLink& l : t.links()) {
        ids.insert(l.identity);
        check(l.mtu >= 23);
        check(l.identity != t.own_identity());
        check(!l.held_fragment || l.held_fragment->size() <= 1024);
    }
    check(ids.size() == t.links().size());
    check(t.count(BleRole::Central) <= 1);
    check(t.count(BleRole::Peripheral) <= t.max_peripheral_links());
    check(t.links().size() <= t.max_links());
    check(t.unidentified().size() <= kScriptAddresses);
    check(t.free_slots() <= t.max_links());
}

void check_outcome(const CentralWriteOutcome& o) {
    if (const auto* m = std::get_if<CentralWriteOutcome::WholeMessage>(&o.value))
        check(m->message.size() <= kBleMaxFrameLen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    BleIdentity own{};
    own[0] = data[0];
    BleLinkTable t(own, {}, data[1] % 6);
    if (data[1] & 0x80)
        t = BleLinkTable(own, {BlePeerEntry::identity_prefix({data[0], 0, 0, 0})}, data[1] % 6);
    std::uint64_t now = 0;

    // Each record: an op byte (kind in the low 3 bits, address in the next 3), a length byte
    // and that many bytes.
    for (std::size_t at = 2; at + 2 <= size;) {
        const std::uint8_t op = data[at];
        const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
        const ByteView body(data + at + 2, len);
        at += 2 + len;
        const BleAddress a = address_from_key(0xB00000000000 + ((op >> 3) & 7));
        const std::uint64_t mtu = body.empty() ? 23 : static_cast<std::uint64_t>(body[0]) * 3;
        switch (op & 7) {
            case 0:
                check_outcome(t.on_central_write(a, mtu, body, now));
                break;
            case 1:
                check_outcome(t.on_fragment(a, BleRole::Central, body, now));
                break;
            case 2:
                if (body.size() >= 16) {
                    BleIdentity id;
                    std::copy(body.begin(), body.begin() + 16, id.begin());
                    t.insert_link(id, a, op & 0x40 ? BleRole::Central : BleRole::Peripheral, mtu,
                                  now);
                }
                break;
            case 3:
                if (op & 0x40)
                    t.remove_central_link(a);
                else
                    t.remove_peripheral_link(a);
                break;
            case 4: {
                std::optional<BleIdentity> dest;
                if (body.size() >= 16) {
                    dest.emplace();
                    std::copy(body.begin(), body.begin() + 16, dest->begin());
                }
                const TxPlan p = t.plan_tx(body, dest);
                for (const Bytes& f : p.shared_fragments)
                    check(f.size() <= vorlane_core::framing::kBleAttMaxValue);
                for (const auto& [addr, frags] : p.per_link)
                    for (const Bytes& f : frags)
                        check(f.size() <= vorlane_core::framing::kBleAttMaxValue);
                break;
            }
            default: {
                std::uint64_t step = 0;
                for (std::uint8_t b : body.first(std::min<std::size_t>(body.size(), 3)))
                    step = step << 8 | b;
                now += step;
                t.keepalives_due(now);
                t.expire(now);
                break;
            }
        }
        check(t.take_rx_abandons().size() <= 2);
        check_table(t);
    }
    return 0;
}
