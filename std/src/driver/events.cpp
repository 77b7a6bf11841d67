#include "std/src/driver/events.hpp"

namespace vorlane_std::driver {

namespace {

constexpr std::array<std::string_view, kNodeEventKindCount> kKindNames{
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
    "FramesDropped",
    "ControlPlaneOverflow",
    "CoreProcessorPanicked",
};

}  // namespace

std::string_view kind_name(NodeEventKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < kKindNames.size() ? kKindNames[i] : std::string_view("Unknown");
}

NodeEvent from_core(vorlane_core::NodeEvent&& e) {
    return std::visit(
        [](auto&& alt) {
            return NodeEvent(std::in_place_type<std::decay_t<decltype(alt)>>, std::move(alt));
        },
        std::move(e));
}

Output::Output(vorlane_core::NodeOutput&& o)
    : next_deadline_ms(o.next_deadline_ms), actions(std::move(o.actions)) {
    events.reserve(o.events.size());
    for (auto& e : o.events)
        events.push_back(from_core(std::move(e)));
}

}  // namespace vorlane_std::driver
