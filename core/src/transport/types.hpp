// The records the transport exchanges with the node core and keeps per interface.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/src/announce.hpp"
#include "core/src/bytes.hpp"
#include "core/src/errors.hpp"
#include "core/src/identity.hpp"
#include "core/src/packet.hpp"
#include "core/src/storage_types.hpp"

namespace vorlane_core {

// The driver's number for an interface; the transport knows interfaces only by it.
using InterfaceId = std::uint64_t;

inline constexpr std::string_view kTransportTarget = "vorlane_core::transport";
inline constexpr std::string_view kPktTarget = "vorlane_core::pkt";

// ph: the first 8 bytes of a packet hash (or of its truncated form), which name a packet in
// events and log records. Read big-endian as one load: a byte-at-a-time loop here compiled to
// some fifty instructions, paid twice by every forwarded frame.
template <std::size_t N>
requires(N >= 8) constexpr std::uint64_t packet_ph(const std::array<std::uint8_t, N>& packet_hash) {
    std::array<std::uint8_t, 8> first;
    std::copy_n(packet_hash.begin(), first.size(), first.begin());
    const auto v = std::bit_cast<std::uint64_t>(first);
    return std::endian::native == std::endian::big ? v : std::byteswap(v);
}

// Success, or why a send failed; as one byte success is 255 and the errors 0 to 15.
using TransportSendResult = std::expected<void, TransportSendError>;
constexpr std::uint8_t send_result_code(const TransportSendResult& r) {
    return r ? kSendSuccessCode : r.error().code();
}

enum class PathChoice : std::uint8_t { Hops = 0, HopsAndLoss = 1 };

struct TransportConfig {
    // Lifetime of a path on an interface that is neither Access Point nor Roaming.
    std::uint64_t path_lifetime_secs = 604'800;
    std::uint64_t announce_entry_max_age_ms = 2'000;
    // Limit of each interface's queue of held announce transmissions.
    std::uint64_t announce_queue_max = 16'384;
    std::uint64_t max_random_blobs = 64;
    // Between the node's announces of its management destinations.
    std::uint64_t mgmt_announce_interval_ms = 7'200'000;
    // This node forwards other nodes' traffic and answers for other destinations.
    bool transport_enabled = false;
    // Link proofs whose hop count matches neither frozen count: rewrite (true) or drop.
    bool lrproof_hop_rewrite = true;
    // Write the whole path table to the event log periodically.
    bool path_entries_dump = false;
    PathChoice path_choice = PathChoice::Hops;
    // The highest hop count still forwarded; values above 127 count as 127.
    std::uint8_t max_forward_hops = 128;

    std::uint8_t effective_max_hops() const {
        return max_forward_hops > 127 ? std::uint8_t{127} : max_forward_hops;
    }
};

// Why a packet was not processed further. The number is the counter index.
enum class DropReason : std::uint8_t {
    OverheardTransportId = 0,
    InvalidAnnounce = 1,
    PlainGroupMultihop = 2,
    NoPath = 3,
    Ifac = 4,
    Duplicate = 5,
    AnnounceOverMaxHops = 6,
    AnnounceReplay = 7,
    AnnounceRateLimited = 8,
    IngressBurstAnnounce = 9,
    LrproofInvalid = 10,
    LrproofNoLink = 11,
    LinkDataNoLink = 12,
    LinkRepeatEcho = 13,
    ForwardMaxHops = 14,
    BlackholedAnnounce = 15,
    SingleDecryptFail = 16,
    GroupDecryptFail = 17,
    UnknownContext = 18,
    NoSuchInterface = 19,
    NextHopIsRequestor = 20,
    // An announce longer than the base MTU: no conforming node makes one.
    AnnounceTooLarge = 21,
    // A link still waiting for its initiator's RTT packet, removed to make room for a newer
    // request once as many were waiting as the node lets wait.
    PendingLinkEvicted = 22,
};
inline constexpr std::size_t kDropReasonCount = 23;

// "no-path": what PKT_DROP prints.
std::string_view drop_keyword(DropReason r);
// "no_path": the counter's name in PKT_DROP_SUMMARY.
std::string_view drop_summary_field(DropReason r);

// Interface modes; Full is the default and never stored. 0 stands for an unrecognised name.
enum class InterfaceMode : std::uint8_t {
    Full = 1,
    PointToPoint = 2,
    AccessPoint = 3,
    Roaming = 4,
    Boundary = 5,
    Gateway = 6,
};

// Trims white space, lower-cases ASCII and matches the mode words; 0 for anything else.
std::uint8_t interface_mode_from_name(std::string_view name);
// "Full", "Point-to-Point", …; empty for a number that is no mode.
std::string_view interface_mode_display_name(std::uint8_t mode);

// Names of interfaces that went down, kept only to print them: a log line written after an
// interface left still names it. Bounded; the oldest departure is forgotten first.
class DepartedInterfaceNames {
public:
    static constexpr std::size_t kCapacity = 256;

