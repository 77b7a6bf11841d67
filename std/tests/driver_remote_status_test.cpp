// Remote management between two real node cores joined in memory: b opens a link to a's
// management destination, identifies and asks "/status"; a's batches go through the output
// dispatch with a remote-management context, so its answers leave through an interface handle.
#include "std/src/driver/remote_status.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "core/src/msgpack.hpp"
#include "std/src/driver/dispatch.hpp"
#include "std/src/driver/log_targets.hpp"
#include "std/tests/iface_fixture.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/node_core_fixture.hpp"
#include "std/tests/remote_status_util.hpp"

using namespace vorlane_std;
using namespace vorlane_std::driver;
namespace ev = vorlane_core::node_event;
namespace mp = vorlane_core::msgpack;
using test::decode_reply;
using test::interface_names;
using test::reply_field;
using vorlane_core::Bytes;
using vorlane_core::Identity;
using vorlane_core::LinkId;
using vorlane_core::NodeCore;

namespace {

constexpr vorlane_core::InterfaceId kWire = 1;

vorlane_core::NodeCoreConfig managed(const Identity& allowed, bool transport) {
    vorlane_core::NodeCoreConfig config;
    config.remote_management_enabled = true;
    config.remote_management_allowed = {allowed.hash()};
    config.transport.transport_enabled = transport;
    return config;
}

// The operator's side takes answers as large as a built node does.
vorlane_core::NodeCoreConfig operator_config() {
    vorlane_core::NodeCoreConfig config;
    config.max_incoming_resource_size = 1'048'643;
    return config;
}

std::uint64_t counter(SharedCounterList& list, std::uint64_t value) {
    auto c = std::make_shared<std::atomic<std::uint64_t>>(value);
    sync_ext::lock_or_recover(list)->push_back(c);
    return value;
}

// a answers through its dispatch; b is a bare node core whose outputs go straight to a.
struct RemotePair {
    std::shared_ptr<vorlane_core::ManualTime> time = std::make_shared<vorlane_core::ManualTime>();
    vorlane_core::SeededRandom rng{77};
    Identity operator_id = Identity::from_rng(rng);
    Identity stranger = Identity::from_rng(rng);
    // Without transport the statistics are small enough for one packet.
    bool transport;
    std::unique_ptr<sync_ext::TrackedMutex<NodeCore>> a =
        test::make_node_core(time, 5, managed(operator_id, transport));
    std::unique_ptr<sync_ext::TrackedMutex<NodeCore>> b =
        test::make_node_core(time, 6, operator_config());

    std::shared_ptr<StatisticsRegistry> statistics = std::make_shared<StatisticsRegistry>();
    std::shared_ptr<InterfaceRegistry> interfaces = std::make_shared<InterfaceRegistry>();
    std::shared_ptr<SharedCounterList> counters = std::make_shared<SharedCounterList>();
    RemoteStatusContext remote;
    InterfaceList list;
    test::Iface* wire = nullptr;
    RetryState retry;
    std::map<vorlane_core::InterfaceId, vorlane_core::IfacSettings> ifac;
    Completions completions;
    DispatchContext ctx{list, *a, retry, ifac, *time, nullptr, &completions, nullptr};
    std::deque<test::Iface> tasks;

    std::vector<vorlane_core::NodeEvent> b_events;
    std::deque<Bytes> to_a;
    // The most response resources the completions counted on one link after any dispatch.
    std::uint32_t most_response_resources = 0;

