/*
 * Keeps the node's BLE links in a vector scanned in insertion order and serves the BLE task with
 * it. New links are admitted through insert_link, either called directly or reached from
 * on_central_write when a central's 16-byte write identifies it. Incoming data enters through
 * on_central_write or on_fragment; both end in take_fragment and the link's own reassembler.
 * Outgoing frames are cut by plan_tx, and timing is handled by keepalives_due and expire. Links,
 * unidentified centrals and loss reports are the shared state; loss reports pile up in the table
 * until log_rx_abandons drains them, and the free log functions turn returned outcomes into
 * events.
 */
#include "std/src/interfaces/ble/links/link_table.hpp"

#include <algorithm>
#include <limits>

#include "core/src/log.hpp"
#include "core/src/saturating.hpp"

namespace vorlane_std::interfaces::ble {

namespace fr = vorlane_core::framing;
namespace log = vorlane_core::log;
using vorlane_core::sat_sub;

namespace {

// The MTU fragments are cut for: no fragment may be longer than an attribute value can be
// (512 bytes), since BlueZ cuts a longer notification to that and the peer would join the
// message short; two stacks at the largest ATT MTU, 517, would otherwise cut 514-byte ones.
std::size_t cut_mtu(std::uint64_t mtu) {
    // Only the cap matters here: an MTU below the cap passes unchanged, and plan_tx relies on this
    // clamp for every cut it makes.
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(mtu, fr::kBleAttMaxValue + fr::kBleAttOverhead));
}

// Reads the big-endian total from bytes 3 and 4, so `f` needs at least five bytes. take_fragment
// calls it only on writes longer than kKeepaliveMaxLen (4), or on a held copy of one.
std::uint16_t fragment_total(ByteView f) {
    return static_cast<std::uint16_t>(f[3] << 8 | f[4]);
}

// Clamps rather than wraps. For example, a loss of 2^32 is reported as 4294967295, not as 0.
std::uint32_t sat_u32(std::uint64_t v) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Gives the decimal text of a present value, or "never" when a link has had no data write yet.
std::string never_or(const std::optional<std::uint64_t>& ms) {
    return ms ? fmt::format("{}", *ms) : std::string("never");
}

}  // namespace

std::string_view role_name(BleRole r) {
    return r == BleRole::Central ? "central" : "peripheral";
}

std::string_view origin_name(BleRole r) {
    return r == BleRole::Central ? "outgoing" : "incoming";
}

// Worked numbers: max_links 0 becomes 1, and the peripheral limit becomes max(0, 1) = 1. max_links
// 5 gives 4. With max_links 1, a peripheral-role link can take the only place.
BleLinkTable::BleLinkTable(const BleIdentity& own_identity, std::vector<BlePeerEntry> peers,
                           std::uint64_t max_links)
    : peers_(std::move(peers)),
      own_identity_(own_identity),
      max_links_(std::max<std::uint64_t>(max_links, 1)),
      max_peripheral_links_(std::max<std::uint64_t>(max_links_ - 1, 1)) {}

// Returns the first match in insertion order, or null. The pointer stays valid only until links_
// is next changed.
BleLink* BleLinkTable::find_mut(const BleAddress& address, BleRole role) {
    auto it = std::find_if(links_.begin(), links_.end(), [&](const BleLink& l) {
        return l.role == role && l.address == address;
    });
    return it == links_.end() ? nullptr : &*it;
}

const BleLink* BleLinkTable::find(const BleAddress& address, BleRole role) const {
    auto it = std::find_if(links_.begin(), links_.end(), [&](const BleLink& l) {
        return l.role == role && l.address == address;
    });
    return it == links_.end() ? nullptr : &*it;
}

// Matches in either role.
bool BleLinkTable::has_address(const BleAddress& address) const {
    return std::any_of(links_.begin(), links_.end(),
                       [&](const BleLink& l) { return l.address == address; });
}

bool BleLinkTable::has_central_link() const {
    return count(BleRole::Central) > 0;
}

bool BleLinkTable::is_unidentified(const BleAddress& address) const {
    return std::any_of(unidentified_.begin(), unidentified_.end(),
                       [&](const UnidentifiedCentral& u) { return u.address == address; });
}

// Compares the hint of each link's identity, not the full identity, so two identities sharing a
// hint both match.
bool BleLinkTable::has_identity_hint(const IdentityHint& hint) const {
    return std::any_of(links_.begin(), links_.end(),
                       [&](const BleLink& l) { return identity_hint(l.identity) == hint; });
}

