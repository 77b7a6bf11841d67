// Building a node in temporary directories: the built-in configuration, the transport identity
// across rebuilds, the identity file that must never be replaced, table capacities, the
// discovery network identity, interface order, and how the builder's overrides resolve.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "std/src/driver/builder.hpp"
#include "std/src/storage/storage.hpp"
#include "std/tests/scoped_env.hpp"
#include "std/tests/storage_test_util.hpp"

using namespace vorlane_std;
using namespace vorlane_std::driver;
namespace fs = std::filesystem;
using vorlane_core::log::Level;
using vorlane_std::test::mode_of;
using vorlane_std::test::read_bytes;
using vorlane_std::test::ScopedEnv;
using vorlane_std::test::TempDir;
using vorlane_std::test::write_bytes;

namespace {

// Only the name varies between the interfaces these tests build, and the order test compares
// nothing but names, so every one shares the same fixed type.
InterfaceConfig interface_named(std::string name) {
    InterfaceConfig c;
    c.name = std::move(name);
    c.type = "TCPClientInterface";
    return c;
}

// Sets the process file-creation mask for the scope and restores the previous mask on destruction;
// umask returns the old mask, which the constructor stores.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// Each test gets a fresh TempDir, and storage() names a subdirectory that is not created in
// advance, so a test can check whether a build touched the disk at all.
class DriverBuilderTest : public testing::Test {
protected:
    fs::path storage() const { return test::root(tmp_) / "storage"; }

    // The builder points at the temporary storage directory and carries no configuration of its
    // own; the overload emplaces a default Config and replaces only its galden section.
    GaldenNodeBuilder builder() const { return GaldenNodeBuilder{}.storage_path(storage()); }
    GaldenNodeBuilder builder(GaldenConfig galden) const {
        GaldenNodeBuilder b = builder();
        b.config.emplace().galden = std::move(galden);
        return b;
    }

    // Turns a failed build into an exception carrying the error text, so a test that expects
    // success stops with the reason; tests that expect failure call build() on the builder
    // directly instead.
    GaldenNode build(GaldenNodeBuilder b) const {
        auto node = std::move(b).build();
        if (!node) throw std::runtime_error(to_string(node.error()));
        return std::move(*node);
    }

    // Takes the first 8 bytes of the transport identity's hash, hex-encoded to 16 characters,
    // which is the form the builder's log lines carry; the node core is locked only for the read.
    static std::string short_hash(const GaldenNode& node) {
        return hex_encode(
            sync_ext::lock_or_recover(*node.node_core)->transport.identity.hash().view().first(8));
    }

    TempDir tmp_;
};

// The first node lives in an inner scope and is destroyed before the rebuild, which must read the
// identity file the first build wrote rather than generate another one.
TEST_F(DriverBuilderTest, BuiltInConfigurationAndANewIdentityThenARebuildLoadsIt) {
    std::string generated;
    {
        LogCapture log(std::string(kBuilderTarget), Level::Info);
        GaldenNode node = build(builder());

        EXPECT_FALSE(node.share_instance);
        EXPECT_FALSE(node.connect_to_shared_instance);
        EXPECT_EQ(node.storage_path, storage());
        EXPECT_EQ(node.flush_interval_secs, 3600u);
        EXPECT_EQ(node.discovery_job_interval_secs, 60u);
        EXPECT_TRUE(node.discover_interfaces);
        EXPECT_TRUE(node.configured_interfaces.empty());
        EXPECT_FALSE(node.network_identity);
        EXPECT_EQ(node.control_channel_capacity, 256u);
        ASSERT_TRUE(node.event_channels);
        EXPECT_EQ(node.event_channels->control_rx.capacity(), 256u);
        EXPECT_EQ(node.event_channels->data_rx.capacity(), 128u);
        {
            auto core = sync_ext::lock_or_recover(*node.node_core);
            // The builder's own default wins over the configuration's enable_transport.
            EXPECT_FALSE(core->transport.config.transport_enabled);
            EXPECT_EQ(core->transport.config.mgmt_announce_interval_ms, 7200000u);
            EXPECT_EQ(core->max_incoming_resource_size, kDefaultMaxIncomingResourceSize);
            EXPECT_EQ(core->transport.storage.capacities(),
                      vorlane_core::TableCapacities::default_profile());
        }
        // A fresh identity is persisted as 64 bytes, readable and writable by the owner only.
        EXPECT_EQ(read_bytes(storage() / "transport_identity").size(), 64u);
        EXPECT_EQ(mode_of(storage() / "transport_identity"), 0600u);
        generated = short_hash(node);
        EXPECT_EQ(log.count("Generated new transport identity: " + generated), 1u);
    }
    LogCapture log(std::string(kBuilderTarget), Level::Info);
    // The same short hash after the rebuild proves the stored key was loaded rather than replaced,
    // and the log must say "Loaded" exactly once.
    GaldenNode again = build(builder());
    EXPECT_EQ(short_hash(again), generated);
    EXPECT_EQ(log.count("Loaded transport identity: " + generated), 1u);
}

// The file is 63 bytes, one short of the 64 a saved identity has.
TEST_F(DriverBuilderTest, ShortIdentityFileStopsTheBuildAndStaysAsItWas) {
    fs::create_directories(storage());
    const vorlane_core::Bytes short_file(63, 0x5A);
    write_bytes(storage() / "transport_identity", short_file);

    // The build must fail with a Storage error rather than generate a new key, and the final check
    // proves the bad file was left byte for byte as it was.
    auto node = builder().build();
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().kind(), DriverErrorKind::Storage);
    EXPECT_TRUE(node.error().text().starts_with("failed to load identity: ")) << node.error();
    EXPECT_EQ(read_bytes(storage() / "transport_identity"), short_file);
}