    explicit RemotePair(bool with_transport = false) : transport(with_transport) {
        time->set_monotonic_ms(10'000);
        auto destination = sync_ext::lock_or_recover(*a)->remote_management_destination;
        EXPECT_TRUE(destination.has_value());
        remote = {std::chrono::steady_clock::now(), statistics, interfaces, counters,
                  destination.value_or(vorlane_core::DestinationHash{})};
        ctx.remote = &remote;
        tasks.push_back(test::make_iface(kWire, std::nullopt, 1024));
        push_interface_handle(list, std::move(tasks.back().handle));
        wire = &tasks.back();
    }

    void from_a(vorlane_core::NodeOutput out) {
        dispatch_output(std::move(out), ctx);
        for (const auto& [link, count] : completions.lock()->response_resources)
            most_response_resources = std::max(most_response_resources, count);
    }
    void from_b(vorlane_core::NodeOutput out) {
        std::move(out.events.begin(), out.events.end(), std::back_inserter(b_events));
        for (auto& action : out.actions)
            std::visit([&](auto& x) { to_a.push_back(std::move(x.data)); }, action);
    }

    // Carries frames both ways until the wire is quiet.
    void settle() {
        for (int rounds = 0; rounds < 10'000; ++rounds) {
            if (auto frame = wire->task_outbound.try_receive()) {
                from_b(sync_ext::lock_or_recover(*b)->handle_inbound(kWire, frame->data));
            } else if (!to_a.empty()) {
                Bytes next = std::move(to_a.front());
                to_a.pop_front();
                // The dispatch takes a's lock itself.
                auto out = sync_ext::lock_or_recover(*a)->handle_inbound(kWire, next);
                from_a(std::move(out));
            } else {
                return;
            }
        }
        ADD_FAILURE() << "the wire never went quiet";
    }

    // b's link to the management destination, established and identified as `who`.
    LinkId link_as(const Identity& who) {
        const auto destination = remote.management_destination;
        const auto key =
            sync_ext::lock_or_recover(*a)->destinations.at(destination).identity->ed25519_public();
        auto opened = sync_ext::lock_or_recover(*b)->open_link(destination, key);
        EXPECT_TRUE(opened.has_value());
        if (!opened) return {};
        from_b(std::move(opened->output));
        settle();
        auto identified = sync_ext::lock_or_recover(*b)->identify_on_link(opened->link_id, who);
        EXPECT_TRUE(identified.has_value());
        if (identified) from_b(std::move(*identified));
        settle();
        return opened->link_id;
    }

    // b's request; its response data, none when no response came.
    std::optional<Bytes> ask(const LinkId& link, std::string_view path,
                             std::optional<Bytes> data = std::nullopt) {
        std::optional<vorlane_core::ByteView> view;
        if (data) view = vorlane_core::ByteView(*data);
        auto sent = sync_ext::lock_or_recover(*b)->send_request(link, path, view);
        EXPECT_TRUE(sent.has_value());
        if (!sent) return std::nullopt;
        from_b(std::move(sent->output));
        settle();
        for (const auto& e : b_events)
            if (const auto* r = std::get_if<ev::ResponseReceived>(&e))
                if (r->request_id == sent->request_id) return r->data;
        return std::nullopt;
    }

    std::size_t link_table_size() {
        return sync_ext::lock_or_recover(*a)->transport.storage.link_table_keys().size();
    }
};

Bytes H(std::initializer_list<std::uint8_t> bytes) {
    return Bytes(bytes);
}

TEST(RemoteStatus, AnswersWhatTheRequestDataAsksFor) {
    RemotePair p;
    // A forwarded link in a's table, so the count is not trivially 0.
    sync_ext::lock_or_recover(*p.a)->transport.storage.insert_link_entry(LinkId{},
                                                                         vorlane_core::LinkEntry{});
    const LinkId link = p.link_as(p.operator_id);
    for (const auto& c : test::status_request_cases()) {
        SCOPED_TRACE(c.name);
        auto response = p.ask(link, "/status", c.data);
        ASSERT_TRUE(response.has_value());
        const mp::Value reply = decode_reply(*response);
        const auto* items = std::get_if<mp::Value::Array>(&reply.v);
        ASSERT_NE(items, nullptr);
        ASSERT_EQ(items->size(), c.link_count ? 2u : 1u);
        // A node without interfaces: the totals and an empty list.
        const auto* listed = reply_field(items->front(), "interfaces");
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(*listed, (mp::Value{mp::Value::Array{}}));
        EXPECT_EQ(reply_field(items->front(), "transport_id"), nullptr);
        EXPECT_NE(reply_field(items->front(), "rxb"), nullptr);
        if (c.link_count) {
            EXPECT_EQ(p.link_table_size(), 1u);
            EXPECT_EQ(items->back(), (mp::Value{std::uint64_t{1}}));
        }
    }
    // Every answer fitted one packet: nothing was counted as a response resource.
    EXPECT_EQ(p.most_response_resources, 0u);
}

TEST(RemoteStatus, OtherPathsAndOtherIdentitiesGetNothing) {
    RemotePair p;
    const LinkId link = p.link_as(p.operator_id);
    for (const char* path : {"/stat", "/status/x", "/statuS"})
        EXPECT_FALSE(p.ask(link, path)) << path;

    RemotePair q;
    const LinkId foreign = q.link_as(q.stranger);
    EXPECT_FALSE(q.ask(foreign, "/status", H({0x91, 0xC3})));
    // The request was refused on an established, identified link, not lost on the way.
    const Identity* seen = sync_ext::lock_or_recover(*q.a)->remote_identity(foreign);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->hash(), q.stranger.hash());
}

TEST(RemoteStatus, ALargeAnswerGoesAsAResourceAndIsCounted) {
    RemotePair p(true);
    {
        auto a = sync_ext::lock_or_recover(*p.a);
        for (vorlane_core::InterfaceId id = 10; id < 16; ++id)
            a->transport.register_interface(id, fmt::format("TCPClientInterface[peer {}]", id));
        a->transport.register_interface(20, "AutoInterface");
        a->transport.set_interface_kind(20, 9);
    }
    const std::uint64_t peers = counter(*p.counters, 3) + counter(*p.counters, 4);
    const LinkId link = p.link_as(p.operator_id);
    ASSERT_FALSE(sync_ext::lock_or_recover(*p.a)->response_fits_packet(link, 600));

    auto response = p.ask(link, "/status", H({0x91, 0xC3}));
    ASSERT_TRUE(response.has_value());
    const mp::Value reply = decode_reply(*response);
    const auto& items = std::get<mp::Value::Array>(reply.v);
    ASSERT_EQ(items.size(), 2u);
    const auto transport_id = sync_ext::lock_or_recover(*p.a)->transport.identity.hash();
    EXPECT_EQ(*reply_field(items[0], "transport_id"),
              (mp::Value{Bytes(transport_id.bytes.begin(), transport_id.bytes.end())}));
    const auto names = interface_names(items[0]);
    EXPECT_EQ(names.size(), 7u);
    EXPECT_NE(std::find(names.begin(), names.end(), "TCPClientInterface[peer 15]"), names.end());
    // The counter total is reported as the peers of the "AutoInterface".
    bool auto_listed = false;
    for (const auto& row : std::get<mp::Value::Array>(reply_field(items[0], "interfaces")->v)) {
        if (*reply_field(row, "name") != mp::Value{mp::Str{"AutoInterface"}}) continue;
        auto_listed = true;
        EXPECT_EQ(*reply_field(row, "peers"), (mp::Value{peers}));
    }
    EXPECT_TRUE(auto_listed);
    EXPECT_EQ(items[1], (mp::Value{std::uint64_t{0}}));

    // Counted while the transfer ran, settled by the resource's completion.
    EXPECT_EQ(p.most_response_resources, 1u);
    EXPECT_TRUE(p.completions.lock()->response_resources.empty());
}

TEST(RemoteStatus, HandlerAloneIgnoresForeignRequestsAndReportsFailures) {
    RemotePair p;
    ev::RequestReceived request;
    request.path = "/status";
    request.destination_hash = p.remote.management_destination;
    request.link_id.bytes.fill(0x42);
    LogCapture log(kRemoteMgmtTarget);
    // No such link: the send fails and is logged.
    EXPECT_FALSE(handle_remote_status(p.remote, *p.a, &p.completions, request));
    EXPECT_EQ(log.count("remote status: failed to send response: "), 1u);

    // Another destination with its own "/status", or another path: ignored without a word.
    ev::RequestReceived elsewhere = request;
    elsewhere.destination_hash.bytes[0] ^= 1;
    ev::RequestReceived longer = request;
    longer.path = "/status/";
    EXPECT_FALSE(handle_remote_status(p.remote, *p.a, &p.completions, elsewhere));
    EXPECT_FALSE(handle_remote_status(p.remote, *p.a, &p.completions, longer));
    EXPECT_EQ(log.count("remote status"), 1u);
}

TEST(SharedCounters, SumWrapsAndAnEmptyListIsZero) {
    SharedCounterList list;
    EXPECT_EQ(sum_shared_counters(list), 0u);
    counter(list, std::numeric_limits<std::uint64_t>::max());
    counter(list, 2);
    sync_ext::lock_or_recover(list)->push_back(nullptr);
    EXPECT_EQ(sum_shared_counters(list), 1u);
}

}  // namespace