    void insert(InterfaceId id, std::string name);
    void erase(InterfaceId id);
    const std::string* find(InterfaceId id) const;
    std::size_t size() const { return names_.size(); }

private:
    std::map<InterfaceId, std::string> names_;
    // Departure order, oldest first.
    std::deque<InterfaceId> order_;
};

// Interface families as the driver derives them from configuration type names.
inline constexpr std::uint8_t kInterfaceKindNone = 11;
std::uint8_t interface_kind_from_type_name(std::string_view type_name);

struct TransportCounters {
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t packets_forwarded = 0;
    // Forwarded packets addressed to links.
    std::uint64_t link_packets_forwarded = 0;
    std::uint64_t announces_accepted = 0;
    std::uint64_t total_drops = 0;
    std::array<std::uint64_t, kDropReasonCount> drops{};
    std::uint64_t lr_local_client_redirect = 0;
    std::uint64_t path_request_pending_suppressed = 0;
    std::uint64_t path_request_retry_withheld = 0;
};

// Per-interface announce-rate settings; absent values are filled by with_defaults.
struct AnnounceRateSettings {
    // Shortest interval, in seconds, at which a destination may announce without a violation.
    std::optional<std::uint32_t> announce_rate_target;
    // Seconds added to the blocking time once the grace is exhausted.
    std::optional<std::uint32_t> announce_rate_penalty;
    // Violations tolerated before blocking.
    std::optional<std::uint32_t> announce_rate_grace;

    static AnnounceRateSettings with_defaults(std::optional<AnnounceRateSettings> given,
                                              bool enabled);
};

// An identity whose announces are dropped.
struct BlackholeEntry {
    // Unix seconds after which the entry lapses; absent: never.
    std::optional<double> until;
    std::optional<std::string> reason;
    // This node's transport id when the entry was made.
    TransportId source;
};

// An announce waiting in an interface's airtime queue.
struct QueuedAnnounce {
    Bytes packet;
    DestinationHash destination;
    std::uint64_t queued_at = 0;
    // Unix seconds from the announce's random hash; 0 when it does not parse.
    std::uint64_t emission_time = 0;
    std::optional<TransportId> via_peer;
    std::uint8_t hops = 0;
};

// The announces one capped interface holds back for airtime: at most one per destination, in
// arrival order, and indexed by destination so that finding or refusing one costs the same
// on a queue of thousands as on an empty one.
class AnnounceQueue {
public:
    using const_iterator = std::list<QueuedAnnounce>::const_iterator;

    AnnounceQueue() = default;
    // The index points into the list, so a copy indexes its own list.
    AnnounceQueue(const AnnounceQueue& other);
    AnnounceQueue& operator=(const AnnounceQueue& other);
    AnnounceQueue(AnnounceQueue&&) noexcept = default;
    AnnounceQueue& operator=(AnnounceQueue&&) noexcept = default;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const QueuedAnnounce& front() const { return entries_.front(); }

    bool contains(const DestinationHash& destination) const { return index_.contains(destination); }
    // The destination's queued announce, to change in place; its destination must stay.
    QueuedAnnounce* find(const DestinationHash& destination);
    // Appends an announce of a destination that has none queued; false, changing nothing,
    // when it has one.
    bool push_back(QueuedAnnounce announce);
    // Removes the announce at `at` and gives it.
    QueuedAnnounce take(const_iterator at);
    void clear();

private:
    void reindex();

