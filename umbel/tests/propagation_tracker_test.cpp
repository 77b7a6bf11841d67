// The propagation client's link tracker between two simulated node cores: "client" runs the
// tracker for its delivery destination in its hooks, shown the node's events as the driver
// shows them, and "pn" holds a propagation destination whose answers the test scripts (proofs,
// `/get` responses, invalid-stamp replies).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>

#include "core/src/destination.hpp"
#include "core/tests/node_sim.hpp"
#include "std/tests/driven_node.hpp"
#include "umbel/src/router/propagation_link_tracker.hpp"

namespace vorlane_umbel {
namespace {

using vorlane_core::Destination;
using vorlane_core::DestinationType;
using vorlane_core::Direction;
using vorlane_core::Identity;
using vorlane_core::test::NodeSim;
namespace ev = vorlane_core::node_event;
namespace te = tracker_event;

// Both nodes take this config; the 10'000'000-byte cap bounds the resources each accepts, such as
// the 40'000-byte upload and the fetch reply of 30 bodies.
vorlane_core::NodeCoreConfig sim_config() {
    vorlane_core::NodeCoreConfig c;
    c.max_incoming_resource_size = 10'000'000;
    return c;
}

MessageId message_id(std::uint8_t seed) {
    MessageId id;
    // Every byte equals seed, so ids differ by seed and message_id(5) compares equal across calls.
    id.bytes.fill(seed);
    return id;
}

// Bytes that do not compress, so a resource of them takes as many parts as its size says.
Bytes body_of(std::size_t size, std::uint8_t seed) {
    // Seeding mt19937 with seed makes each body reproducible, so equal arguments give equal bytes.
    std::mt19937 gen(seed);
    Bytes b(size);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(gen());
    return b;
}

// Declaration order matters: identities come from the node rngs, the destinations from the
// identities, and the tracker from the delivery hash. hooks and driven come last because driven
// points at both client and hooks.
struct TrackerSim {
    NodeSim sim;
    NodeSim::Node& client = sim.add_node("client", sim_config());
    NodeSim::Node& pn = sim.add_node("pn", sim_config());
    Identity client_identity = Identity::from_rng(*client->rng);
    Identity pn_identity = Identity::from_rng(*pn->rng);
    Destination delivery = *Destination::create(client_identity, Direction::In,
                                                DestinationType::Single, "umbel", {"delivery"});
    Destination propagation = *Destination::create(
        pn_identity, Direction::In, DestinationType::Single, "umbel", {"propagation"});
    PropagationLinkTracker tracker{delivery.hash};
    // Tracker events in the order the hooks received them, kept for the whole test; failure holds
    // the most recent tracker error.
    std::vector<TrackerEvent> events;
    std::optional<PropagationUploadError> failure;
    // pn's answer to a `/get` body; none leaves the request unanswered.
    std::function<std::optional<Bytes>(ByteView)> respond = [](ByteView) {
        // By default pn answers every `/get` with the single byte 0x90.
        return std::optional<Bytes>(Bytes{0x90});
    };
    // Whether pn proves a link packet it received.
    std::function<bool(ByteView)> prove = [](ByteView) { return true; };
    // The count of pn.events already handled by serve_pn, so each event is served exactly once
    // across pumps.
    std::size_t pn_fed = 0;
    // The tracker in the client's hooks, as a router runs it.
    struct Hooks final : vorlane_std::driver::CoreProcessor {
        explicit Hooks(TrackerSim* sim) : s(sim) {}
        TrackerSim* s;
        NodeOutput on_event(vorlane_core::NodeCore& core,
                            const vorlane_std::driver::NodeEvent& event) override {
            // Driver events that do not map to a core event are ignored. On a tracker error, the
            // error is recorded and its output dropped; otherwise the events are appended and the
            // output goes back to the driver.
            const auto e = vorlane_std::test::core_event(event);
            if (!e) return {};
            auto r = s->tracker.on_event(core, *e);
            if (!r) {
                s->failure = r.error();
                return {};
            }
            for (auto& t : r->events)
                s->events.push_back(std::move(t));
            return std::move(r->output);
        }
        // The tracker is driven only by events here, so ticks produce nothing.
        NodeOutput on_tick(vorlane_core::NodeCore&, std::uint64_t) override { return {}; }
    } hooks{this};
    vorlane_std::test::DrivenNode driven{&client, &hooks};

