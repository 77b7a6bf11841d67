// Node cores in the simulation, some with a CoreProcessor, the driver's part played here as the
// driver plays it (vorlane_std::test::DrivenNode): every event a hooked node reports goes to its
// processor's on_event, every tick of it is followed by on_tick, and what the hooks return goes
// back into the simulation. As in the driver, of a hook's own output the hooks are shown only
// the link ends, while every event of an operation's output (`take`, the driver's command
// channel) is shown.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/node_sim.hpp"
#include "std/src/driver/processor.hpp"
#include "std/tests/driven_node.hpp"

namespace vorlane_umbel::test {

using vorlane_core::test::NodeSim;

class HookedSim {
public:
    NodeSim sim;

    explicit HookedSim(std::uint64_t seed = 1) : sim(seed) {
        sim.tick = [this](vorlane_core::NodeCore& core) { return tick_hooks(core); };
    }

    NodeSim::Node& add(std::string name, vorlane_core::NodeCoreConfig config = {}) {
        return sim.add_node(std::move(name), std::move(config));
    }
    // From now on `node`'s events and ticks go to `processor`, which the caller keeps alive.
    void attach(NodeSim::Node& node, vorlane_std::driver::CoreProcessor& processor) {
        hooked_.push_back({&node, &processor, node.events.size(), node.events.size()});
    }
    // An operation's output enters the simulation.
    void take(NodeSim::Node& node, vorlane_core::NodeOutput out) { sim.take(node, std::move(out)); }
    // So does the output of a hook the test ran on `node`, as the loop takes it.
    void take_hooks(NodeSim::Node& node, vorlane_core::NodeOutput out) {
        for (auto& h : hooked_)
            if (h.node == &node) return h.take_hooks(sim, std::move(out));
        take(node, std::move(out));
    }

    // Work off the node thread that `node`'s processor collects at its hooks (an engine's stamp
    // checks and store writes, a client's mined stamps): while `busy` holds, the clock stands
    // still and the processor's tick runs again at the same time. On a real driver such work
    // ends long before any timer of a link; a simulated clock racing ahead of it would time out
    // what is only waiting for it.
    void hold_clock_while(NodeSim::Node& node, std::function<bool()> busy) {
        holds_.push_back({&node, std::move(busy)});
    }

    // Carries frames and hook outputs until nothing moves.
    void pump() {
        for (int round = 0; round < 10'000; ++round) {
            const std::size_t delivered = sim.settle();
            bool fed = false;
            for (auto& h : hooked_) {
                const std::size_t before = std::max(h.fed, h.fed_through);
                vorlane_core::NodeOutput out = h.feed();
                fed = fed || h.fed != before;
                if (!out.actions.empty() || !out.events.empty() || out.next_deadline_ms)
                    sim.take(*h.node, std::move(out));
                h.shown();
            }
            if (delivered == 0 && !fed) return;
        }
        ADD_FAILURE() << "the simulation did not settle";
    }
    // Moves the clock on in steps, pumping on the way.
    void run(std::uint64_t ms, std::uint64_t step = 5) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (std::uint64_t t = 0; t < ms; t += step) {
            if (!wait_for_holds(deadline)) {
                ADD_FAILURE() << "work off the node thread did not end";
                return;
            }
            sim.advance(step);
            pump();
        }
    }
    // Runs until `done`, for at most `sim_ms` of simulated time and `real` of real time (work
    // off the node thread, such as mining, takes real time).
    template <class Done>
    bool run_until(Done done, std::uint64_t sim_ms,
                   std::chrono::milliseconds real = std::chrono::seconds(60),
                   std::uint64_t step = 10) {
        const auto deadline = std::chrono::steady_clock::now() + real;
        pump();
        for (std::uint64_t t = 0; t < sim_ms; t += step) {
            if (done()) return true;
            if (!wait_for_holds(deadline)) break;
            sim.advance(step);
            pump();
        }
        return done();
    }

private:
    using Hooked = vorlane_std::test::DrivenNode;

    struct Hold {
        NodeSim::Node* node;
        std::function<bool()> busy;
    };

    // False when the real-time `deadline` passed first. What one node's work brings about can
    // start another's (a mined stamp, an upload, the node's write of it), so the holds are
    // gone through again until none has waited.
    bool wait_for_holds(std::chrono::steady_clock::time_point deadline) {
        for (bool waited = true; waited;) {
            waited = false;
            for (auto& hold : holds_) {
                while (hold.busy()) {
                    waited = true;
                    if (std::chrono::steady_clock::now() > deadline) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    for (auto& h : hooked_)
                        if (h.node == hold.node)
                            h.take_hooks(sim, h.processor->on_tick(h.core(), sim.now_ms()));
                    pump();
                }
            }
        }
        return std::chrono::steady_clock::now() <= deadline;
    }

    vorlane_core::NodeOutput tick_hooks(vorlane_core::NodeCore& core) {
        for (auto& h : hooked_)
            if (h.node->core.get() == &core) return h.tick(core, sim.now_ms());
        return core.tick();
    }

    std::deque<Hooked> hooked_;
    std::vector<Hold> holds_;
};

}  // namespace vorlane_umbel::test