TEST_F(DriverBuilderTest, ConfigurationFileMissingOrInvalid) {
    GaldenNodeBuilder missing = builder();
    missing.config_path = test::root(tmp_) / "no-such-config";
    // A configuration path that does not exist is not an error: the built-in values apply, seen
    // here as the 3600 s flush interval.
    EXPECT_EQ(build(std::move(missing)).flush_interval_secs, 3600u);

    const fs::path bad = test::root(tmp_) / "config";
    // The temporary stream is flushed and closed at the end of this statement, before the builder
    // reads the file; the builder rejects this file with a Config error.
    std::ofstream(bad) << "[galden]\nmgmt_announce_interval_secs = 4\n";
    GaldenNodeBuilder invalid = builder();
    invalid.config_path = bad;
    auto node = std::move(invalid).build();
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().kind(), DriverErrorKind::Config);
}

// An override, when set, replaces the configured value before validation: an override of 0 fails
// even over a configured 256, and the last case passes although both configured values are 0.
TEST_F(DriverBuilderTest, ZeroChannelCapacityIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::optional<std::uint64_t> control_override, data_override;
        std::uint64_t control_config, data_config;
        const char* error;
    };
    const Case cases[] = {
        {0, std::nullopt, 256, 128, "control_channel_capacity must be at least 1"},
        {std::nullopt, 0, 256, 128, "data_channel_capacity must be at least 1"},
        {std::nullopt, std::nullopt, 0, 128, "control_channel_capacity must be at least 1"},
        {std::nullopt, std::nullopt, 256, 0, "data_channel_capacity must be at least 1"},
        // An override of 1 mends a configured 0.
        {1, 1, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        GaldenConfig galden;
        galden.control_channel_capacity = c.control_config;
        galden.data_channel_capacity = c.data_config;
        GaldenNodeBuilder b = builder(galden);
        b.control_channel_capacity = c.control_override;
        b.data_channel_capacity = c.data_override;
        auto node = std::move(b).build();
        // A null error text marks the one case that must build.
        if (c.error == nullptr) {
            ASSERT_TRUE(node) << node.error();
            EXPECT_EQ(node->event_channels->control_rx.capacity(), 1u);
            continue;
        }
        ASSERT_FALSE(node);
        EXPECT_EQ(node.error(), DriverError::config(c.error));
        // The storage directory must not exist afterwards, so capacity validation happens before
        // any directory or identity file is created.
        EXPECT_FALSE(fs::exists(storage()));
    }
}

// The profile name is matched exactly, so "Compact" and "compact " fall back to the default
// profile; a path cap replaces only the path_table field of whichever profile was chosen.
TEST_F(DriverBuilderTest, TableCapacitiesByProfileAndCap) {
    using vorlane_core::TableCapacities;
    struct Case {
        std::optional<std::string> profile;
        std::optional<std::uint64_t> path_cap;
        TableCapacities base;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, TableCapacities::default_profile()},
        {"compact", std::nullopt, TableCapacities::compact_profile()},
        {"Compact", std::nullopt, TableCapacities::default_profile()},
        {"compact ", std::nullopt, TableCapacities::default_profile()},
        {"compact", 5, TableCapacities::compact_profile()},
        {std::nullopt, 5, TableCapacities::default_profile()},
    };
    for (const Case& c : cases) {
        GaldenConfig galden;
        galden.storage_profile = c.profile;
        galden.path_table_cap = c.path_cap;
        TableCapacities expected = c.base;
        // For example, {"compact", 5} expects the compact profile with path_table set to 5 and
        // every other field unchanged.
        if (c.path_cap) expected.path_table = *c.path_cap;
        EXPECT_EQ(table_capacities(galden), expected) << c.profile.value_or("-");
    }

    // All five caps set at once on the compact profile must each override their own field and
    // reach the transport's storage in a real build.
    GaldenConfig galden;
    galden.storage_profile = "compact";
    galden.path_table_cap = 5;
    galden.reverse_table_cap = 6;
    galden.link_table_cap = 7;
    galden.announce_table_cap = 8;
    galden.destination_cap = 9;
    GaldenNode node = build(builder(galden));
    TableCapacities expected = TableCapacities::compact_profile();
    expected.path_table = 5;
    expected.reverse_table = 6;
    expected.link_table = 7;
    expected.announce_table = 8;
    expected.destinations = 9;
    EXPECT_EQ(sync_ext::lock_or_recover(*node.node_core)->transport.storage.capacities(), expected);
}