    // Passing false leaves the delivery destination unregistered on the client, which the identify
    // test relies on.
    explicit TrackerSim(bool register_delivery = true) {
        sim.connect(client, 1, pn, 1);
        if (register_delivery) client->register_destination(delivery);
        // App-chosen proofs make pn's proof requests surface as LinkProofRequested events, which
        // serve_pn answers only when prove allows it.
        propagation.proof_strategy = vorlane_core::kProveApp;
        propagation.resource_strategy = 1;
        pn->register_destination(propagation);
        // AllowAll means pn answers `/get` from any link, identified or not.
        pn->register_request_handler(
            propagation.hash, "/get",
            vorlane_core::RequestPolicy{vorlane_core::RequestPolicy::Kind::AllowAll, {}});
    }

    // Only the stamp cost varies between tests (default 8); the timebase and limits are fixed
    // values that encode_node_announce must accept.
    Bytes node_app_data(std::uint64_t stamp_cost = 8) {
        NodeAnnounceData d;
        d.timebase = 1'800'000'000;
        d.transfer_limit_kb = 256;
        d.sync_limit_kb = 10240;
        d.stamp_cost = stamp_cost;
        return *encode_node_announce(d);
    }
    void announce(const DestinationHash& from, ByteView app_data) {
        // The announce goes out from whichever of pn's destinations is named, so the tracker can
        // be shown announces it must ignore.
        auto out = pn->announce(from, app_data);
        ASSERT_TRUE(out.has_value());
        sim.take(pn, std::move(*out));
        pump();
    }
    void take(NodeOutput out) { sim.take(client, std::move(out)); }
    template <class R>
    bool took(R r) {
        // Records the error in failure and returns false instead of taking output, so the caller's
        // assertion fails with the cause kept.
        if (!r) {
            failure = r.error();
            return false;
        }
        take(std::move(*r));
        return true;
    }