std::optional<BleIdentity> BleLinkTable::identity_of(const BleAddress& address) const {
    for (const BleLink& l : links_)
        if (l.address == address) return l.identity;
    return std::nullopt;
}

std::size_t BleLinkTable::count(BleRole role) const {
    return static_cast<std::size_t>(std::count_if(
        links_.begin(), links_.end(), [&](const BleLink& l) { return l.role == role; }));
}

// An empty peer list admits every identity. Otherwise one entry matching either the identity's
// hint or the address is enough.
bool BleLinkTable::listed(const BleIdentity& identity, const BleAddress& address) const {
    if (peers_.empty()) return true;
    const IdentityHint hint = identity_hint(identity);
    return std::any_of(peers_.begin(), peers_.end(), [&](const BlePeerEntry& e) {
        return e.matches_hint(hint) || e.matches_address(address);
    });
}

LinkAdmission BleLinkTable::insert_link(const BleIdentity& identity, const BleAddress& address,
                                        BleRole role, std::uint64_t mtu, std::uint64_t now) {
    // Tested before the duplicate search, so a self-link is refused even when a link with that
    // identity already exists.
    if (identity == own_identity_) return {LinkAdmission::SelfLink{}};

    // The duplicate is found by identity alone, in any role and under any address. At most the
    // first such link is weighed against the newcomer.
    auto old = std::find_if(links_.begin(), links_.end(),
                            [&](const BleLink& l) { return l.identity == identity; });
    std::optional<ReplacedLink> replaced;
    if (old != links_.end()) {
        const std::uint64_t old_silence = sat_sub(now, old->last_seen_ms);
        std::optional<std::uint64_t> old_data_silence;
        if (old->last_data_ms) old_data_silence = sat_sub(now, *old->last_data_ms);
        const std::uint16_t old_payload = mtu_payload(old->mtu);
        // A new central-role link has not negotiated its MTU yet.
        const std::uint16_t new_payload = role == BleRole::Peripheral ? mtu_payload(mtu) : 20;
        const KeepChoice choice = choose_link_to_keep(old_silence, old->role == BleRole::Central,
                                                      role == BleRole::Central, old_payload,
                                                      new_payload, own_identity_, identity);
        // A kept old link leaves the table untouched; the duplicate's silences and payloads go
        // back for logging.
        if (choice.keep_old)
            return {LinkAdmission::Duplicate{old_data_silence, old_silence, old_payload,
                                             new_payload, choice.rule}};
        replaced = ReplacedLink{old_data_silence, old->identity, old_silence, old->address,
                                old_payload,      new_payload,   old->role,   choice.rule};
    }

    // The limits are taken with the link to be replaced counted out, and that link is removed
    // only once the new one is in: a refused newcomer must not cost a working link, which the
    // caller could no longer report down.
    std::size_t same_role = count(role);
    // Worked example: max_links 3 gives a peripheral limit of 2. Suppose there are two peripheral
    // links and one of them is being replaced by a new peripheral link. Then same_role falls from
    // 2 to 1 and total from 2 to 1, and 1 < 2 and 1 < 3 admit the newcomer.
    std::size_t total = links_.size();
    if (replaced) {
        --total;
        if (old->role == role) --same_role;
    }
    // The central-role limit is always one link.
    const std::uint64_t limit = role == BleRole::Peripheral ? max_peripheral_links_ : 1;
    if (same_role >= limit || total >= max_links_) return {LinkAdmission::LimitReached{}};

    // The old iterator is still valid because nothing has changed links_ since it was found. The
    // erase must come before push_back, which may reallocate and invalidate it.
    if (replaced) links_.erase(old);
    BleLink link;
    link.identity = identity;
    // Stored MTUs never fall below the minimum, which notify_mtu and cut in plan_tx rely on.
    link.mtu = std::max<std::uint64_t>(mtu, fr::kBleAttMtuMin);
    link.last_seen_ms = now;
    // Starting the keepalive timer now delays a new link's first keepalive by a full kKeepaliveMs.
    link.keepalive_ms = now;
    link.address = address;
    link.role = role;
    links_.push_back(std::move(link));
    return {LinkAdmission::Added{std::move(replaced)}};
}

