// Node cores wired together in memory under one manual clock, the way the driver and the
// interfaces would run them: every output's actions are carried over the wires to the other
// ends' handle_inbound, every output's events are kept per node, and each node is ticked at the
// deadline it reports. Wires can lose, duplicate, delay and reorder frames, drawn from a seeded
// generator apart from the nodes' own random sources, so a scenario replays exactly.
//
//   NodeSim sim;
//   auto& a = sim.add_node("a");
//   auto& b = sim.add_node("b");
//   sim.connect(a, 1, b, 1, WireFaults{.drop = 0.1});
//   sim.take(a, a->close_link(id));   // an operation's output enters the simulation
//   sim.settle();                     // carries every frame due now, and what they cause
//   sim.advance(5'000);               // moves the clock, delivering and ticking on the way
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/src/node/node.hpp"

namespace vorlane_core::test {

// What a wire does to each copy of a frame it carries.
struct WireFaults {
    // Probabilities, each drawn per copy.
    double drop = 0;
    double duplicate = 0;
    double reorder = 0;
    // Every copy takes this long, plus a uniform extra of up to `jitter_ms`.
    std::uint64_t delay_ms = 0;
    std::uint64_t jitter_ms = 0;
    // A reordered copy is held back this much longer, so later frames overtake it.
    std::uint64_t reorder_delay_ms = 20;
};

// One node core alone under a manual clock, for the tests that need no wire.
struct Solo {
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    std::unique_ptr<NodeCore> core;

    explicit Solo(NodeCoreConfig config = {}, std::uint64_t seed = 1, std::uint64_t now = 0) {
        time->set_monotonic_ms(now);
        time->set_wall_secs(1'800'000'000);
        auto rng = std::make_unique<SeededRandom>(seed);
        TableCapacities caps = TableCapacities::compact_profile();
        Storage storage(caps, caps.packet_hashes, *rng);
        core = std::make_unique<NodeCore>(std::move(config), Clock(MonotonicInstant{}, time),
                                          std::move(storage), std::move(rng));
    }
    NodeCore* operator->() { return core.get(); }
    // Sets the clock, then ticks.
    NodeOutput tick_at(std::uint64_t ms) {
        time->set_monotonic_ms(ms);
        return core->tick();
    }
};

class NodeSim {
public:
    struct Node {
        std::string name;
        std::unique_ptr<NodeCore> core;
        // Every event of every output, in order.
        std::vector<NodeEvent> events;
        // Interface id → wire index.
        std::map<InterfaceId, std::size_t> wires;
        std::uint64_t ticks = 0;
        std::optional<std::uint64_t> last_tick_ms;
        // When the driver would wake the node next: set by each tick's output and only ever
        // lowered by the outputs between ticks (a frame's, an operation's, a hook's), so a
        // frame arriving after a tick does not take away the wake-up that tick asked for.
        std::optional<std::uint64_t> reported_deadline;

        NodeCore* operator->() { return core.get(); }
        NodeCore& operator*() { return *core; }

        template <class E>
        std::vector<E> events_of() const {
            std::vector<E> out;
            for (const auto& e : events)
                if (const E* x = std::get_if<E>(&e)) out.push_back(*x);
            return out;
        }
        // The events of kind E, removed from the list.
        template <class E>
        std::vector<E> take() {
            auto out = events_of<E>();
            std::erase_if(events, [](const NodeEvent& e) { return std::holds_alternative<E>(e); });
            return out;
        }
    };

    // One copy of a frame put on a wire.
    struct Frame {
        std::string from;
        std::string to;
        InterfaceId interface = 0;
        Bytes bytes;
        std::uint64_t sent_at_ms = 0;
        bool dropped = false;
    };