    void serve_pn() {
        while (pn_fed < pn.events.size()) {
            const auto e = pn.events[pn_fed++];
            if (const auto* r = std::get_if<ev::RequestReceived>(&e)) {
                // A nullopt reply leaves the request unanswered. Otherwise a single response
                // packet is tried first, and only if that fails is the reply sent as a resource.
                auto reply = respond(r->data);
                if (!reply) continue;
                auto sent = pn->send_response(r->link_id, r->request_id, *reply);
                if (sent) {
                    sim.take(pn, std::move(*sent));
                } else {
                    auto big = pn->send_response_resource(r->link_id, r->request_id, *reply);
                    ASSERT_TRUE(big.has_value());
                    sim.take(pn, std::move(big->output));
                }
            } else if (const auto* p = std::get_if<ev::LinkProofRequested>(&e)) {
                // prove is consulted with an empty view, so the tests decide by policy alone, not
                // by the packet's content.
                if (!prove({})) continue;
                auto out = pn->prove_link_packet(p->link_id, p->packet_hash);
                if (out) sim.take(pn, std::move(*out));
            }
        }
    }
    void feed_client() {
        // feed runs the client's pending events through the hooks, and shown then marks them as
        // handled so the next feed skips them.
        sim.take(client, driven.feed());
        driven.shown();
    }
    void pump() {
        // Each round delivers frames, serves pn and feeds the client. The loop stops after a round
        // that moved no frames and produced no new events on either side, and reports a failure
        // after 10'000 rounds.
        for (int i = 0; i < 10'000; ++i) {
            const std::size_t delivered = sim.settle();
            const std::size_t seen = client.events.size() + pn_fed;
            serve_pn();
            feed_client();
            if (delivered == 0 && client.events.size() + pn_fed == seen) return;
        }
        ADD_FAILURE() << "the simulation did not settle";
    }
    void run(std::uint64_t ms) {
        // Steps of 10 ms with a pump after each, so run(50) makes five steps; a value that is not
        // a multiple of 10 rounds up, so run(15) makes two.
        for (std::uint64_t t = 0; t < ms; t += 10) {
            sim.advance(10);
            pump();
        }
    }
    template <class E>
    std::vector<E> of() const {
        std::vector<E> out;
        for (const auto& e : events)
            if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
        return out;
    }
    // Announces pn's node, links to it and waits for the link; its id.
    LinkId linked() {
        // Announces pn's node at cost 8, asks for a link and allows 200 ms. If no link comes up,
        // the expectation fails and a default LinkId is returned.
        announce(propagation.hash, node_app_data());
        EXPECT_TRUE(took(tracker.ensure_link(*client, propagation.hash)));
        pump();
        run(200);
        auto link = tracker.established_link(propagation.hash);
        EXPECT_TRUE(link.has_value());
        return link.value_or(LinkId{});
    }
};

TEST(PropagationLinkTracker, LearnsOnlyPropagationNodesWhoseAnnouncesDecode) {
    TrackerSim s;
    // A delivery destination on pn's identity and a propagation destination whose app data does
    // not decode: neither may be learned.
    Destination delivery = *Destination::create(s.pn_identity, Direction::In,
                                                DestinationType::Single, "umbel", {"delivery"});
    Destination garbled = *Destination::create(Identity::from_rng(*s.pn->rng), Direction::In,
                                               DestinationType::Single, "umbel", {"propagation"});
    s.pn->register_destination(delivery);
    s.pn->register_destination(garbled);
    s.announce(delivery.hash, s.node_app_data());
    s.announce(garbled.hash, Bytes{0x01, 0x02});
    EXPECT_TRUE(s.tracker.known_nodes().empty());
    EXPECT_TRUE(s.events.empty());

    // The real propagation node, announced at cost 12 so the decoded value can be checked.
    s.announce(s.propagation.hash, s.node_app_data(12));
    ASSERT_EQ(s.of<te::NodeAnnounced>().size(), 1u);
    const auto* info = s.tracker.node_info(s.propagation.hash);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->announce.stamp_cost, 12u);
    EXPECT_EQ(s.of<te::NodeAnnounced>()[0].node, *info);
    // Announced but not wanted: no link.
    EXPECT_TRUE(s.tracker.pending_links().empty());
}

TEST(PropagationLinkTracker, WantedNodeIsLinkedOnceAPathIsLearnedAndIdentifiedOn) {
    TrackerSim s;
    // No path and no identity yet: a path request, and the node stays wanted.
    ASSERT_TRUE(s.took(s.tracker.ensure_link(*s.client, s.propagation.hash)));
    EXPECT_TRUE(s.tracker.wanted().contains(s.propagation.hash));
    EXPECT_TRUE(s.tracker.pending_links().empty());
    // Without the node's identity, no link can be opened yet.
    EXPECT_EQ(s.tracker.open_link(*s.client, s.propagation.hash).error().kind,
              PropagationUploadError::Kind::UnknownNode);

    s.announce(s.propagation.hash, s.node_app_data());
    s.run(200);
    ASSERT_FALSE(s.failure.has_value()) << debug_string(*s.failure);
    const auto up = s.of<te::NodeLinkEstablished>();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].destination, s.propagation.hash);
    EXPECT_EQ(s.tracker.established_link(s.propagation.hash), up[0].link_id);
    // Once the link is up, the node is no longer wanted and nothing is pending.
    EXPECT_TRUE(s.tracker.wanted().empty());
    EXPECT_TRUE(s.tracker.pending_links().empty());
    // Up and active: nothing more to do.
    auto again = s.tracker.ensure_link(*s.client, s.propagation.hash);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->actions.empty());

    // identify reveals the client's identity on the link, so pn sees exactly one LinkIdentified
    // carrying the client's identity hash.
    ASSERT_TRUE(s.took(s.tracker.identify(*s.client, up[0].link_id)));
    s.run(100);
    const auto identified = s.pn.events_of<ev::LinkIdentified>();
    ASSERT_EQ(identified.size(), 1u);
    EXPECT_EQ(identified[0].identity_hash, s.client_identity.hash());
}