CentralWriteOutcome BleLinkTable::on_central_write(const BleAddress& address, std::uint64_t mtu,
                                                   ByteView bytes, std::uint64_t now) {
    // Writes to our RX characteristic come from a central: only a peripheral-role link takes
    // them, even when the peer also holds a central-role link under the same address.
    if (BleLink* link = find_mut(address, BleRole::Peripheral)) {
        // An MTU of 22 or less, including 0, leaves the stored MTU as it was.
        if (mtu > 22) link->mtu = mtu;
        return take_fragment(*link, bytes, now);
    }
    // Without a peripheral-role link, any 16-byte write counts as an identity, even if it was
    // meant as data.
    if (bytes.size() == kIdentityWriteLen) {
        BleIdentity identity;
        std::copy(bytes.begin(), bytes.end(), identity.begin());
        // The address leaves the unidentified list before the listing check, so a refused central
        // is not left remembered as unidentified.
        std::erase_if(unidentified_,
                      [&](const UnidentifiedCentral& u) { return u.address == address; });
        if (!listed(identity, address)) return {CentralWriteOutcome::AdmissionRefused{NotListed{}}};
        LinkAdmission admission = insert_link(identity, address, BleRole::Peripheral, mtu, now);
        return std::visit(
            [&](auto&& a) -> CentralWriteOutcome {
                using A = std::decay_t<decltype(a)>;
                // Added becomes Identified, carrying any replaced link. SelfLink, Duplicate and
                // LimitReached are each passed through unchanged as the refusal reason.
                if constexpr (std::is_same_v<A, LinkAdmission::Added>)
                    return {CentralWriteOutcome::Identified{std::move(a.replaced), identity}};
                else
                    return {CentralWriteOutcome::AdmissionRefused{AdmissionRefusal{a}}};
            },
            admission.value);
    }
    // Each address is recorded once, with the time of its first unidentified write. Later writes
    // do not refresh seen_ms, so expiry counts from that first write.
    if (!is_unidentified(address)) unidentified_.push_back({now, address});
    if (bytes.size() > kKeepaliveMaxLen) return {CentralWriteOutcome::UnknownPeer{}};
    return {CentralWriteOutcome::Ignored{}};
}

CentralWriteOutcome BleLinkTable::on_fragment(const BleAddress& address, BleRole role,
                                              ByteView bytes, std::uint64_t now) {
    // Unlike on_central_write, an unknown address here is not remembered as unidentified.
    BleLink* link = find_mut(address, role);
    if (link == nullptr) return {CentralWriteOutcome::UnknownPeer{}};
    return take_fragment(*link, bytes, now);
}

