// The BLE link table: which peers this node is linked to over Bluetooth LE, in which role,
// with which ATT MTU, and how each link is doing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/framing/ble.hpp"
#include "core/src/packet.hpp"
#include "std/src/interfaces/ble/links/address.hpp"
#include "std/src/interfaces/ble/links/peer_rules.hpp"
#include "std/src/interfaces/ble/links/settings.hpp"

namespace vorlane_std::interfaces::ble {

using vorlane_core::Bytes;
using vorlane_core::ByteView;

// Who dialled: as central this node connected to the peer and writes to its characteristic;
// as peripheral the peer connected to our GATT service and is reached by notification.
enum class BleRole : std::uint8_t { Central = 0, Peripheral = 1 };
// "central" or "peripheral".
std::string_view role_name(BleRole r);
// "outgoing" for a central-role link, "incoming" for a peripheral-role one.
std::string_view origin_name(BleRole r);

// Silence after which a link is removed, and the age at which a central that never
// identified itself is let go.
inline constexpr std::uint64_t kLinkExpiryMs = 45000;
inline constexpr std::uint64_t kUnidentifiedExpiryMs = 30000;
inline constexpr std::uint64_t kKeepaliveMs = 15000;
// A write of at most this many bytes is a keepalive.
inline constexpr std::size_t kKeepaliveMaxLen = 4;
// A central's first write of exactly this length is its identity.
inline constexpr std::size_t kIdentityWriteLen = 16;
// The longest frame a link reassembles, which bounds its buffer. The stack's own frames are at
// most 564 bytes (a 500-byte packet with the longest interface access code); a peer may send
// longer ones, which still cross.
inline constexpr std::size_t kBleMaxFrameLen = 2048;

struct BleLink {
    // First, so that looking a link up reads one cache line of it.
    BleAddress address;
    BleRole role = BleRole::Central;
    // The last write of more than a keepalive; absent until the first.
    std::optional<std::uint64_t> last_data_ms;
    // One fragment set aside for a later retry.
    std::optional<Bytes> held_fragment;
    BleIdentity identity{};
    // The link's ATT MTU, at least 23.
    std::uint64_t mtu = vorlane_core::framing::kBleAttMtuMin;
    // Takes fragments cut for any ATT MTU, up to one frame of kBleMaxFrameLen.
    vorlane_core::framing::BleReassembler reassembler{vorlane_core::framing::BleMtuRange{},
                                                      kBleMaxFrameLen};
    // The last time anything arrived on the link.
    std::uint64_t last_seen_ms = 0;
    // When the keepalive timer last restarted.
    std::uint64_t keepalive_ms = 0;
    // Set-aside fragments discarded (saturating).
    std::uint32_t extra_lost = 0;
};

// A central that wrote to our GATT service before identifying itself.
struct UnidentifiedCentral {
    std::uint64_t seen_ms = 0;
    BleAddress address;
};

// The older link an admission removed in favour of the new one.
struct ReplacedLink {
    std::optional<std::uint64_t> old_data_silence_ms;
    BleIdentity identity{};
    std::uint64_t old_silence_ms = 0;
    BleAddress address;
    std::uint16_t old_payload = 0;
    std::uint16_t new_payload = 0;
    BleRole old_role = BleRole::Central;
    KeepRule rule = KeepRule::Abandoned;
    friend bool operator==(const ReplacedLink&, const ReplacedLink&) = default;
};

struct LinkAdmission {
    // The link was inserted, replacing `replaced` when present.
    struct Added {
        std::optional<ReplacedLink> replaced;
        friend bool operator==(const Added&, const Added&) = default;
    };
    // The identity is this node's own.
    struct SelfLink {
        friend bool operator==(const SelfLink&, const SelfLink&) = default;
    };
    // The existing link to this identity stays and the new one is refused.
    struct Duplicate {
        std::optional<std::uint64_t> old_data_silence_ms;
        std::uint64_t old_silence_ms = 0;
        std::uint16_t old_payload = 0;
        std::uint16_t new_payload = 0;
        KeepRule rule = KeepRule::Abandoned;
        friend bool operator==(const Duplicate&, const Duplicate&) = default;
    };
    // Refused by a limit. The limits are checked with a link the new one would replace counted
    // out, and that link stays when the new one is refused: nothing was replaced.
    struct LimitReached {
        friend bool operator==(const LimitReached&, const LimitReached&) = default;
    };