TEST(PropagationLinkTracker, IdentifyNeedsTheLocalIdentityAndATrackedLink) {
    TrackerSim s(false);
    const LinkId link = s.linked();
    // The delivery destination was never registered on the client, so there is no local identity
    // to identify with.
    EXPECT_EQ(s.tracker.identify(*s.client, link).error().kind,
              PropagationUploadError::Kind::InvalidDestination);
    LinkId untracked;
    // Bytes of 9 name no link the tracker holds, so every link call on it fails with
    // LinkUnavailable.
    untracked.bytes.fill(9);
    EXPECT_EQ(s.tracker.identify(*s.client, untracked).error().kind,
              PropagationUploadError::Kind::LinkUnavailable);
    EXPECT_EQ(s.tracker.send_get(*s.client, untracked, Bytes{0x90}, GetKind::List).error().kind,
              PropagationUploadError::Kind::LinkUnavailable);
    EXPECT_EQ(
        s.tracker.send_upload(*s.client, untracked, message_id(1), body_of(10, 1)).error().kind,
        PropagationUploadError::Kind::LinkUnavailable);
}

TEST(PropagationLinkTracker, UploadsBelow320BytesGoAsPacketsAndLargerAsResources) {
    for (const auto& [size, as_resource] :
         std::vector<std::pair<std::size_t, bool>>{{319, false}, {320, true}, {40'000, true}}) {
        SCOPED_TRACE(size);
        TrackerSim s;
        const LinkId link = s.linked();
        const MessageId id = message_id(static_cast<std::uint8_t>(size));
        auto plan = s.tracker.plan_upload(*s.client, link, id, size);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->as_resource, as_resource);
        // A plan carries a link only when the upload goes as a resource.
        EXPECT_EQ(plan->link.has_value(), as_resource);

        auto sent = s.tracker.send_upload(*s.client, link, id, body_of(size, 3));
        ASSERT_TRUE(sent.has_value());
        ASSERT_EQ(sent->events.size(), 1u);
        const auto& started = std::get<te::UploadStarted>(sent->events[0]);
        EXPECT_EQ(started.as_resource, as_resource);
        EXPECT_EQ(started.message_id, id);
        s.take(std::move(sent->output));
        // One upload per link, and one link per message.
        EXPECT_EQ(
            s.tracker.send_upload(*s.client, link, message_id(7), body_of(10, 1)).error().kind,
            PropagationUploadError::Kind::UploadInProgress);
        // Planning the same message again on this link is refused too while its upload is in
        // flight.
        EXPECT_EQ(s.tracker.plan_upload(*s.client, link, id, size).error().kind,
                  PropagationUploadError::Kind::UploadInProgress);

        s.run(2'000);
        const auto delivered = s.of<te::UploadDelivered>();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].message_id, id);
        EXPECT_FALSE(s.tracker.in_flight_message(link).has_value());
        if (size > 10'000) {
            EXPECT_FALSE(s.of<te::UploadProgress>().empty());
        }
    }
}