TEST(NetworkIdentityPath, HomeAndStorageDirectory) {
    struct Case {
        const char* configured;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"~/net_id", "/home/u", "/home/u/net_id"},
        {"~/keys/net_id", "/home/u", "/home/u/keys/net_id"},
        {"~", "/home/u", "/home/u"},
        {"net_id", "/home/u", "/data/storage/net_id"},
        {"/etc/galden/net_id", "/home/u", "/etc/galden/net_id"},
        // Only a whole first component is the home directory.
        {"~u/net_id", "/home/u", "/data/storage/~u/net_id"},
        // Without HOME the path stays as written, and so lands under the storage directory.
        {"~/net_id", nullptr, "/data/storage/~/net_id"},
    };
    // The storage directory is fixed at "/data/storage": a leading "~" component expands with the
    // given home, other relative paths land under storage, and absolute paths are used as written.
    for (const Case& c : cases)
        EXPECT_EQ(network_identity_path(c.configured, "/data/storage", c.home),
                  fs::path(c.expected))
            << c.configured;
}

// HOME is redirected into the temporary tree, so "~/net_id" resolves there.
TEST_F(DriverBuilderTest, NetworkIdentityCreatedPrivateUnderHomeThenLoaded) {
    const fs::path home = test::root(tmp_) / "home";
    fs::create_directories(home);
    ScopedEnv env("HOME", home.string());
    GaldenConfig galden;
    galden.network_identity = "~/net_id";
    const fs::path path = home / "net_id";

    std::string created_hash;
    {
        // With the mask at 0, any mode the builder asks for is applied in full, so the 0600 check
        // shows the builder itself restricts the file rather than relying on the environment's
        // mask.
        ScopedUmask no_mask(0);
        LogCapture log(std::string(kBuilderTarget), Level::Info);
        GaldenNode node = build(builder(galden));
        ASSERT_TRUE(node.network_identity);
        created_hash = hex_encode(node.network_identity->hash().view().first(8));
        EXPECT_EQ(read_bytes(path).size(), 64u);
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(log.count("Network identity generated and persisted to " + path.string()), 1u);
        // No log line may contain the hex of the whole key file.
        for (const std::string& line : log.messages())
            EXPECT_EQ(line.find(hex_encode(read_bytes(path))), std::string::npos) << line;
    }
    // The second build must load the persisted key and log its 8-byte hash prefix together with
    // the path.
    LogCapture log(std::string(kBuilderTarget), Level::Info);
    GaldenNode node = build(builder(galden));
    ASSERT_TRUE(node.network_identity);
    EXPECT_EQ(log.count(fmt::format("Discovery network identity loaded: {} ({})", created_hash,
                                    path.string())),
              1u);
}

// A relative name resolves under the storage directory, and 65 bytes is one over the expected 64.
TEST_F(DriverBuilderTest, UnusableNetworkIdentityFallsBackToPlaintextDiscovery) {
    fs::create_directories(storage());
    const vorlane_core::Bytes wrong(65, 0x11);
    write_bytes(storage() / "net_id", wrong);
    GaldenConfig galden;
    galden.network_identity = "net_id";

    LogCapture log(std::string(kBuilderTarget), Level::Info);
    // The bad file does not fail the build: the node comes up without a network identity, one
    // fallback line is logged, and the file is left untouched.
    GaldenNode node = build(builder(galden));
    EXPECT_FALSE(node.network_identity);
    EXPECT_EQ(log.count(fmt::format("Failed to load discovery network identity from {}: network "
                                    "identity file has wrong size: 65 (expected 64); falling back "
                                    "to plaintext discovery",
                                    (storage() / "net_id").string())),
              1u);
    EXPECT_EQ(read_bytes(storage() / "net_id"), wrong);
}

