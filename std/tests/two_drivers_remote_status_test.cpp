// Remote status between two real drivers: B opens a link through the shared-instance socket to
// A's management destination, identifies, and asks "/status"; A's loop answers from its
// dispatch. The cases and the reply readers are the in-memory test's (remote_status_util.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/src/msgpack.hpp"
#include "std/tests/remote_status_util.hpp"
#include "std/tests/two_drivers.hpp"

using namespace vorlane_std;
using namespace vorlane_std::test;
using namespace std::chrono_literals;
namespace mp = vorlane_core::msgpack;
using driver::ResponseCompletion;
using vorlane_core::Bytes;
using vorlane_core::Identity;
using vorlane_core::LinkId;

namespace {

TwoDriversOptions managed_by(const Identity& operator_id) {
    TwoDriversOptions options;
    options.b_identity = operator_id;
    options.configure_a = [allowed = operator_id.hash().hex()](driver::GaldenNodeBuilder& b) {
        b.config->galden.remote_management_enabled = true;
        b.config->galden.remote_management_allowed = {allowed};
    };
    return options;
}

class RemoteStatusOverDrivers : public testing::Test {
protected:
    void SetUp() override {
        // A's hooks see a batch after the dispatch answered its requests: by then the
        // completions count an answer that went as a resource.
        pair_.set_processor(
            Side::A, std::make_unique<HookFns>([completions = pair_.a().completions,
                                                most = most_response_resources_](
                                                   auto&, const driver::NodeEvent& event) {
                if (std::holds_alternative<vorlane_core::node_event::RequestReceived>(event))
                    for (const auto& [link, count] : completions->lock()->response_resources)
                        most->store(std::max(most->load(), count));
                return vorlane_core::NodeOutput{};
            }));
        ASSERT_TRUE(pair_.start());
        const auto destination = pair_.with_core(
            Side::A, [](driver::StdNodeCore& core) { return core.remote_management_destination; });
        ASSERT_TRUE(destination.has_value());
        management_ = *destination;
        ASSERT_TRUE(pair_.announce_and_wait(Side::A, management_));
    }

    // B's link to the management destination, established and identified as `who`.
    LinkId link_as(const Identity& who) {
        auto opened = pair_.with_core(Side::B, [&](driver::StdNodeCore& core) {
            return core.open_link(management_, pair_.a_identity.ed25519_public());
        });
        EXPECT_TRUE(opened.has_value());
        if (!opened) return {};
        auto established = pair_.b().await_link_established(opened->link_id);
        EXPECT_TRUE(pair_.send(Side::B, std::move(opened->output)));
        const auto answer = established.wait_for(kTwoDriversBound);
        EXPECT_TRUE(answer && answer->has_value()) << "link not established";
        auto identified = pair_.with_core(Side::B, [&](driver::StdNodeCore& core) {
            return core.identify_on_link(opened->link_id, who);
        });
        EXPECT_TRUE(identified.has_value());
        if (identified) {
            EXPECT_TRUE(pair_.send(Side::B, std::move(*identified)));
        }
        return opened->link_id;
    }

    // Sends the request through B's loop; the wait for its answer.
    ResponseCompletion request(const LinkId& link, std::string_view path,
                               const std::optional<Bytes>& data = std::nullopt) {
        std::optional<vorlane_core::ByteView> view;
        if (data) view = vorlane_core::ByteView(*data);
        auto sent = pair_.with_core(Side::B, [&](driver::StdNodeCore& core) {
            return core.send_request(link, path, view);
        });
        if (!sent) throw std::runtime_error("request not sent");
        auto wait = pair_.b().wait_for_response(sent->request_id, link);
        EXPECT_TRUE(pair_.send(Side::B, std::move(sent->output)));
        return wait;
    }

    // The answer's data; none when no answer came within the bound or the request failed
    // (the output says which).
    static std::optional<Bytes> answer(ResponseCompletion& wait) {
        auto answered = wait.wait_for(kTwoDriversBound);
        if (!answered) {
            ADD_FAILURE() << "no answer within " << kTwoDriversBound.count() << " ms";
            return std::nullopt;
        }
        if (!answered->has_value()) {
            ADD_FAILURE() << "the request failed: kind " << static_cast<int>(answered->error().kind)
                          << ", reason " << static_cast<int>(answered->error().reason);
            return std::nullopt;
        }
        return (*answered)->data;
    }

    std::size_t link_table_size() {
        return pair_.with_core(Side::A, [](driver::StdNodeCore& core) {
            return core.transport.storage.link_table_keys().size();
        });
    }

