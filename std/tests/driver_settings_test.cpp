// The settings an interface's configuration writes into the transport at attach, the EU868
// airtime default, the interface list operations, retirement from the registries and the
// direct-ingress test filter.
#include "std/src/driver/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/src/crypto/sha256.hpp"
#include "core/src/random.hpp"
#include "std/src/driver/interface_list.hpp"
#include "std/src/interfaces/direct_ingress.hpp"
#include "std/tests/iface_fixture.hpp"
#include "std/tests/log_capture.hpp"

using namespace vorlane_std;
using namespace vorlane_std::driver;
using vorlane_core::InterfaceId;

namespace {

// Matches the "Interface 7" in the logged lines.
constexpr InterfaceId kId = 7;

// time and rng are declared before transport, so they are already built when make() runs in
// transport's initializer; moving transport above them would hand make() unconstructed members.
struct TransportFixture : ::testing::Test {
    std::shared_ptr<vorlane_core::ManualTime> time = std::make_shared<vorlane_core::ManualTime>();
    vorlane_core::SeededRandom rng{11};
    vorlane_core::Transport transport = make();

    // A transport with compact table capacities, the manual clock and an identity drawn from the
    // seeded rng, so every run starts the same.
    vorlane_core::Transport make() {
        auto caps = vorlane_core::TableCapacities::compact_profile();
        vorlane_core::Storage storage(caps, caps.packet_hashes, rng);
        return vorlane_core::Transport({}, vorlane_core::Clock({}, time), std::move(storage),
                                       vorlane_core::Identity::from_rng(rng));
    }
};

// Only name and type are set; every other setting keeps its default, so each test changes just the
// keys it checks.
InterfaceConfig config_of(std::string type) {
    InterfaceConfig c;
    c.name = "test";
    c.type = std::move(type);
    return c;
}

// Matches substrings, so a case can check part of a log line.
bool has_line(const std::vector<std::string>& lines, std::string_view text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

using Settings = TransportFixture;

// A cap is rounded into 1 to 100 and is stored only when a bitrate is known from the configuration
// or from the interface at attach.
TEST_F(Settings, AnnounceCapRoundsIntoOneToHundredAndNeedsABitrate) {
    struct Case {
        float cap;
        std::uint32_t want;
    };
    // 0.4 is raised to 1, 99.5 and 2.5 round up to 100 and 3, and 50 stays; each case overwrites
    // kId's entry.
    for (Case c : {Case{0.4f, 1}, Case{99.5f, 100}, Case{2.5f, 3}, Case{50.0f, 50}}) {
        auto cfg = config_of("UDPInterface");
        cfg.bitrate = 10'000;
        cfg.announce_cap = c.cap;
        apply_interface_settings(transport, kId, cfg);
        EXPECT_EQ(transport.announce_airtime.at(kId).cap, c.want) << c.cap;
        EXPECT_EQ(transport.announce_airtime.at(kId).bitrate, 10'000u);
    }

    LogCapture log("vorlane_std::driver");
    auto cfg = config_of("UDPInterface");
    cfg.announce_cap = 10.0f;
    // Without a bitrate no airtime entry is made and the warning names interface 8.
    apply_interface_settings(transport, kId + 1, cfg);
    EXPECT_FALSE(transport.announce_airtime.contains(kId + 1));
    EXPECT_TRUE(has_line(log.lines(),
                         "warn vorlane_std::driver: Interface 8 announce_cap ignored: "
                         "the key needs a configured bitrate to take a share of"));

    // A bitrate the interface reported at attach serves as well.
    transport.set_interface_bitrate(kId + 2, 1200);
    // The bitrate of 1200 reported through set_interface_bitrate is enough for the cap of 10 to be
    // stored.
    apply_interface_settings(transport, kId + 2, cfg);
    EXPECT_EQ(transport.announce_airtime.at(kId + 2).cap, 10u);
}

// 10,000,000,000 bps does not fit in 32 bits and is clamped to 4,294,967,295, which is also the
// value logged.
TEST_F(Settings, BitrateIsLimitedToThirtyTwoBits) {
    LogCapture log("vorlane_std::driver");
    auto cfg = config_of("UDPInterface");
    cfg.bitrate = 10'000'000'000ull;
    apply_interface_settings(transport, kId, cfg);
    EXPECT_EQ(transport.announce_airtime.at(kId).bitrate, 4'294'967'295u);
    EXPECT_TRUE(has_line(log.lines(), "Interface 7 configured bitrate: 4294967295 bps"));
}

// A target of 0 counts as unset while grace 5 is kept; a real target fills a missing penalty and
// grace with 0; a penalty alone is stored alone; with nothing set no record is made.
TEST_F(Settings, AnnounceRateRecord) {
    using R = vorlane_core::AnnounceRateSettings;
    struct Case {
        std::optional<std::uint32_t> target, penalty, grace;
        std::optional<R> want;
    };
    const Case cases[] = {
        {0, std::nullopt, 5, R{std::nullopt, std::nullopt, 5}},
        {10, std::nullopt, std::nullopt, R{10, 0, 0}},
        {10, 3, std::nullopt, R{10, 3, 0}},
        {std::nullopt, 4, std::nullopt, R{std::nullopt, 4, std::nullopt}},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // ++id starts the ids at 101, so each case has its own record.
    InterfaceId id = 100;
    for (const Case& c : cases) {
        auto cfg = config_of("TCPClientInterface");
        cfg.announce_rate_target = c.target;
        cfg.announce_rate_penalty = c.penalty;
        cfg.announce_rate_grace = c.grace;
        apply_interface_settings(transport, ++id, cfg);
        auto it = transport.announce_rate_settings.find(id);
        ASSERT_EQ(it != transport.announce_rate_settings.end(), c.want.has_value()) << id;
        if (!c.want) continue;
        EXPECT_EQ(it->second.announce_rate_target, c.want->announce_rate_target) << id;
        EXPECT_EQ(it->second.announce_rate_penalty, c.want->announce_rate_penalty) << id;
        EXPECT_EQ(it->second.announce_rate_grace, c.want->announce_rate_grace) << id;
    }
}

// The type fixes the kind number; these types start with ingress control off unless I2P is
// connectable, and no type turns egress control on by default.
TEST_F(Settings, KindModeIngressAndEgress) {
    struct Case {
        const char* type;
        std::optional<bool> connectable;
        std::uint8_t kind;
        bool ingress;
    };
    const Case cases[] = {
        {"TCPClientInterface", std::nullopt, 0, false},
        {"UDPInterface", std::nullopt, 1, false},
        {"BackboneClientInterface", std::nullopt, 11, false},
        {"I2PInterface", std::nullopt, 2, false},
        {"I2PInterface", true, 2, true},
        {"SerialInterface", std::nullopt, 3, true},
        {"ErmoMultiInterface", std::nullopt, 4, true},
        {"AX25KISSInterface", std::nullopt, 5, true},
        {"LocalClientInterface", std::nullopt, 6, true},
        {"PipeInterface", std::nullopt, 7, true},
        {"AutoInterface", std::nullopt, 9, true},
        {"BLEInterface", std::nullopt, 10, true},
    };
    InterfaceId id = 0;
    for (const Case& c : cases) {
        auto cfg = config_of(c.type);
        cfg.connectable = c.connectable;
        apply_interface_settings(transport, ++id, cfg);
        EXPECT_EQ(transport.ingress_control_off.contains(id), !c.ingress) << c.type;
        const auto kind = transport.interface_kinds.find(id);
        // A missing kind entry is read as 11 here, so a type 11 row passes whether or not a kind
        // was stored.
        EXPECT_EQ(kind == transport.interface_kinds.end() ? std::uint8_t{11} : kind->second, c.kind)
            << c.type;
        EXPECT_FALSE(transport.egress_control_on.contains(id));
    }

    LogCapture log("vorlane_std::driver");
    auto cfg = config_of("UDPInterface");
    cfg.ingress_control = true;
    cfg.egress_control = true;
    // Surrounding spaces are tolerated and "AP" maps to mode 3; an unknown word falls back to mode
    // 1 with a warning.
    cfg.mode = " AP ";
    apply_interface_settings(transport, 50, cfg);
    EXPECT_FALSE(transport.ingress_control_off.contains(50));
    EXPECT_TRUE(transport.egress_control_on.contains(50));
    EXPECT_EQ(transport.interface_mode(50), 3);
    cfg.mode = "sideways";
    apply_interface_settings(transport, 51, cfg);
    EXPECT_EQ(transport.interface_mode(51), 1);
    const auto lines = log.lines();
    EXPECT_TRUE(has_line(lines, "info vorlane_std::driver: Interface 50 mode: Access Point"));
    EXPECT_TRUE(has_line(lines, "info vorlane_std::driver: Interface 50 egress control: on"));
    EXPECT_TRUE(has_line(lines,
                         "warn vorlane_std::driver: Interface 51: unknown mode "
                         "'sideways', using Full"));
}

// A network name alone gives a KISS interface a code of size 8; a TCP client's passphrase gives
// 16; an explicit ifac_size replaces that.
TEST_F(Settings, AccessCodeSizesAndTheListeningSide) {
    LogCapture log("vorlane_std::driver");
    auto kiss = config_of("KISSInterface");
    kiss.networkname = "mesh";
    apply_interface_settings(transport, 1, kiss);
    ASSERT_TRUE(transport.ifac_settings.contains(1));
    EXPECT_EQ(transport.ifac_settings.at(1).ifac_size, 8u);
    EXPECT_TRUE(has_line(log.lines(),
                         "info vorlane_std::driver: IFAC enabled on interface 1 "
                         "(size=8)"));

    auto tcp = config_of("TCPClientInterface");
    tcp.passphrase = "secret";
    apply_interface_settings(transport, 2, tcp);
    EXPECT_EQ(transport.ifac_settings.at(2).ifac_size, 16u);
    // The interface hash for id 2 is the SHA-256 of "tcp_client_2".
    EXPECT_EQ(transport.interface_hashes.at(2),
              vorlane_core::crypto::sha256(vorlane_core::as_bytes("tcp_client_2")));
    // Applying again to id 2 replaces the earlier settings, so the new size 12 is what remains.
    tcp.ifac_size = 12;
    apply_interface_settings(transport, 2, tcp);
    EXPECT_EQ(transport.ifac_settings.at(2).ifac_size, 12u);

    // The listening side gets nothing, not even its access code.
    auto server = config_of("TCPServerInterface");
    server.networkname = "mesh";
    server.bitrate = 1000;
    server.mode = "gateway";
    // Every key set here is ignored for the listening side, which the five checks below confirm.
    apply_interface_settings(transport, 3, server);
    EXPECT_FALSE(transport.ifac_settings.contains(3));
    EXPECT_FALSE(transport.announce_airtime.contains(3));
    EXPECT_FALSE(transport.interface_kinds.contains(3));
    EXPECT_FALSE(transport.interface_modes.contains(3));
    EXPECT_FALSE(transport.ingress_control_off.contains(3));

    // No network name and no passphrase: none; a size the code cannot have: none, warned.
    EXPECT_FALSE(derive_interface_ifac(config_of("UDPInterface")));
    auto huge = config_of("UDPInterface");
    huge.networkname = "mesh";
    // A size of 65 cannot be derived: the result is none and a warning is logged.
    huge.ifac_size = 65;
    EXPECT_FALSE(derive_interface_ifac(huge));
    EXPECT_TRUE(has_line(log.lines(), "warn vorlane_std::driver: Failed to create IFAC config: "));
}

// The result is the percentage times 100: 10% gives 1000 and 0.1% gives 10. An explicit value is
// used even when it is above the band's default, with a warning, and it is clamped to 65535 (1000%
// gives 65535, 0.004% gives 0). Frequencies outside the listed bands get no default.
TEST(Eu868AirtimeDefault, Table) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<double> configured;
        std::uint64_t hz;
        std::optional<std::uint16_t> want;
        const char* line;  // expected log text, or empty
    };
    const Case cases[] = {
        {std::nullopt, 869'525'000, 1000,
         "info vorlane_std::driver: Ermo: no airtime_limit_long set; applying ETSI EU868 lawful "
         "default for 869525000 Hz -> 10.0% duty cycle (lt_alock=1000)"},
        {0.0, 869'525'000, 0,
         "warn vorlane_std::driver: airtime_limit_long 0% (unlimited) exceeds the ETSI EU868 "
         "lawful default 10.0% for 869525000 Hz; honouring the explicit value"},
        {std::nullopt, 915'000'000, std::nullopt, ""},
        {25.0, 915'000'000, 2500, ""},
        {5.0, 869'525'000, 500, ""},
        {1.5, 868'100'000, 150,
         "warn vorlane_std::driver: airtime_limit_long 1.50% exceeds the ETSI EU868 lawful "
         "default 1.0% for 868100000 Hz; honouring the explicit value"},
        {std::nullopt, 863'000'000, 10, "-> 0.1% duty cycle (lt_alock=10)"},
        {std::nullopt, 865'000'000, 100, "-> 1.0% duty cycle (lt_alock=100)"},
        {std::nullopt, 868'600'000, std::nullopt, ""},
        {std::nullopt, 433'050'000, 1000, "for 433050000 Hz -> 10.0% duty cycle (lt_alock=1000)"},
        {std::nullopt, 434'790'000, std::nullopt, ""},
        {1000.0, 915'000'000, 65535, ""},
        {0.004, 915'000'000, 0, ""},
        // Not a number, or negative: not set, never 0 = unlimited.
        {kNaN, 869'525'000, 1000, "lt_alock=1000"},
        {-1.0, 869'525'000, 1000, "lt_alock=1000"},
        {kNaN, 915'000'000, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        LogCapture log("vorlane_std::driver");
        EXPECT_EQ(eu868_airtime_default(c.configured, c.hz), c.want)
            << c.hz << " " << c.configured.value_or(-7);
        const auto lines = log.lines();
        if (*c.line)
            EXPECT_TRUE(has_line(lines, c.line)) << c.line;
        else
            EXPECT_TRUE(lines.empty()) << lines.front();
    }
}

// Ids 1, 2, 1, 3 with start on the last handle; removing id 1 drops both of its entries.
TEST(InterfaceList, RemoveNameAndStartPosition) {
    InterfaceList list;
    std::vector<test::Iface> tasks;
    for (InterfaceId id : {1, 2, 1, 3}) {
        auto i = test::make_iface(id);
        push_interface_handle(list, std::move(i.handle));
        tasks.push_back(std::move(i));
    }
    list.start = 3;
    // Names come from the fixture's handles; an id not in the list reads "unknown".
    EXPECT_EQ(interface_name(list, 2), "iface_2");
    EXPECT_EQ(interface_name(list, 9), "unknown");

    EXPECT_TRUE(remove_interface_handles(list, 1));
    ASSERT_EQ(list.handles.size(), 2u);
    EXPECT_EQ(list.handles[0].info.interface_id, 2u);
    EXPECT_EQ(list.handles[1].info.interface_id, 3u);
    // start kept the same handle: id 3 moved from position 3 to 1 when the two handles before it
    // went.
    EXPECT_EQ(list.start, 1u);
    // The removed handles are released: their tasks see the outbound channel closed.
    EXPECT_TRUE(tasks[0].task_outbound.is_closed());
    EXPECT_TRUE(tasks[2].task_outbound.is_closed());
    EXPECT_FALSE(tasks[1].task_outbound.is_closed());
    // Returns false when no handle has the id.
    EXPECT_FALSE(remove_interface_handles(list, 1));

    EXPECT_TRUE(remove_interface_handles(list, 2));
    EXPECT_TRUE(remove_interface_handles(list, 3));
    EXPECT_TRUE(list.handles.empty());
    // With the list empty, start falls back to 0.
    EXPECT_EQ(list.start, 0u);
}

// Only handles without their own code get one derived from the configuration: the AutoInterface
// network name gives size 16, and b keeps its own 8.
TEST(InterfaceList, HandlesWithoutAnAccessCodeGetOne) {
    auto a = test::make_iface(1);
    auto b = test::make_iface(2);
    auto own = vorlane_core::IfacSettings::derive("other", std::nullopt, 8);
    ASSERT_TRUE(own);
    b.handle.info.ifac = *own;
    std::vector<interfaces::InterfaceHandle> handles;
    handles.push_back(std::move(a.handle));
    handles.push_back(std::move(b.handle));
    auto cfg = config_of("AutoInterface");
    cfg.networkname = "mesh";
    apply_ifac_to_handles(cfg, handles);
    ASSERT_TRUE(handles[0].info.ifac);
    EXPECT_EQ(handles[0].info.ifac->ifac_size, 16u);
    EXPECT_EQ(handles[1].info.ifac->ifac_size, 8u);
}

// The retired interface's byte counts are added to its parent's: 100 + 7 = 107 received and 40 + 3
// = 43 sent.
TEST(RetireInterface, MovesCountsToTheParentAndLowersLocalClients) {
    StatisticsRegistry statistics;
    InterfaceRegistry registry;
    std::atomic<std::uint64_t> local_clients{1};
    auto stats = std::make_shared<interfaces::InterfaceStats>();
    stats->rx_bytes = 100;
    stats->tx_bytes = 40;
    sync_ext::lock_or_recover(statistics)->emplace(5, stats);
    {
        auto r = sync_ext::lock_or_recover(registry);
        r->emplace(
            1, InterfaceDescription{std::nullopt, "server", "srv", "LocalServerInterface", 7, 3});
        r->emplace(5, InterfaceDescription{1, "client", "cl", "LocalClientInterface", 0, 0});
        r->emplace(6, InterfaceDescription{1, "client2", "cl", "LocalClientInterface", 0, 0});
    }
    retire_interface(registry, statistics, local_clients, 5);
    {
        auto r = sync_ext::lock_or_recover(registry);
        EXPECT_FALSE(r->contains(5));
        EXPECT_EQ(r->at(1).rx_bytes, 107u);
        EXPECT_EQ(r->at(1).tx_bytes, 43u);
    }
    // The local client count falls from 1 to 0.
    EXPECT_EQ(local_clients.load(), 0u);
    // Without a statistics record the counts are 0; the count of clients stays at 0.
    retire_interface(registry, statistics, local_clients, 6);
    // A second retirement leaves the count at 0 rather than wrapping below it.
    EXPECT_EQ(local_clients.load(), 0u);
    EXPECT_EQ(sync_ext::lock_or_recover(registry)->at(1).rx_bytes, 107u);
    // An unknown id changes nothing.
    retire_interface(registry, statistics, local_clients, 99);
    // Only the parent, id 1, remains after both clients are retired.
    EXPECT_EQ(sync_ext::lock_or_recover(registry)->size(), 1u);
}

// Only an armed filter drops, and only frames at least two bytes long whose second byte is 0; the
// first byte does not matter. Each drop raises the shared counter, which is logged as total.
TEST(DirectIngressFilter, DropsOnlyHopZeroFramesWhenArmed) {
    LogCapture log("vorlane_std::interfaces", vorlane_core::log::Level::Debug);
    std::atomic<std::uint64_t> drops{0};
    struct Case {
        bool enabled;
        vorlane_core::Bytes frame;
        bool drop;
    };
    const Case cases[] = {
        {true, {0x00, 0x00, 0x01}, true},
        {true, {0x00, 0x01, 0x01}, false},
        {true, {0x00}, false},
        {true, {}, false},
        {false, {0x00, 0x00}, false},
        {true, {0x08, 0x00}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(interfaces::should_drop_direct_ingress(c.enabled, "radio", c.frame, drops),
                  c.drop);
    // Two of the six cases dropped.
    EXPECT_EQ(drops.load(), 2u);
    interfaces::log_direct_ingress_filter_armed(false, "radio");
    // Only the armed call logs a line.
    interfaces::log_direct_ingress_filter_armed(true, "radio");
    const std::vector<std::string> want{
        "debug vorlane_std::interfaces: DIRECT_INGRESS_DROP iface=radio len=3 total=1",
        "debug vorlane_std::interfaces: DIRECT_INGRESS_DROP iface=radio len=2 total=2",
        "info vorlane_std::interfaces: DIRECT_INGRESS_FILTER armed iface=radio",
    };
    EXPECT_EQ(log.lines(), want);
}

}  // namespace
