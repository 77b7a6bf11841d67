// Several transports wired together in memory under one manual clock: what each node puts in
// its transmit queue is carried over its wires to the other nodes' handle_inbound, the way the
// driver and the interfaces would, so multi-node behaviour can be tested tick by tick.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/transport_harness.hpp"

namespace vorlane_core::test {

class SimNetwork {
public:
    struct Node {
        std::string name;
        std::unique_ptr<Transport> transport;
        // Every event the node's transport queued, in order, as the node core would take them.
        std::vector<TransportEvent> events;
        // Interface id → wire index.
        std::map<InterfaceId, std::size_t> wires;

        Transport* operator->() { return transport.get(); }
        template <class E>
        std::vector<E> take() {
            auto out = events_of<E>(events);
            std::erase_if(events,
                          [](const TransportEvent& e) { return std::holds_alternative<E>(e); });
            return out;
        }
    };

    // One frame carried to one node.
    struct Delivery {
        std::string from;
        std::string to;
        InterfaceId interface = 0;
        Bytes frame;
    };

    explicit SimNetwork(std::uint64_t seed = 7) : world_(seed) {}

    const std::shared_ptr<ManualTime>& time() { return world_.time; }
    RandomSource& rng() { return world_.rng; }
    std::uint64_t now_ms() const {
        const auto t = world_.time->monotonic();
        return t.secs * 1000 + t.nanos / 1'000'000;
    }

    Node& add_node(std::string name, TransportConfig config = {}) {
        Node& n = nodes_.emplace_back();
        n.name = std::move(name);
        n.transport = std::make_unique<Transport>(world_.make(config));
        return n;
    }

    // A wire (a shared medium) joining the given interfaces; each is registered on its node
    // under "<node>/<id>".
    void wire(std::initializer_list<std::pair<Node*, InterfaceId>> ends) {
        const std::size_t index = wires_.size();
        auto& w = wires_.emplace_back();
        for (auto [node, id] : ends) {
            node->transport->register_interface(id, fmt::format("{}/{}", node->name, id));
            node->wires[id] = index;
            w.push_back({node, id});
        }
    }
    void connect(Node& a, InterfaceId ia, Node& b, InterfaceId ib) { wire({{&a, ia}, {&b, ib}}); }

    // Cuts the wire the interface is on: nothing more is carried between its ends, and frames
    // still waiting to cross it are lost. The interfaces stay registered.
    void disconnect(Node& n, InterfaceId id) {
        auto w = n.wires.find(id);
        if (w == n.wires.end()) return;
        const std::size_t index = w->second;
        for (auto [node, end] : wires_[index]) {
            node->wires.erase(end);
            std::erase_if(pending_,
                          [&](const Pending& p) { return p.to == node && p.interface == end; });
        }
        wires_[index].clear();
    }

    // Carries every queued transmission, and those it causes, until all queues are empty.
    // Gives the number of frames delivered; stops after `max_frames` (a routing loop).
    std::size_t settle(std::size_t max_frames = 10'000) {
        std::size_t delivered = 0;
        for (;;) {
            collect();
            if (pending_.empty()) return delivered;
            if (delivered == max_frames) return delivered;
            Pending p = std::move(pending_.front());
            pending_.pop_front();
            std::optional<Hash32> slot;
            (void)p.to->transport->handle_inbound(p.interface, p.frame, slot, false);
            drain_events(*p.to);
            deliveries.push_back(Delivery{p.from, p.to->name, p.interface, std::move(p.frame)});
            ++delivered;
        }
    }

    // Moves the clock on, runs every node's periodic work, and settles.
    void advance(std::uint64_t ms) {
        world_.time->advance_ms(ms);
        for (auto& n : nodes_) {
            tick(*n.transport, now_ms());
            drain_events(n);
        }
        settle();
    }

    // The periodic work of one node; the outbound scheduler unless a test replaces it.
    std::function<void(Transport&, std::uint64_t)> tick = [](Transport& t, std::uint64_t now) {
        t.process_announce_table(now);
    };

    // Frames delivered so far, in order.
    std::vector<Delivery> deliveries;

private:
    struct Pending {
        std::string from;
        Node* to = nullptr;
        InterfaceId interface = 0;
        Bytes frame;
    };

    void drain_events(Node& n) {
        for (auto& e : n.transport->take_events())
            n.events.push_back(std::move(e));
    }

    // Frames leave an interface with its access code when it has one.
    Bytes on_wire(Node& from, InterfaceId id, const Bytes& data) {
        auto ifac = from.transport->ifac_settings.find(id);
        if (ifac == from.transport->ifac_settings.end()) return data;
        return *ifac_apply(ifac->second, data);
    }

    void carry(Node& from, InterfaceId id, const Bytes& data) {
        auto w = from.wires.find(id);
        if (w == from.wires.end()) return;
        const Bytes frame = on_wire(from, id, data);
        for (auto [node, peer_id] : wires_[w->second])
            if (node != &from) pending_.push_back(Pending{from.name, node, peer_id, frame});
    }

    void collect() {
        for (auto& n : nodes_) {
            drain_events(n);
            for (auto& action : n.transport->take_transmit()) {
                if (auto* s = std::get_if<transmit::SendOnInterface>(&action)) {
                    carry(n, s->interface, s->data);
                    continue;
                }
                const auto& b = std::get<transmit::Broadcast>(action);
                for (const auto& [id, index] : n.wires) {
                    if (b.except == id ||
                        std::find(b.skip.begin(), b.skip.end(), id) != b.skip.end())
                        continue;
                    carry(n, id, b.data);
                }
            }
        }
    }

    TransportWorld world_;
    std::deque<Node> nodes_;
    std::vector<std::vector<std::pair<Node*, InterfaceId>>> wires_;
    std::deque<Pending> pending_;
};

}  // namespace vorlane_core::test
