/*
 * Names the driver's event kinds and converts node-core output into the driver's event type.
 * Driver kinds are numbered after the core variant's alternatives, so kind_name asks the core for
 * indexes below that count and uses the local table for the rest.
 */
#include "std/src/driver/events.hpp"

namespace vorlane_std::driver {

namespace {

// The kinds the driver adds after the node core's own.
constexpr std::array<std::string_view, 3> kDriverKindNames{
    "FramesDropped",
    "ControlPlaneOverflow",
    "CoreProcessorPanicked",
};
constexpr std::size_t kCoreKindCount = std::variant_size_v<vorlane_core::NodeEvent>;
// Adding a driver kind without a name here, or the reverse, fails to compile.
static_assert(kCoreKindCount + kDriverKindNames.size() == kNodeEventKindCount);

}  // namespace

std::string_view kind_name(NodeEventKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    if (i < kCoreKindCount)
        return vorlane_core::debug_string(static_cast<vorlane_core::NodeEventKind>(i));
    // With N core kinds, kind N+1 is named "ControlPlaneOverflow"; any index past the table yields
    // "Unknown".
    return i - kCoreKindCount < kDriverKindNames.size() ? kDriverKindNames[i - kCoreKindCount]
                                                        : std::string_view("Unknown");
}

NodeEvent from_core(vorlane_core::NodeEvent&& e) {
    return std::visit(
        [](auto&& alt) {
            // Each core alternative becomes the same-typed alternative of the driver variant, so
            // that variant must list every core event type.
            return NodeEvent(std::in_place_type<std::decay_t<decltype(alt)>>, std::move(alt));
        },
        std::move(e));
}

Output::Output(vorlane_core::NodeOutput&& o)
    : next_deadline_ms(o.next_deadline_ms),
      actions(std::move(o.actions)),
      released(std::move(o.released)) {
    events.reserve(o.events.size());
    for (auto& e : o.events)
        events.push_back(from_core(std::move(e)));
}

}  // namespace vorlane_std::driver