    std::variant<Added, SelfLink, Duplicate, LimitReached> value;
    friend bool operator==(const LinkAdmission&, const LinkAdmission&) = default;
};

// A central that identified itself but is not on the accept_only list.
struct NotListed {
    friend bool operator==(const NotListed&, const NotListed&) = default;
};
// Why an admission was refused.
using AdmissionRefusal = std::variant<LinkAdmission::SelfLink, LinkAdmission::Duplicate,
                                      LinkAdmission::LimitReached, NotListed>;

// The outcomes without data have constructors of their own: making a variant member of a
// trivial empty type zero-fills the whole union first (some 90 bytes here), which cost as
// much as taking the fragment.
struct CentralWriteOutcome {
    // A keepalive (at most 4 bytes), also from a central that has not identified itself.
    struct Ignored {
        Ignored() {}
        friend bool operator==(const Ignored&, const Ignored&) = default;
    };
    // A fragment was taken; the message is not complete.
    struct Pending {
        Pending() {}
        friend bool operator==(const Pending&, const Pending&) = default;
    };
    struct WholeMessage {
        Bytes message;
        friend bool operator==(const WholeMessage&, const WholeMessage&) = default;
    };
    // A central without a link identified itself and its link was added.
    struct Identified {
        std::optional<ReplacedLink> replaced;
        BleIdentity identity{};
        friend bool operator==(const Identified&, const Identified&) = default;
    };
    // A central without a link identified itself and was not admitted.
    struct AdmissionRefused {
        AdmissionRefusal reason;
        friend bool operator==(const AdmissionRefused&, const AdmissionRefused&) = default;
    };
    // No link has this address (its address is now remembered as unidentified when the
    // write came to our GATT service).
    struct UnknownPeer {
        UnknownPeer() {}
        friend bool operator==(const UnknownPeer&, const UnknownPeer&) = default;
    };
    // The reassembler refused the fragment.
    struct FragmentError {
        FragmentError() {}
        friend bool operator==(const FragmentError&, const FragmentError&) = default;
    };

    std::variant<Ignored, Pending, WholeMessage, Identified, AdmissionRefused, UnknownPeer,
                 FragmentError>
        value;
    friend bool operator==(const CentralWriteOutcome&, const CentralWriteOutcome&) = default;
};

// Fragments a link lost, drained into BLE_RX_ABANDON events.
struct RxAbandonReport {
    BleIdentity identity{};
    std::uint32_t lost = 0;
    std::uint32_t total = 0;
    friend bool operator==(const RxAbandonReport&, const RxAbandonReport&) = default;
};

// A link as it left the table.
struct RemovedLink {
    BleIdentity identity{};
    BleAddress address;
    BleRole role = BleRole::Central;
    friend bool operator==(const RemovedLink&, const RemovedLink&) = default;
};
using ExpiredLink = RemovedLink;

struct ExpiryResult {
    std::vector<ExpiredLink> links;
    std::vector<BleAddress> unidentified;
};

struct KeepalivesDue {
    // Central-role links whose keepalive is due.
    std::vector<BleAddress> central;
    // A keepalive is due on the notify path (every peripheral-role link restarted).
    bool notify_due = false;
};

// How one outgoing frame goes out.
struct TxPlan {
    enum class Kind : std::uint8_t {
        RouteCentral = 0,
        RoutePeripheral = 1,
        Flood = 2,
        // The destination has no link, or the frame is too large to cut into fragments.
        RouteMiss = 4,
    };
    // To notify once to every subscribed central, cut for the smallest peripheral-role MTU.
    std::vector<Bytes> shared_fragments;
    // For central-role links: the address and the fragments cut for that link's MTU.
    std::vector<std::pair<BleAddress, std::vector<Bytes>>> per_link;
    Kind kind = Kind::Flood;
    std::optional<BleIdentity> destination;
};

// The single record of this node's BLE links for one BlueZ session: admits new links (and
// refuses self-links, duplicates and links over the limits), replaces a stale or worse link to
// the same peer identity, feeds each link's fragments to its own reassembler, plans how an
// outgoing frame is cut and to whom, schedules keepalives, expires silent links and remembers
// centrals that connected but have not identified themselves.
//
// Plain data of the BLE main task; every operation takes the time and does no I/O. The table
// is small (a handful of links), so it is scanned linearly in insertion order, and that order
// decides which of several equal entries is found first. Links are matched by address and
// role: one peer may hold a link in each role under one address.
class BleLinkTable {
public:
    // `max_links` is raised to 1; the peripheral-role limit is one less, at least 1, so that a
    // place stays for the one central-role link.
    BleLinkTable(const BleIdentity& own_identity, std::vector<BlePeerEntry> peers,
                 std::uint64_t max_links);

