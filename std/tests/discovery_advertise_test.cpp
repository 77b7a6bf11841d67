/*
 * Checks how discovery advertising is derived from interface configuration and then run: which
 * configs yield an advertised interface, how the announce interval is chosen, which entry is sent
 * next, and how the advertiser is built against a node core. The pure functions are called
 * directly. The last test hands the advertiser to the loop harness on virtual time and counts
 * captured debug lines to see what was sent and in what order.
 */
#include <gtest/gtest.h>

#include "core/src/destination.hpp"
#include "std/src/discovery/advertise.hpp"
#include "std/src/discovery/discovery.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/loop_fixture.hpp"

using namespace vorlane_std;
using namespace vorlane_std::discovery;
using vorlane_core::log::Level;

namespace {

// A discoverable TCP server that passes every check. Each test changes a copy to flip one
// condition at a time.
InterfaceConfig tcp_server(std::string name = "Uplink") {
    InterfaceConfig c;
    c.name = std::move(name);
    c.type = "TCPServerInterface";
    c.discoverable = true;
    c.reachable_on = "10.0.0.1";
    c.listen_port = 4242;
    return c;
}

// Keeps matches in capture order, so tests can check both how many lines matched and which came
// first.
std::vector<std::string> matching(const LogCapture& log, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& m : log.messages())
        if (m.starts_with(prefix)) out.push_back(m);
    return out;
}

}  // namespace

TEST(DiscoveryAdvertise, FromConfig) {
    auto c = tcp_server();
    // With reachable_on cleared, the advertised address falls back to listen_ip. With both cleared
    // further down, nothing is advertised.
    c.reachable_on.reset();
    c.listen_ip = "192.0.2.7";
    c.publish_ifac = true;
    c.passphrase = "secret";
    auto a = advertised_interface_from_config(c);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->reachable_on, "192.0.2.7");
    EXPECT_EQ(a->port, 4242);
    // The config name is not copied. Without a discovery_name the advertised name stays empty.
    EXPECT_EQ(a->name, "");
    EXPECT_TRUE(a->publish_ifac);
    // The passphrase travels as ifac_netkey. No network name is set, so ifac_netname stays absent.
    EXPECT_EQ(a->ifac_netkey, "secret");
    EXPECT_FALSE(a->ifac_netname);

    c.listen_ip.reset();
    EXPECT_FALSE(advertised_interface_from_config(c));
    c = tcp_server();
    c.discoverable = false;
    EXPECT_FALSE(advertised_interface_from_config(c));

    InterfaceConfig ermo;
    ermo.type = "ErmoInterface";
    ermo.discoverable = true;
    ermo.frequency = 868000000;
    ermo.bandwidth = 125000;
    ermo.spreading_factor = 8;
    // An Ermo config without coding_rate is refused. Adding it is enough, and the rate shows up as
    // cr.
    EXPECT_FALSE(advertised_interface_from_config(ermo));
    ermo.coding_rate = 5;
    EXPECT_EQ(advertised_interface_from_config(ermo)->cr, 5);

    // A type that cannot be advertised is refused, with exactly one warning.
    LogCapture log(kDiscoveryTarget, Level::Warn);
    InterfaceConfig udp;
    udp.type = "UDPInterface";
    udp.discoverable = true;
    EXPECT_FALSE(advertised_interface_from_config(udp));
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{
                  "discovery: interface type UDPInterface is not discoverable, skipping"});
}

TEST(DiscoveryAdvertise, Intervals) {
    struct Case {
        std::optional<std::uint64_t> minutes, secs;
        std::uint64_t want;
    };
    // Minutes become seconds with a floor of 300, so 1 minute gives 300 and 10 give 600. No
    // setting gives 21600. An explicit seconds value wins over minutes and is not floored (30). ~0
    // minutes yields ~0 instead of wrapping when multiplied by 60.
    for (const Case& c : {Case{1, {}, 300}, Case{10, {}, 600}, Case{{}, {}, 21600},
                          Case{10, 30, 30}, Case{{}, 30, 30}, Case{~0ull, {}, ~0ull}}) {
        auto cfg = tcp_server();
        cfg.announce_interval = c.minutes;
        cfg.discovery_announce_interval_secs = c.secs;
        EXPECT_EQ(advertise_interval_secs(cfg), c.want);
    }
}