CentralWriteOutcome BleLinkTable::take_fragment(BleLink& link, ByteView bytes, std::uint64_t now) {
    using Kind = fr::BleReassembly::Kind;
    // Any write, keepalives included, keeps the link from expiring. Only writes longer than a
    // keepalive move last_data_ms.
    link.last_seen_ms = now;
    if (bytes.size() <= kKeepaliveMaxLen) return {CentralWriteOutcome::Ignored{}};
    link.last_data_ms = now;
    // Loss is the sum of the reassembler's drop count and the held fragments this table discarded.
    // note_loss reports the increase since loss_before together with the new total.
    auto loss_total = [&] {
        return static_cast<std::uint64_t>(link.reassembler.drops()) + link.extra_lost;
    };
    auto note_loss = [&](std::uint64_t before) {
        const std::uint64_t after = loss_total();
        if (after != before)
            rx_abandons_.push_back({link.identity, sat_u32(after - before), sat_u32(after)});
    };
    const std::uint64_t loss_before = loss_total();

    fr::BleReassembly r = link.reassembler.push(bytes, now);
    const Kind pushed = r.kind;
    // Nearly every fragment: taken, with nothing set aside.
    if (pushed != Kind::Invalid && !link.held_fragment) {
        note_loss(loss_before);
        if (pushed == Kind::Complete)
            return {CentralWriteOutcome::WholeMessage{std::move(r.message)}};
        return {CentralWriteOutcome::Pending{}};
    }

    // exchange leaves held_fragment empty. A fragment is held for exactly one further write and is
    // then retried, discarded or replaced.
    std::optional<Bytes> held = std::exchange(link.held_fragment, std::nullopt);
    auto discard_held = [&] {
        // Saturates at the uint32 maximum instead of wrapping to zero.
        if (link.extra_lost != std::numeric_limits<std::uint32_t>::max()) ++link.extra_lost;
    };
    Kind outcome = pushed;
    if (pushed == Kind::Invalid) {
        // The reset clears whatever partial message the reassembler had before this fragment.
        link.reassembler.reset();
        // A middle fragment may only have come ahead of its message's first: keep it for one
        // more try after the next fragment. A last fragment is not kept. Fragments carry no
        // message number, so a kept fragment may as well be the tail of a message whose head
        // was lost, and it is fed into whatever message of the same total comes next. A kept
        // middle fragment is overwritten by that message's own copy before the message's last
        // fragment can complete it; a kept last fragment would complete it first, with the
        // wrong bytes, and the message's own last fragment would then be kept for the next
        // one, spoiling every message of that length after it.
        const std::uint8_t type = bytes[0];
        const std::uint16_t seq = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
        // Example: type Middle with seq 1 and total 3 is held. A Middle with seq 0, or with seq 3
        // of total 3, is not held and ends as FragmentError.
        if (type == static_cast<std::uint8_t>(fr::BleFragmentType::Middle) && seq != 0 &&
            seq < fragment_total(bytes)) {
            link.held_fragment = Bytes(bytes.begin(), bytes.end());
            outcome = Kind::Pending;
        }
    }
    if (held) {
        // A Complete or Invalid push discards any older held fragment. That includes the case just
        // above, where the current fragment takes the held slot in its place.
        if (pushed != Kind::Pending) {
            discard_held();
        } else if (fragment_total(*held) == fragment_total(bytes)) {
            r = link.reassembler.push(*held, now);
            outcome = r.kind;
            if (outcome == Kind::Invalid) link.reassembler.reset();
        } else {
            discard_held();
        }
    }

    // Loss is reported once per call, after both pushes, so a single write yields at most one
    // report.
    note_loss(loss_before);
    switch (outcome) {
        case Kind::Complete:
            return {CentralWriteOutcome::WholeMessage{std::move(r.message)}};
        case Kind::Pending:
            return {CentralWriteOutcome::Pending{}};
        case Kind::Invalid:
            break;
    }
    // Reached only when the outcome stayed Invalid, meaning the fragment was neither taken nor
    // held.
    return {CentralWriteOutcome::FragmentError{}};
}

TxPlan BleLinkTable::plan_tx(ByteView packet, const std::optional<BleIdentity>& destination) const {
    TxPlan plan;
    plan.destination = destination;
    bool cut_failed = false;
    // A failed cut yields no fragments and sets cut_failed, which turns the whole plan into a
    // RouteMiss further down.
    auto cut = [&](std::uint64_t mtu) {
        auto f = fr::ble_fragment(packet, cut_mtu(mtu));
        if (!f) {
            cut_failed = true;
            return std::vector<Bytes>{};
        }
        return std::move(*f);
    };
    // A notification reaches every subscribed central, so it is cut for the smallest MTU.
    auto notify_mtu = [&] {
        // With no peripheral-role link this stays at the uint64 maximum. Both callers call it only
        // when such a link exists, and cut_mtu caps it in any case.
        std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
        for (const BleLink& l : links_)
            if (l.role == BleRole::Peripheral) m = std::min(m, l.mtu);
        return m;
    };

    if (!destination) {
        plan.kind = TxPlan::Kind::Flood;
        // A flood notifies once to all peripheral-role links and cuts separately for each
        // central-role link. Example: peripheral MTUs 185 and 247 share fragments cut for 185.
        if (count(BleRole::Peripheral) > 0) plan.shared_fragments = cut(notify_mtu());
        for (const BleLink& l : links_)
            if (l.role == BleRole::Central) plan.per_link.emplace_back(l.address, cut(l.mtu));
    } else {
        // The destination is matched by full identity, using the first link found. That link's
        // role decides the route.
        auto it = std::find_if(links_.begin(), links_.end(),
                               [&](const BleLink& l) { return l.identity == *destination; });
        if (it == links_.end()) {
            plan.kind = TxPlan::Kind::RouteMiss;
        } else if (it->role == BleRole::Peripheral) {
            plan.kind = TxPlan::Kind::RoutePeripheral;
            plan.shared_fragments = cut(notify_mtu());
        } else {
            plan.kind = TxPlan::Kind::RouteCentral;
            plan.per_link.emplace_back(it->address, cut(it->mtu));
        }
    }
    // This clears fragments already cut for other links too, so one failed cut sends nothing
    // anywhere.
    if (cut_failed) {
        // Only a frame of over 65535 fragments can't be cut; it goes nowhere and is counted.
        plan.kind = TxPlan::Kind::RouteMiss;
        plan.shared_fragments.clear();
        plan.per_link.clear();
    }
    return plan;
}

