// Two node cores on one wire for the benchmarks: frames carried straight from one's output to
// the other's inbound entry until the wire is quiet, and the events of each kind counted.
#pragma once

#include <array>
#include <cstdlib>
#include <deque>
#include <memory>
#include <utility>

#include "core/src/node/node.hpp"

namespace vorlane_core::bench {

inline std::unique_ptr<NodeCore> make_node(const std::shared_ptr<ManualTime>& time,
                                           std::uint64_t seed) {
    auto rng = std::make_unique<SeededRandom>(seed);
    TableCapacities caps = TableCapacities::compact_profile();
    Storage storage(caps, caps.packet_hashes, *rng);
    return std::make_unique<NodeCore>(NodeCoreConfig{}, Clock(MonotonicInstant{}, time),
                                      std::move(storage), std::move(rng));
}

// Node a opens links to a destination of node b.
struct Pair {
    static constexpr InterfaceId kWire = 1;

    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    std::unique_ptr<NodeCore> a = make_node(time, 1);
    std::unique_ptr<NodeCore> b = make_node(time, 2);
    Identity identity = Identity::from_rng(*b->rng);
    Destination destination;
    // Events seen at either end, by kind.
    std::array<std::uint64_t, std::variant_size_v<NodeEvent>> events{};
    std::deque<std::pair<NodeCore*, Bytes>> in_flight;

    explicit Pair(std::uint8_t proof_strategy) {
        destination = *Destination::create(identity, Direction::In, DestinationType::Single,
                                           "bench", {"link"});
        destination.proof_strategy = proof_strategy;
        b->register_destination(destination);
    }

    std::uint64_t count(NodeEventKind kind) const { return events[static_cast<std::size_t>(kind)]; }

    NodeCore* other(const NodeCore* n) const { return n == a.get() ? b.get() : a.get(); }

    void absorb(NodeCore* from, NodeOutput& out) {
        for (const auto& e : out.events)
            ++events[e.index()];
        for (auto& action : out.actions)
            std::visit([&](auto& x) { in_flight.emplace_back(other(from), std::move(x.data)); },
                       action);
    }

    // Carries `out` and everything it causes until the wire is quiet.
    void run(NodeCore* from, NodeOutput out) {
        absorb(from, out);
        while (!in_flight.empty()) {
            auto [to, frame] = std::move(in_flight.front());
            in_flight.pop_front();
            NodeOutput next = to->handle_inbound(kWire, frame);
            absorb(to, next);
        }
    }

    LinkId open() {
        auto opened = a->open_link(destination.hash, identity.ed25519_public());
        if (!opened) std::abort();
        run(a.get(), std::move(opened->output));
        return opened->link_id;
    }
};

// One established link, for the baselines that work under its key.
struct LinkKey {
    Pair p{kProveNone};
    LinkId id = p.open();
    ByteView key() const { return p.a->get_link(id)->link_key()->view(); }
};

}  // namespace vorlane_core::bench
