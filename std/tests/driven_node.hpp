// The driver's part for a CoreProcessor on a node core of the simulation, played as the loop
// plays it, for tests that run the hooks themselves:
// - a batch of the node core (frames that arrived, a tick, an operation's output) shows the
//   hooks every event;
// - an output the hooks gave shows them only its link ends, and what they give for those the
//   same way, until no link end is left (HookView, as dispatch_output does);
// - a tick runs on_tick right after the node core's tick, before the tick's events are shown,
//   and on_tick's output is dispatched after theirs.
// The node's event list holds every event it reported; `fed` counts those shown so far, so that
// what arrived while nobody looked is shown at the next feed.
//
//   DrivenNode d{&node, &processor};
//   sim.tick = [&](NodeCore& core) { return d.tick(core, sim.now_ms()); };
//   sim.take(node, d.feed());  d.shown();      // what arrived, answered
//   d.take_hooks(sim, processor.on_tick(...)); // a hook run by the test
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "core/tests/node_sim.hpp"
#include "std/src/driver/processor.hpp"

namespace vorlane_std::test {

inline driver::NodeEvent driver_event(const vorlane_core::NodeEvent& e) {
    return std::visit([](const auto& x) -> driver::NodeEvent { return x; }, e);
}
// The node core's event a driver event is, if it is one (not one the driver made).
inline std::optional<vorlane_core::NodeEvent> core_event(const driver::NodeEvent& e) {
    return std::visit(
        [](const auto& x) -> std::optional<vorlane_core::NodeEvent> {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_constructible_v<vorlane_core::NodeEvent, const X&>)
                return vorlane_core::NodeEvent(x);
            else
                return std::nullopt;
        },
        e);
}

struct DrivenNode {
    vorlane_core::test::NodeSim::Node* node = nullptr;
    driver::CoreProcessor* processor = nullptr;
    // Events of the node's list shown to the hooks, or given by them.
    std::size_t fed = 0;
    // Events up to here were shown in the tick that reported them, or came from the hooks.
    std::size_t fed_through = 0;

    vorlane_core::NodeCore& core() { return *node->core; }

    // What the hooks give for `events` of the node core, followed.
    vorlane_core::NodeOutput answer(std::span<const vorlane_core::NodeEvent> events) {
        vorlane_core::NodeOutput given;
        for (const auto& e : events)
            given.merge(processor->on_event(core(), driver_event(e)));
        return follow(std::move(given));
    }

    // An output the hooks gave, with what they give for its link ends, and so on.
    vorlane_core::NodeOutput follow(vorlane_core::NodeOutput given) {
        vorlane_core::NodeOutput all;
        while (true) {
            vorlane_core::NodeOutput next;
            bool ends = false;
            for (const auto& e : given.events) {
                const auto shown = driver_event(e);
                if (!driver::shown_to_hooks(shown, driver::HookView::LinkEnds)) continue;
                ends = true;
                next.merge(processor->on_event(core(), shown));
            }
            all.merge(std::move(given));
            if (!ends) return all;
            given = std::move(next);
        }
    }

    // What the hooks give for the node's events not shown yet, followed; the caller takes it
    // into the simulation and then calls shown().
    vorlane_core::NodeOutput feed() {
        fed = std::max(fed, fed_through);
        vorlane_core::NodeOutput out;
        while (fed < node->events.size())
            out.merge(answer({&node->events[fed++], 1}));
        return out;
    }
    // Every event of the node's list has been shown (or came from the hooks).
    void shown() { fed = node->events.size(); }

    // The node core's tick and the hooks around it, for NodeSim::tick: what arrived before is
    // answered first; everything given counts as shown once the simulation takes it.
    vorlane_core::NodeOutput tick(vorlane_core::NodeCore& at, std::uint64_t now_ms) {
        vorlane_core::NodeOutput out = feed();
        vorlane_core::NodeOutput node_tick = at.tick();
        vorlane_core::NodeOutput hook_tick = processor->on_tick(at, now_ms);
        vorlane_core::NodeOutput answered = answer(node_tick.events);
        out.merge(std::move(node_tick));
        out.merge(std::move(answered));
        out.merge(follow(std::move(hook_tick)));
        fed_through = node->events.size() + out.events.size();
        return out;
    }

    // An output of a hook the test ran enters the simulation as the loop would take it: what
    // arrived before is answered first, then the output, followed.
    void take_hooks(vorlane_core::test::NodeSim& sim, vorlane_core::NodeOutput given) {
        vorlane_core::NodeOutput out = feed();
        out.merge(follow(std::move(given)));
        sim.take(*node, std::move(out));
        shown();
    }
};

}  // namespace vorlane_std::test