TEST(PropagationLinkTracker, InvalidStampReplyRejectsOnlyAnUploadInFlight) {
    TrackerSim s;
    // No proofs from pn keep the upload packet in flight while the invalid-stamp reply arrives.
    s.prove = [](ByteView) { return false; };
    const LinkId link = s.linked();
    // pn's own id for the link, taken from its first LinkEstablished.
    const LinkId pn_side = s.pn.events_of<ev::LinkEstablished>().at(0).link_id;
    auto reply = [&] {
        auto sent = s.pn->send_on_link(pn_side, encode_invalid_stamp_reply());
        ASSERT_TRUE(sent.has_value());
        s.sim.take(s.pn, std::move(sent->output));
        s.run(50);
    };
    reply();
    // With no upload in flight, an invalid-stamp reply rejects nothing.
    EXPECT_TRUE(s.of<te::UploadRejected>().empty());

    // 200 bytes is below the resource threshold, so this upload goes as a packet.
    auto sent = s.tracker.send_upload(*s.client, link, message_id(5), body_of(200, 5));
    ASSERT_TRUE(sent.has_value());
    s.take(std::move(sent->output));
    s.run(50);
    reply();
    const auto rejected = s.of<te::UploadRejected>();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].message_id, message_id(5));
    EXPECT_EQ(rejected[0].link_id, link);
    EXPECT_FALSE(s.tracker.in_flight_message(link).has_value());
}

TEST(PropagationLinkTracker, UnprovenUploadPacketFailsAndClosesItsLink) {
    TrackerSim s;
    s.prove = [](ByteView) { return false; };
    const LinkId link = s.linked();
    auto sent = s.tracker.send_upload(*s.client, link, message_id(4), body_of(100, 4));
    ASSERT_TRUE(sent.has_value());
    s.take(std::move(sent->output));
    // Up to 600 runs of 100 ms, a simulated minute, stopping as soon as the link closes.
    for (int i = 0; i < 600 && s.of<te::NodeLinkClosed>().empty(); ++i)
        s.run(100);
    const auto failed = s.of<te::UploadFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].failure, UploadFailure::PacketNotDelivered);
    EXPECT_EQ(failed[0].message_id, message_id(4));
    ASSERT_EQ(s.of<te::NodeLinkClosed>().size(), 1u);
    EXPECT_TRUE(s.of<te::UploadDelivered>().empty());
    // The tracker closed the link itself, and forgot it as for any other end.
    EXPECT_FALSE(s.tracker.established_link(s.propagation.hash).has_value());
    EXPECT_FALSE(s.tracker.link_destination(link).has_value());
    EXPECT_TRUE(s.tracker.pending_requests().empty());
}

TEST(PropagationLinkTracker, GetResponsesAreMatchedToTheirRequestsAndKinds) {
    TrackerSim s;
    // Thirty bodies of 900 random bytes, far more than one packet can carry, so pn has to send
    // this reply as a resource.
    const Bytes big_reply = [] {
        std::vector<Bytes> messages;
        for (std::uint8_t i = 0; i < 30; ++i)
            messages.push_back(body_of(900, i));
        return encode_get_fetch_reply(messages);
    }();
    // Small bodies are echoed back; any body over 1000 bytes gets the big reply.
    s.respond = [&](ByteView body) -> std::optional<Bytes> {
        if (body.size() > 1000) return big_reply;
        return Bytes(body.begin(), body.end());
    };
    const LinkId link = s.linked();
    // An empty request is small enough to go as a packet, and the echo returns it unchanged.
    const Bytes list = encode_get_request({});
    ASSERT_TRUE(s.took(s.tracker.send_get(*s.client, link, list, GetKind::List)));
    s.run(200);
    auto got = s.of<te::GetResponseReceived>();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, GetKind::List);
    EXPECT_EQ(got[0].destination, s.propagation.hash);
    EXPECT_EQ(got[0].response, list);

    // Too large for one packet: the body goes as a resource, and the answer comes as one.
    GetRequest fetch;
    // Sixty default transient ids push the body past 1000 bytes, so it goes as a resource and pn
    // answers with big_reply.
    fetch.wants = std::vector<TransientId>(60);
    fetch.haves = std::vector<TransientId>{};
    const Bytes fetch_body = encode_get_request(fetch);
    ASSERT_TRUE(s.took(s.tracker.send_get(*s.client, link, fetch_body, GetKind::Fetch)));
    ASSERT_EQ(s.tracker.pending_requests().size(), 1u);
    EXPECT_TRUE(s.tracker.pending_requests().begin()->second.sent_as_resource);
    s.run(3'000);
    ASSERT_FALSE(s.failure.has_value()) << debug_string(*s.failure);
    got = s.of<te::GetResponseReceived>();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].kind, GetKind::Fetch);
    EXPECT_EQ(got[1].response, big_reply);
    const auto progress = s.of<te::GetResponseProgress>();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().kind, GetKind::Fetch);
    EXPECT_TRUE(s.tracker.pending_requests().empty());
    // Neither the request resource nor the response resource passed for an upload.
    EXPECT_TRUE(s.of<te::UploadDelivered>().empty());
}