    Identity operator_ = Identity::create();
    Identity stranger_ = Identity::create();
    TwoDrivers pair_{managed_by(operator_)};
    vorlane_core::DestinationHash management_;
    std::shared_ptr<std::atomic<std::uint32_t>> most_response_resources_ =
        std::make_shared<std::atomic<std::uint32_t>>(0);
};

TEST_F(RemoteStatusOverDrivers, AnswersWhatTheRequestDataAsksFor) {
    // Forwarded links in A's table, live for minutes, so the count is not trivially 0.
    pair_.with_core(Side::A, [](driver::StdNodeCore& core) {
        for (std::uint8_t i = 1; i <= 3; ++i) {
            vorlane_core::LinkEntry entry;
            entry.timestamp = core.now_ms();
            entry.validated = true;
            core.transport.storage.insert_link_entry(LinkId{{i}}, entry);
        }
    });
    const LinkId link = link_as(operator_);
    for (const auto& c : status_request_cases()) {
        SCOPED_TRACE(c.name);
        auto wait = request(link, "/status", c.data);
        const auto response = answer(wait);
        ASSERT_TRUE(response.has_value());
        const mp::Value reply = decode_reply(*response);
        const auto* items = std::get_if<mp::Value::Array>(&reply.v);
        ASSERT_NE(items, nullptr);
        ASSERT_EQ(items->size(), c.link_count ? 2u : 1u);
        // A's own interfaces: the shared instance it serves and B's connection to it.
        EXPECT_EQ(interface_names(items->front()).size(), 2u);
        if (c.link_count) {
            EXPECT_EQ(link_table_size(), 3u);
            EXPECT_EQ(items->back(), (mp::Value{std::uint64_t{3}}));
        }
    }
    EXPECT_EQ(most_response_resources_->load(), 0u);
}

// A request that gets no answer is followed by one that does: the stream keeps their order,
// so once the later answer is in, an answer to the earlier one would have come before it.
TEST_F(RemoteStatusOverDrivers, OtherPathsAndOtherIdentitiesGetNothing) {
    const LinkId link = link_as(operator_);
    const LinkId foreign = link_as(stranger_);
    std::vector<ResponseCompletion> unanswered;
    for (const char* path : {"/stat", "/status/x", "/statuS"})
        unanswered.push_back(request(link, path));
    unanswered.push_back(request(foreign, "/status", Bytes{0x91, 0xC3}));

    auto last = request(link, "/status");
    EXPECT_TRUE(answer(last).has_value());
    for (auto& wait : unanswered)
        EXPECT_FALSE(wait.wait_for(0ms).has_value());
    // The stranger's request met an established, identified link.
    const auto seen = pair_.with_core(Side::A, [&](driver::StdNodeCore& core) {
        const Identity* remote = core.remote_identity(foreign);
        return remote ? std::optional(remote->hash()) : std::nullopt;
    });
    EXPECT_EQ(seen, std::optional(stranger_.hash()));
}

TEST_F(RemoteStatusOverDrivers, ALargeAnswerGoesAsAResourceAndIsCounted) {
    const LinkId link = link_as(operator_);
    // A link over the local socket carries packets as large as the socket's frames: the
    // answer outgrows one with rows (several hundred bytes each) for interfaces that the
    // transport lists with no task behind them, and stays under the largest resource.
    std::uint32_t mdu = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            return pair_.with_core(Side::A, [&](driver::StdNodeCore& core) {
                const vorlane_core::Link* l = core.get_link(link);
                if (!l || l->state != vorlane_core::LinkState::Active) return false;
                mdu = vorlane_core::Link::mdu(l->mtu);
                return true;
            });
        },
        kTwoDriversBound));
    const std::size_t rows = mdu / 400;
    pair_.with_core(Side::A, [&](driver::StdNodeCore& core) {
        for (std::size_t i = 0; i < rows; ++i)
            core.transport.register_interface(1000 + i, fmt::format("TCPClientInterface[{}]", i));
    });
    auto wait = request(link, "/status", Bytes{0x91, 0xC3});
    const auto response = answer(wait);
    ASSERT_TRUE(response.has_value());
    EXPECT_GT(response->size(), mdu);
    const mp::Value reply = decode_reply(*response);
    const auto* items = std::get_if<mp::Value::Array>(&reply.v);
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->size(), 2u);
    const auto names = interface_names(items->front());
    EXPECT_EQ(names.size(), rows + 2);
    EXPECT_NE(
        std::find(names.begin(), names.end(), fmt::format("TCPClientInterface[{}]", rows - 1)),
        names.end());

    // Counted while the transfer ran, settled by its completion.
    EXPECT_EQ(most_response_resources_->load(), 1u);
    EXPECT_TRUE(
        wait_until([&] { return pair_.a().completions->lock()->response_resources.empty(); },
                   kTwoDriversBound));
}

}  // namespace
