// Two drivers in this process, each running an ErmoInterface section on a pseudo-terminal
// whose far end is a fake modem; a test "air" passes every data frame one modem is given to
// the other, after the RSSI and SNR reports a real modem sends first. Announces cross both
// ways, a link carries a near-full packet both ways byte for byte, and the RPC statistics show
// the interface up with the figures of a channel-time report.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "core/src/ermo/commands.hpp"
#include "std/src/driver/builder.hpp"
#include "std/src/rpc/stats.hpp"
#include "std/tests/ermo_fake_modem.hpp"
#include "std/tests/two_drivers.hpp"

namespace vorlane_std {
namespace {

namespace fs = std::filesystem;
namespace ev = vorlane_core::node_event;
using namespace vorlane_std::test;
using driver::GaldenNode;
using driver::GaldenNodeBuilder;
using driver::StdNodeCore;
using testing::FakeErmo;
using testing::kiss_frame;
using vorlane_core::Bytes;

constexpr auto kBound = std::chrono::milliseconds(30'000);

// Relays data frames between two modems until destroyed.
class Air {
public:
    Air(FakeErmo& a, FakeErmo& b) : a_(a), b_(b), thread_([this] { run(); }) {}
    ~Air() {
        stop_ = true;
        thread_.join();
    }
    std::size_t largest() const { return largest_.load(); }

private:
    void relay(FakeErmo& from, FakeErmo& to) {
        auto d = from.next_data(std::chrono::milliseconds(2));
        if (!d) return;
        largest_ = std::max(largest_.load(), d->packet.size());
        Bytes out = kiss_frame(vorlane_core::ermo::REPORT_RSSI, {110});
        const Bytes snr = kiss_frame(vorlane_core::ermo::REPORT_SNR, {36});
        const Bytes data = kiss_frame(vorlane_core::ermo::CMD_DATA, d->packet);
        out.insert(out.end(), snr.begin(), snr.end());
        out.insert(out.end(), data.begin(), data.end());
        to.write(out);
    }
    void run() {
        while (!stop_) {
            relay(a_, b_);
            relay(b_, a_);
        }
    }
    FakeErmo& a_;
    FakeErmo& b_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> largest_{0};
    std::thread thread_;
};

GaldenNode node_on(const fs::path& storage, const std::string& port) {
    InterfaceConfig c;
    c.name = "Radio";
    c.type = "ErmoInterface";
    c.port = port;
    c.frequency = 868'100'000;
    c.bandwidth = 125'000;
    c.spreading_factor = 7;
    c.coding_rate = 5;
    c.tx_power = 14;
    GaldenNodeBuilder b = GaldenNodeBuilder{}.storage_path(storage);
    b.config.emplace();
    b.extra_interfaces.push_back(std::move(c));
    b.event_channels = false;
    b.processor = std::make_unique<HookFns>([](StdNodeCore& core, const driver::NodeEvent& event) {
        if (const auto* r = std::get_if<ev::RequestReceived>(&event))
            if (auto out = core.send_response(r->link_id, r->request_id, r->data))
                return std::move(*out);
        return vorlane_core::NodeOutput{};
    });
    auto node = std::move(b).build();
    if (!node) throw std::runtime_error(to_string(node.error()));
    return std::move(*node);
}

template <class F>
decltype(auto) locked(GaldenNode& node, F&& f) {
    auto core = sync_ext::lock_or_recover(*node.node_core);
    return std::forward<F>(f)(*core);
}

bool send(GaldenNode& node, vorlane_core::NodeOutput out) {
    return node.command_tx && node.command_tx->send(std::move(out)) == channel::SendResult::Sent;
}

// Registers an echo destination on `node` and announces it until `other` has a path.
vorlane_core::DestinationHash announce_until_heard(GaldenNode& node, GaldenNode& other,
                                                   const vorlane_core::Identity& identity) {
    auto destination = vorlane_core::Destination::create(identity, vorlane_core::Direction::In,
                                                         vorlane_core::DestinationType::Single,
                                                         "e2etest", {"radio"});
    EXPECT_TRUE(destination.has_value());
    const auto hash = destination->hash;
    locked(node, [&](StdNodeCore& core) {
        core.register_destination(std::move(*destination));
        core.register_request_handler(hash, "/echo",
                                      {vorlane_core::RequestPolicy::Kind::AllowAll, {}});
    });
    EXPECT_TRUE(wait_until(
        [&] {
            auto out =
                locked(node, [&](StdNodeCore& core) { return core.announce(hash, std::nullopt); });
            if (out) send(node, std::move(*out));
            return wait_until([&] { return other.has_path(hash); },
                              std::chrono::milliseconds(4000));
        },
        kBound));
    return hash;
}

const rpc::RpcValue* ermo_row(const rpc::RpcValue& stats) {
    const auto* list = stats.find("interfaces");
    if (!list || !list->items()) return nullptr;
    for (const auto& row : *list->items()) {
        const auto* type = row.find("type");
        if (type && type->as_str() && *type->as_str() == "ErmoInterface") return &row;
    }
    return nullptr;
}

TEST(ErmoEndToEnd, TwoNodesOverFakeModems) {
    TempDir tmp;
    FakeErmo ma, mb;
    Air air(ma, mb);
    GaldenNode da = node_on(fs::path(tmp / "a"), ma.path());
    GaldenNode db = node_on(fs::path(tmp / "b"), mb.path());
    ASSERT_TRUE(da.start().has_value());
    ASSERT_TRUE(db.start().has_value());

    const vorlane_core::Identity ia = vorlane_core::Identity::create();
    const vorlane_core::Identity ib = vorlane_core::Identity::create();
    const auto ha = announce_until_heard(da, db, ia);
    const auto hb = announce_until_heard(db, da, ib);
    ASSERT_TRUE(db.has_path(ha));
    ASSERT_TRUE(da.has_path(hb));

    // A request whose packet fills most of the 500-byte MTU, echoed back unchanged.
    auto opened =
        locked(db, [&](StdNodeCore& core) { return core.open_link(ha, ia.ed25519_public()); });
    ASSERT_TRUE(opened.has_value());
    auto established = db.await_link_established(opened->link_id);
    ASSERT_TRUE(send(db, std::move(opened->output)));
    auto up = established.wait_for(kBound);
    ASSERT_TRUE(up && up->has_value()) << "link not established";
    // MessagePack bin 16 of 360 bytes.
    Bytes body = {0xC5, 0x01, 0x68};
    for (std::size_t i = 0; i < 360; ++i)
        body.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    auto sent = locked(db, [&](StdNodeCore& core) {
        return core.send_request(opened->link_id, "/echo", vorlane_core::ByteView(body));
    });
    ASSERT_TRUE(sent.has_value());
    auto answer = db.wait_for_response(sent->request_id, opened->link_id);
    ASSERT_TRUE(send(db, std::move(sent->output)));
    auto answered = answer.wait_for(kBound);
    ASSERT_TRUE(answered && answered->has_value());
    EXPECT_EQ((*answered)->data, body);
    EXPECT_GE(air.largest(), 400u);

    // A channel-time report: 12.34 % / 5.67 % airtime, 25 % / 9 % load, noise floor -77.
    ma.write(kiss_frame(vorlane_core::ermo::REPORT_CHANNEL_STATS,
                        {0x04, 0xD2, 0x02, 0x37, 0x09, 0xC4, 0x03, 0x84, 0x60, 80, 0xFF}));
    const rpc::RpcValue* row = nullptr;
    rpc::RpcValue stats;
    ASSERT_TRUE(wait_until(
        [&] {
            stats = locked(da, [&](StdNodeCore& core) {
                return rpc::interface_stats(core, da.start_instant, *da.statistics, *da.interfaces,
                                            0);
            });
            row = ermo_row(stats);
            const auto* v = row ? row->find("airtime_short") : nullptr;
            return v && v->as_float() && *v->as_float() > 12.0;
        },
        kBound));
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(row->find("status") && row->find("status")->as_bool());
    EXPECT_TRUE(*row->find("status")->as_bool());
    const std::pair<const char*, double> figures[] = {{"airtime_short", 12.34},
                                                      {"airtime_long", 5.67},
                                                      {"channel_load_short", 25.0},
                                                      {"channel_load_long", 9.0}};
    for (const auto& [key, value] : figures) {
        const auto* v = row->find(key);
        ASSERT_TRUE(v && v->as_float()) << key;
        EXPECT_DOUBLE_EQ(*v->as_float(), value) << key;
    }
    const auto* noise = row->find("noise_floor");
    ASSERT_TRUE(noise && noise->as_int());
    EXPECT_EQ(*noise->as_int(), 80 - 157);

    EXPECT_TRUE(db.stop().has_value());
    EXPECT_TRUE(da.stop().has_value());
}

}  // namespace
}  // namespace vorlane_std
