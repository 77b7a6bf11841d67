// Resources between two node cores over a simulated wire: the strategies, requests and
// responses that travel as resources, segmented transfers, lost and repeated packets, forged
// proofs and cancellations, links that close mid-transfer, and the sending operations' refusals.
#include <gtest/gtest.h>

#include <set>

#include "core/src/crypto/sha256.hpp"
#include "core/src/node/request_body.hpp"
#include "core/tests/node_link_harness.hpp"
#include "core/tests/test_util.hpp"
#include "core/tests/transport_harness.hpp"

namespace vorlane_core::test {
namespace {

using namespace node_event;

// Events carry a failure as its byte code rather than its kind, so the expected events below
// compare against these codes. As the tests build it, a ResourceFailed holds the outgoing flag,
// the code, the link and the resource hash.
constexpr std::uint8_t kRejectedByRemote =
    ResourceError(ResourceErrorKind::RejectedByRemote).code();
constexpr std::uint8_t kCancelled = ResourceError(ResourceErrorKind::Cancelled).code();
constexpr std::uint8_t kLinkClosed = ResourceError(ResourceErrorKind::LinkClosed).code();
constexpr std::uint8_t kTimeout = ResourceError(ResourceErrorKind::Timeout).code();

// Both nodes of every ResourcePair use this config. The one test that needs a tighter receiver
// budget starts from it and changes a single field.
NodeCoreConfig resource_config() {
    NodeCoreConfig c;
    // 8 << 20 is 8,388,608 bytes, far above every transfer here. Only tests that lower the limit
    // on purpose see a resource refused for size.
    c.max_incoming_resource_size = 8 << 20;
    // Keepalives are the tick's business, not this test's: keep their timers out of the way.
    c.keepalive_interval = 3600;
    return c;
}

// A MessagePack bin of `n` bytes: a value a request or response can carry.
Bytes msgpack_bin(std::size_t n, std::uint64_t seed) {
    // Seeding from `seed` makes each body reproducible, so a failing case reruns with the same
    // bytes.
    std::mt19937_64 rng(seed);
    // The header is the bin marker followed by n as four big-endian bytes, so the result is n + 5
    // bytes long. For n = 3000 the length bytes are 00 00 0B B8.
    Bytes out{0xC6, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    const Bytes body = random_bytes(rng, n);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Yields `data` in reads of at most 1000 bytes.
class MemorySource final : public ResourceSource {
public:
    explicit MemorySource(Bytes data) : data_(std::move(data)) {}
    // A length set by claiming() overrides the held bytes, so the core can be shown a size that no
    // data backs.
    std::uint64_t total_len() override { return reported_ ? *reported_ : data_.size(); }
    // Each rewind starts reading again from the first byte. The counter lets a test check how many
    // passes the core made.
    std::expected<void, ResourceSourceError> rewind() override {
        at_ = 0;
        ++rewinds;
        return {};
    }
    std::expected<std::size_t, ResourceSourceError> read(MutByteView buf) override {
        // The 1000-byte cap forces the core through short reads. A 5005-byte source takes six
        // reads per pass, the last of 5 bytes; after that, reads return 0.
        const std::size_t n = std::min({buf.size(), data_.size() - at_, std::size_t{1000}});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
        at_ += n;
        // bytes_read adds up over every pass and is not reset by rewind, so two full passes over
        // 5005 bytes show 10010.
        bytes_read += n;
        return n;
    }
    // A source that claims a length without holding the bytes.
    static MemorySource claiming(std::uint64_t len) {
        // A claimed source holds no bytes, so every read returns 0 at once. The tests use it only
        // where the call should stop on the length or on the link.
        MemorySource s({});
        s.reported_ = len;
        return s;
    }

    int rewinds = 0;
    std::size_t bytes_read = 0;

private:
    Bytes data_;
    std::size_t at_ = 0;
    std::optional<std::uint64_t> reported_;
};

// True for a frame of packet type `type` that carries context `c`. The drop filters and frame
// counts below are built on it.
bool is_context(const NodeSim::Frame& f, PacketType type, PacketContext c) {
    return frame_type(f.bytes) == type && has_context(f, c);
}

// An established link from a to b's destination on a wire that carries the resource
// watchdogs in each node's tick.
struct ResourcePair : LinkPair {
    // The link established in the constructor, from a to b's destination. Every helper addresses
    // this link.
    LinkId id;

    ResourcePair() : LinkPair(kProveNone, resource_config(), resource_config()) {
        // Runs pending transport jobs first, then expires channel receipts and checks the resource
        // watchdogs, then returns what process_transport_actions gives. The watchdogs get the time
        // both in milliseconds and in whole seconds, so 4999 ms gives 4.
        sim.tick = [](NodeCore& core) {
            const std::uint64_t now = core.now_ms();
            core.transport.run_jobs();
            core.expire_channel_receipts(now);
            core.tick_resource_watchdogs(now, now / 1000);
            return core.process_transport_actions();
        };
        // Establishing after the tick is set means the handshake already runs under this tick.
        id = establish();
    }

    // Compares addresses: any node that is not a is taken as b.
    NodeSim::Node& peer_of(NodeSim::Node& n) { return &n == &a ? b : a; }
    Link& at(NodeSim::Node& n) { return link_at(n, id); }
    void strategy(NodeSim::Node& n, ResourceStrategy s) {
        // On failure, this ASSERT ends only this helper, not the test that called it.
        ASSERT_TRUE(n->set_resource_strategy(id, s));
    }
    // Starts a resource from `from`; its advertisement is on the wire.
    Hash32 start(NodeSim::Node& from, ByteView data, std::optional<ByteView> metadata = {},
                 bool compress = false) {
        // A refused send fails the test softly and returns an empty hash, so the case still goes
        // on to report its later mismatches.
        auto sent = from->send_resource(id, data, metadata, compress);
        EXPECT_TRUE(sent) << (sent ? "" : debug_string(sent.error()));
        if (!sent) return {};
        // Only hands the advertisement frames to the wire. Nothing is delivered until the
        // simulation settles or advances.
        sim.take(from, std::move(sent->output));
        return sent->resource_hash;
    }
    // Runs the clock until `done` holds, at most `limit_ms`.
    bool run_until(const std::function<bool()>& done, std::uint64_t limit_ms = 600'000) {
        // Checks at 0, 1000, … limit_ms of simulated time, settling before each check. A 60'000
        // limit allows 61 checks; the last advance leaves the clock 61 s on, and done() is then
        // asked once more without settling.
        for (std::uint64_t spent = 0; spent <= limit_ms; spent += 1000) {
            sim.settle();
            if (done()) return true;
            sim.advance(1000);
        }
        return done();
    }
    bool idle(NodeSim::Node& n) {
        const Link& l = at(n);
        // A link counts as idle only when every resource slot is empty: nothing being sent, no
        // segment context, nothing received or assembled, and no advertisement waiting for the
        // application.
        return !l.outgoing_resource && !l.outgoing_resource_context && !l.incoming_resource &&
               !l.incoming_assembly && !l.pending_advertisement;
    }
    std::size_t count(const std::function<bool(const NodeSim::Frame&)>& pred) const {
        // Counts cover every frame the simulation has recorded so far, from both nodes. Tests
        // therefore compare a count before and after an action.
        return static_cast<std::size_t>(std::count_if(sim.frames.begin(), sim.frames.end(), pred));
    }
    std::size_t frames_from(std::string_view name) const {
        return count([&](const auto& f) { return f.from == name; });
    }
    // `plaintext` encrypted under the link key by `from`'s record, arriving at its peer.
    void inject_encrypted(NodeSim::Node& from, PacketContext context, ByteView plaintext) {
        // The packet is encrypted with the sender's own record, so the peer decrypts it. This
        // tests the receiver's checks on the content rather than on decryption.
        auto packet = at(from).build_encrypted_packet(plaintext, context, *from->rng);
        ASSERT_TRUE(packet);
        // The packet is delivered to the peer, not to `from`.
        sim.inject(peer_of(from), 1, *packet);
    }
    void inject_raw(NodeSim::Node& to, PacketType type, PacketContext context, ByteView payload) {
        // No encryption: the payload goes as it stands, to check frames that must be rejected or
        // ignored without being decrypted.
        sim.inject(to, 1, link_packet(id, type, static_cast<std::uint8_t>(context), payload));
    }
    // The concatenated data of the receiver's completed resources.
    static Bytes received(const std::vector<ResourceCompleted>& done) {
        // Segments complete in order, so joining their data in event order rebuilds what was sent.
        Bytes out;
        for (const auto& c : done)
            out.insert(out.end(), c.data.begin(), c.data.end());
        return out;
    }
};

TEST(NodeResources, AcceptAllMovesDataAndMetadataEitherWay) {
    // Each case picks a size, optional metadata, compression and a direction. When from_a is
    // false, b, the responder, sends.
    struct Case {
        std::string name;
        std::size_t size;
        std::optional<Bytes> metadata;
        bool compress;
        bool from_a;
    };
    std::mt19937_64 rng(5);
    const std::vector<Case> cases{
        {"empty", 0, std::nullopt, false, true},
        {"one byte", 1, std::nullopt, false, true},
        {"100 KB with metadata", 100'000, H("a3 6d 65 74"), false, true},
        {"compressible, responder to initiator", 60'000, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each case, so events, the proof cache and the slots all start empty.
        ResourcePair p;
        NodeSim::Node& from = c.from_a ? p.a : p.b;
        NodeSim::Node& to = p.peer_of(from);
        p.strategy(to, ResourceStrategy::AcceptAll);
        // Compressible cases use one repeated byte, which shrinks well; the other cases use random
        // bytes.
        const Bytes data = c.compress ? Bytes(c.size, 'x') : random_bytes(rng, c.size);
        const Hash32 hash = p.start(from, data, c.metadata, c.compress);
        p.sim.settle();

        // Under AcceptAll the receiver reports the start with no application decision. The first
        // field is false because this is the receiving side.
        EXPECT_EQ(to.events_of<ResourceTransferStarted>(),
                  (std::vector<ResourceTransferStarted>{{false, p.id, hash}}));
        // The receiver's completion carries the data and metadata, as segment 1 of 1, not
        // outgoing. The sender's completion has no data and has outgoing set to true.
        EXPECT_EQ(to.events_of<ResourceCompleted>(),
                  (std::vector<ResourceCompleted>{{data, c.metadata, p.id, hash, 1, 1, false}}));
        EXPECT_EQ(from.events_of<ResourceCompleted>(),
                  (std::vector<ResourceCompleted>{{{}, std::nullopt, p.id, hash, 1, 1, true}}));
        EXPECT_TRUE(from.events_of<ResourceFailed>().empty());
        EXPECT_TRUE(to.events_of<ResourceFailed>().empty());
        EXPECT_TRUE(p.idle(from));
        EXPECT_TRUE(p.idle(to));
        // The receiver keeps its proof to answer a sender that lost it.
        EXPECT_EQ(p.at(to).resource_proof_cache.size(), 1u);
        if (c.compress) {
            // Fewer than five frames over 400 bytes on the whole wire, handshake included, shows
            // the 60'000 bytes did not travel at their own size.
            EXPECT_LT(p.count([](const auto& f) { return f.bytes.size() > 400; }), 5u);
        }
    }
}

TEST(NodeResources, AcceptNoneSendsNothingBackAndRefreshesNoRequest) {
    ResourcePair p;
    // Captures link-management log lines, so a refusal that sends nothing can still be seen.
    LogCaptureGuard log({kLinkMgmtLogTarget});
    // b's own pending request gives a timestamp that would move if the refused offer counted as
    // the peer being busy sending.
    auto asked = p.b->send_request(p.id, "/nobody");
    ASSERT_TRUE(asked);
    p.sim.take(p.b, std::move(asked->output));
    p.sim.settle();
    const auto sent_at = p.b->pending_requests.at(asked->request_id).sent_at_ms;
    // Two seconds later, any refresh would set a later sent_at_ms, so the equality below shows
    // none happened.
    p.sim.advance(2000);

    const std::size_t frames = p.frames_from("b");
    p.start(p.a, Bytes(5000, 1));
    p.sim.settle();
    // AcceptNone answers nothing: the advertisement leaves b's frame count unchanged.
    EXPECT_EQ(p.frames_from("b"), frames);
    EXPECT_TRUE(p.idle(p.b));
    EXPECT_TRUE(p.b.events_of<ResourceAdvertised>().empty());
    // A single log line is the only trace of the refusal.
    EXPECT_EQ(log->matching("Resource ADV rejected (strategy=AcceptNone)").size(), 1u);
    EXPECT_EQ(p.b->pending_requests.at(asked->request_id).sent_at_ms, sent_at);
}

// Only a transfer the node takes shows the peer busy sending to it: advertisements it refuses,
// one every five seconds, must not keep a 10 s request open.
TEST(NodeResources, RefusedAdvertisementsLeaveARequestToTimeOut) {
    struct Case {
        const char* name;
        ResourceStrategy strategy;
        std::uint64_t limit;
    };
    // Two routes to refusal: the strategy itself, and a 1000-byte limit set under a 5000-byte
    // offer.
    const Case cases[] = {{"AcceptNone", ResourceStrategy::AcceptNone, 8 << 20},
                          {"past the size limit", ResourceStrategy::AcceptAll, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResourcePair p;
        // Here the node's full tick runs, so the request's own timeout is enforced.
        p.sim.tick = [](NodeCore& core) { return core.tick(); };
        p.strategy(p.b, c.strategy);
        p.b->max_incoming_resource_size = c.limit;
        // The request's timeout is 10'000 ms, twice the five-second spacing of the offers.
        auto asked = p.b->send_request(p.id, "/nobody", std::nullopt, 10'000);
        ASSERT_TRUE(asked);
        p.sim.take(p.b, std::move(asked->output));
        p.sim.settle();
        // The offer is built by hand with a's link parameters. The same advertisement can then be
        // injected repeatedly without involving a's slot or watchdog.
        auto offer = OutgoingResource::create(Bytes(5000, 1), std::nullopt, std::nullopt,
                                              p.at(p.a).resource_params(), false, p.sim.now_ms(),
                                              false, std::nullopt, SegmentInfo{}, *p.a->rng);
        ASSERT_TRUE(offer);
        // Allows at most 24 offers, 120 s of clock. The loop stops as soon as the timeout is
        // reported.
        for (int i = 0; i < 24 && p.b.events_of<RequestTimedOut>().empty(); ++i) {
            p.inject_encrypted(p.a, PacketContext::ResourceAdv, offer->advertisement);
            p.sim.advance(5000);
        }
        // Exactly one timeout, for that request, and no incoming resource was taken up.
        EXPECT_EQ(p.b.events_of<RequestTimedOut>(),
                  (std::vector<RequestTimedOut>{{p.id, asked->request_id}}));
        EXPECT_FALSE(p.at(p.b).incoming_resource);
    }
}

// One part of each transfer must not make the node hold whole transfers: the receive buffer
// grows with what arrives, and all transfers together claim no more than the node's budget,
// requests sent as resources (taken whatever the strategy) included.
TEST(NodeResources, StalledTransfersHoldWhatArrivedWithinTheNodesBudget) {
    // Only b gets a 250'000-byte budget for all its incoming transfers together. Each body below
    // is 100'005 bytes, so three of them cannot fit.
    NodeCoreConfig b_config = resource_config();
    b_config.incoming_resource_budget = 250'000;
    // A plain LinkPair with its default tick. Each stall establishes its own link, so several
    // transfers run at once, one per link.
    LinkPair p(kProveNone, resource_config(), b_config);
    // Only the first part of each transfer gets through.
    std::set<LinkId> first_part_sent;
    // Filters a's resource-part frames per link: the first part on each link passes, and every
    // later one is dropped.
    p.sim.drop_if = [&](const NodeSim::Frame& f) {
        if (f.from != "a" || !is_context(f, PacketType::Data, PacketContext::Resource))
            return false;
        LinkId id;
        // The filter reads the link id from the frame starting at byte 2. Inserting into the set
        // succeeds only for a link's first part.
        std::copy_n(f.bytes.begin() + 2, id.bytes.size(), id.bytes.begin());
        return !first_part_sent.insert(id).second;
    };
    const Bytes body = msgpack_bin(100'000, 3);
    // Opens a new link and sends one request body over it as a resource. b takes it whatever its
    // strategy, and only one part gets through.
    auto stall = [&] {
        const LinkId id = p.establish();
        auto sent = p.a->send_request_resource(id, "/upload", body);
        EXPECT_TRUE(sent);
        p.sim.take(p.a, std::move(sent->output));
        p.sim.settle();
        return id;
    };
    const LinkId first = stall();
    const LinkId second = stall();
    std::uint64_t claimed = 0;
    // Each stalled transfer holds one part, while its full transfer size counts against the
    // budget.
    for (const LinkId& id : {first, second}) {
        const auto& incoming = p.link_at(p.b, id).incoming_resource;
        ASSERT_TRUE(incoming);
        EXPECT_EQ(incoming->parts_present, 1u);
        // A capacity no larger than part_size shows the buffer was not sized for the whole
        // transfer up front.
        EXPECT_LE(incoming->stream.capacity(), incoming->part_size);
        claimed += incoming->transfer_size;
    }
    // The budget holds exactly the two full transfer sizes, not the bytes that actually arrived.
    EXPECT_EQ(p.b->incoming_resource_budget.held(), claimed);

    // A third would take the claims past the budget: refused like one past the size limit.
    LogCaptureGuard log({kLinkMgmtLogTarget});
    // The third link is established, but its transfer is refused. The log names the size limit, so
    // a budget overrun and an oversize resource end the same way.
    const LinkId third = stall();
    EXPECT_FALSE(p.link_at(p.b, third).incoming_resource);
    EXPECT_EQ(
        log->matching("Failed to create IncomingResource: resource exceeds size limit").size(), 1u);
    // A refused transfer claims nothing.
    EXPECT_EQ(p.b->incoming_resource_budget.held(), claimed);

    // A transfer's claim goes with it, however it ends.
    p.sim.take(p.a, p.a->close_link(first));
    // Closing a's first link returns that transfer's claim. The two claims are equal, so half of
    // the total remains.
    p.sim.settle();
    EXPECT_EQ(p.b->incoming_resource_budget.held(), claimed / 2);
    // A fourth link takes the freed room; the third stays open with nothing in flight.
    stall();
    EXPECT_EQ(p.b->incoming_resource_budget.held(), claimed);
}

TEST(NodeResources, AcceptAppWaitsForTheApplication) {
    ResourcePair p;
    LogCaptureGuard log({kLinkMgmtLogTarget});
    p.strategy(p.b, ResourceStrategy::AcceptApp);
    std::mt19937_64 rng(9);
    const Bytes data = random_bytes(rng, 20'000);
    const Hash32 hash = p.start(p.a, data);
    p.sim.settle();
    const OutgoingResource& sending = *p.at(p.a).outgoing_resource;
    // The sizes in the event are read from a's slot, so this check does not depend on how the
    // transfer size is computed.
    EXPECT_EQ(p.b.events_of<ResourceAdvertised>(),
              (std::vector<ResourceAdvertised>{
                  {hash, p.id, sending.transfer_size, sending.data_size, hash, 1, 1}}));
    EXPECT_TRUE(p.b.events_of<ResourceTransferStarted>().empty());

    // While the offer waits, further advertisements are not even decrypted.
    p.inject_raw(p.b, PacketType::Data, PacketContext::ResourceAdv, Bytes(80, 0xEE));
    // The log shows the junk was turned away because an offer is active, before decryption was
    // ever tried.
    EXPECT_EQ(log->matching("Resource ADV on link with active resource, ignoring").size(), 1u);
    EXPECT_TRUE(log->matching("Resource ADV decryption failed").empty());

    // Accepting returns the frames to send; the transfer runs only once they are on the wire.
    auto accepted = p.b->accept_resource(p.id);
    ASSERT_TRUE(accepted);
    p.sim.take(p.b, std::move(*accepted));
    p.sim.settle();
    EXPECT_EQ(p.b.events_of<ResourceCompleted>().at(0).data, data);
    // After completion nothing is waiting, so a second accept fails.
    EXPECT_EQ(p.b->accept_resource(p.id).error(), ResourceErrorKind::NoPendingResource);

    // Rejected: the sender hears it, under the hash it sent.
    const Hash32 second = p.start(p.a, Bytes(3000, 2));
    p.sim.settle();
    // Rejecting the second offer sends the refusal to a, which reports RejectedByRemote under that
    // offer's hash.
    auto rejected = p.b->reject_resource(p.id);
    ASSERT_TRUE(rejected);
    p.sim.take(p.b, std::move(*rejected));
    p.sim.settle();
    EXPECT_EQ(p.a.events_of<ResourceFailed>(),
              (std::vector<ResourceFailed>{{true, kRejectedByRemote, p.id, second}}));
    EXPECT_TRUE(p.idle(p.a));
    EXPECT_TRUE(p.idle(p.b));
    EXPECT_EQ(p.b->reject_resource(p.id).error(), ResourceErrorKind::NoPendingResource);
    LinkId unknown;
    unknown.bytes.fill(0x99);
    // On an unknown link, accept, reject and setting a strategy all give InvalidRequest. This is
    // distinct from NoPendingResource on a known link.
    EXPECT_EQ(p.b->reject_resource(unknown).error(), ResourceErrorKind::InvalidRequest);
    EXPECT_EQ(p.b->accept_resource(unknown).error(), ResourceErrorKind::InvalidRequest);
    EXPECT_EQ(p.b->set_resource_strategy(unknown, ResourceStrategy::AcceptAll).error(),
              ResourceErrorKind::InvalidRequest);
}

TEST(NodeResources, RequestsAndResponsesAsResources) {
    ResourcePair p;
    LogCaptureGuard log({kLinkMgmtLogTarget});
    // b answers requests for "/big", from anyone, on the destination a's link leads to.
    p.b->register_request_handler(p.destination.hash, "/big", {RequestPolicy::Kind::AllowAll, {}});
    // 3005 bytes including the header.
    const Bytes request_data = msgpack_bin(3000, 1);

    // A request body too large for a packet goes as a resource, whatever the strategy.
    auto sent = p.a->send_request_resource(p.id, "/big", request_data);
    ASSERT_TRUE(sent);
    // Until the body has arrived the request has no send time, so its response timeout cannot run
    // out while the body is still moving.
    EXPECT_EQ(p.a->pending_requests.at(sent->request_id).sent_at_ms, std::nullopt);
    p.sim.take(p.a, std::move(sent->output));
    p.sim.settle();
    const Hash16 rid = sent->request_id;
    ASSERT_EQ(p.b.events_of<RequestReceived>().size(), 1u);
    EXPECT_EQ(p.b.events_of<RequestReceived>()[0].data, request_data);
    EXPECT_EQ(p.b.events_of<RequestReceived>()[0].request_id, rid);
    // A request body surfaces only as RequestReceived; b reports no ResourceCompleted for it.
    EXPECT_TRUE(p.b.events_of<ResourceCompleted>().empty());
    // Its response timer runs from the moment the body arrived.
    EXPECT_EQ(p.a->pending_requests.at(rid).sent_at_ms, p.sim.now_ms());
    // The request resource's bookkeeping ends along with its transfer.
    EXPECT_TRUE(p.a->request_resources.empty());

    // The response from memory.
    const Bytes answer = msgpack_bin(5000, 2);
    auto responded = p.b->send_response_resource(p.id, rid, answer);
    ASSERT_TRUE(responded);
    p.sim.take(p.b, std::move(responded->output));
    p.sim.settle();
    EXPECT_EQ(p.a.events_of<ResponseReceived>(),
              (std::vector<ResponseReceived>{{answer, std::nullopt, p.id, rid}}));
    // The response resolves the pending request and leaves no response resource behind.
    EXPECT_TRUE(p.a->pending_requests.empty());
    EXPECT_TRUE(p.a->response_resources.empty());

    // Sends a small request as a packet; its id is what the following responses answer.
    auto ask = [&] {
        auto r = p.a->send_request(p.id, "/big", H("01"));
        EXPECT_TRUE(r);
        p.sim.take(p.a, std::move(r->output));
        p.sim.settle();
        return r->request_id;
    };
    // The same answer streamed arrives byte-identical.
    const Hash16 streamed = ask();
    MemorySource source(answer);
    // The streamed response reads the source itself, and `out` holds the frames to send.
    auto out = p.b->send_streamed_response(p.id, streamed, source);
    ASSERT_TRUE(out);
    // Two whole passes over the source (hashing, then encryption), each after a rewind.
    EXPECT_EQ(source.rewinds, 2);
    // Each pass reads all 5005 bytes, so two passes read 10010.
    EXPECT_EQ(source.bytes_read, 2 * answer.size());
    p.sim.take(p.b, std::move(out->output));
    p.sim.settle();
    EXPECT_EQ(p.a.events_of<ResponseReceived>().back(),
              (ResponseReceived{answer, std::nullopt, p.id, streamed}));

    // A response resource with metadata: its data is the answer as it is.
    auto respond_by_hand = [&](ByteView data, std::optional<ByteView> metadata,
                               ByteView request_id) {
        Link& lb = p.at(p.b);
        auto r =
            OutgoingResource::create(data, metadata, request_id, lb.resource_params(), false,
                                     p.sim.now_ms(), true, std::nullopt, SegmentInfo{}, *p.b->rng);
        ASSERT_TRUE(r);
        const Bytes adv = r->advertisement;
        // The slot must hold the resource, so that a's part requests find it at b.
        lb.set_outgoing_resource(std::move(*r));
        p.inject_encrypted(p.b, PacketContext::ResourceAdv, adv);
    };
    const Hash16 with_meta = ask();
    respond_by_hand(answer, H("c3"), with_meta);
    p.sim.settle();
    EXPECT_EQ(p.a.events_of<ResponseReceived>().back(),
              (ResponseReceived{answer, H("c3"), p.id, with_meta}));
    // Only the request body's own completion, at its sender.
    const auto own = p.a.take<ResourceCompleted>();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_TRUE(own[0].outgoing);

    // A response whose request went away meanwhile completes as a resource and goes to the
    // response handling, which finds nothing pending.
    const Hash16 gone = ask();
    Bytes body;
    // A wrapped response body for `gone`, sent as plain data, so the resource completes carrying
    // that body.
    write_response_body(body, gone, answer);
    respond_by_hand(body, std::nullopt, gone);
    // The advertisement was taken up because the request was still pending at that moment.
    ASSERT_TRUE(p.at(p.a).incoming_resource);
    // With its response on the way, the request holds no send time, so no timeout can end it
    // mid-transfer.
    EXPECT_EQ(p.a->pending_requests.at(gone).sent_at_ms, std::nullopt);
    // Forgetting the request now leaves the arriving response with nothing pending.
    p.a->forget_pending_request(gone);
    p.sim.settle();
    // It is reported as a completed resource whose data is the wrapped body, and the response
    // handling logs that it answers nothing.
    ASSERT_EQ(p.a.events_of<ResourceCompleted>().size(), 1u);
    EXPECT_EQ(p.a.events_of<ResourceCompleted>()[0].data, body);
    EXPECT_EQ(log->matching("Response: no pending request found, ignoring").size(), 1u);

    // An advertised response that answers nothing pending is refused before acceptance.
    p.b->links.at(p.id)->clear_outgoing_resource();
    // A 15-byte request id, a prefix of gone's, matches no pending request. a refuses at the
    // advertisement and never starts receiving.
    respond_by_hand(body, std::nullopt, ByteView(gone).first(15));
    EXPECT_FALSE(p.at(p.a).incoming_resource);
    EXPECT_EQ(log->matching("Response Resource has no matching pending request, ignoring").size(),
              1u);
}

TEST(NodeResources, PartsHashedAheadOfTheCoreGiveTheirMapHashes) {
    // Any fixed salt serves here; the frame hash and the payload hash must agree under the same
    // one.
    const RandomHash rh{1, 2, 3, 4};
    std::mt19937_64 rng(8);
    const Bytes part = random_bytes(rng, 3000);
    LinkId id;
    id.bytes.fill(0x11);
    const Bytes frame =
        link_packet(id, PacketType::Data, static_cast<std::uint8_t>(PacketContext::Resource), part);
    // Hashing a whole resource-part frame gives the same map hash as hashing its payload, so a
    // part can be hashed before the core sees it.
    EXPECT_EQ(resource_part_map_hash(frame, rh), resource_map_hash(part, rh));
    // Anything else is left to the core.
    Bytes with_code = frame;
    // Setting the top bit of the first byte makes the frame no longer count as a resource part.
    with_code[0] |= 0x80;
    for (const Bytes& other :
         {link_packet(id, PacketType::Data, static_cast<std::uint8_t>(PacketContext::None), part),
          with_code, Bytes(frame.begin(), frame.begin() + 10), Bytes{}}) {
        EXPECT_FALSE(is_resource_part_frame(other));
        EXPECT_FALSE(resource_part_map_hash(other, rh));
    }

    // A transfer whose every part comes hashed ahead, under the salt the core gave for it,
    // arrives whole; a part of no transfer of the node's gets no salt.
    ResourcePair p;
    // With no transfer on the link yet, b gives no salt for a part frame.
    EXPECT_FALSE(p.b->resource_part_salt(link_packet(
        p.id, PacketType::Data, static_cast<std::uint8_t>(PacketContext::Resource), part)));
    // From here the wire hashes each part ahead, under the salt b's core gives, before b's core
    // takes it. The 300'000-byte transfer shows those hashes are used and correct.
    p.sim.hash_ahead = true;
    p.strategy(p.b, ResourceStrategy::AcceptAll);
    const Bytes data = random_bytes(rng, 300'000);
    const Hash32 hash = p.start(p.a, data);
    p.sim.settle();
    ASSERT_EQ(p.b.events_of<ResourceCompleted>().size(), 1u);
    EXPECT_EQ(p.b.events_of<ResourceCompleted>()[0].data, data);
    EXPECT_EQ(p.a.events_of<ResourceCompleted>().at(0).resource_hash, hash);
}

TEST(NodeResources, ThreeSegmentsCompleteOnceAtTheSender) {
    ResourcePair p;
    p.strategy(p.b, ResourceStrategy::AcceptAll);
    std::mt19937_64 rng(3);
    // Two full segments plus 1000 bytes; by this file's expectations that is three segments.
    const Bytes data = random_bytes(rng, 2 * 1'048'575 + 1000);
    const Hash32 first = p.start(p.a, data);
    // The segment count is set as soon as the send starts.
    EXPECT_EQ(p.at(p.a).outgoing_resource_context->total_segments, 3u);
    p.sim.settle();

    const auto done = p.b.events_of<ResourceCompleted>();
    ASSERT_EQ(done.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(done[i].segment_index, i + 1);
        EXPECT_EQ(done[i].segment_count, 3u);
    }
    // The hash returned by start is segment 1's, as the receiver's first completion shows.
    EXPECT_EQ(done[0].resource_hash, first);
    EXPECT_EQ(ResourcePair::received(done), data);
    const auto sent = p.a.events_of<ResourceCompleted>();
    ASSERT_EQ(sent.size(), 1u);
    // The sender reports once, at the last segment, for the whole transfer.
    EXPECT_EQ(sent[0].segment_index, 3u);
    EXPECT_EQ(sent[0].segment_count, 3u);
    EXPECT_TRUE(sent[0].outgoing);
    EXPECT_TRUE(p.idle(p.a));
}

// The oldest of the jobs a test holds back, taken out.
template <class Job>
Job take_oldest(std::vector<Job>& jobs) {
    // Callers must hold at least one job. Jobs come out in the order the core handed them over.
    Job job = std::move(jobs.front());
    jobs.erase(jobs.begin());
    return job;
}

// Keeps the segment jobs the core hands out until the test builds and commits them.
struct HeldSegmentJobs final : SegmentPreparer {
    std::vector<SegmentJob> jobs;
    // A fixed seed makes each segment build reproducible.
    SeededRandom rng{77};

    // Keeps the job rather than building it, so the test chooses when each segment comes back.
    void prepare(SegmentJob job) override { jobs.push_back(std::move(job)); }
    PreparedSegment build_oldest() { return prepare_segment(take_oldest(jobs), rng); }
    // Builds the oldest job and hands the segment to `n`'s core.
    void commit_oldest(ResourcePair& p, NodeSim::Node& n) {
        // commit_segment takes the built segment, and the output it returns goes on n's wire.
        p.sim.take(n, n->commit_segment(build_oldest()));
    }
};

TEST(NodeResources, SegmentsBuiltAheadGoInOrderAndWhole) {
    ResourcePair p;
    p.strategy(p.b, ResourceStrategy::AcceptAll);
    HeldSegmentJobs held;
    // From here a's core hands segment builds to `held` instead of building them itself.
    p.a->set_segment_preparer(&held);
    std::mt19937_64 rng(4);
    const Bytes data = random_bytes(rng, 2 * 1'048'575 + 1000);
    const Hash32 first = p.start(p.a, data);
    ASSERT_EQ(held.jobs.size(), 1u) << "segment 2 is handed out as segment 1 goes";
    // The job held is segment 2's.
    EXPECT_EQ(held.jobs[0].segment, 2u);

    // Back while segment 1 is on its way, segment 2 waits for its proof.
    held.commit_oldest(p, p.a);
    // The early segment is parked, resource and all, until segment 1 is proven.
    ASSERT_TRUE(p.at(p.a).segment_ahead);
    EXPECT_TRUE(p.at(p.a).segment_ahead->resource);
    p.sim.settle();
    // Settling delivers segments 1 and 2; starting segment 2 hands out the job for segment 3.
    ASSERT_EQ(p.b.events_of<ResourceCompleted>().size(), 2u);
    ASSERT_EQ(held.jobs.size(), 1u);
    EXPECT_EQ(held.jobs[0].segment, 3u);
    // Segment 2 is proven and segment 3 still being built: the link is still sending.
    EXPECT_FALSE(p.at(p.a).outgoing_resource);
    // An empty slot does not free the link: the transfer still owns it while segment 3 is being
    // built.
    EXPECT_EQ(p.a->send_resource(p.id, H("01"), std::nullopt, false).error(),
              ResourceErrorKind::TransferInProgress);
    // The sender reports nothing until the last segment.
    EXPECT_TRUE(p.a.events_of<ResourceCompleted>().empty());

    // Back after the proof it waited for, segment 3 goes at once.
    held.commit_oldest(p, p.a);
    p.sim.settle();
    const auto done = p.b.events_of<ResourceCompleted>();
    ASSERT_EQ(done.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(done[i].segment_index, i + 1);
    EXPECT_EQ(done[0].resource_hash, first);
    EXPECT_EQ(ResourcePair::received(done), data);
    const auto sent = p.a.events_of<ResourceCompleted>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::pair(sent[0].segment_index, sent[0].segment_count), std::pair(3u, 3u));
    EXPECT_TRUE(held.jobs.empty());
    EXPECT_TRUE(p.idle(p.a));
    // Once the last segment is sent, nothing stays parked.
    EXPECT_FALSE(p.at(p.a).segment_ahead);
}

TEST(NodeResources, ASegmentBuiltAheadEndsWithItsTransfer) {
    std::mt19937_64 rng(5);
    const Bytes data = random_bytes(rng, 2 * 1'048'575 + 1000);
    const std::uint8_t kStateChanged = ResourceError(ResourceErrorKind::LinkStateChanged).code();
    const std::uint8_t kInvalid = ResourceError(ResourceErrorKind::InvalidRequest).code();
    // Counts a's cancellation frames, those with the ResourceIcl context.
    auto icl_count = [](ResourcePair& p) {
        return p.count([](const auto& f) {
            return f.from == "a" && is_context(f, PacketType::Data, PacketContext::ResourceIcl);
        });
    };
    // Starts a transfer whose segment 2 is out being built while segment 1 is proven.
    auto waiting = [&](ResourcePair& p, HeldSegmentJobs& held) {
        p.strategy(p.b, ResourceStrategy::AcceptAll);
        p.a->set_segment_preparer(&held);
        const Hash32 first = p.start(p.a, data);
        p.sim.settle();
        EXPECT_EQ(p.b.events_of<ResourceCompleted>().size(), 1u);
        EXPECT_FALSE(p.at(p.a).outgoing_resource);
        return first;
    };
    {
        SCOPED_TRACE("the link closes while the segment is built");
        ResourcePair p;
        HeldSegmentJobs held;
        const Hash32 first = waiting(p, held);
        // Closing fails the transfer under segment 1's hash, the one the caller knows.
        p.sim.take(p.a, p.a->close_link(p.id));
        p.sim.settle();
        EXPECT_EQ(p.a.events_of<ResourceFailed>(),
                  (std::vector{ResourceFailed{true, kLinkClosed, p.id, first}}));
        const std::size_t frames = p.frames_from("a");
        // A late segment for a closed link is dropped without sending any frames.
        held.commit_oldest(p, p.a);
        p.sim.settle();
        EXPECT_EQ(p.frames_from("a"), frames) << "nothing goes for a link that is gone";
    }
    {
        SCOPED_TRACE("built under a key the link no longer holds");
        ResourcePair p;
        HeldSegmentJobs held;
        const Hash32 first = waiting(p, held);
        PreparedSegment segment = held.build_oldest();
        // Flipping one bit of the key the segment was built under makes it no longer the link's
        // key.
        segment.link_key->data()[0] ^= 1;
        // The commit sees the mismatch, fails with LinkStateChanged and leaves the slot free.
        p.sim.take(p.a, p.a->commit_segment(std::move(segment)));
        p.sim.settle();
        EXPECT_EQ(p.a.events_of<ResourceFailed>(),
                  (std::vector{ResourceFailed{true, kStateChanged, p.id, first}}));
        EXPECT_TRUE(p.idle(p.a));
        EXPECT_EQ(p.b.events_of<ResourceCompleted>().size(), 1u);
        EXPECT_EQ(icl_count(p), 0u) << "nothing was in flight to cancel";
        ASSERT_TRUE(p.a->send_resource(p.id, H("01"), std::nullopt, false))
            << "the link is free for the next transfer";
    }
    {
        SCOPED_TRACE("a segment that could not be built, while the one before is in flight");
        ResourcePair p;
        HeldSegmentJobs held;
        p.strategy(p.b, ResourceStrategy::AcceptAll);
        p.a->set_segment_preparer(&held);
        // No settle: segment 1 is still in flight when segment 2's build comes back failed.
        const Hash32 first = p.start(p.a, data);
        PreparedSegment segment = held.build_oldest();
        // The segment's resource is replaced with an error, as a failed build would give.
        segment.resource = std::unexpected(ResourceErrorKind::InvalidRequest);
        p.sim.take(p.a, p.a->commit_segment(std::move(segment)));
        EXPECT_EQ(p.a.events_of<ResourceFailed>(),
                  (std::vector{ResourceFailed{true, kInvalid, p.id, first}}));
        EXPECT_EQ(icl_count(p), 1u) << "the segment in flight is cancelled";
        EXPECT_TRUE(p.idle(p.a));
    }
    {
        SCOPED_TRACE("a segment that never comes back");
        ResourcePair p;
        HeldSegmentJobs held;
        const Hash32 first = waiting(p, held);
        // Runs the clock 5 s past the build limit; the watchdog then fails the transfer with
        // Timeout.
        ASSERT_TRUE(p.run_until([&] { return !p.a.events_of<ResourceFailed>().empty(); },
                                kSegmentPreparationLimitMs + 5'000));
        EXPECT_EQ(p.a.events_of<ResourceFailed>(),
                  (std::vector{ResourceFailed{true, kTimeout, p.id, first}}));
        EXPECT_TRUE(p.idle(p.a));
        // Late, it is dropped.
        const std::size_t frames = p.frames_from("a");
        // Committing after the timeout sends nothing and leaves the link idle.
        held.commit_oldest(p, p.a);
        EXPECT_EQ(p.frames_from("a"), frames);
        EXPECT_TRUE(p.idle(p.a));
    }
}

TEST(NodeResources, APreparedResourceGoesOnlyOnTheLinkItWasBuiltFor) {
    const Hash16 rid{};
    struct Case {
        std::string name;
        // `meanwhile` runs between preparing and committing; it closes the link, starts another
        // transfer or alters the key the prepared resource holds. `want` is the refusal expected,
        // or none for success.
        std::function<void(ResourcePair&, PreparedResource&)> meanwhile;
        std::optional<ResourceErrorKind> want;
    };
    const std::vector<Case> cases{
        {"unchanged", [](ResourcePair&, PreparedResource&) {}, std::nullopt},
        {"closed",
         [](ResourcePair& p, PreparedResource&) { p.sim.take(p.a, p.a->close_link(p.id)); },
         ResourceErrorKind::InvalidRequest},
        {"another transfer began",
         [](ResourcePair& p, PreparedResource&) {
             auto other = p.a->send_resource(p.id, H("02"), std::nullopt, false);
             ASSERT_TRUE(other);
             p.sim.take(p.a, std::move(other->output));
         },
         ResourceErrorKind::TransferInProgress},
        {"re-keyed",
         [](ResourcePair&, PreparedResource& prepared) { prepared.link_key.data()[5] ^= 1; },
         ResourceErrorKind::LinkStateChanged},
    };
    for (const auto& c : cases) {
        // Each case runs once for a response and once for a plain resource.
        for (const bool response : {false, true}) {
            SCOPED_TRACE(c.name + (response ? " (response)" : " (resource)"));
            ResourcePair p;
            // Preparation works only from this snapshot of the link, not from the core.
            auto snapshot = p.a->link_status(p.id);
            ASSERT_TRUE(snapshot);
            SeededRandom rng(9);
            // Both kinds prepare from the snapshot with a seeded random source, without calling
            // the core.
            auto prepared =
                response ? prepare_response_resource(*snapshot, rid, msgpack_bin(5000, 1), rng)
                         : OutgoingResource::prepare(snapshot->link_id, snapshot->now_ms,
                                                     snapshot->params(), Bytes(5000, 7),
                                                     std::nullopt, true, rng);
            ASSERT_TRUE(prepared);
            const Hash32 hash = prepared->hash;
            c.meanwhile(p, *prepared);
            const std::size_t frames = p.frames_from("a");
            // The slot's resource hash before the commit, so a refused commit can be shown to
            // leave the slot unchanged. It is none if the link is gone or the slot is empty.
            const std::optional<Hash32> held =
                p.a->links.contains(p.id) && p.at(p.a).outgoing_resource
                    ? std::optional(p.at(p.a).outgoing_resource->hash)
                    : std::nullopt;
            // The commit checks the prepared resource against the link as it is now.
            auto sent = response ? p.a->commit_response_resource(p.id, std::move(*prepared))
                                 : p.a->commit_resource(p.id, std::move(*prepared));
            if (c.want) {
                ASSERT_FALSE(sent);
                EXPECT_EQ(sent.error().kind, *c.want);
                EXPECT_EQ(p.frames_from("a"), frames) << "nothing was sent";
                if (p.a->links.contains(p.id)) {
                    EXPECT_EQ(p.at(p.a).outgoing_resource
                                  ? std::optional(p.at(p.a).outgoing_resource->hash)
                                  : std::nullopt,
                              held)
                        << "the slot is as it was";
                }
                continue;
            }
            ASSERT_TRUE(sent);
            EXPECT_EQ(sent->resource_hash, hash);
            p.sim.take(p.a, std::move(sent->output));
            // The response answers nothing pending at b, so only the plain resource is followed
            // through to delivery.
            if (response) continue;
            // b's strategy can still be set here, because the advertisement is delivered only by
            // the settle below.
            p.strategy(p.b, ResourceStrategy::AcceptAll);
            p.sim.settle();
            ASSERT_EQ(p.b.events_of<ResourceCompleted>().size(), 1u);
            EXPECT_EQ(p.b.events_of<ResourceCompleted>()[0].data, Bytes(5000, 7));
        }
    }
}

// Keeps the resources the core hands out to be assembled until the test assembles and commits
// them.
struct HeldAssemblies final : ResourceAssembler {
    // Jobs are held in arrival order. assemble_incoming does the assembly, and commit_assembly's
    // output goes on the node's wire.
    std::vector<AssemblyJob> jobs;

    void assemble(AssemblyJob job) override { jobs.push_back(std::move(job)); }
    AssemblyResult assemble_oldest() { return assemble_incoming(take_oldest(jobs)); }
    void commit_oldest(ResourcePair& p, NodeSim::Node& n) {
        p.sim.take(n, n->commit_assembly(assemble_oldest()));
    }
};

TEST(NodeResources, AResourceAssembledAwayIsProvenAndDeliveredAtItsCommit) {
    ResourcePair p;
    p.strategy(p.b, ResourceStrategy::AcceptAll);
    HeldAssemblies held;
    // From here b's core hands whole-resource assembly to `held`.
    p.b->set_resource_assembler(&held);
    std::mt19937_64 rng(6);
    const Bytes data = random_bytes(rng, 100'000);
    // 100'000 random bytes, compressed and with metadata, so the held job covers both.
    const Hash32 hash = p.start(p.a, data, H("c3"), true);
    p.sim.settle();
    ASSERT_EQ(held.jobs.size(), 1u);
    EXPECT_TRUE(p.b.events_of<ResourceCompleted>().empty());
    EXPECT_TRUE(p.a.events_of<ResourceCompleted>().empty()) << "no proof before the assembly";
    EXPECT_GT(p.b->incoming_resource_budget.held(), 0u) << "its bytes are still held";
    // The sender waits for the proof: another advertisement meanwhile is not taken up.
    p.inject_encrypted(p.a, PacketContext::ResourceAdv, p.at(p.a).outgoing_resource->advertisement);
    // b takes up no new incoming resource in the meantime.
    EXPECT_FALSE(p.at(p.b).incoming_resource);

    // The commit both delivers at b and sends the proof that completes a's side.
    held.commit_oldest(p, p.b);
    p.sim.settle();
    EXPECT_EQ(p.b.events_of<ResourceCompleted>(),
              (std::vector<ResourceCompleted>{{data, H("c3"), p.id, hash, 1, 1, false}}));
    EXPECT_EQ(p.a.events_of<ResourceCompleted>(),
              (std::vector<ResourceCompleted>{{{}, std::nullopt, p.id, hash, 1, 1, true}}));
    // The budget claim ends with the commit.
    EXPECT_EQ(p.b->incoming_resource_budget.held(), 0u);
    EXPECT_TRUE(p.idle(p.a));
    EXPECT_TRUE(p.idle(p.b));

    // A request body assembled away reaches its handler under the id its sender gave it.
    p.b->register_request_handler(p.destination.hash, "/big", {RequestPolicy::Kind::AllowAll, {}});
    const Bytes body = msgpack_bin(60'000, 3);
    auto sent = p.a->send_request_resource(p.id, "/big", body);
    ASSERT_TRUE(sent);
    p.sim.take(p.a, std::move(sent->output));
    p.sim.settle();
    ASSERT_EQ(held.jobs.size(), 1u);
    held.commit_oldest(p, p.b);
    p.sim.settle();
    ASSERT_EQ(p.b.events_of<RequestReceived>().size(), 1u);
    EXPECT_EQ(p.b.events_of<RequestReceived>()[0].data, body);
    EXPECT_EQ(p.b.events_of<RequestReceived>()[0].request_id, sent->request_id);

    // A small resource is assembled where its last part arrives.
    const Hash32 small = p.start(p.a, Bytes(kAssembleInPlaceBytes - 100, 5));
    p.sim.settle();
    EXPECT_TRUE(held.jobs.empty());
    ASSERT_FALSE(p.b.events_of<ResourceCompleted>().empty());
    EXPECT_EQ(p.b.events_of<ResourceCompleted>().back().resource_hash, small);
}

TEST(NodeResources, AnAssemblyEndsWithItsTransfer) {
    std::mt19937_64 rng(7);
    const Bytes data = random_bytes(rng, 200'000);
    const std::uint8_t kStateChanged = ResourceError(ResourceErrorKind::LinkStateChanged).code();
    struct Case {
        std::string name;
        // Done while the resource is assembled.
        std::function<void(ResourcePair&, HeldAssemblies&, const Hash32&)> meanwhile;
        // The failure code b should report.
        std::uint8_t reported;
    };
    const std::vector<Case> cases{
        {"the link closes",
         [](ResourcePair& p, HeldAssemblies&, const Hash32&) {
             p.sim.take(p.b, p.b->close_link(p.id));
         },
         kLinkClosed},
        {"the sender cancels",
         [](ResourcePair& p, HeldAssemblies&, const Hash32& hash) {
             p.inject_encrypted(p.a, PacketContext::ResourceIcl, hash);
         },
         kCancelled},
        {"it never comes back",
         [](ResourcePair& p, HeldAssemblies&, const Hash32&) {
             // The sender gives up sooner: its cancellation is lost here.
             p.sim.drop_if = [](const NodeSim::Frame& f) { return f.from == "a"; };
             // The limit is kAssemblyLimitMs plus 5 s; b's watchdog fails its half with Timeout.
             ASSERT_TRUE(p.run_until([&] { return !p.b.events_of<ResourceFailed>().empty(); },
                                     kAssemblyLimitMs + 5'000));
         },
         kTimeout},
        {"assembled under a key the link no longer holds",
         [](ResourcePair& p, HeldAssemblies& held, const Hash32&) {
             // Assembled correctly, then committed with one bit of its key flipped, so it no
             // longer matches the link.
             AssemblyResult result = held.assemble_oldest();
             ASSERT_TRUE(result.assembled);
             result.link_key->data()[0] ^= 1;
             p.sim.take(p.b, p.b->commit_assembly(std::move(result)));
         },
         kStateChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResourcePair p;
        p.strategy(p.b, ResourceStrategy::AcceptAll);
        HeldAssemblies held;
        p.b->set_resource_assembler(&held);
        const Hash32 hash = p.start(p.a, data);
        p.sim.settle();
        ASSERT_EQ(held.jobs.size(), 1u);
        // The case acts while the job is still held.
        c.meanwhile(p, held, hash);
        p.sim.settle();
        // Each case gives exactly one failure, on b's receiving side, under the resource's hash.
        EXPECT_EQ(p.b.events_of<ResourceFailed>(),
                  (std::vector<ResourceFailed>{{false, c.reported, p.id, hash}}));
        // A job still out holds its bytes, though its transfer has ended.
        EXPECT_EQ(p.b->incoming_resource_budget.held() > 0, !held.jobs.empty());
        // Late, the assembly is dropped: no proof, no delivery, and its bytes are given back.
        const std::size_t frames = p.frames_from("b");
        // Only jobs still held are committed late.
        if (!held.jobs.empty()) held.commit_oldest(p, p.b);
        p.sim.settle();
        EXPECT_EQ(p.b->incoming_resource_budget.held(), 0u);
        EXPECT_EQ(p.frames_from("b"), frames);
        EXPECT_TRUE(p.b.events_of<ResourceCompleted>().empty());
        EXPECT_EQ(p.b.events_of<ResourceFailed>().size(), 1u);
        // After a close the link is gone, with no slots left to check.
        if (p.b->links.contains(p.id)) {
            EXPECT_TRUE(p.idle(p.b));
        }
    }
}

TEST(NodeResources, ALostProofIsFetchedAgainFromTheCache) {
    ResourcePair p;
    p.strategy(p.b, ResourceStrategy::AcceptAll);
    bool lost = false;
    // Drops only the first resource proof on the wire; later proofs go through.
    p.sim.drop_if = [&](const NodeSim::Frame& f) {
        if (lost || !is_context(f, PacketType::Proof, PacketContext::ResourcePrf)) return false;
        return lost = true;
    };
    const Hash32 hash = p.start(p.a, Bytes(10'000, 7));
    p.sim.settle();
    ASSERT_TRUE(lost);
    EXPECT_EQ(p.b.events_of<ResourceCompleted>().size(), 1u);
    // With no proof, the sender is still waiting.
    EXPECT_TRUE(p.a.events_of<ResourceCompleted>().empty());

    // Allows up to 60 s for the sender to ask for the proof again and receive it.
    ASSERT_TRUE(p.run_until([&] { return !p.a.events_of<ResourceCompleted>().empty(); }, 60'000));
    // A single request from a, with the CacheRequest context, was enough; b answered it from its
    // cache.
    EXPECT_EQ(p.count([](const auto& f) {
        return f.from == "a" && is_context(f, PacketType::Data, PacketContext::CacheRequest);
    }),
              1u);
    EXPECT_EQ(p.a.events_of<ResourceCompleted>(),
              (std::vector<ResourceCompleted>{{{}, std::nullopt, p.id, hash, 1, 1, true}}));
}

// The receiver's application may keep a completed resource's proof until it has the data safe:
// the sender's transfer succeeds only when the proof goes, a proof asked for meanwhile is not
// there to send, and a dropped one never comes.
TEST(NodeResources, AHeldProofGoesWhenTheApplicationSendsIt) {
    // Counts b's resource-proof frames.
    const auto proofs_from_b = [](const ResourcePair& p) {
        return p.count([](const auto& f) {
            return f.from == "b" && is_context(f, PacketType::Proof, PacketContext::ResourcePrf);
        });
    };
    ResourcePair p;
    p.strategy(p.b, ResourceStrategy::AcceptAll);
    // From here, b's completed resources keep their proofs until the application sends or drops
    // them.
    ASSERT_TRUE(p.b->hold_resource_proofs(p.id));
    const Hash32 hash = p.start(p.a, Bytes(10'000, 7));
    p.sim.settle();
    ASSERT_EQ(p.b.events_of<ResourceCompleted>().size(), 1u);
    EXPECT_EQ(p.b.events_of<ResourceCompleted>()[0].resource_hash, hash);
    // The transfer completed at b, yet no proof was sent.
    EXPECT_EQ(proofs_from_b(p), 0u);
    // The sender asks again for the proof it waits for; none is there yet.
    ASSERT_TRUE(p.run_until(
        [&] {
            return p.count([](const auto& f) {
                return f.from == "a" &&
                       is_context(f, PacketType::Data, PacketContext::CacheRequest);
            }) > 0;
        },
        60'000));
    // Even when asked for, a held proof is not sent.
    EXPECT_EQ(proofs_from_b(p), 0u);
    EXPECT_TRUE(p.a.events_of<ResourceCompleted>().empty());

    // The application sends the held proof; the result holds the frames for b's wire.
    auto sent = p.b->send_held_resource_proof(p.id, hash);
    ASSERT_TRUE(sent.has_value());
    p.sim.take(p.b, std::move(*sent));
    p.sim.settle();
    EXPECT_EQ(proofs_from_b(p), 1u);
    EXPECT_EQ(p.a.events_of<ResourceCompleted>(),
              (std::vector<ResourceCompleted>{{{}, std::nullopt, p.id, hash, 1, 1, true}}));
    // Sent once only, and cached for a sender that asks again.
    EXPECT_EQ(p.b->send_held_resource_proof(p.id, hash).error().kind, LinkErrorKind::NotFound);
    // The proof now sits in the cache, so a repeated query is still answered.
    EXPECT_EQ(p.at(p.b).resource_proof_cache.size(), 1u);

    // A dropped proof never reaches the sender, whose transfer fails after its queries.
    const Hash32 second = p.start(p.a, Bytes(5'000, 9));
    p.sim.settle();
    ASSERT_EQ(p.b.events_of<ResourceCompleted>().size(), 2u);
    p.b->drop_held_resource_proof(p.id, second);
    // A dropped proof can no longer be sent.
    EXPECT_FALSE(p.b->send_held_resource_proof(p.id, second).has_value());
    // The sender's queries go unanswered until its watchdog fails the transfer, within run_until's
    // default of 600 s.
    ASSERT_TRUE(p.run_until([&] { return !p.a.events_of<ResourceFailed>().empty(); }));
    EXPECT_EQ(proofs_from_b(p), 1u);
    EXPECT_EQ(p.a.events_of<ResourceFailed>()[0].resource_hash, second);

    // Segments reach the application one by one: those before the last are proven at once,
    // the last one's proof answers for the whole transfer and waits like a single one's.
    const Bytes big(2 * 1'048'575 + 10, 3);
    p.start(p.a, big);
    // Five completions at b: the two earlier resources plus three segments.
    ASSERT_TRUE(p.run_until([&] { return p.b.events_of<ResourceCompleted>().size() == 5; }));
    const ResourceCompleted last = p.b.events_of<ResourceCompleted>().back();
    EXPECT_EQ(std::pair(last.segment_index, last.segment_count), std::pair(3u, 3u));
    // Three proofs: the first resource's, plus those for segments 1 and 2, which went at once. The
    // last segment's proof is held.
    EXPECT_EQ(proofs_from_b(p), 3u);
    // a has still reported only the first resource.
    EXPECT_EQ(p.a.events_of<ResourceCompleted>().size(), 1u);
    auto last_proof = p.b->send_held_resource_proof(p.id, last.resource_hash);
    ASSERT_TRUE(last_proof.has_value());
    p.sim.take(p.b, std::move(*last_proof));
    ASSERT_TRUE(p.run_until([&] { return p.a.events_of<ResourceCompleted>().size() == 2; }));
    // Once sent, the last segment's held proof completes the whole transfer at a.
    EXPECT_EQ(proofs_from_b(p), 4u);
}

TEST(NodeResources, AReAdvertisementBeforeTheFirstPartAsksAgain) {
    ResourcePair p;
    // Captures the event records the core logs, so the repeated request can be checked by kind and
    // fields.
    EventCaptureGuard records;
    p.strategy(p.b, ResourceStrategy::AcceptAll);
    bool lost = false;
    // Drops only b's first part request.
    p.sim.drop_if = [&](const NodeSim::Frame& f) {
        if (lost || f.from != "b" || !is_context(f, PacketType::Data, PacketContext::ResourceReq))
            return false;
        return lost = true;
    };
    const Hash32 hash = p.start(p.a, Bytes(10'000, 7));
    // With no request arriving, a repeats its advertisement, and b, still before any part, asks
    // again.
    ASSERT_TRUE(p.run_until([&] { return !p.a.events_of<ResourceCompleted>().empty(); }, 60'000));
    const auto again = records->of_kind("RESOURCE_REQ_AGAIN");
    ASSERT_EQ(again.size(), 1u);
    // The "rh" field is the hex of the hash's first four bytes; "link" is the link id in hex.
    EXPECT_EQ(again[0].field("rh"), to_hex(ByteView(hash).first(4)));
    EXPECT_EQ(again[0].field("link"), p.id.hex());
    // The repeat starts no second transfer.
    EXPECT_EQ(p.b.events_of<ResourceCompleted>().size(), 1u);
}

TEST(NodeResources, ALossyWireDeliversEveryTransferIntact) {
    std::mt19937_64 rng(11);
    // Empty, one byte, a single 100'000-byte segment, and a transfer one byte past two full
    // segments.
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{100'000}, std::size_t{2 * 1'048'575 + 1}}) {
        SCOPED_TRACE(size);
        ResourcePair p;
        p.strategy(p.b, ResourceStrategy::AcceptAll);
        // Frames on a's side of the wire are dropped, duplicated or reordered, each with a chance
        // of 0.05.
        p.sim.set_faults(p.a, 1, WireFaults{.drop = 0.05, .duplicate = 0.05, .reorder = 0.05});
        const Bytes data = random_bytes(rng, size);
        p.start(p.a, data);
        // Of these sizes, only the largest is over 1'048'575 bytes, and it splits into three
        // segments.
        const std::size_t segments = size > 1'048'575 ? 3 : 1;
        // The default limit is 600 s; resends have to cover the losses within it.
        ASSERT_TRUE(p.run_until([&] { return !p.a.events_of<ResourceCompleted>().empty(); }));
        EXPECT_EQ(ResourcePair::received(p.b.events_of<ResourceCompleted>()), data);
        EXPECT_EQ(p.b.events_of<ResourceCompleted>().size(), segments);
        EXPECT_EQ(p.a.events_of<ResourceCompleted>().size(), 1u);
        // Repeated proofs and cancellations end nothing.
        EXPECT_TRUE(p.a.events_of<ResourceFailed>().empty());
        EXPECT_TRUE(p.b.events_of<ResourceFailed>().empty());
    }
}

TEST(NodeResources, LateAndForgedProofsChangeNothing) {
    ResourcePair p;
    LogCaptureGuard log({kLinkMgmtLogTarget});
    p.strategy(p.b, ResourceStrategy::AcceptAll);
    // Copies the first proof seen on the wire while letting every frame through.
    std::optional<Bytes> first_proof;
    p.sim.drop_if = [&](const NodeSim::Frame& f) {
        if (!first_proof && is_context(f, PacketType::Proof, PacketContext::ResourcePrf))
            first_proof = f.bytes;
        return false;
    };
    std::mt19937_64 rng(4);
    // One byte more than 1'048'575, so two segments.
    const Bytes data = random_bytes(rng, 1'048'576);
    p.start(p.a, data);
    // Step until the second segment is on its way, then repeat the first one's proof.
    while (!p.at(p.a).outgoing_resource_context ||
           p.at(p.a).outgoing_resource_context->next_segment != 3)
        ASSERT_GT(p.sim.settle(1), 0u);
    ASSERT_TRUE(first_proof);
    // A copy of segment 2's resource, used to show the injected proofs change nothing.
    const OutgoingResource second = *p.at(p.a).outgoing_resource;
    // The split flag marks a segment of a larger transfer.
    EXPECT_EQ(second.flags.split, true);
    // Segment 1's proof is replayed to a while segment 2 is in the slot.
    p.sim.inject(p.a, 1, *first_proof);
    // 64 bytes: segment 2's hash followed by 32 random bytes, so the right resource is named with
    // no valid proof behind it.
    Bytes forged(64);
    std::generate(forged.begin(), forged.end(), [&] { return static_cast<std::uint8_t>(rng()); });
    std::copy(second.hash.begin(), second.hash.end(), forged.begin());
    // Sent in the clear under the proof context.
    p.inject_raw(p.a, PacketType::Proof, PacketContext::ResourcePrf, forged);
    EXPECT_EQ(*p.at(p.a).outgoing_resource, second);
    EXPECT_EQ(p.at(p.a).outgoing_resource_context->next_segment, 3u);
    // Both the replay and the forged proof fail validation and are logged.
    EXPECT_EQ(log->matching("Resource proof validation failed").size(), 2u);

    p.sim.settle();
    EXPECT_TRUE(p.a.events_of<ResourceFailed>().empty());
    EXPECT_EQ(ResourcePair::received(p.b.events_of<ResourceCompleted>()), data);
    ASSERT_EQ(p.a.events_of<ResourceCompleted>().size(), 1u);
    // The sender completes once, at segment 2 of 2.
    EXPECT_EQ(p.a.events_of<ResourceCompleted>()[0].segment_index, 2u);
}

TEST(NodeResources, CancellationsMustNameTheResourceInTheSlot) {
    ResourcePair p;
    p.strategy(p.b, ResourceStrategy::AcceptAll);
    const Hash32 hash = p.start(p.a, Bytes(50'000, 3));
    ASSERT_EQ(p.sim.settle(1), 1u);  // b accepted; its first part request is on the wire
    ASSERT_TRUE(p.at(p.b).incoming_resource);
    ASSERT_TRUE(p.at(p.a).outgoing_resource);

    // A hash one bit away from the real one.
    Hash32 other = hash;
    other[0] ^= 1;
    // ResourceIcl comes from the sender a and ResourceRcl from the receiver b, each to the other
    // side.
    for (auto [context, from] : {std::pair{PacketContext::ResourceIcl, &p.a},
                                 std::pair{PacketContext::ResourceRcl, &p.b}}) {
        NodeSim::Node& to = p.peer_of(*from);
        p.inject_raw(to, PacketType::Data, context, hash);  // in the clear
        // Seven bytes are not a whole hash.
        p.inject_raw(to, PacketType::Data, context, Bytes(7, 1));
        // Encrypted, but naming another resource.
        p.inject_encrypted(*from, context, other);
        // Encrypted, but the real hash without its last byte.
        p.inject_encrypted(*from, context, ByteView(hash).first(31));
    }
    p.sim.settle();
    EXPECT_TRUE(p.a.events_of<ResourceFailed>().empty());
    EXPECT_TRUE(p.b.events_of<ResourceFailed>().empty());
    // None of the eight packets ends the transfer, which completes on both sides.
    EXPECT_EQ(p.b.events_of<ResourceCompleted>().size(), 1u);
    EXPECT_EQ(p.a.events_of<ResourceCompleted>().size(), 1u);

    // The real ones end the transfer, on either side.
    const Hash32 second = p.start(p.a, Bytes(50'000, 4));
    ASSERT_EQ(p.sim.settle(1), 1u);
    // A real cancellation from the sender ends b's receiving half as Cancelled.
    p.inject_encrypted(p.a, PacketContext::ResourceIcl, second);
    EXPECT_EQ(p.b.events_of<ResourceFailed>(),
              (std::vector<ResourceFailed>{{false, kCancelled, p.id, second}}));
    // A real cancellation from the receiver ends a's sending half as RejectedByRemote.
    p.inject_encrypted(p.b, PacketContext::ResourceRcl, second);
    EXPECT_EQ(p.a.events_of<ResourceFailed>(),
              (std::vector<ResourceFailed>{{true, kRejectedByRemote, p.id, second}}));
    EXPECT_TRUE(p.idle(p.a));
    EXPECT_TRUE(p.idle(p.b));
}

TEST(NodeResources, AnUnansweredAdvertisementTimesOutAndCancels) {
    ResourcePair p;
    p.strategy(p.b, ResourceStrategy::AcceptAll);
    // Nothing from b arrives: no part request and no proof.
    p.sim.drop_if = [](const NodeSim::Frame& f) { return f.from == "b"; };
    // One part: the advertisement goes once and is repeated three times.
    const Hash32 hash = p.start(p.a, Bytes(100, 5));
    const std::uint64_t sent_at = p.sim.now_ms();
    // No RTT was measured: the advertisement is due again after 6 × 500 + 1000 ms.
    EXPECT_EQ(p.a->next_deadline(), sent_at + 4000);
    ASSERT_TRUE(p.run_until([&] { return !p.a.events_of<ResourceFailed>().empty(); }, 60'000));
    EXPECT_EQ(p.a.events_of<ResourceFailed>(),
              (std::vector<ResourceFailed>{{true, kTimeout, p.id, hash}}));
    // One advertisement and its three repeats.
    EXPECT_EQ(p.count([](const auto& f) {
        return f.from == "a" && is_context(f, PacketType::Data, PacketContext::ResourceAdv);
    }),
              4u);
    // Its cancellation names the resource, so the receiver ends its half too.
    p.sim.settle();
    EXPECT_EQ(p.b.events_of<ResourceFailed>(),
              (std::vector<ResourceFailed>{{false, kCancelled, p.id, hash}}));
    EXPECT_TRUE(p.idle(p.a));
    EXPECT_TRUE(p.idle(p.b));

    // On a link that went stale the failure is reported without a cancellation.
    p.sim.drop_if = [](const NodeSim::Frame&) { return true; };
    const Hash32 stale = p.start(p.a, Bytes(2000, 6));
    // The link is marked stale after the send, with the advertisement already out.
    p.at(p.a).state = LinkState::Stale;
    // Counts cancellations from either side so far; none may be added.
    const std::size_t cancels = p.count(
        [](const auto& f) { return is_context(f, PacketType::Data, PacketContext::ResourceIcl); });
    ASSERT_TRUE(p.run_until([&] { return p.a.events_of<ResourceFailed>().size() == 2; }, 60'000));
    EXPECT_EQ(p.a.events_of<ResourceFailed>().back(),
              (ResourceFailed{true, kTimeout, p.id, stale}));
    EXPECT_EQ(p.count([](const auto& f) {
        return is_context(f, PacketType::Data, PacketContext::ResourceIcl);
    }),
              cancels);
}

TEST(NodeResources, ALinkClosedMidTransferEndsBothDirections) {
    ResourcePair p;
    // a accepts b's resource, while b takes a's request body whatever its strategy.
    p.strategy(p.a, ResourceStrategy::AcceptAll);
    p.b->register_request_handler(p.destination.hash, "/big", {RequestPolicy::Kind::AllowAll, {}});
    auto request = p.a->send_request_resource(p.id, "/big", msgpack_bin(80'000, 3));
    ASSERT_TRUE(request);
    p.sim.take(p.a, std::move(request->output));
    const Hash32 incoming = p.start(p.b, Bytes(80'000, 9));
    // Six steps leave both transfers under way, as the asserts check.
    p.sim.settle(6);
    ASSERT_TRUE(p.at(p.a).outgoing_resource);
    ASSERT_TRUE(p.at(p.a).incoming_resource);
    ASSERT_FALSE(p.a->request_resources.empty());
    ASSERT_TRUE(p.at(p.b).incoming_resource);

    // a closes the link; b learns of it from the close frames.
    p.sim.take(p.a, p.a->close_link(p.id));
    p.sim.settle();
    for (NodeSim::Node* n : {&p.a, &p.b}) {
        SCOPED_TRACE(n->name);
        // For a, the sent resource is the request body and the received one is b's resource; for b
        // it is the other way round.
        const Hash32 sent = n == &p.a ? request->resource_hash : incoming;
        const Hash32 got = n == &p.a ? incoming : request->resource_hash;
        // Keeps only the failure and closure events, in their order.
        std::vector<NodeEvent> ends;
        for (const auto& e : n->events)
            if (std::holds_alternative<ResourceFailed>(e) || std::holds_alternative<LinkClosed>(e))
                ends.push_back(e);
        // Exactly three, in this order: the sending half, the receiving half, then the link
        // itself.
        ASSERT_EQ(ends.size(), 3u);
        EXPECT_EQ(std::get<ResourceFailed>(ends[0]),
                  (ResourceFailed{true, kLinkClosed, p.id, sent}));
        EXPECT_EQ(std::get<ResourceFailed>(ends[1]),
                  (ResourceFailed{false, kLinkClosed, p.id, got}));
        EXPECT_TRUE(std::holds_alternative<LinkClosed>(ends[2]));
        EXPECT_FALSE((*n)->links.contains(p.id));
        // Closing removes pending requests along with the link's resources.
        EXPECT_TRUE((*n)->pending_requests.empty());
        EXPECT_TRUE((*n)->request_resources.empty());
        EXPECT_TRUE((*n)->response_resources.empty());
    }
    // The request that ended with the link is not reported as timed out.
    EXPECT_TRUE(p.a.events_of<RequestTimedOut>().empty());
}

TEST(NodeResources, SendingRefusalsLeaveTheLinkAsItWas) {
    ResourcePair p;
    // A link id that is not among the pair's links.
    LinkId unknown;
    unknown.bytes.fill(0x42);
    const Hash16 rid{};
    std::mt19937_64 rng(2);
    // The largest response body goes; one byte more is refused before the link is looked up.
    const Bytes largest = random_bytes(rng, 1'048'575 - kResponseBodyFixed);
    // Oversize is found first, even though the link is unknown.
    EXPECT_EQ(p.a->send_response_resource(unknown, rid, Bytes(largest.size() + 1)).error(),
              ResourceErrorKind::ResourceTooLarge);
    {
        // 1'048'557 claimed bytes is too large, while 1'048'556 passes the size check and fails
        // only on the unknown link. Streamed framing therefore adds 19 bytes to reach 1'048'575.
        MemorySource over = MemorySource::claiming(1'048'557);
        EXPECT_EQ(p.a->send_streamed_response(unknown, rid, over).error(),
                  ResourceErrorKind::ResourceTooLarge);
        MemorySource fits = MemorySource::claiming(1'048'556);
        EXPECT_EQ(p.a->send_streamed_response(unknown, rid, fits).error(),
                  ResourceErrorKind::InvalidRequest);
    }
    // The largest body is sent, with a data size of exactly 1'048'575.
    auto sent = p.a->send_response_resource(p.id, rid, largest);
    ASSERT_TRUE(sent);
    EXPECT_EQ(p.at(p.a).outgoing_resource->data_size, 1'048'575u);
    // Empties the slot for the next send.
    p.at(p.a).clear_outgoing_resource();
    {
        MemorySource exact(random_bytes(rng, 1'048'556));
        auto streamed = p.a->send_streamed_response(p.id, rid, exact);
        ASSERT_TRUE(streamed);
        // A stream that fits exactly gives the same data size.
        EXPECT_EQ(p.at(p.a).outgoing_resource->data_size, 1'048'575u);
        p.at(p.a).clear_outgoing_resource();
    }

    // setup runs before the call. The call returns its error, or none if the send succeeded;
    // slot_taken_after says whether the slot should be full afterwards.
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::function<std::optional<ResourceError>()> call;
        ResourceErrorKind want;
        bool slot_taken_after;
    };
    const std::vector<Case> cases{
        {"unknown link", [] {},
         [&]() -> std::optional<ResourceError> {
             auto r = p.a->send_resource(unknown, H("01"), std::nullopt, false);
             // Turning the result into an optional error lets all the cases share one check.
             return r ? std::nullopt : std::optional(r.error());
         },
         ResourceErrorKind::InvalidRequest, false},
        {"resource on a link that is not active", [&] { p.at(p.a).state = LinkState::Stale; },
         [&]() -> std::optional<ResourceError> {
             auto r = p.a->send_resource(p.id, H("01"), std::nullopt, false);
             return r ? std::nullopt : std::optional(r.error());
         },
         ResourceErrorKind::LinkNotActive, false},
        {"response on a link that is not active", [&] { p.at(p.a).state = LinkState::Stale; },
         [&]() -> std::optional<ResourceError> {
             auto r = p.a->send_response_resource(p.id, rid, H("01"));
             return r ? std::nullopt : std::optional(r.error());
         },
         ResourceErrorKind::LinkNotActive, false},
        {"request on a link that is not active", [&] { p.at(p.a).state = LinkState::Stale; },
         [&]() -> std::optional<ResourceError> {
             auto r = p.a->send_request_resource(p.id, "/x", H("01"));
             return r ? std::nullopt : std::optional(r.error());
         },
         ResourceErrorKind::LinkNotActive, false},
        {"request body too large", [] {},
         [&]() -> std::optional<ResourceError> {
             // A body one byte over 1'048'575 − 28 is refused.
             auto r = p.a->send_request_resource(p.id, "/x", Bytes(1'048'575 - 28 + 1));
             return r ? std::nullopt : std::optional(r.error());
         },
         ResourceErrorKind::ResourceTooLarge, false},
        {"slot taken",
         [&] {
             // A first resource fills the slot; its frames are left unsent.
             auto first = p.a->send_resource(p.id, H("02"), std::nullopt, false);
             ASSERT_TRUE(first);
         },
         [&]() -> std::optional<ResourceError> {
             // A response cannot share the link with that resource.
             auto r = p.a->send_response_resource(p.id, rid, H("01"));
             return r ? std::nullopt : std::optional(r.error());
         },
         ResourceErrorKind::TransferInProgress, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty slot on an active link, because earlier cases changed
        // both.
        p.at(p.a).clear_outgoing_resource();
        p.at(p.a).state = LinkState::Active;
        c.setup();
        // The slot as it was, to compare after the refusal.
        const std::optional<OutgoingResource> before = p.at(p.a).outgoing_resource;
        const std::size_t frames = p.frames_from("a");
        auto error = c.call();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, c.want);
        // A refused send adds no frames.
        EXPECT_EQ(p.frames_from("a"), frames);
        EXPECT_EQ(p.at(p.a).outgoing_resource, before);
        EXPECT_EQ(p.at(p.a).outgoing_resource.has_value(), c.slot_taken_after);
        // Refusals leave no pending request and no request resource behind.
        EXPECT_TRUE(p.a->pending_requests.empty());
        EXPECT_TRUE(p.a->request_resources.empty());
    }
}

}  // namespace
}  // namespace vorlane_core::test
