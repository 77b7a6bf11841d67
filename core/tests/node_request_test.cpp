// Requests, responses, identification and cache requests between two node cores over a
// simulated wire, and the hostile bodies and payloads a peer could send instead.
#include <gtest/gtest.h>

#include <functional>

#include "core/src/crypto/sha256.hpp"
#include "core/src/node/request_body.hpp"
#include "core/tests/node_link_harness.hpp"
#include "core/tests/test_util.hpp"
#include "core/tests/transport_harness.hpp"

namespace vorlane_core::test {
namespace {

using namespace node_event;

// Shorthands for the two policy kinds these tests build. The allow list is checked against the
// identity a peer proved on the link, so AllowList only serves after identify().
RequestPolicy allow_all() {
    return {RequestPolicy::Kind::AllowAll, {}};
}
RequestPolicy allow_list(std::vector<IdentityHash> ids) {
    return {RequestPolicy::Kind::AllowList, std::move(ids)};
}

// Requests are addressed by this truncated hash of the path string. The tests also use it to turn
// arbitrary strings into destination hashes, link ids and ids that match no request.
Hash16 path_hash_of(std::string_view path) {
    return crypto::truncated_hash(as_bytes(path));
}

// A plaintext a peer might send, with the line it earns.
struct Refusal {
    // Used as a fragment to search the captured log. The cases give both whole messages and pieces
    // such as len=15, so it only has to pick out the one line the refusal adds.
    std::string line;
    // Plaintext as the peer would write it. inject_from seals it under the link key, so it gets
    // past decryption and is judged on its contents.
    Bytes body;
};

// An established link from a to b's destination; a can prove `caller` on it.
struct RequestPair : LinkPair {
    // The link a established to b's destination; every helper without an explicit link uses it.
    LinkId id;
    // Not yet proven on the link; b only learns it when identify() sends a LinkIdentify.
    Identity caller;

    // The LinkPair base is built first, so a and its rng exist. caller is drawn from that rng in
    // the initialiser list, before establish() runs in the body.
    RequestPair() : caller(Identity::from_rng(*a->rng)) { id = establish(); }