    explicit NodeSim(std::uint64_t seed = 1) : seed_(seed), faults_rng_(seed ^ 0x5EED) {
        time_->set_wall_secs(1'800'000'000);
    }

    ManualTime& time() { return *time_; }
    std::uint64_t now_ms() const {
        const auto t = time_->monotonic();
        return t.secs * 1000 + t.nanos / 1'000'000;
    }

    Node& add_node(std::string name, NodeCoreConfig config = {},
                   TableCapacities caps = TableCapacities::compact_profile()) {
        Node& n = nodes_.emplace_back();
        n.name = std::move(name);
        auto rng = std::make_unique<SeededRandom>(seed_ * 1000 + nodes_.size());
        Storage storage(caps, caps.packet_hashes, *rng);
        n.core = std::make_unique<NodeCore>(std::move(config), Clock(MonotonicInstant{}, time_),
                                            std::move(storage), std::move(rng));
        return n;
    }

    // A wire (a shared medium) joining the given interfaces; each is registered on its node
    // under "<node>/<id>".
    void wire(std::initializer_list<std::pair<Node*, InterfaceId>> ends, WireFaults faults = {}) {
        const std::size_t index = wires_.size();
        Wire& w = wires_.emplace_back();
        w.faults = faults;
        for (auto [node, id] : ends) {
            node->core->transport.register_interface(id, fmt::format("{}/{}", node->name, id));
            node->wires[id] = index;
            w.ends.push_back({node, id});
        }
    }
    void connect(Node& a, InterfaceId ia, Node& b, InterfaceId ib, WireFaults faults = {}) {
        wire({{&a, ia}, {&b, ib}}, faults);
    }
    // Changes the faults of the wire the interface is on, for frames sent from now on.
    void set_faults(Node& n, InterfaceId id, WireFaults faults) {
        wires_.at(n.wires.at(id)).faults = faults;
    }

    // Consulted for every copy before the wire's faults: true loses it.
    std::function<bool(const Frame&)> drop_if;

    // Frames arrive with their packet hash and part map hash taken ahead, as a driver hands
    // them over.
    bool hash_ahead = false;

    // The periodic work of one node when its deadline comes.
    std::function<NodeOutput(NodeCore&)> tick = [](NodeCore& core) { return core.tick(); };

    // An operation's output: its actions go on the node's wires, its events to its list.
    void take(Node& n, NodeOutput output) {
        if (output.next_deadline_ms &&
            (!n.reported_deadline || *output.next_deadline_ms < *n.reported_deadline))
            n.reported_deadline = output.next_deadline_ms;
        for (auto& e : output.events)
            n.events.push_back(std::move(e));
        for (auto& action : output.actions) {
            if (auto* s = std::get_if<transmit::SendOnInterface>(&action)) {
                carry(n, s->interface, std::move(s->data));
                continue;
            }
            auto& b = std::get<transmit::Broadcast>(action);
            for (const auto& [id, index] : n.wires) {
                if (b.except == id || std::find(b.skip.begin(), b.skip.end(), id) != b.skip.end())
                    continue;
                carry(n, id, b.data);
            }
        }
    }

    // A frame arriving on `to`'s interface now, from outside the simulated wires.
    void inject(Node& to, InterfaceId interface, ByteView frame) {
        take(to, to->handle_inbound(interface, frame));
    }

    // Delivers every frame due by now, and the frames they cause, until none is due. Gives the
    // number delivered; stops after `max_frames` (a loop).
    std::size_t settle(std::size_t max_frames = 100'000) {
        std::size_t delivered = 0;
        while (delivered < max_frames && !pending_.empty() &&
               pending_.begin()->first.first <= now_ms()) {
            auto item = pending_.extract(pending_.begin());
            Pending& p = item.mapped();
            InboundFrame hints;
            if (hash_ahead) {
                hints.packet_hash = packet_hash(p.bytes);
                if (const auto salt = p.to->core->resource_part_salt(p.bytes))
                    hints.part_map_hash = std::pair(*salt, *resource_part_map_hash(p.bytes, *salt));
            }
            take(*p.to, p.to->core->handle_inbound(p.interface, p.bytes, std::move(hints)));
            ++delivered;
        }
        return delivered;
    }

    // Moves the clock on by `ms`: frames arrive at their times and each node is ticked when
    // its deadline comes (never twice in one millisecond).
    void advance(std::uint64_t ms) {
        const std::uint64_t until = now_ms() + ms;
        for (;;) {
            settle();
            tick_due_nodes();
            settle();
            std::uint64_t next = until;
            if (!pending_.empty()) next = std::min(next, pending_.begin()->first.first);
            for (auto& n : nodes_)
                if (auto d = tick_time(n)) next = std::min(next, *d);
            if (next <= now_ms()) {
                if (now_ms() >= until) return;
                next = now_ms() + 1;
            }
            time_->set_monotonic_ms(next);
        }
    }

    // Every copy put on a wire so far, lost ones included, in order.
    std::vector<Frame> frames;

private:
    struct Wire {
        std::vector<std::pair<Node*, InterfaceId>> ends;
        WireFaults faults;
    };
    struct Pending {
        Node* to = nullptr;
        InterfaceId interface = 0;
        Bytes bytes;
    };

    bool chance(double p) {
        return p > 0 && std::uniform_real_distribution<double>(0, 1)(faults_rng_) < p;
    }
    std::uint64_t upto(std::uint64_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, n)(faults_rng_);
    }