KeepalivesDue BleLinkTable::keepalives_due(std::uint64_t now) {
    KeepalivesDue due;
    // First pass: a single overdue peripheral-role link makes the notification due for all of
    // them.
    for (const BleLink& l : links_)
        if (l.role == BleRole::Peripheral && sat_sub(now, l.keepalive_ms) >= kKeepaliveMs)
            due.notify_due = true;
    for (BleLink& l : links_) {
        // Example: peripheral A last restarted at 0 and B at 10000, with now at 15000. A is due,
        // so both restart at 15000, and B's next keepalive comes at 30000 rather than 25000.
        if (l.role == BleRole::Peripheral) {
            // One notification reaches them all, so their timers restart together.
            if (due.notify_due) l.keepalive_ms = now;
        } else if (sat_sub(now, l.keepalive_ms) >= kKeepaliveMs) {
            l.keepalive_ms = now;
            due.central.push_back(l.address);
        }
    }
    return due;
}

std::optional<RemovedLink> BleLinkTable::remove_link(const BleAddress& address, BleRole role) {
    // Unidentified centrals are connections to our GATT service: a central-role link's end
    // says nothing about them.
    if (role == BleRole::Peripheral)
        std::erase_if(unidentified_,
                      [&](const UnidentifiedCentral& u) { return u.address == address; });
    // Removes only the first match, although insert_link does not stop two links from sharing an
    // address and role.
    auto it = std::find_if(links_.begin(), links_.end(), [&](const BleLink& l) {
        return l.role == role && l.address == address;
    });
    if (it == links_.end()) return std::nullopt;
    RemovedLink removed{it->identity, it->address, it->role};
    links_.erase(it);
    return removed;
}

ExpiryResult BleLinkTable::expire(std::uint64_t now) {
    ExpiryResult out;
    std::erase_if(links_, [&](const BleLink& l) {
        // Example: last_seen_ms 0 is kept at now 44999 and removed at now 45000. erase_if keeps
        // the survivors in their order.
        if (sat_sub(now, l.last_seen_ms) < kLinkExpiryMs) return false;
        out.links.push_back({l.identity, l.address, l.role});
        return true;
    });
    std::erase_if(unidentified_, [&](const UnidentifiedCentral& u) {
        // Ages from seen_ms, which is never refreshed, so a silent central is let go 30000 ms
        // after it was first seen.
        if (sat_sub(now, u.seen_ms) < kUnidentifiedExpiryMs) return false;
        out.unidentified.push_back(u.address);
        return true;
    });
    return out;
}

void BleLinkTable::note_central(const BleAddress& address, std::uint64_t now) {
    // Skipped when the address already has a peripheral-role link or is already listed, so the
    // first sighting's time is kept.
    if (find(address, BleRole::Peripheral) || is_unidentified(address)) return;
    unidentified_.push_back({now, address});
}

std::vector<RemovedLink> BleLinkTable::remove_all() {
    std::vector<RemovedLink> out;
    // Reports are returned in link order before both lists are emptied. Loss reports stay until
    // drained.
    out.reserve(links_.size());
    for (const BleLink& l : links_)
        out.push_back({l.identity, l.address, l.role});
    links_.clear();
    unidentified_.clear();
    return out;
}

std::uint8_t BleLinkTable::free_slots() const {
    // Worked example: max_links 3 and peripheral limit 2. With two peripheral links and no central
    // link, all = 1 and incoming = 0, giving 0: the last place is left for the central-role link.
    const std::uint64_t all = sat_sub(max_links_, links_.size());
    const std::uint64_t incoming = sat_sub(max_peripheral_links_, count(BleRole::Peripheral));
    return static_cast<std::uint8_t>(std::min<std::uint64_t>({all, incoming, 255}));
}

