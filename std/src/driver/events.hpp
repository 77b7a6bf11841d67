// The events the driver hands to the application: every kind the node core reports, followed by
// three kinds the driver makes itself. A driver event is one flat variant whose index is its
// kind number, so the kind table below is the whole system's numbering.
//
// Each kind is either control (the network's and the node's structure: paths, links,
// resources, requests, interfaces, the driver's own reports), which the application must see,
// or data (high-rate traffic), which may be dropped under backpressure. MessageReceived is data
// that is never dropped for lack of room: it waits in the sender's backlog.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/node/events.hpp"
#include "core/src/node/output.hpp"

namespace vorlane_std::driver {

enum class NodeEventKind : std::uint8_t {
    AnnounceReceived = 0,
    PathFound = 1,
    PathRequestReceived = 2,
    PathLost = 3,
    PacketReceived = 4,
    PacketDeliveryConfirmed = 5,
    DeliveryFailed = 6,
    LinkEstablished = 7,
    MessageReceived = 8,
    LinkDataReceived = 9,
    LinkStale = 10,
    LinkRecovered = 11,
    ChannelRetransmit = 12,
    LinkIdentified = 13,
    LinkClosed = 14,
    LinkRefused = 15,
    AnnounceLearnedNotRelayed = 16,
    RelayDecided = 17,
    PacketDropped = 18,
    AnnounceTransmitted = 19,
    PacketProofRequested = 20,
    LinkProofRequested = 21,
    LinkDeliveryConfirmed = 22,
    LinkDeliveryFailed = 23,
    ResourceAdvertised = 24,
    ResourceTransferStarted = 25,
    ResourceProgress = 26,
    ResourceCompleted = 27,
    ResourceFailed = 28,
    RequestReceived = 29,
    ResponseReceived = 30,
    RequestTimedOut = 31,
    InterfaceDown = 32,
    FramesDropped = 33,
    ControlPlaneOverflow = 34,
    CoreProcessorPanicked = 35,
};
inline constexpr std::size_t kNodeEventKindCount = 36;

// Bit k set: kind k is a control event.
inline constexpr std::uint64_t kControlKindMask = 0xFFB30EC8Full;

constexpr bool is_control(NodeEventKind kind) {
    return (kControlKindMask >> static_cast<unsigned>(kind) & 1) != 0;
}

// "AnnounceReceived", …, "CoreProcessorPanicked".
std::string_view kind_name(NodeEventKind kind);

// Causes of FramesDropped.
inline constexpr std::uint8_t kFramesLostInDispatch = 0;
inline constexpr std::uint8_t kFramesLostWithRetryQueue = 1;

namespace driver_event {

// Frames an interface that went away took with it.
struct FramesDropped {
    vorlane_core::InterfaceId interface = 0;
    std::uint64_t count = 0;
    // kFramesLostInDispatch: sent while the interface closed; kFramesLostWithRetryQueue: held
    // in its retry queue when it disconnected.
    std::uint8_t cause = kFramesLostInDispatch;
    bool operator==(const FramesDropped&) const = default;
};
// A kind of the numbering that nothing in the driver reports.
struct ControlPlaneOverflow {
    bool operator==(const ControlPlaneOverflow&) const = default;
};
// The application's processor failed in a hook and has been detached.
struct CoreProcessorPanicked {
    // "on_event" or "on_tick".
    std::string hook;
    bool operator==(const CoreProcessorPanicked&) const = default;
};

}  // namespace driver_event

namespace detail {
template <class V, class... Extra>
struct Append;
template <class... Core, class... Extra>
struct Append<std::variant<Core...>, Extra...> {
    using type = std::variant<Core..., Extra...>;
};
}  // namespace detail

using NodeEvent =
    detail::Append<vorlane_core::NodeEvent, driver_event::FramesDropped,
                   driver_event::ControlPlaneOverflow, driver_event::CoreProcessorPanicked>::type;

static_assert(std::variant_size_v<NodeEvent> == kNodeEventKindCount);
static_assert(std::is_same_v<std::variant_alternative_t<8, NodeEvent>,
                             vorlane_core::node_event::MessageReceived>);

inline NodeEventKind kind_of(const NodeEvent& e) {
    return static_cast<NodeEventKind>(e.index());
}
inline std::string_view event_kind_name(const NodeEvent& e) {
    return kind_name(kind_of(e));
}

// The node core's event as a driver event of the same kind.
NodeEvent from_core(vorlane_core::NodeEvent&& e);

// A batch as the driver dispatches it: the node core's output with its events turned into
// driver events, and any the driver appended after them.
struct Output {
    std::optional<std::uint64_t> next_deadline_ms;
    std::vector<vorlane_core::OutboundAction> actions;
    std::vector<NodeEvent> events;
    // The core's released buffers (NodeOutput::released), freed with this output.
    std::vector<std::shared_ptr<const void>> released;

    Output() = default;
    explicit Output(vorlane_core::NodeOutput&& o);

    // No deadline, no actions and no events.
    bool empty() const { return !next_deadline_ms && actions.empty() && events.empty(); }
};

}  // namespace vorlane_std::driver
