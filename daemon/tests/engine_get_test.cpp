// "/get" on the simulated node: listing, fetching within the budget, purging, and the access
// rules, always limited to the requester's own mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/tests/node_link_harness.hpp"
#include "daemon/src/engine/downloads.hpp"
#include "daemon/tests/engine_harness.hpp"

namespace pelmard::test {
namespace {

using vorlane_core::test::EventCaptureGuard;
using vorlane_umbel::GetRequest;
using vorlane_umbel::TransientId;

struct GetSim : EngineSim {
    vorlane_core::SeededRandom rng{4242};
    Identity me = Identity::from_rng(rng);
    Identity other = Identity::from_rng(rng);

    explicit GetSim(std::optional<std::vector<vorlane_core::IdentityHash>> allowed = std::nullopt)
        : EngineSim([&](EngineSettings& s) {
              s.node.sync_limit_kb = 32;
              s.allowed = std::move(allowed);
          }) {}

    // Stores a message of `size` bytes (stamp included) for `who`'s mailbox.
    Hash32 put(const Identity& who, std::size_t size, std::uint8_t seed) {
        Bytes content = umbel_data_of(size, seed, mailbox_hash_of(who.hash()));
        const Hash32 id = message_id_of(ByteView(content.data(), size - 32));
        EXPECT_TRUE(state().node.message_store.write(id, kWall, 0, content).has_value());
        return id;
    }
    Bytes data_of(const Hash32& id) {
        Bytes b = *state().node.message_store.read(id);
        b.resize(b.size() - 32);
        return b;
    }
    std::optional<Bytes> get(const LinkId& link, const GetRequest& r) {
        const Bytes body = vorlane_umbel::encode_get_request(r);
        return request(link, "/get", ByteView(body));
    }
};

std::vector<TransientId> ids_of(std::initializer_list<Hash32> ids) {
    std::vector<TransientId> out;
    for (const auto& id : ids)
        out.emplace_back(id);
    return out;
}

TEST(EngineGet, ListFetchAndPurgeStayInTheRequestersMailbox) {
    EventCaptureGuard events;
    GetSim g;
    const Hash32 a = g.put(g.me, 6000, 1), b = g.put(g.me, 5000, 2), c = g.put(g.me, 3000, 3),
                 small = g.put(g.me, 200, 4), foreign = g.put(g.other, 1000, 5);
    const Bytes a_data = g.data_of(a), c_data = g.data_of(c), small_data = g.data_of(small);
    const LinkId link = g.open_link(g.propagation());
    g.identify(link, g.me);

    // List: smallest first, nothing deleted, nothing of another mailbox.
    auto listed = g.get(link, GetRequest{});
    ASSERT_TRUE(listed.has_value());
    auto list = vorlane_umbel::decode_get_list_reply(*listed);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(std::get<std::vector<TransientId>>(*list), ids_of({small, c, b, a}));
    EXPECT_EQ(g.state().node.message_store.size(), 5u);

    struct Case {
        const char* what;
        GetRequest request;
        std::vector<Bytes> expected;
    };
    const Case cases[] = {
        // 24 + 6016 = 6040, + 5016 > 10000 skipped, + 3016 = 9056 taken; the foreign id is
        // not looked at. Larger than a packet: streamed.
        {"budget of 10 kB",
         GetRequest{ids_of({a, b, foreign, c}), std::nullopt, std::uint64_t{10}},
         {a_data, c_data}},
        // A limit above the node's 32 kB leaves the node's budget.
        {"one packet", GetRequest{ids_of({small}), std::nullopt, 1000.0}, {small_data}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        auto reply = g.get(link, cs.request);
        ASSERT_TRUE(reply.has_value());
        auto fetched = vorlane_umbel::decode_get_fetch_reply(*reply);
        ASSERT_TRUE(fetched.has_value());
        EXPECT_EQ(std::get<std::vector<Bytes>>(*fetched), cs.expected);
    }
    const auto gets = events->of_kind("PN_GET");
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[1].field("form"), "fetch");
    EXPECT_EQ(gets[1].field("count"), "2");
    EXPECT_EQ(gets[1].field("bytes"), std::to_string(5968 + 2968));
    EXPECT_EQ(gets[1].field("dst"), mailbox_hash_of(g.me.hash()).hex());
    EXPECT_EQ(g.state().client_served, 3u);

    // Purge: only the requester's own message goes, and it is remembered as seen.
    auto purged = g.get(link, GetRequest{std::nullopt, ids_of({a, foreign}), std::nullopt});
    ASSERT_TRUE(purged.has_value());
    EXPECT_EQ(*purged, Bytes{0x90});
    EXPECT_FALSE(g.state().node.message_store.contains(a));
    EXPECT_TRUE(g.state().node.message_store.contains(foreign));
    EXPECT_TRUE(g.state().node.seen_messages.contains(a));
    EXPECT_EQ(events->of_kind("PN_GET").back().field("purged"), "1");
    EXPECT_EQ(events->of_kind("PN_GET").back().field("count"), "0");
}

TEST(EngineGet, AccessAndUnreadableRequests) {
    struct Case {
        const char* what;
        bool allow_list;
        bool identify;
        Bytes body;
        Bytes reply;
    };
    const Case cases[] = {
        {"no identity", false, false, vorlane_umbel::encode_get_request({}), {0xcc, 0xf0}},
        {"not allowed", true, true, vorlane_umbel::encode_get_request({}), {0xcc, 0xf1}},
        {"unreadable", false, true, {0x92, 0xc3, 0xc3}, {0xc0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GetSim g(c.allow_list ? std::optional(std::vector<vorlane_core::IdentityHash>{})
                              : std::nullopt);
        const LinkId link = g.open_link(g.propagation());
        if (c.identify) g.identify(link, g.me);
        EXPECT_EQ(g.request(link, "/get", ByteView(c.body)), c.reply);
    }
}

// A link carries one resource at a time: a second fetch answer asked for while the first is
// being prepared or streamed cannot start. It is refused with a line, not counted or reported
// as served.
TEST(EngineGet, AnAnswerThatCannotStartIsNotReportedAsServed) {
    EventCaptureGuard events;
    vorlane_core::test::LogCaptureGuard log({kEngineTarget});
    GetSim g;
    const Hash32 a = g.put(g.me, 4000, 1), b = g.put(g.me, 4000, 2);
    const LinkId link = g.open_link(g.propagation());
    g.identify(link, g.me);
    (void)g.console_events();
    // The client asks for no part: the first answer stays on its way.
    g.sim.drop_if = [](const NodeSim::Frame& f) {
        return f.from == "client" &&
               vorlane_core::test::has_context(f, vorlane_core::PacketContext::ResourceReq);
    };
    for (const Hash32& id : {a, b}) {
        const Bytes body = vorlane_umbel::encode_get_request(GetRequest{ids_of({id}), {}, {}});
        auto sent = g.client->send_request(link, "/get", ByteView(body));
        ASSERT_TRUE(sent.has_value());
        g.sim.take(g.client, std::move(sent->output));
    }
    g.run(2000);
    // Refused while the first is with the preparer, or once it is on its way.
    EXPECT_EQ(log->matching("pelmard: streamed response resource failed").size() +
                  log->matching("still being prepared").size(),
              1u);
    const auto gets = events->of_kind("PN_GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].field("count"), "1");
    EXPECT_EQ(g.state().client_served, 1u);
    std::size_t served = 0;
    for (const auto& e : g.console_events())
        served += std::holds_alternative<ConsoleEvent::ServedGet>(e.kind);
    EXPECT_EQ(served, 1u);
}

// An answer too large for a packet is built away from the node core and sent from a later
// hook: one whose link went meanwhile is dropped unsent and quietly (the link's end said it
// all), and only what went out is reported as served.
TEST(EngineGet, AnAnswerBuiltForALinkThatWentIsDropped) {
    EventCaptureGuard events;
    vorlane_core::test::LogCaptureGuard log({kEngineTarget});
    GetSim g;
    // Twenty ids do not fit one packet: the list goes as a resource.
    for (std::uint8_t i = 0; i < 20; ++i)
        g.put(g.me, 100, i);
    const LinkId link = g.open_link(g.propagation());
    g.identify(link, g.me);
    (void)g.console_events();
    ev::RequestReceived r;
    r.path = "/get";
    r.data = vorlane_umbel::encode_get_request({});
    r.link_id = link;
    r.destination_hash = g.propagation();
    r.request_id.fill(3);
    g.take_hooks(g.engine->on_event(*g.pn, r));
    EXPECT_EQ(g.engine->preparations_in_flight(), 1u);
    g.sim.take(g.pn, g.pn->close_link(link));
    g.run(500);
    EXPECT_EQ(g.engine->preparations_in_flight(), 0u);
    EXPECT_TRUE(log->matching("pelmard: response resource failed").empty());
    EXPECT_TRUE(events->of_kind("PN_GET").empty());
    for (const auto& e : g.console_events())
        EXPECT_FALSE(std::holds_alternative<ConsoleEvent::ServedGet>(e.kind));

    // On a link that stays, the same answer goes and is reported.
    const LinkId again = g.open_link(g.propagation());
    g.identify(again, g.me);
    auto listed = g.get(again, GetRequest{});
    ASSERT_TRUE(listed.has_value());
    auto ids = vorlane_umbel::decode_get_list_reply(*listed);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(std::get<std::vector<TransientId>>(*ids).size(), 20u);
    ASSERT_EQ(events->of_kind("PN_GET").size(), 1u);
    EXPECT_EQ(events->of_kind("PN_GET")[0].field("count"), "20");
}

// A client that sends a burst of fetches on one link without waiting has one answer built for
// them: the others are refused before any work, with lines that stop at the throttle's budget.
// Another client's fetch, on a link of its own, is answered meanwhile.
TEST(EngineGet, ABurstOfFetchesOnOneLinkBuildsOneAnswer) {
    vorlane_core::test::LogCaptureGuard log({kEngineTarget});
    GetSim g;
    const Hash32 large = g.put(g.me, 6000, 1);
    const Hash32 small = g.put(g.other, 200, 2);
    const Bytes small_data = g.data_of(small);
    const LinkId flooding = g.open_link(g.propagation());
    g.identify(flooding, g.me);
    const LinkId quiet = g.open_link(g.propagation());
    g.identify(quiet, g.other);
    const std::uint64_t built_before = g.engine->preparations_built();

    const Bytes fetch = vorlane_umbel::encode_get_request(GetRequest{ids_of({large}), {}, {}});
    for (int i = 0; i < 200; ++i) {
        auto sent = g.client->send_request(flooding, "/get", ByteView(fetch));
        ASSERT_TRUE(sent.has_value());
        g.sim.take(g.client, std::move(sent->output));
    }
    auto answered = g.get(quiet, GetRequest{ids_of({small}), {}, {}});
    ASSERT_TRUE(answered.has_value());
    auto fetched = vorlane_umbel::decode_get_fetch_reply(*answered);
    ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(std::get<std::vector<Bytes>>(*fetched), std::vector<Bytes>{small_data});
    g.run(2000);

    // One for the burst, one for the other client.
    EXPECT_EQ(g.engine->preparations_built() - built_before, 2u);
    std::size_t responses = 0;
    for (const auto& r : g.client.events_of<ev::ResponseReceived>())
        responses += r.link_id == flooding;
    EXPECT_EQ(responses, 1u);
    // 199 refusals, of which the throttle's budget is written.
    EXPECT_EQ(log->matching("still being prepared").size() +
                  log->matching("response resource failed").size(),
              vorlane_core::LineThrottle::kBurst);
}

// A link that closes while its answer waits for the preparer takes the answer with it: it is
// never built, and nothing is said of it.
TEST(EngineGet, AnAnswerWaitingWhenItsLinkClosesIsNeverBuilt) {
    EventCaptureGuard events;
    vorlane_core::test::LogCaptureGuard log({kEngineTarget});
    GetSim g;
    const Hash32 large = g.put(g.me, 6000, 1);
    const LinkId link = g.open_link(g.propagation());
    g.identify(link, g.me);

    // The preparer is held by another link's job, so the answer waits behind it.
    PreparerHold hold(*g.state().preparer);
    const std::uint64_t built_before = g.engine->preparations_built();
    const Bytes fetch = vorlane_umbel::encode_get_request(GetRequest{ids_of({large}), {}, {}});
    auto sent = g.client->send_request(link, "/get", ByteView(fetch));
    ASSERT_TRUE(sent.has_value());
    g.sim.take(g.client, std::move(sent->output));
    // Fed by hand: pumping would wait for the held preparer.
    const auto feed = [&] {
        g.sim.settle();
        g.catch_up();
    };
    feed();
    ASSERT_EQ(g.engine->preparations_in_flight(), 2u);
    g.sim.take(g.pn, g.pn->close_link(link));
    feed();
    EXPECT_EQ(g.engine->preparations_in_flight(), 1u);
    hold.release();
    g.run(500);
    EXPECT_EQ(g.engine->preparations_in_flight(), 0u);
    EXPECT_EQ(g.engine->preparations_built() - built_before, 1u) << "only the job that held it";
    EXPECT_TRUE(events->of_kind("PN_GET").empty());
    EXPECT_TRUE(log->matching("response").empty());
    EXPECT_TRUE(log->matching("refused").empty());
}

// A list answer is one resource segment, as every answer is: a mailbox of more messages than
// it holds ids is listed smallest first up to (1,048,575 - 64) / 34 ids, and the rest as
// those are collected and deleted.
TEST(EngineGet, AListAnswerHoldsWhatOneSegmentCarries) {
    constexpr std::size_t kListed = 30'838;
    vorlane_core::SeededRandom rng{77};
    const Identity me = Identity::from_rng(rng);
    // Written as the store writes them, without a sync each, and indexed when it opens.
    vorlane_std::test::TempDir files;
    std::vector<std::pair<std::size_t, Hash32>> sizes;
    for (std::size_t i = 0; i < kListed + 3; ++i) {
        const std::size_t size = 100 + i % 50;
        Bytes content =
            umbel_data_of(size, static_cast<std::uint8_t>(i), mailbox_hash_of(me.hash()));
        for (std::size_t k = 0; k < 4; ++k)
            content[16 + k] = static_cast<std::uint8_t>(i >> (8 * k));
        const Hash32 id = message_id_of(ByteView(content.data(), size - 32));
        sizes.emplace_back(size, id);
        std::ofstream(files / vorlane_std::format_message_file_name(id, kWall, 0, i + 1),
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
    }
    std::sort(sizes.begin(), sizes.end());
    EngineSim e([&](EngineSettings& s) {
        auto store = vorlane_std::FilePropagationStore::open(files.path(), 100'000'000);
        ASSERT_TRUE(store.has_value());
        s.node.message_store = std::move(*store);
    });
    ASSERT_EQ(e.state().node.message_store.size(), kListed + 3);
    const LinkId link = e.open_link(e.propagation());
    e.identify(link, me);
    const auto list = [&] {
        const Bytes body = vorlane_umbel::encode_get_request({});
        auto reply = e.request(link, "/get", ByteView(body));
        EXPECT_TRUE(reply.has_value());
        auto ids = vorlane_umbel::decode_get_list_reply(reply ? *reply : Bytes{});
        EXPECT_TRUE(ids.has_value());
        return ids ? std::get<std::vector<TransientId>>(*ids) : std::vector<TransientId>{};
    };
    const auto first = list();
    ASSERT_EQ(first.size(), kListed);
    for (std::size_t i = 0; i < kListed; i += 997)
        EXPECT_EQ(first[i].bytes, sizes[i].second);
    // Three collected and deleted: the three left out come next, at the end of the list.
    for (std::size_t i = 0; i < 3; ++i)
        ASSERT_TRUE(e.state().node.message_store.remove(first[i].bytes).has_value());
    const auto next = list();
    ASSERT_EQ(next.size(), kListed);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(next[kListed - 3 + i].bytes, sizes[kListed + i].second);
}

TEST(EngineGet, StreamedSourceFailsWhenAMessageGoesMeanwhile) {
    GetSim g;
    const Hash32 a = g.put(g.me, 4000, 1), b = g.put(g.me, 4000, 2);
    const Bytes body = vorlane_umbel::encode_get_request(GetRequest{ids_of({a, b}), {}, {}});
    GetPlan plan = plan_get(g.state(), body, mailbox_hash_of(g.me.hash()), kWall);
    auto& fetch = std::get<GetPlan::Fetch>(plan.value);
    ASSERT_EQ(fetch.selected.size(), 2u);

    FetchSource source(g.state().node.message_store, fetch);
    Bytes streamed;
    std::array<std::uint8_t, 700> buf{};
    auto all = vorlane_core::ResourceSource::check_length(source, buf, [&](ByteView chunk) {
        streamed.insert(streamed.end(), chunk.begin(), chunk.end());
    });
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(streamed, *build_fetch_response(g.state(), fetch));

    ASSERT_TRUE(source.rewind().has_value());
    ASSERT_TRUE(g.state().node.message_store.remove(b).has_value());
    // The file goes on the store writer, after the index has forgotten it.
    ASSERT_TRUE(g.engine->wait_for_disk(std::chrono::seconds(10)));
    auto cut = vorlane_core::ResourceSource::check_length(source, buf, [](ByteView) {});
    EXPECT_FALSE(cut.has_value());
}

}  // namespace
}  // namespace pelmard::test
