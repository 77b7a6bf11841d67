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

// The table sizes of both cores: the small machine's, or a full node's.
enum class PairTables : std::uint8_t { Compact, Default };

inline const char* tables_name(PairTables tables) {
    return tables == PairTables::Compact ? "compact tables" : "default tables";
}

inline std::unique_ptr<NodeCore> make_node(Clock clock, std::uint64_t seed,
                                           PairTables tables = PairTables::Compact,
                                           NodeCoreConfig config = {}) {
    auto rng = std::make_unique<SeededRandom>(seed);
    const TableCapacities caps = tables == PairTables::Compact ? TableCapacities::compact_profile()
                                                               : TableCapacities::default_profile();
    Storage storage(caps, caps.packet_hashes, *rng);
    return std::make_unique<NodeCore>(std::move(config), std::move(clock), std::move(storage),
                                      std::move(rng));
}

// The cores' clock: a manual one the benchmark moves by hand, or the platform's, which moves with
// the real time the work takes, as a fast link's would. Transfers that adapt to measured rates
// (the resource window) see only the real one move.
enum class PairClock : std::uint8_t { Manual, Real };

// Node a opens links to a destination of node b.
struct Pair {
    static constexpr InterfaceId kWire = 1;

    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    std::unique_ptr<NodeCore> a;
    std::unique_ptr<NodeCore> b;
    Identity identity = Identity::from_rng(*b->rng);
    Destination destination;
    // Events seen at either end, by kind.
    std::array<std::uint64_t, std::variant_size_v<NodeEvent>> events{};
    std::deque<std::pair<NodeCore*, Bytes>> in_flight;

    explicit Pair(std::uint8_t proof_strategy, PairClock clock = PairClock::Manual,
                  PairTables tables = PairTables::Compact, const NodeCoreConfig& config = {})
        : a(make_node(clock_of(clock), 1, tables, config)),
          b(make_node(clock_of(clock), 2, tables, config)) {
        destination = *Destination::create(identity, Direction::In, DestinationType::Single,
                                           "bench", {"link"});
        destination.proof_strategy = proof_strategy;
        b->register_destination(destination);
    }

    Clock clock_of(PairClock clock) const {
        return clock == PairClock::Real ? Clock() : Clock(MonotonicInstant{}, time);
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
    explicit LinkKey(PairClock clock = PairClock::Manual, PairTables tables = PairTables::Compact)
        : p(kProveNone, clock, tables), id(p.open()) {}

    Pair p;
    LinkId id;
    ByteView key() const { return p.a->get_link(id)->link_key()->view(); }
};

}  // namespace vorlane_core::bench
