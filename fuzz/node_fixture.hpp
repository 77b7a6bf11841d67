// What the node-core fuzz targets share: fixed identities, a node core on a manual clock, a
// link the node accepted and established with a bare far-end record the script speaks
// through, and the check that every transmitted frame decodes and fits the MTU.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>

#include "core/src/node/node.hpp"
#include "core/tests/far_end_link.hpp"

namespace vorlane_core::fuzzing {

using test::fixed_identity;

inline NodeCore make_core(std::shared_ptr<ManualTime> time, NodeCoreConfig config,
                          std::uint64_t seed) {
    auto rng = std::make_unique<SeededRandom>(seed);
    TableCapacities caps = TableCapacities::compact_profile();
    Storage storage(caps, 64, *rng);
    return NodeCore(std::move(config), Clock(MonotonicInstant{}, std::move(time)),
                    std::move(storage), std::move(rng));
}

// Opens a link from a fresh far-end record to `destination` (registered on `core`, proven by
// `responder`) through interface 1 and completes the handshake; gives the far end.
inline Link establish_far_end(NodeCore& core, const DestinationHash& destination,
                              const Identity& responder, RandomSource& rng) {
    Link far = Link::new_outgoing(destination, rng);
    if (!test::accept_far_link(core, far, responder.ed25519_public(), rng)) std::abort();
    return far;
}

// The parties of a node-core fuzz world: the node's identity, the identity behind the
// destination it accepts links for, and a remote destination it can open links to.
struct Parties {
    Identity node = fixed_identity(1);
    Identity responder = fixed_identity(2);
    Identity remote = fixed_identity(3);
    Destination accepting =
        *Destination::create(responder, Direction::In, DestinationType::Single, "fuzz", {"links"});
    Destination far =
        *Destination::create(remote, Direction::Out, DestinationType::Single, "fuzz", {"far"});
};

// Built once per process: the key and destination set-up costs more than most runs.
inline const Parties& parties() {
    static const Parties p;
    return p;
}

// A node core on a manual clock, and the far end of a link it accepted once `establish` ran.
struct LinkedCore {
    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>();
    NodeCore core;
    SeededRandom peer_rng{42};
    std::optional<Link> peer;
    LinkId established;

    LinkedCore(NodeCoreConfig config, std::uint64_t seed)
        : core(make_core(time, std::move(config), seed)) {}

    // The accepting destination must be registered and interface 1 known.
    void establish(const Parties& parties) {
        peer.emplace(establish_far_end(core, parties.accepting.hash, parties.responder, peer_rng));
        established = peer->link_id;
    }
};

inline void check_actions(const NodeOutput& out) {
    for (const auto& action : out.actions) {
        const Bytes& data =
            std::visit([](const auto& a) -> const Bytes& { return a.data; }, action);
        if (data.size() > kMtu || !Packet::unpack(data)) std::abort();
    }
}

// The tick finds, now and later, every link one of its steps would act on: no change to a
// link slipped past the link table's marks.
inline void check_link_schedule(NodeCore& core) {
    auto due = [](std::optional<std::uint64_t> at, std::uint64_t t) { return at && *at <= t; };
    auto acts = [&](const Link& l, std::uint64_t t) {
        std::optional<Channel> channel = l.channel;
        return due(establishment_due_ms(l), t) || due(rtt_resend_due_ms(l), t) ||
               due(keepalive_due_ms(l), t / 1000 * 1000) || due(stale_due_ms(l), t / 1000 * 1000) ||
               due(inactive_due_ms(l), t) ||
               (channel && !channel->poll_retransmits(t, l.rtt_ms()).empty());
    };
    const std::uint64_t now = core.now_ms();
    for (const std::uint64_t t : {now, now + 5'000, now + 400'000}) {
        std::vector<LinkId> expected;
        for (const auto& [id, link] : core.links)
            if (acts(*link, t)) expected.push_back(id);
        if (core.links.due_where(t, [&](const Link& l) { return acts(l, t); }) != expected)
            std::abort();
    }
}

inline Bytes link_packet(const LinkId& id, std::uint8_t flags, std::uint8_t context,
                         ByteView payload) {
    Bytes out{flags, 0};
    out.insert(out.end(), id.bytes.begin(), id.bytes.end());
    out.push_back(context);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace vorlane_core::fuzzing