void log_link_up(std::string_view label, const BleIdentity& identity, const BleAddress& address,
                 BleRole role, std::uint64_t mtu) {
    VORLANE_EVENT_AT(kBleTarget, Info, "BLE_LINK_UP", log::kv("iface", label),
                     log::kv("peer", peer_field(identity)), log::kv("addr", addr_field(address)),
                     log::kv("role", role_name(role)), log::kv("mtu", mtu));
}

void log_link_down(std::string_view label, const RemovedLink& link, std::string_view reason) {
    // The address is not logged here, unlike the up and refused events.
    VORLANE_EVENT_AT(kBleTarget, Info, "BLE_LINK_DOWN", log::kv("iface", label),
                     log::kv("peer", peer_field(link.identity)),
                     log::kv("role", role_name(link.role)), log::kv("reason", reason));
}

void log_link_refused(std::string_view label, const AdmissionRefusal& refusal, BleRole role,
                      const BleIdentity& identity, const BleAddress& address, std::size_t listed) {
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, LinkAdmission::SelfLink>) {
                VORLANE_EVENT_AT(kBleTarget, Warn, "BLE_LINK_SELF",
                                 log::kv("addr", addr_field(address)),
                                 log::kv("action", "disconnect"));
            } else if constexpr (std::is_same_v<R, LinkAdmission::Duplicate>) {
                VORLANE_EVENT_AT(
                    kBleTarget, Info, "BLE_LINK_DUP", log::kv("iface", label),
                    log::kv("peer", peer_field(identity)), log::kv("addr", addr_field(address)),
                    log::kv("action", "refuse"), log::kv("rule", keep_rule_name(r.rule)),
                    log::kv("origin", origin_name(role)), log::kv("old_mtu", r.old_payload),
                    log::kv("new_mtu", r.new_payload), log::kv("old_silence_ms", r.old_silence_ms),
                    log::kv("old_data_silence_ms", never_or(r.old_data_silence_ms)));
            } else if constexpr (std::is_same_v<R, LinkAdmission::LimitReached>) {
                VORLANE_LOG(kBleTarget, Info, "BLE {}: link limit reached, rejecting {}", label,
                            addr_field(address));
            } else {
                // The only remaining alternative is NotListed.
                VORLANE_EVENT_AT(kBleTarget, Warn, "BLE_LINK_NOT_ADMITTED", log::kv("iface", label),
                                 log::kv("peer", peer_field(identity)),
                                 log::kv("identity", identity_field(identity)),
                                 log::kv("addr", addr_field(address)),
                                 log::kv("role", role_name(role)), log::kv("listed", listed),
                                 log::kv("action", "disconnect"));
            }
        },
        refusal);
}

void log_link_refused(std::string_view label, const LinkAdmission& admission, BleRole role,
                      const BleIdentity& identity, const BleAddress& address, std::size_t listed) {
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            // Added is not a refusal, so it logs nothing. Every other alternative is rewrapped in
            // the refusal variant and logged by the overload above.
            if constexpr (!std::is_same_v<A, LinkAdmission::Added>)
                log_link_refused(label, AdmissionRefusal{a}, role, identity, address, listed);
        },
        admission.value);
}

void log_link_replaced(std::string_view label, const BleIdentity& identity,
                       const BleAddress& address, BleRole role, const ReplacedLink& replaced) {
    VORLANE_EVENT_AT(
        kBleTarget, Info, "BLE_LINK_REPLACED", log::kv("iface", label),
        log::kv("peer", peer_field(identity)), log::kv("addr", addr_field(address)),
        log::kv("rule", keep_rule_name(replaced.rule)), log::kv("origin", origin_name(role)),
        log::kv("old_role", role_name(replaced.old_role)), log::kv("old_mtu", replaced.old_payload),
        log::kv("new_mtu", replaced.new_payload),
        log::kv("old_silence_ms", replaced.old_silence_ms),
        log::kv("old_data_silence_ms", never_or(replaced.old_data_silence_ms)));
}

void log_rx_abandons(std::string_view label, BleLinkTable& table) {
    // take_rx_abandons empties the table's list before the events are written, so each report is
    // logged at most once.
    for (const RxAbandonReport& r : table.take_rx_abandons())
        VORLANE_EVENT_AT(kBleTarget, Warn, "BLE_RX_ABANDON", log::kv("iface", label),
                         log::kv("peer", peer_field(r.identity)), log::kv("lost", r.lost),
                         log::kv("total", r.total));
}

}  // namespace vorlane_std::interfaces::ble