TEST(DiscoveryAdvertise, Choice) {
    // Builds an entry named "x" with a given interval in seconds and last send time in ms. An
    // empty last means never sent.
    auto entry = [](std::uint64_t interval, std::optional<std::uint64_t> last) {
        return AdvertiserEntry{{}, "x", interval, last};
    };
    // Never sent: the last of them first.
    std::vector<AdvertiserEntry> e{entry(60, {}), entry(60, {}), entry(60, {})};
    // All three have never been sent, so the tie goes to the last index.
    EXPECT_EQ(choose_self_advertise(e, 0), 2u);
    e[2].last_sent_ms = 0;
    EXPECT_EQ(choose_self_advertise(e, 10'000), 1u);
    e[1].last_sent_ms = 10'000;
    EXPECT_EQ(choose_self_advertise(e, 20'000), 0u);
    e[0].last_sent_ms = 20'000;
    // At 30 s entry 2 has waited 30'000 ms of its 60'000, and the others less, so nothing is due.
    // At 60 s entry 2 reaches exactly its interval and is chosen, so a wait equal to the interval
    // counts as due.
    EXPECT_EQ(choose_self_advertise(e, 30'000), std::nullopt);
    EXPECT_EQ(choose_self_advertise(e, 60'000), 2u);
    // The longest wait wins whatever the interval; an equal wait goes to the later entry.
    std::vector<AdvertiserEntry> f{entry(600, 1'000), entry(60, 5'000)};
    // Both are due. Entry 0 has waited 999'000 ms against 995'000, so it wins despite its longer
    // 600 s interval.
    EXPECT_EQ(choose_self_advertise(f, 1'000'000), 0u);
    f[0].last_sent_ms = 5'000;
    EXPECT_EQ(choose_self_advertise(f, 1'000'000), 1u);
    f[1].last_sent_ms = 999'000;
    // Entry 1 has now waited only 1'000 ms of 60'000. Only entry 0 is due, at 995'000 of 600'000.
    EXPECT_EQ(choose_self_advertise(f, 1'000'000), 0u);
}

TEST(DiscoveryAdvertise, BuildAtStart) {
    auto time = std::make_shared<vorlane_core::ManualTime>();
    auto core = test::make_node_core(time);
    vorlane_core::SeededRandom rng(9);
    const auto network = vorlane_core::Identity::from_rng(rng);

    auto plain = tcp_server("Plain");
    plain.discovery_name = "Shown";
    plain.publish_ifac = true;
    plain.passphrase = "secret";
    auto sealed = tcp_server("Sealed");
    sealed.discovery_encrypt = true;
    auto off = tcp_server("Off");
    off.enabled = false;
    // One plain config with a shown name and a published passphrase, one asking for encryption,
    // and one disabled, which must be dropped without any warning.
    const std::vector<InterfaceConfig> configs{plain, sealed, off};

    {
        LogCapture log("vorlane_std::driver", Level::Warn);
        // Without a network identity the sealed config is skipped with a warning, leaving only
        // Plain. A requested job interval of 0 comes back as 1.
        auto adv = build_discovery_advertiser(configs, *core, std::nullopt, 0, rng);
        ASSERT_TRUE(adv);
        ASSERT_EQ(adv->entries.size(), 1u);
        EXPECT_EQ(adv->entries[0].name, "Shown");
        // The leading byte of the app data differs between plain and encrypted entries: 0x00 here,
        // 0x02 for Sealed below.
        EXPECT_EQ(adv->entries[0].app_data[0], 0x00);
        EXPECT_EQ(adv->job_interval_secs, 1u);
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{
                      "discovery: interface Plain publishes its IFAC passphrase in clear "
                      "announces; anyone who hears them can use it (set discovery_encrypt with a "
                      "network_identity to limit it)",
                      "discovery: interface Sealed requests discovery_encrypt but no "
                      "network_identity is configured, skipping"}));
        // The destination is on the transport identity, registered with the node core.
        const auto transport = sync_ext::lock_or_recover(*core)->transport.identity;
        auto d = vorlane_core::Destination::create(transport, vorlane_core::Direction::In,
                                                   vorlane_core::DestinationType::Single,
                                                   "vozurerezozu", {"discovery", "interface"});
        EXPECT_EQ(adv->destination_hash, d->hash);
        // What goes out decodes, with the node's transport id and flag.
        auto r = vorlane_core::discovery::decode(adv->entries[0].app_data, {}, 14);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->transport_id, transport.hash());
        EXPECT_EQ(r->ifac_netkey, "secret");
    }
    {
        LogCapture log("vorlane_std::driver", Level::Warn);
        // With a network identity both entries are built in config order. The sealed one decodes
        // through decode_with_key, and no warning about Sealed is logged.
        auto adv = build_discovery_advertiser(configs, *core, network, 5, rng);
        ASSERT_TRUE(adv);
        ASSERT_EQ(adv->entries.size(), 2u);
        EXPECT_EQ(adv->entries[0].app_data[0], 0x00);
        EXPECT_EQ(adv->entries[1].app_data[0], 0x02);
        EXPECT_EQ(adv->entries[1].name, "Sealed");
        EXPECT_TRUE(
            vorlane_core::discovery::decode_with_key(adv->entries[1].app_data, {}, 14, network));
        EXPECT_EQ(matching(log, "discovery: interface Sealed").size(), 0u);
    }
    // A list whose only config is disabled gives no advertiser at all.
    EXPECT_FALSE(build_discovery_advertiser(std::vector{off}, *core, std::nullopt, 5, rng));
}

// The loop's self-advertise branch: one announce per run, the deadline moving on every run.
TEST(DiscoveryAdvertise, LoopAnnouncesOneEntryPerRun) {
    test::LoopHarness h;
    vorlane_core::SeededRandom rng(4);
    std::vector<InterfaceConfig> configs;
    for (const char* name : {"First", "Second", "Third"}) {
        auto c = tcp_server(name);
        c.discovery_announce_interval_secs = 60;
        configs.push_back(c);
    }
    // Job interval 10 s, so the first self-advertise run falls at 10 s. Each entry's own interval
    // is 60 s.
    auto adv = build_discovery_advertiser(configs, *h.node, std::nullopt, 10, rng);
    ASSERT_TRUE(adv);
    LogCapture log("vorlane_std::driver", Level::Debug);
    auto in = h.inputs();
    in.advertiser = std::move(adv);
    h.start(std::move(in));
    const std::string_view prefix = "discovery: self-advertised interface";
    h.run_until(9'999);
    EXPECT_TRUE(matching(log, prefix).empty());
    // Runs at 10, 20 and 30 s send Third, Second and First, taking never-sent entries last index
    // first. At 40 and 50 s every entry is still inside its 60 s.
    for (std::uint64_t t : {10'000, 20'000, 30'000, 40'000, 50'000})
        h.run_until(t);
    const auto sent = matching(log, prefix);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[0].starts_with("discovery: self-advertised interface \"Third\" ("));
    EXPECT_TRUE(sent[1].starts_with("discovery: self-advertised interface \"Second\" ("));
    EXPECT_TRUE(sent[2].starts_with("discovery: self-advertised interface \"First\" ("));
    // Nothing was due at 40 s and 50 s, yet the branch ran and moved on: at 70 s the first
    // sent is due again.
    h.run_until(70'000);
    // Third, sent at 10 s, comes due at exactly 70 s. A run at 60 s would find it 10 s short.
    EXPECT_EQ(matching(log, prefix).size(), 4u);
    EXPECT_TRUE(
        matching(log, prefix)[3].starts_with("discovery: self-advertised interface \"Third\""));
    h.stop();
}