    std::list<QueuedAnnounce> entries_;
    std::unordered_map<DestinationHash, std::list<QueuedAnnounce>::iterator> index_;
};

// Announce pacing of one capped interface.
struct AnnounceAirtime {
    AnnounceQueue queue;
    // The interface's announce budget is spent until this clock time.
    std::uint64_t busy_until = 0;
    std::uint32_t bitrate = 0;
    // Percent of airtime announces may use.
    std::uint32_t cap = 2;

    // How long an announce of `length` bytes spends the budget: its transmission time at the
    // capped share of the bitrate; 0 when that share is below one bit per second.
    std::uint64_t airtime_ms(std::size_t length) const {
        const std::uint64_t share = std::uint64_t{bitrate} * cap / 100;
        return share == 0 ? 0 : std::uint64_t{length} * 8000 / share;
    }
};

// Newcomer period and burst state of one interface.
struct IngressRecord {
    std::uint64_t registered_at = 0;
    bool burst_active = false;
    std::uint64_t burst_activated = 0;
    std::uint64_t hold_until = 0;
    // Path-request burst detection.
    bool pr_burst_active = false;
    std::uint64_t pr_burst_activated = 0;
};

// An announce held back by ingress control.
struct HeldAnnounce {
    Bytes packet;
    std::uint8_t hops = 0;
};

// A recent arrival or transmission history of one interface: at most 48 clock times.
struct TimeRing {
    static constexpr std::size_t kCapacity = 48;
    std::deque<std::uint64_t> times;
    void push(std::uint64_t t) {
        if (times.size() >= kCapacity) times.pop_front();
        times.push_back(t);
    }
};

using TunnelId = Hash32;

// A path kept inside a tunnel, restored when the tunnel comes back.
struct TunnelPath {
    std::vector<RandomBlob> random_blobs;
    std::uint64_t expires = 0;
    std::uint64_t associated_at = 0;
    std::optional<TransportId> next_hop;
    std::uint8_t hops = 0;
};

struct TunnelEntry {
    // Cleared when the interface goes down; the tunnel stays until it expires.
    std::optional<InterfaceId> interface;
    std::map<DestinationHash, TunnelPath> paths;
    std::uint64_t expires = 0;
};

// What the transport hands the node core after each call.
namespace transport_event {
struct AnnounceReceived {
    Announce announce;
    InterfaceId interface = 0;
};
struct PacketReceived {
    Packet packet;
    DestinationHash destination;
    InterfaceId interface = 0;
    Hash32 packet_hash{};
};
struct PathFound {
    DestinationHash destination;
    InterfaceId interface = 0;
    std::uint8_t hops = 0;
};
struct PathLost {
    DestinationHash destination;
};
struct PathRequestReceived {
    DestinationHash destination;
    InterfaceId interface = 0;
};
struct InterfaceDown {
    InterfaceId interface = 0;
};
struct PacketProofRequested {
    Hash32 packet_hash{};
    DestinationHash destination;
    InterfaceId interface = 0;
    std::optional<TransportId> origin;
};
struct ProofReceived {
    ExplicitProof proof{};
    Hash16 receipt_key{};
    DestinationHash destination;
    Hash32 packet_hash{};
};
struct DeliveryFailed {
    Hash16 truncated_hash{};
};
struct AnnounceLearnedNotRelayed {
    std::uint8_t closed_code = 0;
    std::uint8_t discovery_code = 0;
    DestinationHash destination;
};
// Decision codes of RelayDecided.
inline constexpr std::uint8_t kRelayForwarded = 0;
inline constexpr std::uint8_t kRelayNoPath = 1;
inline constexpr std::uint8_t kRelayDuplicate = 2;
inline constexpr std::uint8_t kRelayHopLimit = 3;
struct RelayDecided {
    // Present only when forwarded.
    std::optional<InterfaceId> outbound;
    DestinationHash destination;
    std::uint64_t ph = 0;
    std::uint8_t decision = 0;
    std::uint8_t hops = 0;
};
struct PacketDropped {
    DestinationHash destination;
    InterfaceId interface = 0;
    std::uint8_t hops = 0;
    DropReason reason = DropReason::OverheardTransportId;
    // The first 8 bytes of the packet hash, when one is known.
    std::optional<std::uint64_t> ph;
};
struct AnnounceTransmitted {
    // Absent for a broadcast.
    std::optional<InterfaceId> interface;
    DestinationHash destination;
    std::uint8_t occasion = 0;
    std::uint8_t hops = 0;
};
}  // namespace transport_event

using TransportEvent =
    std::variant<transport_event::AnnounceReceived, transport_event::PacketReceived,
                 transport_event::PathFound, transport_event::PathLost,
                 transport_event::PathRequestReceived, transport_event::InterfaceDown,
                 transport_event::PacketProofRequested, transport_event::ProofReceived,
                 transport_event::DeliveryFailed, transport_event::AnnounceLearnedNotRelayed,
                 transport_event::RelayDecided, transport_event::PacketDropped,
                 transport_event::AnnounceTransmitted>;

// Occasions of an announce transmission (ANN_TX and AnnounceTransmitted).
inline constexpr std::uint8_t kOccasionTransit = 0;
inline constexpr std::uint8_t kOccasionLocal = 1;
inline constexpr std::uint8_t kOccasionUncapped = 2;
inline constexpr std::uint8_t kOccasionPathResponse = 3;
inline constexpr std::uint8_t kOccasionReoffer = 4;
std::string_view occasion_name(std::uint8_t occasion);

// What leaves the transport: packets for the driver to put on interfaces.
namespace transmit {
struct SendOnInterface {
    InterfaceId interface = 0;
    Bytes data;
    std::optional<TransportId> via_peer;
};
struct Broadcast {
    // The interface a forwarded packet came in on.
    std::optional<InterfaceId> except;
    Bytes data;
    // Interfaces to leave out, ascending, without repeats.
    std::vector<InterfaceId> skip;
    std::optional<TransportId> via_peer;
};
}  // namespace transmit

using TransmitAction = std::variant<transmit::SendOnInterface, transmit::Broadcast>;

// ---- inbound flow and routing ----
// A path request forwarded to local clients, waiting for a local client's answer.
struct PathRequestWait {
    InterfaceId interface = 0;
    std::uint64_t deadline = 0;
};

// Announce loss history of one destination, for the "hops_and_loss" path choice.
struct AnnounceQuality {
    std::uint64_t last_emission = 0;
    // One bit per past emission: whether it was heard direct.
    std::uint16_t history = 0;
    std::uint8_t samples = 0;
    bool heard_direct = false;
};

// The outcome of setting a path's hop count to a measured value.
namespace path_update {
struct NoEntry {
    friend bool operator==(const NoEntry&, const NoEntry&) = default;
};
struct Unchanged {
    std::uint8_t hops = 0;
    friend bool operator==(const Unchanged&, const Unchanged&) = default;
};
struct Adopted {
    std::uint8_t before = 0;
    std::uint8_t after = 0;
    friend bool operator==(const Adopted&, const Adopted&) = default;
};
// A path through another transport node keeps its hops: 0 or 1 would make it direct.
struct HeldForNextHop {
    std::uint8_t hops = 0;
    std::uint8_t refused = 0;
    friend bool operator==(const HeldForNextHop&, const HeldForNextHop&) = default;
};
}  // namespace path_update

using PathUpdate = std::variant<path_update::NoEntry, path_update::Unchanged, path_update::Adopted,
                                path_update::HeldForNextHop>;
// "Adopted { before: 3, after: 2 }".
std::string debug_string(const PathUpdate& u);

// Printable facts about a destination's path, for warnings; "none" four times without one.
struct PathDiagnostics {
    std::string path_hops_now;
    std::string path_age_ms;
    std::string path_next_hop;
    std::string path_iface;
};

}  // namespace vorlane_core