    void carry(Node& from, InterfaceId id, Bytes data) {
        auto w = from.wires.find(id);
        if (w == from.wires.end()) return;
        const Wire& wire = wires_[w->second];
        Bytes on_wire = std::move(data);
        if (auto ifac = from->transport.ifac_settings.find(id);
            ifac != from->transport.ifac_settings.end())
            on_wire = *ifac_apply(ifac->second, on_wire);
        for (auto [node, peer_id] : wire.ends) {
            if (node == &from) continue;
            Frame f{from.name, node->name, peer_id, on_wire, now_ms(), false};
            f.dropped = (drop_if && drop_if(f)) || chance(wire.faults.drop);
            const bool twice = !f.dropped && chance(wire.faults.duplicate);
            frames.push_back(f);
            if (f.dropped) continue;
            for (int copy = 0; copy < (twice ? 2 : 1); ++copy) {
                std::uint64_t at = now_ms() + wire.faults.delay_ms + upto(wire.faults.jitter_ms);
                if (chance(wire.faults.reorder)) at += wire.faults.reorder_delay_ms;
                pending_.emplace(std::pair{at, next_seq_++}, Pending{node, peer_id, on_wire});
            }
        }
    }

    std::optional<std::uint64_t> tick_time(Node& n) const {
        // A timer that runs from the present (a second from now, for a stale link) moves on
        // when the deadline is asked for again at its time: the driver does not ask, it
        // sleeps until the reported time. Asking covers state a test changed directly.
        auto d = n.core->next_deadline();
        if (n.reported_deadline && (!d || *n.reported_deadline < *d)) d = n.reported_deadline;
        if (!d) return std::nullopt;
        if (n.last_tick_ms && *d <= *n.last_tick_ms) return *n.last_tick_ms + 1;
        return *d;
    }

    void tick_due_nodes() {
        for (auto& n : nodes_) {
            auto d = tick_time(n);
            if (!d || *d > now_ms()) continue;
            n.last_tick_ms = now_ms();
            ++n.ticks;
            n.reported_deadline.reset();
            take(n, tick(*n.core));
        }
    }

    std::uint64_t seed_;
    std::shared_ptr<ManualTime> time_ = std::make_shared<ManualTime>();
    std::mt19937_64 faults_rng_;
    std::deque<Node> nodes_;
    std::vector<Wire> wires_;
    // Ordered by arrival time, then by the order of sending.
    std::map<std::pair<std::uint64_t, std::uint64_t>, Pending> pending_;
    std::uint64_t next_seq_ = 0;
};

}  // namespace vorlane_core::test