TEST(PropagationLinkTracker, LinkClosedFailsItsRequestsThenItsUploadThenReportsTheClose) {
    TrackerSim s;
    // No answers and no proofs keep both gets and the upload pending until the close.
    s.respond = [](ByteView) { return std::optional<Bytes>(); };
    s.prove = [](ByteView) { return false; };
    const LinkId link = s.linked();
    ASSERT_TRUE(s.took(s.tracker.send_get(*s.client, link, encode_get_request({}), GetKind::List)));
    ASSERT_TRUE(
        s.took(s.tracker.send_get(*s.client, link, encode_get_request({}), GetKind::Fetch)));
    auto sent = s.tracker.send_upload(*s.client, link, message_id(3), body_of(100, 3));
    ASSERT_TRUE(sent.has_value());
    s.take(std::move(sent->output));
    s.run(50);
    // Clearing events leaves only what the close produces to be counted.
    s.events.clear();

    const LinkId pn_side = s.pn.events_of<ev::LinkEstablished>().at(0).link_id;
    // The close comes from pn's side, so the tracker learns of it only as an incoming event.
    s.sim.take(s.pn, s.pn->close_link(pn_side));
    s.run(100);
    // Four events in a fixed order: the two requests fail, then the upload, then the close itself.
    ASSERT_EQ(s.events.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<te::GetRequestFailed>(s.events[0]));
    EXPECT_TRUE(std::holds_alternative<te::GetRequestFailed>(s.events[1]));
    const auto& failed = std::get<te::UploadFailed>(s.events[2]);
    EXPECT_EQ(failed.failure, UploadFailure::LinkClosed);
    EXPECT_EQ(failed.message_id, message_id(3));
    const auto& closed = std::get<te::NodeLinkClosed>(s.events[3]);
    EXPECT_EQ(closed.link_id, link);
    EXPECT_EQ(closed.destination, s.propagation.hash);
    EXPECT_FALSE(s.tracker.established_link(s.propagation.hash).has_value());
    EXPECT_TRUE(s.tracker.pending_requests().empty());
    EXPECT_FALSE(s.tracker.link_destination(link).has_value());
}

TEST(PropagationLinkTracker, ErrorsRenderWithTheNodeCoresCause) {
    // Plain kinds print their name; wrapped errors print the wrapper and the node core's cause in
    // parentheses. fmt::format gives the same text as debug_string.
    EXPECT_EQ(
        debug_string(PropagationUploadError::plain(PropagationUploadError::Kind::UnknownNode)),
        "UnknownNode");
    EXPECT_EQ(debug_string(
                  PropagationUploadError::request(vorlane_core::LinkRequestError::LinkNotActive)),
              "Request(LinkNotActive)");
    EXPECT_EQ(debug_string(PropagationUploadError::send(
                  vorlane_core::NodeSendError(vorlane_core::NodeSendErrorKind::Busy))),
              "Send(Busy)");
    EXPECT_EQ(fmt::format("{}", PropagationUploadError::resource(
                                    vorlane_core::ResourceErrorKind::TransferInProgress)),
              "Resource(TransferInProgress)");
}

}  // namespace
}  // namespace vorlane_umbel