    LinkAdmission insert_link(const BleIdentity& identity, const BleAddress& address, BleRole role,
                              std::uint64_t mtu, std::uint64_t now);
    // A write a central made to our RX characteristic; `mtu` is the ATT MTU it came with.
    CentralWriteOutcome on_central_write(const BleAddress& address, std::uint64_t mtu,
                                         ByteView bytes, std::uint64_t now);
    // One piece of data on the existing link of `address` in `role`.
    CentralWriteOutcome on_fragment(const BleAddress& address, BleRole role, ByteView bytes,
                                    std::uint64_t now);
    TxPlan plan_tx(ByteView packet, const std::optional<BleIdentity>& destination) const;
    KeepalivesDue keepalives_due(std::uint64_t now);
    // Removes the first link of `address` in `role`. Removing a peripheral-role link also
    // forgets the address as an unidentified central.
    std::optional<RemovedLink> remove_link(const BleAddress& address, BleRole role);
    std::optional<RemovedLink> remove_peripheral_link(const BleAddress& address) {
        return remove_link(address, BleRole::Peripheral);
    }
    std::optional<RemovedLink> remove_central_link(const BleAddress& address) {
        return remove_link(address, BleRole::Central);
    }
    ExpiryResult expire(std::uint64_t now);
    // A central that showed itself on our GATT service before writing is remembered as
    // unidentified, unless it holds a peripheral-role link already.
    void note_central(const BleAddress& address, std::uint64_t now);
    // Removes every link and unidentified central (BlueZ lost every connection), in order.
    std::vector<RemovedLink> remove_all();
    // Places left for an incoming link, at most 255.
    std::uint8_t free_slots() const;

    std::span<const BleLink> links() const { return links_; }
    std::span<const UnidentifiedCentral> unidentified() const { return unidentified_; }
    std::span<const RxAbandonReport> rx_abandons() const { return rx_abandons_; }
    std::vector<RxAbandonReport> take_rx_abandons() { return std::exchange(rx_abandons_, {}); }
    std::span<const BlePeerEntry> peers() const { return peers_; }
    const BleIdentity& own_identity() const { return own_identity_; }
    std::uint64_t max_links() const { return max_links_; }
    std::uint64_t max_peripheral_links() const { return max_peripheral_links_; }

    const BleLink* find(const BleAddress& address, BleRole role) const;
    bool has_address(const BleAddress& address) const;
    bool has_central_link() const;
    bool is_unidentified(const BleAddress& address) const;
    // Whether a link's identity begins with `hint`.
    bool has_identity_hint(const IdentityHint& hint) const;
    // The identity of the first link with `address`, in either role.
    std::optional<BleIdentity> identity_of(const BleAddress& address) const;
    std::size_t count(BleRole role) const;

private:
    BleLink* find_mut(const BleAddress& address, BleRole role);
    CentralWriteOutcome take_fragment(BleLink& link, ByteView bytes, std::uint64_t now);
    bool listed(const BleIdentity& identity, const BleAddress& address) const;

    std::vector<BleLink> links_;
    std::vector<UnidentifiedCentral> unidentified_;
    std::vector<RxAbandonReport> rx_abandons_;
    std::vector<BlePeerEntry> peers_;
    BleIdentity own_identity_{};
    std::uint64_t max_links_;
    std::uint64_t max_peripheral_links_;
};

// The events and messages of link changes, under the interface's label.
void log_link_up(std::string_view label, const BleIdentity& identity, const BleAddress& address,
                 BleRole role, std::uint64_t mtu);
void log_link_down(std::string_view label, const RemovedLink& link, std::string_view reason);
// BLE_LINK_SELF, BLE_LINK_DUP, the "link limit reached" message or BLE_LINK_NOT_ADMITTED;
// `role` is the refused link's and `listed` the length of the accept_only list.
void log_link_refused(std::string_view label, const AdmissionRefusal& refusal, BleRole role,
                      const BleIdentity& identity, const BleAddress& address, std::size_t listed);
// As above for an admission; nothing for Added.
void log_link_refused(std::string_view label, const LinkAdmission& admission, BleRole role,
                      const BleIdentity& identity, const BleAddress& address, std::size_t listed);
void log_link_replaced(std::string_view label, const BleIdentity& identity,
                       const BleAddress& address, BleRole role, const ReplacedLink& replaced);
// One BLE_RX_ABANDON per report, in order; the table's list is emptied.
void log_rx_abandons(std::string_view label, BleLinkTable& table);

}  // namespace vorlane_std::interfaces::ble
