// The engine installed in a real driver (A), with a client node (B) attached to A's shared
// instance uploading a message over a link: stored on A's disk and proven to B.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "daemon/src/engine/engine.hpp"
#include "daemon/tests/engine_harness.hpp"
#include "daemon/tests/engine_on_driver.hpp"
#include "std/tests/two_drivers.hpp"

namespace pelmard::test {
namespace {

using vorlane_std::test::Side;

// Once the engine on A has registered its propagation destination (at its first hook) and
// announced it, a link from B to it; none when it did not come up in time.
std::optional<LinkId> link_to_engine(vorlane_std::test::TwoDrivers& pair) {
    using vorlane_std::test::kTwoDriversBound;
    const auto propagation = vorlane_core::destination_hash_from_name_and_identity(
        vorlane_core::name_hash("umbel", {"propagation"}), pair.a_identity.hash());
    if (!vorlane_std::test::wait_until(
            [&] {
                return pair.with_core(
                    Side::A, [&](auto& core) { return core.destinations.contains(propagation); });
            },
            kTwoDriversBound) ||
        !pair.announce_and_wait(Side::A, propagation))
        return std::nullopt;
    const auto link = pair.with_core(Side::B, [&](auto& core) -> std::optional<LinkId> {
        auto opened = core.open_link(propagation, pair.a_identity.ed25519_public());
        if (!opened || !pair.send(Side::B, std::move(opened->output))) return std::nullopt;
        return opened->link_id;
    });
    if (!link) return std::nullopt;
    const bool up = vorlane_std::test::wait_until(
        [&] {
            return pair.with_core(Side::B, [&](auto& core) {
                const auto* l = core.get_link(*link);
                return l && l->state == vorlane_core::LinkState::Active;
            });
        },
        kTwoDriversBound);
    return up ? link : std::nullopt;
}

TEST(EngineDrivers, ClientUploadThroughRealDrivers) {
    vorlane_std::test::TwoDrivers pair;
    vorlane_std::test::TempDir dir;
    PropagationEngine* seen = install_engine(pair, dir, 0);
    ASSERT_NE(seen, nullptr);
    std::atomic<int> proofs{0};
    pair.set_processor(Side::B, std::make_unique<vorlane_std::test::HookFns>(
                                    [&](auto&, const vorlane_std::driver::NodeEvent& e) {
                                        if (std::holds_alternative<ev::LinkDeliveryConfirmed>(e))
                                            ++proofs;
                                        return vorlane_core::NodeOutput{};
                                    }));
    ASSERT_TRUE(pair.start());
    const auto up = link_to_engine(pair);
    ASSERT_TRUE(up.has_value());
    const LinkId link = *up;

    const Bytes data = umbel_data_of(300, 7);
    pair.with_core(Side::B, [&](auto& core) {
        auto sent = core.send_on_link(
            link, vorlane_umbel::encode_upload(data, vorlane_umbel::PropagationStamp{}, 1.0));
        ASSERT_TRUE(sent.has_value());
        EXPECT_TRUE(pair.send(Side::B, std::move(sent->output)));
    });
    ASSERT_TRUE(vorlane_std::test::wait_until([&] { return proofs.load() == 1; },
                                              vorlane_std::test::kTwoDriversBound));
    const bool stored = pair.with_core(Side::A, [&](auto&) {
        return seen->state() && seen->state()->node.message_store.contains(message_id_of(data));
    });
    EXPECT_TRUE(stored);
    EXPECT_TRUE(pair.stop());
}

// On a real driver the engine hears the end of a link it closed itself, as of any other: a
// client that had its offer answered, then sends an upload in the peer-sync form, is closed,
// and nothing of its link stays with the engine.
TEST(EngineDrivers, ALinkTheEngineClosesIsForgottenOnARealDriver) {
    vorlane_std::test::TwoDrivers pair;
    vorlane_std::test::TempDir dir;
    PropagationEngine* seen = install_engine(pair, dir, 0);
    ASSERT_NE(seen, nullptr);
    std::mutex m;
    std::optional<Bytes> answer;
    std::atomic<bool> closed{false};
    pair.set_processor(Side::B, std::make_unique<vorlane_std::test::HookFns>(
                                    [&](auto&, const vorlane_std::driver::NodeEvent& e) {
                                        if (const auto* r = std::get_if<ev::ResponseReceived>(&e)) {
                                            std::lock_guard lock(m);
                                            answer = r->data;
                                        }
                                        if (std::holds_alternative<ev::LinkClosed>(e))
                                            closed = true;
                                        return vorlane_core::NodeOutput{};
                                    }));
    ASSERT_TRUE(pair.start());
    const auto up = link_to_engine(pair);
    ASSERT_TRUE(up.has_value());
    const LinkId link = *up;
    // Any peering key will do.
    pair.with_core(Side::A, [&](auto&) { seen->state()->node.peering_cost = 0; });
    const Identity offerer = Identity::create();
    Hash32 fresh{};
    fresh.fill(0x42);
    pair.with_core(Side::B, [&](auto& core) {
        auto identified = core.identify_on_link(link, offerer);
        ASSERT_TRUE(identified.has_value());
        EXPECT_TRUE(pair.send(Side::B, std::move(*identified)));
        const Bytes offer = vorlane_umbel::encode_offer_request(
            {}, std::vector<vorlane_umbel::TransientId>{vorlane_umbel::TransientId(fresh)});
        auto sent = core.send_request(link, "/offer", ByteView(offer));
        ASSERT_TRUE(sent.has_value());
        EXPECT_TRUE(pair.send(Side::B, std::move(sent->output)));
    });
    ASSERT_TRUE(vorlane_std::test::wait_until(
        [&] {
            std::lock_guard lock(m);
            return answer.has_value();
        },
        vorlane_std::test::kTwoDriversBound));
    EXPECT_EQ(*answer, (Bytes{0xc3}));
    EXPECT_TRUE(pair.with_core(Side::A, [&](auto&) { return seen->holds_link(link); }));

    // Two messages in one packet: the form of a peer's sync, which a plain upload may not take.
    std::vector<Bytes> entries;
    for (std::uint8_t i = 0; i < 2; ++i) {
        Bytes e = umbel_data_of(130, i);
        e.resize(e.size() + vorlane_umbel::kPropagationStampSize);
        entries.push_back(std::move(e));
    }
    pair.with_core(Side::B, [&](auto& core) {
        auto sent = core.send_on_link(link, vorlane_umbel::encode_sync_payload(1.0, entries));
        ASSERT_TRUE(sent.has_value());
        EXPECT_TRUE(pair.send(Side::B, std::move(sent->output)));
    });
    ASSERT_TRUE(vorlane_std::test::wait_until([&] { return closed.load(); },
                                              vorlane_std::test::kTwoDriversBound));
    EXPECT_TRUE(vorlane_std::test::wait_until(
        [&] {
            return pair.with_core(Side::A, [&](auto& core) {
                return core.get_link(link) == nullptr && !seen->holds_link(link);
            });
        },
        vorlane_std::test::kTwoDriversBound));
    EXPECT_TRUE(pair.stop());
}

}  // namespace
}  // namespace pelmard::test