    // Handlers are keyed by destination and path, so this only serves requests arriving through
    // the pair's destination.
    void serve(std::string_view path, RequestPolicy policy) {
        b->register_request_handler(destination.hash, path, std::move(policy));
    }
    Hash16 request(std::string_view path, std::optional<ByteView> data = std::nullopt) {
        return request_on(id, path, data);
    }
    // Delivers the request and settles before returning, so b's handling of it has already run. On
    // failure it records the error and returns an empty id that callers should not rely on.
    Hash16 request_on(const LinkId& on, std::string_view path,
                      std::optional<ByteView> data = std::nullopt) {
        auto sent = a->send_request(on, path, data);
        EXPECT_TRUE(sent);
        if (!sent) return {};
        sim.take(a, std::move(sent->output));
        sim.settle();
        return sent->request_id;
    }
    // ASSERT_TRUE inside a void helper returns only from the helper; the calling test goes on,
    // with the failure recorded.
    void respond(const LinkId& on, const Hash16& request_id, ByteView data) {
        auto out = b->send_response(on, request_id, data);
        ASSERT_TRUE(out);
        sim.take(b, std::move(*out));
        sim.settle();
    }
    void identify(const Identity& who) {
        auto out = a->identify_on_link(id, who);
        ASSERT_TRUE(out);
        sim.take(a, std::move(*out));
        sim.settle();
    }
    // What a peer could put on the link: `plaintext` encrypted under the link key by `from`'s
    // record, arriving at the other node.
    void inject_from(NodeSim::Node& from, PacketContext context, ByteView plaintext) {
        // Built from `from`'s own link record, so the packet is sealed exactly as that node would
        // seal it. This lets a body through that send_request or send_response would never
        // compose.
        auto packet = from->links.at(id)->build_encrypted_packet(plaintext, context, *from->rng);
        ASSERT_TRUE(packet);
        // The receiver is picked by comparing addresses with a, so `from` must be one of the
        // pair's two nodes.
        sim.inject(&from == &a ? b : a, 1, *packet);
        sim.settle();
    }
    // A plaintext from `from` that its peer refuses: one more `line`, nothing sent back.
    void expect_refused(NodeSim::Node& from, PacketContext context, const Refusal& r,
                        const LogCapture& log) {
        SCOPED_TRACE(r.line);
        // Frames from the receiving node are counted before and after. An equal count shows it
        // answered nothing, not even an error.
        const std::string& to = (&from == &a ? b : a).name;
        const auto frames = frames_from(to);
        // The check is relative: the count must grow by exactly one. Two cases with the same
        // expected text, as in LinkIdentifyRefusals, therefore still each prove their own refusal.
        const auto lines = log.matching(r.line).size();
        inject_from(from, context, r.body);
        EXPECT_EQ(log.matching(r.line).size(), lines + 1);
        EXPECT_EQ(frames_from(to), frames) << "the peer learnt something";
    }
    // Counts every frame the named node has put on the wire since the simulation began. Callers
    // compare two counts rather than read the value alone.
    std::size_t frames_from(std::string_view name) const {
        return static_cast<std::size_t>(std::count_if(
            sim.frames.begin(), sim.frames.end(), [&](const auto& f) { return f.from == name; }));
    }
};

TEST(NodeRequests, RoundTripUnderAllowAll) {
    RequestPair p;
    p.serve("/echo", allow_all());
    // Collects structured event records, which are checked below by kind and field.
    EventCaptureGuard records;

    const Bytes data = H("82 a1 61 01 a1 62 92 c0 c3");
    auto sent = p.a->send_request(p.id, "/echo", data);
    ASSERT_TRUE(sent);
    const Hash16 rid = sent->request_id;
    // No RTT was measured on an instant wire: the default timeout is 6 × 500 + 11,250 ms.
    EXPECT_EQ(p.a->pending_requests.at(rid), (PendingRequest{p.sim.now_ms(), p.id, rid, 14'250}));
    p.sim.take(p.a, std::move(sent->output));
    p.sim.settle();

    // requested_at is the sender's timestamp carried in the body; TimestampRule covers how it is
    // chosen.
    EXPECT_EQ(p.b.events_of<RequestReceived>(),
              (std::vector<RequestReceived>{{"/echo", data, p.id, p.destination.hash, rid,
                                             path_hash_of("/echo"), 1'800'000'000.0}}));
    // b records the received request with link, path hash and request id, all as hex.
    const auto rx = records->of_kind("REQUEST_RX");
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].field("link"), p.id.hex());
    EXPECT_EQ(rx[0].field("path_hash"), to_hex(path_hash_of("/echo")));
    EXPECT_EQ(rx[0].field("request_id"), to_hex(rid));

    p.respond(p.id, rid, H("92 01 02"));
    EXPECT_EQ(p.a.events_of<ResponseReceived>(),
              (std::vector<ResponseReceived>{{H("92 01 02"), std::nullopt, p.id, rid}}));
    // A matching response removes the pending entry, so a second answer finds nothing to match.
    EXPECT_TRUE(p.a->pending_requests.empty());
    const auto tx = records->of_kind("RESPONSE_TX");
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0].field("request_id"), to_hex(rid));
    // 22 bytes is the response body: a one-byte array header, a two-byte bin header with the
    // 16-byte request id, and the 3 bytes of data.
    EXPECT_EQ(tx[0].field("len"), "22");

    // Without data the request carries nil, and the application sees no data; a nil answer
    // arrives as nil.
    const Hash16 bare = p.request("/echo");
    EXPECT_TRUE(p.b.events_of<RequestReceived>().back().data.empty());
    // A nil answer is delivered as its own encoded bytes, not as empty data.
    p.respond(p.id, bare, H("c0"));
    EXPECT_EQ(p.a.events_of<ResponseReceived>().back().data, H("c0"));
}

TEST(NodeRequests, AZeroTimeoutExpiresAtTheFirstTickAfterTheClockMoves) {
    RequestPair p;
    // Every frame is dropped, so no response can arrive and only the timeout can end the request.
    p.sim.drop_if = [](const NodeSim::Frame&) { return true; };
    // The trailing 0 is an explicit timeout, which is kept as given rather than replaced by the
    // default 14,250 ms.
    auto sent = p.a->send_request(p.id, "/never", std::nullopt, 0);
    ASSERT_TRUE(sent);
    p.sim.take(p.a, std::move(sent->output));

    // At the sending time the request is not yet late.
    p.sim.take(p.a, p.a->tick());
    EXPECT_TRUE(p.a.events_of<RequestTimedOut>().empty());
    EXPECT_TRUE(p.a->pending_requests.contains(sent->request_id));

    // One millisecond later the zero timeout has passed. The tick reports the request as timed
    // out, naming its link and id, and removes its pending entry.
    p.sim.advance(1);
    p.sim.take(p.a, p.a->tick());
    EXPECT_EQ(p.a.events_of<RequestTimedOut>(),
              (std::vector<RequestTimedOut>{{p.id, sent->request_id}}));
    EXPECT_TRUE(p.a->pending_requests.empty());
}

TEST(NodeRequests, AllowListServesThePeerOnceItIdentified) {
    RequestPair p;
    p.serve("/list", allow_list({p.caller.hash()}));
    // The same path on another destination is another handler.
    p.b->register_request_handler(DestinationHash(path_hash_of("elsewhere")), "/list", allow_all());
    // Captures only the link-management log target, from this point on.
    LogCaptureGuard log({kLinkMgmtLogTarget});

    // Before identification the request does reach b, but it is dropped there with a log line and
    // no event.
    p.request("/list");
    EXPECT_TRUE(p.b.events_of<RequestReceived>().empty());
    EXPECT_EQ(log->matching("Request: identity not in allow list, dropping").size(), 1u);

    p.identify(p.caller);
    EXPECT_EQ(p.b.events_of<LinkIdentified>(),
              (std::vector<LinkIdentified>{{p.id, p.caller.hash()}}));
    // b's link record now holds the proven identity; the allow-list check reads that.
    ASSERT_TRUE(p.link_at(p.b, p.id).remote_identity);
    EXPECT_EQ(p.link_at(p.b, p.id).remote_identity->hash(), p.caller.hash());

    const Hash16 rid = p.request("/list", H("01"));
    ASSERT_EQ(p.b.events_of<RequestReceived>().size(), 1u);
    EXPECT_EQ(p.b.events_of<RequestReceived>()[0].request_id, rid);
}

TEST(NodeRequests, PolicyTable) {
    SeededRandom rng(99);
    const Identity stranger = Identity::from_rng(rng);
    struct Case {
        const char* name;
        std::function<RequestPolicy(const Identity&)> policy;
        bool identified;
        const char* refusal;  // none: served
    };
    // The first case shows that a default-built RequestPolicy refuses everything with the
    // AllowNone line. AllowAll serves a caller whether or not it identified; an empty AllowList
    // refuses even an identified caller.
    const Case cases[] = {
        {"AllowNone", [](const Identity&) { return RequestPolicy{}; }, true,
         "Request: AllowNone policy, dropping"},
        {"AllowAll, unidentified", [](const Identity&) { return allow_all(); }, false, nullptr},
        {"AllowAll, identified", [](const Identity&) { return allow_all(); }, true, nullptr},
        {"AllowList of the caller", [](const Identity& c) { return allow_list({c.hash()}); }, true,
         nullptr},
        {"AllowList of another", [&](const Identity&) { return allow_list({stranger.hash()}); },
         true, "Request: identity not in allow list, dropping"},
        {"empty AllowList", [](const Identity&) { return allow_list({}); }, true,
         "Request: identity not in allow list, dropping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each case, so no handler or proven identity carries over between cases.
        RequestPair p;
        p.serve("/p", c.policy(p.caller));
        if (c.identified) p.identify(p.caller);
        // Capture starts after identify(), so only the request lines are counted.
        LogCaptureGuard log({kLinkMgmtLogTarget});
        p.request("/p");
        EXPECT_EQ(p.b.events_of<RequestReceived>().size(), c.refusal ? 0u : 1u);
        if (c.refusal) {
            EXPECT_EQ(log->matching(c.refusal).size(), 1u);
        }
        // A path with no handler is refused the same way under every policy. The log line names
        // the link and the hash of the unserved path.
        p.request("/unserved");
        EXPECT_EQ(log->matching("Request: no handler for (destination, path_hash), dropping "
                                "link=" +
                                p.id.hex() + " path_hash=" + to_hex(path_hash_of("/unserved")))
                      .size(),
                  1u);
    }
}

TEST(NodeRequests, BlackholedIdentityClosesTheLink) {
    RequestPair p;
    // Its time ran out long ago, but only the expiry job removes an entry.
    ASSERT_TRUE(p.b->transport.blackhole_identity(p.caller.hash(), 1.0, std::string("test")));
    LogCaptureGuard log({kLinkMgmtLogTarget});
    // Identification is what reveals the blackholed identity: b then ends the link instead of
    // recording the identity.
    p.identify(p.caller);

    EXPECT_EQ(log->matching("Terminating incoming link from blackholed identity").size(), 1u);
    EXPECT_TRUE(p.b.events_of<LinkIdentified>().empty());
    EXPECT_EQ(p.b.events_of<LinkClosed>(),
              (std::vector<LinkClosed>{{false, 6, p.id, p.destination.hash}}));
    EXPECT_EQ(p.a.events_of<LinkClosed>(),
              (std::vector<LinkClosed>{{true, 3, p.id, p.destination.hash}}));
    // Both link tables end empty, so b's close reached a over the wire. a also reports its own
    // LinkClosed.
    EXPECT_TRUE(p.a->links.empty());
    EXPECT_TRUE(p.b->links.empty());
}

TEST(NodeRequests, AResponseAnswersOnlyItsOwnLinkAndOnlyOnce) {
    RequestPair p;
    // A second link between the same nodes, used to send a response on the wrong link.
    const LinkId other = p.establish();
    p.serve("/x", allow_all());
    const Hash16 rid = p.request("/x");
    LogCaptureGuard log({kLinkMgmtLogTarget});
    const std::string ignored = "Response: no pending request found, ignoring";

    // The response carries a valid id but arrives on the other link. It is ignored, and the
    // pending entry stays bound to p.id.
    p.respond(other, rid, H("01"));
    EXPECT_TRUE(p.a.events_of<ResponseReceived>().empty());
    EXPECT_EQ(p.a->pending_requests.at(rid).link_id, p.id);
    EXPECT_EQ(log->matching(ignored).size(), 1u);

    p.respond(p.id, rid, H("02"));
    EXPECT_EQ(p.a.events_of<ResponseReceived>(),
              (std::vector<ResponseReceived>{{H("02"), std::nullopt, p.id, rid}}));
    // The matching response removed the entry, so a repeat is ignored with the same log line as
    // the wrong-link answer.
    p.respond(p.id, rid, H("03"));
    EXPECT_EQ(p.a.events_of<ResponseReceived>().size(), 1u);
    EXPECT_EQ(log->matching(ignored).size(), 2u);
}

TEST(NodeRequests, AClosedLinkTakesItsRequestsAlongWithoutTimingThemOut) {
    RequestPair p;
    const LinkId other = p.establish();
    const Hash16 mine = p.request("/x");
    const Hash16 kept = p.request_on(other, "/x");
    const Hash32 h1{1}, h2{2}, h3{3};
    // The resource indexes map resource hashes to request ids. They are filled by hand so the test
    // can see exactly which entries a link close removes.
    p.a->request_resources = {{h1, mine}};
    p.a->response_resources = {{h2, mine}, {h3, kept}};

    // Forgetting what is not pending touches no index.
    EXPECT_FALSE(p.a->forget_pending_request(path_hash_of("nothing")));
    EXPECT_EQ(p.a->response_resources.size(), 2u);

    // Closing p.id drops `mine` and every index entry that points at it, while `kept` on the other
    // link stays.
    p.sim.take(p.a, p.a->close_link(p.id));
    p.sim.settle();
    EXPECT_EQ(p.a->pending_requests.size(), 1u);
    EXPECT_TRUE(p.a->pending_requests.contains(kept));
    EXPECT_TRUE(p.a->request_resources.empty());
    EXPECT_EQ(p.a->response_resources, (std::map<Hash32, Hash16>{{h3, kept}}));

    // The peer ends the other link.
    p.sim.take(p.b, p.b->close_link(other));
    p.sim.settle();
    EXPECT_TRUE(p.a->pending_requests.empty());
    EXPECT_TRUE(p.a->response_resources.empty());
    // 60 s is well past the default 14,250 ms timeout. No RequestTimedOut follows because closed
    // links took their requests out of the pending map.
    p.sim.advance(60'000);
    EXPECT_TRUE(p.a.events_of<RequestTimedOut>().empty());
    EXPECT_EQ(p.a.events_of<LinkClosed>().size(), 2u);
}

TEST(NodeRequests, RefusedBodiesChangeNothing) {
    RequestPair p;
    p.serve("/x", allow_all());
    // Each side waits for a response of its own.
    p.request("/x");
    // b also has a request pending, so both directions hold state that a malformed body could
    // disturb.
    auto sent = p.b->send_request(p.id, "/y");
    ASSERT_TRUE(sent);
    p.sim.take(p.b, std::move(sent->output));
    p.sim.settle();
    // Events are cleared so that unchanged() sees only what the refusals cause.
    p.a.events.clear();
    p.b.events.clear();

    // ts and path are well-formed elements, so each request case below can break exactly one part
    // of the body.
    const Bytes ts = H("cb 41da d274 8000 0000");
    const Bytes path = [] {
        Bytes b = H("c4 10");
        const Hash16 h = path_hash_of("/x");
        b.insert(b.end(), h.begin(), h.end());
        return b;
    }();
    // Each body starts from the layout of a valid one (array header, ts, path, data) and changes
    // one piece. The changes are a two-element header, a different first element, the path in
    // another type, 15 or 17 path bytes, no data element, or a path hash nobody serves.
    const Refusal requests[] = {
        {"Request: invalid array header", concat({H("92"), ts, path})},
        {"Request: invalid timestamp", concat({H("93 ce 6b49d200"), path, H("c0")})},
        {"Request: invalid path_hash", concat({H("93"), ts, H("b0"), Bytes(16, 1), H("c0")})},
        {"len=15", concat({H("93"), ts, H("c4 0f"), Bytes(15, 1), H("c0")})},
        {"len=17", concat({H("93"), ts, H("c4 11"), Bytes(17, 1), H("c0")})},
        {"Request: invalid data value", concat({H("93"), ts, path})},
        {"Request: no handler", concat({H("93"), ts, H("c4 10"), Bytes(16, 9), H("c0")})},
    };
    // The 16-byte id of b's own pending request, wrapped as a bin element, serves as a well-formed
    // request id in the response cases.
    Bytes id_at_b = H("c4 10");
    id_at_b.insert(id_at_b.end(), sent->request_id.begin(), sent->request_id.end());
    const Refusal responses[] = {
        {"Response: invalid array header", concat({H("93"), id_at_b, H("c0")})},
        {"Response: invalid request_id", concat({H("92 a0"), H("c0")})},
        {"Response: request_id wrong length link=" + p.id.hex() + " len=15",
         concat({H("92 c4 0f"), Bytes(15, 0), H("c0")})},
        {"Response: invalid response data", concat({H("92"), id_at_b})},
        {"Response: no pending request found", concat({H("92 c4 10"), Bytes(16, 5), H("c0")})},
    };

    const auto handlers = p.b->request_handlers.size();
    const auto pending_a = p.a->pending_requests;
    const auto pending_b = p.b->pending_requests;
    // A refusal must leave handlers, the pending requests on both sides and both event lists
    // exactly as they were.
    auto unchanged = [&] {
        EXPECT_EQ(p.b->request_handlers.size(), handlers);
        EXPECT_EQ(p.a->pending_requests, pending_a);
        EXPECT_EQ(p.b->pending_requests, pending_b);
        EXPECT_TRUE(p.a.events.empty());
        EXPECT_TRUE(p.b.events.empty());
    };
    LogCaptureGuard log({kLinkMgmtLogTarget});
    for (const auto& r : requests) {
        // Requests go from a to b; the responses below go from b to a.
        p.expect_refused(p.a, PacketContext::Request, r, *log.capture);
        unchanged();
    }
    for (const auto& r : responses) {
        p.expect_refused(p.b, PacketContext::Response, r, *log.capture);
        unchanged();
    }

    // A token that does not open still counts as traffic from the peer.
    Link& at_b = p.link_at(p.b, p.id);
    // Resetting both fields lets the test see that the failed packet updates them.
    at_b.last_inbound_s = 0;
    at_b.inbound_seen = false;
    // Moving the clock 3 s makes the new inbound time differ from the reset 0.
    p.sim.advance(3'000);
    // 80 bytes that do not open under the link key. The packet is logged as a failed decryption,
    // yet it still counts as inbound traffic.
    p.sim.inject(p.b, 1, link_packet(p.id, PacketType::Data, 0x09, Bytes(80, 0xAB)));
    EXPECT_EQ(log->matching("Request packet decryption failed").size(), 1u);
    // last_inbound_s is kept in whole seconds of the monotonic clock.
    EXPECT_EQ(at_b.last_inbound_s, p.sim.now_ms() / 1000);
    EXPECT_TRUE(at_b.inbound_seen);
    p.sim.inject(p.a, 1, link_packet(p.id, PacketType::Data, 0x0A, Bytes(80, 0xAB)));
    EXPECT_EQ(log->matching("Response packet decryption failed").size(), 1u);
    unchanged();
}

TEST(NodeRequests, LinkIdentifyRefusals) {
    RequestPair p;
    p.a.events.clear();
    p.b.events.clear();
    const PublicKeyBytes key = p.caller.public_key_bytes();
    // The LinkIdentify plaintext is the public key followed by the caller's signature over the
    // link id and that key. Changing the signed id or the signed message gives the
    // invalid-signature cases.
    auto payload = [&](ByteView public_key, const LinkId& signed_id) {
        Bytes out(public_key.begin(), public_key.end());
        const auto signature = *p.caller.sign(link_identify_message(signed_id, public_key));
        out.insert(out.end(), signature.begin(), signature.end());
        return out;
    };
    // valid is 128 bytes, so one byte fewer or more gives the len=127 and len=129 lines.
    Bytes valid = payload(key, p.id);
    Bytes short_one(valid.begin(), valid.end() - 1);
    Bytes long_one = valid;
    long_one.push_back(0);
    Bytes bad_point = valid;
    std::fill(bad_point.begin() + 32, bad_point.begin() + 64, 0);
    LinkId another = p.id;
    another.bytes[0] ^= 1;
    Bytes over_key_alone(key.begin(), key.end());
    // A signature over the key alone, without the link id, must not pass.
    const auto sig = *p.caller.sign(key);
    over_key_alone.insert(over_key_alone.end(), sig.begin(), sig.end());
    const Refusal cases[] = {
        {"LinkIdentify rejected: wrong plaintext length link=" + p.id.hex() + " len=127",
         short_one},
        {"LinkIdentify rejected: wrong plaintext length link=" + p.id.hex() + " len=129", long_one},
        {"LinkIdentify rejected: invalid public key link=" + p.id.hex() + " e=Invalid key material",
         bad_point},
        {"LinkIdentify rejected: invalid signature", payload(key, another)},
        {"LinkIdentify rejected: invalid signature", over_key_alone},
    };
    LogCaptureGuard log({kLinkMgmtLogTarget});
    for (const auto& c : cases) {
        p.expect_refused(p.a, PacketContext::LinkIdentify, c, *log.capture);
        // A refused identification leaves b's link Active, with no identity and no event.
        EXPECT_TRUE(p.b.events.empty());
        EXPECT_FALSE(p.link_at(p.b, p.id).remote_identity);
        EXPECT_EQ(p.link_at(p.b, p.id).state, LinkState::Active);
    }
    // A packet that does not decrypt in this context is logged once as a decryption failure.
    p.sim.inject(p.b, 1, link_packet(p.id, PacketType::Data, 0xFB, Bytes(80, 0xAB)));
    EXPECT_EQ(log->matching("LinkIdentify decryption failed").size(), 1u);

    // This node opened the link: refused before anything changes.
    Link& at_a = p.link_at(p.a, p.id);
    at_a.last_inbound_s = 0;
    p.sim.advance(2'000);
    p.inject_from(p.b, PacketContext::LinkIdentify, valid);
    EXPECT_EQ(log->matching("LinkIdentify rejected: we are initiator").size(), 1u);
    // Unlike the undecryptable request earlier, this refusal comes before the inbound time is
    // recorded, so last_inbound_s stays at 0.
    EXPECT_EQ(at_a.last_inbound_s, 0u);
    EXPECT_TRUE(p.a.events.empty());

    // Any 32 bytes serve as the X25519 half; a second identity replaces the first.
    p.identify(p.caller);
    Bytes other_key(key.begin(), key.end());
    std::fill(other_key.begin(), other_key.begin() + 32, 0x5A);
    // Only the first 32 bytes differ from the caller's key, so the caller's signature still
    // verifies. The key yields a second identity hash, which replaces the first.
    p.inject_from(p.a, PacketContext::LinkIdentify, payload(other_key, p.id));
    const IdentityHash second = Identity::from_public_key(other_key)->hash();
    EXPECT_EQ(p.b.events_of<LinkIdentified>(),
              (std::vector<LinkIdentified>{{p.id, p.caller.hash()}, {p.id, second}}));
    EXPECT_EQ(p.link_at(p.b, p.id).remote_identity->hash(), second);
}

TEST(NodeRequests, APendingLinkTakesNoRequestOrIdentity) {
    LinkPair p;
    // The RTT packet is lost: b's record has its key but is not Active yet.
    p.sim.drop_if = [](const NodeSim::Frame& f) {
        return f.from == "a" && has_context(f, PacketContext::Lrrtt);
    };
    const LinkId id = p.establish();
    Link& at_b = p.link_at(p.b, id);
    // b holds the link in Handshake because a's RTT packet never arrived.
    ASSERT_EQ(at_b.state, LinkState::Handshake);
    p.b->register_request_handler(p.destination.hash, "/x", allow_all());
    const Identity caller = Identity::from_rng(*p.a->rng);
    LogCaptureGuard log({kLinkMgmtLogTarget});
    // The clock moves 5 s, so any recorded inbound traffic would change last_inbound_s.
    p.sim.advance(5'000);
    const std::uint64_t before = at_b.last_inbound_s;

    Bytes request;
    // A well-formed request for a served path, so a refusal here can only come from the link's
    // state.
    write_request_body(request, 1.0, path_hash_of("/x"), std::nullopt);
    for (auto [context, body] : {std::pair{PacketContext::Request, request},
                                 std::pair{PacketContext::LinkIdentify, Bytes(128, 1)}}) {
        auto packet = p.link_at(p.a, id).build_encrypted_packet(body, context, *p.a->rng);
        ASSERT_TRUE(packet);
        p.sim.inject(p.b, 1, *packet);
    }
    // Neither packet updates the inbound time, raises an event or writes a log line, although both
    // are sealed under the link key.
    EXPECT_EQ(at_b.last_inbound_s, before);
    EXPECT_TRUE(p.b.events_of<RequestReceived>().empty());
    EXPECT_TRUE(log->matching("Request").empty());
    EXPECT_TRUE(log->matching("LinkIdentify").empty());
}

TEST(NodeRequests, SendingSideRefusalsAndFigures) {
    RequestPair p;
    const LinkId unknown = LinkId(path_hash_of("unknown"));
    // A link that was opened but whose handshake has not completed.
    const LinkId pending = p.open();
    EXPECT_EQ(p.a->send_request(unknown, "/x").error(), LinkRequestError::LinkNotFound);
    EXPECT_EQ(p.a->send_request(pending, "/x").error(), LinkRequestError::LinkNotActive);
    EXPECT_EQ(p.a->send_response(unknown, {}, H("c0")).error(), LinkRequestError::LinkNotFound);
    EXPECT_EQ(p.a->send_response(pending, {}, H("c0")).error(), LinkRequestError::LinkNotActive);

    // The MDU of 431 holds a request with 403 bytes of data and a response with 412.
    auto bin16 = [](std::size_t total) {
        // Builds a bin16 element of exactly `total` bytes: the 0xC5 marker, a two-byte length of
        // total - 3, then filler.
        Bytes b = {0xC5, static_cast<std::uint8_t>((total - 3) >> 8),
                   static_cast<std::uint8_t>(total - 3)};
        b.resize(total, 0x42);
        return b;
    };
    // A request adds 28 bytes of overhead: a 1-byte header, a 9-byte ts and an 18-byte path, so 28
    // + 403 = 431. A response adds 19 (1 + 18), so 19 + 412 = 431; one byte more is too large.
    EXPECT_EQ(p.a->send_request(p.id, "/x", bin16(404)).error(), LinkRequestError::PayloadTooLarge);
    EXPECT_EQ(p.a->send_response(p.id, {}, bin16(413)).error(), LinkRequestError::PayloadTooLarge);
    // The refused request left no pending entry.
    EXPECT_TRUE(p.a->pending_requests.empty());
    EXPECT_TRUE(p.a->response_fits_packet(p.id, 412));
    EXPECT_FALSE(p.a->response_fits_packet(p.id, 413));
    // An unknown or pending link fits nothing, not even an empty response.
    EXPECT_FALSE(p.a->response_fits_packet(unknown, 0));
    EXPECT_FALSE(p.a->response_fits_packet(pending, 0));
    ASSERT_TRUE(p.a->send_response(p.id, {}, bin16(412)));

    // A given timeout is kept, and an old id leads to the current link.
    LinkId old = p.id;
    // A different id that reaches the link only through the alias.
    old.bytes[15] ^= 0xFF;
    p.a->link_aliases[old] = p.id;
    auto sent = p.a->send_request(old, "/x", bin16(403), 0);
    ASSERT_TRUE(sent);
    EXPECT_EQ(p.a->pending_requests.at(sent->request_id),
              (PendingRequest{p.sim.now_ms(), p.id, sent->request_id, 0}));

    // identify_on_link: only on an Active link this node opened, with a private key.
    const Identity public_only = *Identity::from_public_key(p.caller.public_key_bytes());
    EXPECT_EQ(p.a->identify_on_link(unknown, p.caller).error(), LinkErrorKind::NotFound);
    EXPECT_EQ(p.a->identify_on_link(pending, p.caller).error(), LinkErrorKind::InvalidState);
    // b accepted the link rather than opening it, so it may not identify on it.
    EXPECT_EQ(p.b->identify_on_link(p.id, p.caller).error(), LinkErrorKind::InvalidState);
    EXPECT_EQ(p.a->identify_on_link(p.id, public_only).error(), LinkErrorKind::NoIdentity);
}

TEST(NodeRequests, TimestampRule) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> wall;
        std::optional<Transport::WallClockAnchor> anchor;
        double want;
    };
    const Case cases[] = {
        {"wall clock", 1'900'000'000, std::nullopt, 1'900'000'000.0},
        {"wall clock capped", std::uint64_t{1} << 41, std::nullopt, 1'099'511'627'775.0},
        {"anchor", std::nullopt, Transport::WallClockAnchor{2'000'000'000, 1'500}, 2'000'000'003.0},
        {"neither", std::nullopt, std::nullopt, 1'791'397'221.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestPair p;
        p.serve("/t", allow_all());
        // Sets the clock to exactly 5,000 ms, whatever establish() left it at; the anchor case
        // then expects its wall value plus 3.
        p.sim.advance(5'000 - p.sim.now_ms());
        // nullopt leaves the node without a wall clock, so the anchor or the fallback decides.
        p.sim.time().set_wall_secs(c.wall);
        p.a->transport.wall_clock_anchor = c.anchor;
        p.request("/t");
        ASSERT_EQ(p.b.events_of<RequestReceived>().size(), 1u);
        EXPECT_EQ(p.b.events_of<RequestReceived>()[0].requested_at, c.want);
    }
}

TEST(NodeRequests, CacheRequestsResendTheCachedProof) {
    RequestPair p;
    Link& at_b = p.link_at(p.b, p.id);
    // A proof packet is built and cached on b's side under its packet hash, which a CacheRequest
    // must name exactly.
    const Bytes proof = *at_b.build_proof_packet(Bytes(64, 0x77), PacketContext::ResourcePrf);
    const Hash32 hash = packet_hash(proof);
    at_b.cache_proof_packet(hash, proof);
    p.b.events.clear();
    LogCaptureGuard log({kLinkMgmtLogTarget});

    auto ask = [&](ByteView payload) {
        // The 32-byte hash is sent as the payload of a CacheRequest data packet built from a's
        // link record.
        auto packet = p.link_at(p.a, p.id).build_data_packet(payload, PacketContext::CacheRequest);
        ASSERT_TRUE(packet);
        p.sim.inject(p.b, 1, *packet);
        p.sim.settle();
    };
    auto resent = [&] {
        return std::count_if(p.sim.frames.begin(), p.sim.frames.end(),
                             [&](const auto& f) { return f.from == "b" && f.bytes == proof; });
    };
    ask(hash);
    ask(hash);
    // Each valid request resends the identical cached bytes, so serving a cache request does not
    // use up the entry.
    EXPECT_EQ(resent(), 2);
    EXPECT_EQ(log->matching("Re-sending cached resource proof").size(), 2u);

    const auto frames = p.frames_from("b");
    // 31 and 33 bytes are refused for their length; a hash of the right length that matches
    // nothing is refused as unknown.
    ask(ByteView(hash).first(31));
    Bytes longer(hash.begin(), hash.end());
    longer.push_back(0);
    ask(longer);
    Hash32 unknown = hash;
    unknown[0] ^= 1;
    ask(unknown);
    // None of the three bad requests made b send anything.
    EXPECT_EQ(p.frames_from("b"), frames);
    EXPECT_EQ(
        log->matching("CacheRequest with invalid length link=" + p.id.hex() + " len=31").size(),
        1u);
    EXPECT_EQ(log->matching("len=33").size(), 1u);
    EXPECT_EQ(log->matching("CacheRequest for unknown hash link=" + p.id.hex() +
                            " hash=" + to_hex(unknown))
                  .size(),
              1u);
    // Cache requests, served or refused, raise no events at b.
    EXPECT_TRUE(p.b.events.empty());
}

}  // namespace
}  // namespace vorlane_core::test