// Configured interfaces come out ordered by the bytes of their names, so "Zulu" (0x5A) sorts
// before "alpha" (0x61); extra interfaces follow in insertion order, which is why "Aardvark" ends
// up last.
TEST_F(DriverBuilderTest, InterfacesInByteOrderOfTheirNamesThenTheExtraOnes) {
    GaldenNodeBuilder b = builder();
    Config& config = b.config.emplace();
    for (const char* name : {"beta", "alpha", "Zulu"})
        config.interfaces.emplace(name, interface_named(name));
    b.extra_interfaces.push_back(interface_named("Aardvark"));

    GaldenNode node = build(std::move(b));
    std::vector<std::string> names;
    for (const InterfaceConfig& c : node.configured_interfaces)
        names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Zulu", "alpha", "beta", "Aardvark"}));
}

// Seconds become milliseconds by multiplying by 1000 and clamping at the maximum: kMax / 1000
// converts exactly, while kMax / 1000 + 1 would overflow and yields kMax instead.
TEST_F(DriverBuilderTest, ManagementAnnounceIntervalSaturates) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {7200, 7200000}, {kMax / 1000, kMax / 1000 * 1000}, {kMax / 1000 + 1, kMax}, {kMax, kMax}};
    for (const auto& [secs, ms] : cases) {
        GaldenConfig galden;
        galden.mgmt_announce_interval_secs = secs;
        GaldenNode node = build(builder(galden));
        EXPECT_EQ(
            sync_ext::lock_or_recover(*node.node_core)->transport.config.mgmt_announce_interval_ms,
            ms)
            << secs;
    }
}

// A shared_instance override beats the configured flag; when the result is shared, the served name
// is the name override if given, otherwise the configured instance_name; when it is not shared,
// nothing is served even if a name was given.
TEST_F(DriverBuilderTest, OverridesResolve) {
    struct Case {
        std::optional<bool> shared_override;
        std::optional<std::string> name_override;
        bool shared_config;
        std::optional<std::string> served;
    };
    const Case cases[] = {
        {true, std::nullopt, false, "configured"},
        {true, "given", false, "given"},
        {false, std::nullopt, true, std::nullopt},
        {std::nullopt, std::nullopt, true, "configured"},
        {std::nullopt, "given", false, std::nullopt},
    };
    for (const Case& c : cases) {
        GaldenConfig galden;
        galden.instance_name = "configured";
        galden.shared_instance = c.shared_config;
        // The connect target is set through the chained setter and must come through unchanged in
        // every case.
        GaldenNodeBuilder b = builder(galden).connect_to_shared_instance("joined");
        b.shared_instance = c.shared_override;
        b.instance_name = c.name_override;
        GaldenNode node = build(std::move(b));
        EXPECT_EQ(node.share_instance, c.served);
        EXPECT_EQ(node.connect_to_shared_instance, "joined");
    }

    GaldenConfig galden;
    galden.max_links = 10;
    galden.keepalive_interval = 30;
    galden.flush_interval_secs = 60;
    galden.discover_interfaces = true;
    galden.path_choice = PathChoiceSetting::hops_and_loss;
    GaldenNodeBuilder b = builder(galden);
    // The override is a nested optional: an engaged outer holding an empty inner replaces the
    // configured 10 with no limit, whereas a disengaged outer would keep the 10.
    b.max_links.emplace(std::nullopt);  // set to absent: no limit
    b.flush_interval_secs = 7;
    b.discover_interfaces = false;
    b.discovery_job_interval_secs = 5;
    // With no override the configured value decides, unlike the first test, where the builder's
    // own default wins.
    b.enable_transport = std::nullopt;  // the configuration's true
    b.event_channels = false;
    GaldenNode node = build(std::move(b));
    EXPECT_EQ(node.flush_interval_secs, 7u);
    EXPECT_FALSE(node.discover_interfaces);
    EXPECT_EQ(node.discovery_job_interval_secs, 5u);
    EXPECT_FALSE(node.event_channels);
    auto core = sync_ext::lock_or_recover(*node.node_core);
    EXPECT_EQ(core->max_links, std::nullopt);
    // The keepalive interval has no override here, so the configured 30 passes through.
    EXPECT_EQ(core->keepalive_interval, 30u);
    EXPECT_TRUE(core->transport.config.transport_enabled);
    // The configuration's path choice setting maps onto the core's matching enumerator.
    EXPECT_EQ(core->transport.config.path_choice, vorlane_core::PathChoice::HopsAndLoss);
}

}  // namespace
