// Construction of the node core, the merging of outputs, and the small lookups the node's
// operations share.
#include "core/src/node/node.hpp"

#include <algorithm>
#include <array>

#include "core/src/saturating.hpp"

namespace vorlane_core {

namespace {

// Indexed by the numeric value of a NodeEventKind; only the count is checked against the event
// variant below, so the order must be kept in step with the enum by hand.
constexpr std::array<std::string_view, 33> kEventKindNames = {
    "AnnounceReceived",
    "PathFound",
    "PathRequestReceived",
    "PathLost",
    "PacketReceived",
    "PacketDeliveryConfirmed",
    "DeliveryFailed",
    "LinkEstablished",
    "MessageReceived",
    "LinkDataReceived",
    "LinkStale",
    "LinkRecovered",
    "ChannelRetransmit",
    "LinkIdentified",
    "LinkClosed",
    "LinkRefused",
    "AnnounceLearnedNotRelayed",
    "RelayDecided",
    "PacketDropped",
    "AnnounceTransmitted",
    "PacketProofRequested",
    "LinkProofRequested",
    "LinkDeliveryConfirmed",
    "LinkDeliveryFailed",
    "ResourceAdvertised",
    "ResourceTransferStarted",
    "ResourceProgress",
    "ResourceCompleted",
    "ResourceFailed",
    "RequestReceived",
    "ResponseReceived",
    "RequestTimedOut",
    "InterfaceDown",
};
// Adding an alternative to NodeEvent without a name here stops the build.
static_assert(kEventKindNames.size() == std::variant_size_v<NodeEvent>);

// Indexed by LinkCloseReason's wire code, 0 (LocalClose) through 6 (IdentifyRejected), in the
// enum's order.
constexpr std::array<std::string_view, 7> kCloseReasonNames = {
    "LocalClose",   "EstablishmentTimeout", "ProofInvalid",     "ClosedByPeer",
    "StaleTimeout", "ChannelTeardown",      "IdentifyRejected",
};

// Moves the configured identity out of the config, leaving `given` moved-from; without one, a
// fresh identity is drawn from the node's random source.
Identity node_identity(std::optional<Identity>& given, RandomSource& rng) {
    if (given) return std::move(*given);
    return Identity::from_rng(rng);
}

}  // namespace

std::string_view debug_string(NodeEventKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    // A value past the table gives "Unknown" rather than reading out of range.
    return i < kEventKindNames.size() ? kEventKindNames[i] : "Unknown";
}

std::string_view debug_string(LinkCloseReason r) {
    const auto i = static_cast<std::size_t>(r);
    return i < kCloseReasonNames.size() ? kCloseReasonNames[i] : "Unknown";
}

// A pointer into the event's own link_id field, so an id can be rewritten in place; null for every
// alternative without that field.
LinkId* event_link_id(NodeEvent& e) {
    return std::visit(
        [](auto& ev) -> LinkId* {
            if constexpr (requires { ev.link_id; })
                return &ev.link_id;
            else
                return nullptr;
        },
        e);
}

// Example: stale_s 60 and an RTT of 250,000 µs give 0.25 s × 4 = 1, so 60 + 1 + 5 = 66 s;
// saturating sums keep a huge stale time from wrapping.
std::uint64_t inactivity_timeout_s(const Link& link) {
    std::uint64_t rtt_term = 0;
    if (link.rtt_us) rtt_term = sat_from_double(static_cast<double>(*link.rtt_us) / 1e6 * 4.0);
    return sat_add(sat_add(link.stale_s, rtt_term), 5);
}

std::uint64_t inactivity_timeout_ms(const Link& link) {
    // Saturates too, so a timeout near the top of the range stays large instead of wrapping small.
    return sat_mul(inactivity_timeout_s(link), 1000);
}

// Appends the other output's actions, events and released buffers after this one's, keeping each
// list's order.
void NodeOutput::merge(NodeOutput other) {
    actions.insert(actions.end(), std::make_move_iterator(other.actions.begin()),
                   std::make_move_iterator(other.actions.end()));
    events.insert(events.end(), std::make_move_iterator(other.events.begin()),
                  std::make_move_iterator(other.events.end()));
    released.insert(released.end(), std::make_move_iterator(other.released.begin()),
                    std::make_move_iterator(other.released.end()));
    // The earlier deadline wins and a missing one takes the other's: none and 500 give 500, 700
    // and 500 give 500.
    if (!next_deadline_ms)
        next_deadline_ms = other.next_deadline_ms;
    else if (other.next_deadline_ms)
        next_deadline_ms = std::min(*next_deadline_ms, *other.next_deadline_ms);
}

// `transport` is declared before `rng`, so `*random` is still valid when the identity is drawn,
// before the pointer is moved into `rng`. The default budget is at least the maximum incoming
// size, so one resource of that size can be accepted.
NodeCore::NodeCore(NodeCoreConfig config, Clock clock, Storage storage,
                   std::unique_ptr<RandomSource> random)
    : transport(config.transport, std::move(clock), std::move(storage),
                node_identity(config.identity, *random)),
      max_incoming_resource_size(config.max_incoming_resource_size),
      incoming_resource_budget(config.incoming_resource_budget.value_or(
          std::max(kDefaultIncomingResourceBudget, config.max_incoming_resource_size))),
      incoming_resource_option(config.incoming_resource_option),
      max_links(config.max_links),
      keepalive_interval(config.keepalive_interval),
      rng(std::move(random)),
      pending_links_(config.max_pending_links.value_or(transport.storage.capacities().link_table)) {
    // The responders run only after the transport exists, as their destinations are made from its
    // identity.
    if (config.respond_to_probes) enable_probe_responder();
    if (config.remote_management_enabled)
        enable_remote_management(std::move(config.remote_management_allowed));
    if (config.peer_up_pull_list) peer_up_pull_list = std::move(*config.peer_up_pull_list);
}

// Every lookup for change marks the link so that its timers are recomputed before the next
// deadline.
Link* NodeCore::find_link(const LinkId& link_id) {
    return links.find_for_change(link_id);
}

LinkId NodeCore::resolve_link_id(const LinkId& link_id) const {
    auto it = link_aliases.find(link_id);
    return it == link_aliases.end() ? link_id : it->second;
}

LinkId NodeCore::reported_link_id(const LinkId& link_id) const {
    auto it = link_origins.find(link_id);
    return it == link_origins.end() ? link_id : it->second;
}

// Resolves an alias first, then reads without marking the link changed.
const Link* NodeCore::get_link(const LinkId& link_id) const {
    return links.find(resolve_link_id(link_id));
}

std::optional<std::uint32_t> NodeCore::interface_mtu(InterfaceId interface) const {
    auto it = transport.hardware_mtu.find(interface);
    if (it == transport.hardware_mtu.end()) return std::nullopt;
    return it->second;
}

// An interface with no recorded figure leaves the link's delays as they are.
void NodeCore::raise_link_delays(Link& link, InterfaceId interface) const {
    if (auto it = interface_part_delay_ms.find(interface); it != interface_part_delay_ms.end())
        link.raise_part_delay(it->second);
    if (auto it = interface_path_delay_ms.find(interface); it != interface_path_delay_ms.end())
        link.raise_path_delay(it->second);
}

}  // namespace vorlane_core
