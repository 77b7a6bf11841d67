// Reading configuration records from TOML documents: defaults, key matching, value kinds and
// ranges, the positional form, path choices, date-times and the refusal messages.
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "std/src/ini_config/config.hpp"

// Records are written with designated initializers naming only what differs from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorlane_std {
namespace {

// Parses the document and records a non-fatal failure showing both the document and the rendered
// error when parsing fails. It then returns a default Config so the test keeps going: later field
// checks fail against the defaults instead of dereferencing an empty result.
Config read_ok(std::string_view doc) {
    auto r = Config::from_toml_text(doc);
    // The conditional reads error() only when the result holds no value. A successful parse adds
    // an empty string to the failure text, which is never shown.
    EXPECT_TRUE(r.has_value()) << doc << "\n=> " << (r ? "" : to_string(r.error()));
    return r ? *r : Config{};
}

// Mirror of read_ok for documents that must be refused. An unexpected success records a failure
// and yields a default TomlError, so the caller's message and path comparisons fail visibly rather
// than touching an error that isn't there.
TomlError read_err(std::string_view doc) {
    auto r = Config::from_toml_text(doc);
    EXPECT_FALSE(r.has_value()) << doc;
    return r ? TomlError{} : r.error();
}

// Joins the key path segments with dots. For example {"interfaces", "m", "subinterfaces", "0",
// "vport"} becomes "interfaces.m.subinterfaces.0.vport", and an empty path gives an empty string.
std::string path_of(const TomlError& e) {
    return fmt::format("{}", fmt::join(e.key_path, "."));
}

// Four documents must give identical defaults: nothing at all, an empty [galden] header, an empty
// inline table, and a document holding only an unrelated table. The last shows that an unknown
// top-level table leaves galden untouched.
TEST(TomlConfig, DefaultsOfAnEmptyAndAMissingGaldenTable) {
    for (std::string_view doc : {"", "[galden]\n", "galden = {}\n", "[other]\nx = 1\n"}) {
        SCOPED_TRACE(doc);
        const Config c = read_ok(doc);
        const GaldenConfig& g = c.galden;
        EXPECT_TRUE(g.enable_transport);
        EXPECT_TRUE(g.use_implicit_proof);
        EXPECT_FALSE(g.loglevel);
        EXPECT_FALSE(g.shared_instance);
        EXPECT_EQ(g.instance_name, "default");
        EXPECT_FALSE(g.respond_to_probes);
        EXPECT_FALSE(g.remote_management_enabled);
        EXPECT_TRUE(g.remote_management_allowed.empty());
        EXPECT_EQ(g.flush_interval_secs, 3600u);
        EXPECT_EQ(g.control_channel_capacity, 256u);
        EXPECT_EQ(g.data_channel_capacity, 128u);
        EXPECT_FALSE(g.path_entries_dump);
        EXPECT_EQ(g.path_choice, PathChoiceSetting::hops);
        EXPECT_EQ(g.mgmt_announce_interval_secs, 7200u);
        EXPECT_TRUE(g.discover_interfaces);
        EXPECT_EQ(g.autoconnect_discovered_interfaces, 0u);
        EXPECT_EQ(g.discovery_job_interval_secs, 60u);
        // Each of these settings must test false, that is, hold nothing. Gathering the negations
        // into one list keeps a single check line for fourteen fields; SCOPED_TRACE still names
        // the document that failed.
        for (bool absent :
             {!g.shared_instance_type, !g.shared_instance_socket, !g.shared_instance_port,
              !g.instance_control_port, !g.storage_path, !g.keepalive_interval, !g.max_links,
              !g.network_identity, !g.storage_profile, !g.path_table_cap, !g.reverse_table_cap,
              !g.link_table_cap, !g.announce_table_cap, !g.destination_cap})
            EXPECT_TRUE(absent);
        // With no interfaces table the map is empty, not filled with a default entry.
        EXPECT_TRUE(c.interfaces.empty());
    }
}

TEST(TomlConfig, AnInterfaceTableHoldingOnlyItsTypeTakesEveryDefault) {
    const Config c = read_ok(R"(
        [interfaces."My Server"]
        type = "TCPServerInterface"
        listen_port = 4242
    )");
    ASSERT_EQ(c.interfaces.size(), 1u);
    const InterfaceConfig& i = c.interfaces.at("My Server");
    EXPECT_EQ(i.name, "");  // the entry key is not copied into the record
    EXPECT_TRUE(i.enabled);
    EXPECT_TRUE(i.outgoing);
    EXPECT_FALSE(i.discoverable);
    // Starting from a default-constructed record and setting only the two keys written in the
    // document lets one equality check every other field's default at once.
    InterfaceConfig expected;
    expected.type = "TCPServerInterface";
    expected.listen_port = 4242;
    EXPECT_EQ(i, expected);
    // A dotted key at top level creates the same interfaces entry as a table header does. The
    // expected record names only type, so every other field must stay at its default.
    EXPECT_EQ(read_ok("interfaces.a.type = \"AutoInterface\"\n").interfaces.at("a"),
              InterfaceConfig{.type = "AutoInterface"});
}

// The INI dialect's own spellings, a key differing only in letter case, a top-level [logging]
// table and unknown keys holding any value at any depth are all skipped without a word.
TEST(TomlConfig, KeysMatchExactlyAndUnknownKeysAreSkipped) {
    // Every key here except loglevel under [galden], type under the radio table, and name in the
    // sub-interface is either unknown or a near spelling of a real key. Some hold values of a kind
    // the real field would refuse, such as flush_interval holding a string. They must still be
    // skipped without a type check.
    const Config c = read_ok(R"(
        top_level_unknown = [ { a = [1, "two", { b = 1979-05-27 }] } ]
        [galden]
        share_instance = true
        flush_interval = "not even a number"
        enable_remote_management = true
        Enable_Transport = false
        loglevel = 5
        [logging]
        loglevel = 1
        [interfaces.radio]
        type = "ErmoMultiInterface"
        network_name = "n"
        pass_phrase = "p"
        txpower = 10
        codingrate = 5
        spreadingfactor = 7
        baudrate = 9600
        listen_on = "0.0.0.0"
        remote = "host"
        interface_enabled = false
        reconnect_interval = 5
        deep = { x = [[1, 2], { y = { z = [] } }] }
        [[interfaces.radio.unknown_tables]]
        q = "anything"
        [[interfaces.radio.subinterfaces]]
        name = "port0"
        interface_enabled = false
        spreadingfactor = 7
        codingrate = 5
        txpower = 3
    )");
    // Only loglevel = 5 reaches the record. Share_instance, flush_interval,
    // enable_remote_management and the differently cased Enable_Transport change nothing, and
    // loglevel = 1 under [logging] does not leak into galden.
    EXPECT_EQ(c.galden, GaldenConfig{.loglevel = 5});
    // Of the radio table only type counts. The unknown array of tables is dropped, and the
    // sub-interface keeps just its name.
    InterfaceConfig radio{.type = "ErmoMultiInterface"};
    radio.subinterfaces = {SubinterfaceConfig{.name = "port0"}};
    EXPECT_EQ(c.interfaces.at("radio"), radio);

    // The record's own keys do set the fields.
    const Config set = read_ok(R"(
        [galden]
        shared_instance = true
        instance_name = ""
        [interfaces.a]
        type = "ErmoInterface"
        tx_power = 10
    )");
    // The genuine keys do take effect. An empty instance_name is stored as given rather than
    // falling back to "default".
    EXPECT_TRUE(set.galden.shared_instance);
    EXPECT_EQ(set.galden.instance_name, "");
    EXPECT_EQ(set.interfaces.at("a").tx_power, 10);
}

TEST(TomlConfig, IntegerRanges) {
    struct Case {
        std::string_view field;  // interface key, or galden.<key>, or sub.<key>
        std::string_view value;
        std::string_view error;  // empty: accepted
    };
    // Each integer field is probed on both sides of its range. Two cases show wider fields:
    // flush_interval_secs accepts 9223372036854775807, the largest TOML integer, and frequency
    // accepts 4294967296 while bandwidth refuses it. Fields named "size" in the message refuse any
    // negative number.
    const Case cases[] = {
        {"galden.loglevel", "255", ""},
        {"galden.loglevel", "256", "invalid value: integer `256`, expected uint8"},
        {"galden.loglevel", "-1", "invalid value: integer `-1`, expected uint8"},
        {"galden.shared_instance_port", "65535", ""},
        {"galden.shared_instance_port", "65536", "invalid value: integer `65536`, expected uint16"},
        {"galden.flush_interval_secs", "9223372036854775807", ""},
        {"galden.flush_interval_secs", "-1", "invalid value: integer `-1`, expected uint64"},
        {"galden.max_links", "-1", "invalid value: integer `-1`, expected size"},
        {"listen_port", "65535", ""},
        {"listen_port", "65536", "invalid value: integer `65536`, expected uint16"},
        {"tx_power", "-128", ""},
        {"tx_power", "127", ""},
        {"tx_power", "128", "invalid value: integer `128`, expected int8"},
        {"tx_power", "200", "invalid value: integer `200`, expected int8"},
        {"databits", "255", ""},
        {"databits", "256", "invalid value: integer `256`, expected uint8"},
        {"bandwidth", "4294967295", ""},
        {"bandwidth", "4294967296", "invalid value: integer `4294967296`, expected uint32"},
        {"frequency", "4294967296", ""},
        {"min_rssi", "-32768", ""},
        {"min_rssi", "-32769", "invalid value: integer `-32769`, expected int16"},
        {"ifac_size", "-5", "invalid value: integer `-5`, expected size"},
        {"sub.vport", "255", ""},
        {"sub.vport", "256", "invalid value: integer `256`, expected uint8"},
        {"sub.tx_power", "-128", ""},
        {"sub.tx_power", "128", "invalid value: integer `128`, expected int8"},
        {"sub.bandwidth", "4294967295", ""},
        {"sub.bandwidth", "4294967296", "invalid value: integer `4294967296`, expected uint32"},
        {"sub.frequency", "4294967296", ""},
    };
    // Builds one document per case and the dotted path where the error must be reported.
    for (const Case& c : cases) {
        std::string doc, path;
        // substr(7) strips the seven characters of "galden.", so the bare key goes under [galden].
        // The expected path is the field string itself.
        if (c.field.starts_with("galden.")) {
            doc = fmt::format("[galden]\n{} = {}\n", c.field.substr(7), c.value);
            path = std::string(c.field);
        } else if (c.field.starts_with("sub.")) {
            doc = fmt::format(
                "[interfaces.m]\ntype = \"ErmoMultiInterface\"\n"
                "[[interfaces.m.subinterfaces]]\nname = \"p\"\n{} = {}\n",
                c.field.substr(4), c.value);
            path = fmt::format("interfaces.m.subinterfaces.0.{}", c.field.substr(4));
        } else {
            doc = fmt::format("[interfaces.a]\ntype = \"SerialInterface\"\n{} = {}\n", c.field,
                              c.value);
            path = fmt::format("interfaces.a.{}", c.field);
        }
        SCOPED_TRACE(doc);
        auto r = Config::from_toml_text(doc);
        // Accepted cases only check success. The value itself is checked separately below for two
        // fields.
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error()));
            continue;
        }
        // ASSERT stops this case before error() could be read from a successful result.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(path_of(r.error()), path);
    }
    // In-range values are stored unchanged: -1 stays -1 in the signed 8-bit field, and 4294967296
    // survives in frequency.
    const Config c = read_ok(
        "[interfaces.a]\ntype = \"SerialInterface\"\ntx_power = -1\nfrequency = 4294967296\n");
    EXPECT_EQ(c.interfaces.at("a").tx_power, -1);
    EXPECT_EQ(c.interfaces.at("a").frequency, 4294967296u);
}

// The value as found and the kind expected, for every kind of value and field.
TEST(TomlConfig, InvalidTypeMessages) {
    struct Case {
        std::string_view doc;
        std::string_view message;
        std::string_view path;
    };
    const std::string iface = "[interfaces.a]\ntype = \"X\"\n";
    // Strings are quoted with their escapes shown, and integers, floats and booleans appear in
    // backticks. Maps and sequences are named by kind alone, and 4242.0 keeps its ".0". A bad
    // array element is reported with its index, as in peers.1. An array of tables under interfaces
    // counts as a sequence where a map is wanted. Storage_path expects "path string" where other
    // text fields expect "a string".
    const Case cases[] = {
        {"[interfaces.a]\ntype = \"X\"\nlisten_port = \"4242\"",
         "invalid type: string \"4242\", expected uint16", "interfaces.a.listen_port"},
        {"[interfaces.a]\ntype = \"X\"\nlisten_port = 4242.0",
         "invalid type: floating point `4242.0`, expected uint16", "interfaces.a.listen_port"},
        {"[interfaces.a]\ntype = \"X\"\nrespawn_delay = true",
         "invalid type: boolean `true`, expected float64", "interfaces.a.respawn_delay"},
        {"[interfaces.a]\ntype = \"X\"\nannounce_cap = \"5\"",
         "invalid type: string \"5\", expected float32", "interfaces.a.announce_cap"},
        {"[interfaces.a]\ntype = \"X\"\nenabled = \"yes\"",
         "invalid type: string \"yes\", expected a boolean", "interfaces.a.enabled"},
        {"[interfaces.a]\ntype = \"X\"\nenabled = 1",
         "invalid type: integer `1`, expected a boolean", "interfaces.a.enabled"},
        {"[interfaces.a]\ntype = 5", "invalid type: integer `5`, expected a string",
         "interfaces.a.type"},
        {"[interfaces.a]\ntype = \"X\"\nport = 4242",
         "invalid type: integer `4242`, expected a string", "interfaces.a.port"},
        {"[interfaces.a]\ntype = \"X\"\nlisten_port = \"a\\\"b\\\\\\n\\t\\u0001\"",
         "invalid type: string \"a\\\"b\\\\\\n\\t\\u{1}\", expected uint16",
         "interfaces.a.listen_port"},
        {"[interfaces.a]\ntype = \"X\"\npeers = \"x\"",
         "invalid type: string \"x\", expected a sequence", "interfaces.a.peers"},
        {"[interfaces.a]\ntype = \"X\"\npeers = [\"x\", 1]",
         "invalid type: integer `1`, expected a string", "interfaces.a.peers.1"},
        {"[interfaces.a]\ntype = \"X\"\ninitiate_only = { a = 1 }",
         "invalid type: map, expected a sequence", "interfaces.a.initiate_only"},
        {"[interfaces.a]\ntype = \"X\"\nsubinterfaces = 5",
         "invalid type: integer `5`, expected a sequence", "interfaces.a.subinterfaces"},
        {"[interfaces.a]\ntype = \"X\"\nsubinterfaces = [\"p\"]",
         "invalid type: string \"p\", expected struct SubinterfaceConfig",
         "interfaces.a.subinterfaces.0"},
        {"[galden]\ninstance_name = {}", "invalid type: map, expected a string",
         "galden.instance_name"},
        {"[galden]\ninstance_name = [\"a\"]", "invalid type: sequence, expected a string",
         "galden.instance_name"},
        {"[galden]\nstorage_path = 1", "invalid type: integer `1`, expected path string",
         "galden.storage_path"},
        {"[galden]\nremote_management_allowed = \"ab\"",
         "invalid type: string \"ab\", expected a sequence", "galden.remote_management_allowed"},
        {"[galden]\nflush_interval_secs = 1.5",
         "invalid type: floating point `1.5`, expected uint64", "galden.flush_interval_secs"},
        {"galden = 5", "invalid type: integer `5`, expected struct GaldenConfig", "galden"},
        {"galden = \"x\"", "invalid type: string \"x\", expected struct GaldenConfig", "galden"},
        {"interfaces = []", "invalid type: sequence, expected a map", "interfaces"},
        {"[[interfaces]]\ntype = \"X\"", "invalid type: sequence, expected a map", "interfaces"},
        {"interfaces = 1.5", "invalid type: floating point `1.5`, expected a map", "interfaces"},
        {"interfaces = { a = \"x\" }",
         "invalid type: string \"x\", expected struct InterfaceConfig", "interfaces.a"},
        {"interfaces = { a = false }",
         "invalid type: boolean `false`, expected struct InterfaceConfig", "interfaces.a"},
    };
    // Both the wording and the dotted location must match for each case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        const TomlError e = read_err(c.doc);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(path_of(e), c.path);
    }
}

TEST(TomlConfig, IntegersStandForFloats) {
    const Config c = read_ok(R"(
        [interfaces.a]
        type = "ErmoMultiInterface"
        announce_cap = 5
        respawn_delay = 2
        airtime_limit_long = 1.25
        [[interfaces.a.subinterfaces]]
        name = "p"
        airtime_limit_short = 15
        [interfaces.b]
        type = "X"
        announce_cap = 1e300
        discovery_interval = -0.0
    )");
    const InterfaceConfig& a = c.interfaces.at("a");
    // An integer in a float32 or float64 field is accepted and converted: 5 becomes 5.0f and 2
    // becomes 2.0.
    EXPECT_EQ(a.announce_cap, 5.0f);
    EXPECT_EQ(a.respawn_delay, 2.0);
    EXPECT_EQ(a.airtime_limit_long, 1.25);
    EXPECT_EQ(a.subinterfaces.at(0).airtime_limit_short, 15.0);
    // Narrowing to a float rounds to the nearest one, infinity beyond the range.
    EXPECT_EQ(c.interfaces.at("b").announce_cap, std::numeric_limits<float>::infinity());
    // Negative zero compares equal to zero, so only signbit shows that the sign survived the
    // conversion.
    EXPECT_TRUE(std::signbit(*c.interfaces.at("b").discovery_interval));
    // The TOML literal nan is accepted in a float field.
    const Config n = read_ok("[interfaces.a]\ntype = \"X\"\nannounce_cap = nan\n");
    // NaN never compares equal to itself, so isnan is the only usable check.
    EXPECT_TRUE(std::isnan(*n.interfaces.at("a").announce_cap));
}

TEST(TomlConfig, RequiredAndDuplicateFields) {
    struct Case {
        std::string_view doc;
        std::string_view message;  // empty: accepted
        std::string_view mode;
    };
    // Type is required even when the table is otherwise empty or inline, and name is required in
    // each sub-interface. Mode and interface_mode are two spellings of one field: both together
    // are refused in either order, while either one alone sets mode.
    const Case cases[] = {
        {"[interfaces.a]\nlisten_port = 1", "missing field `type`", ""},
        {"[interfaces.a]", "missing field `type`", ""},
        {"interfaces = { a = {} }", "missing field `type`", ""},
        {"[interfaces.a]\ntype = \"ErmoMultiInterface\"\n[[interfaces.a.subinterfaces]]\n",
         "missing field `name`", ""},
        {"[interfaces.a]\ntype = \"X\"\nmode = \"gw\"\ninterface_mode = \"ap\"",
         "duplicate field `mode`", ""},
        {"[interfaces.a]\ntype = \"X\"\ninterface_mode = \"ap\"\nmode = \"gw\"",
         "duplicate field `mode`", ""},
        {"[interfaces.a]\ntype = \"X\"\ninterface_mode = \"gateway\"", "", "gateway"},
        {"[interfaces.a]\ntype = \"X\"\nmode = \"ap\"", "", "ap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        auto r = Config::from_toml_text(c.doc);
        if (c.message.empty()) {
            ASSERT_TRUE(r.has_value());
            // The result's mode is compared as a std::string, built from the case's string_view.
            EXPECT_EQ(r->interfaces.at("a").mode, std::string(c.mode));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    // The duplicate is reported where the second spelling stands.
    const TomlError dup =
        read_err("[interfaces.a]\ntype = \"X\"\nmode = \"gw\"\ninterface_mode = 1");
    ASSERT_TRUE(dup.position);
    EXPECT_EQ(dup.position->line, 4u);
    // The duplicate is reported at the table's path, not at either key's path.
    EXPECT_EQ(path_of(dup), "interfaces.a");
}

// Every field of an interface in declaration order, a sub-interface in positional form among
// them; the expected record is written with designated initializers, which the compiler holds
// to the same order.
constexpr std::string_view kInterface78 = R"([
    "n0", "ErmoInterface", false, "gw", false, 5, true, true, "dn", "ro", true, true, 12, 13,
    "dev", true, "li", 17, "th", 19, "fi", 21, "/dev/p", 23, 24, "e", 26, "cmd", 28.5,
    29, 30, 31, 32, 33, "idc", "cs", 36, ["p1", "p2"], true, 39, 40, 41, "g", "ds", 44, 45,
    "d1", "d2", false, "temporary", 50, 51, 52, 53.5, true, false, "net", "pass", 58, 59, 60,
    61, 62, -63, 64, true, 66.5, 67.5, false, true,
    [["s0", true, false, 1, 2, 3, 4, 5, -6, 7.5, 8.5]],
    71, -72, 73.5, false, true, ["i1"], ["a1"])";

// The record kInterface78 must decode to. Numeric values repeat their element index, such as
// bitrate 5 at index 5 and announce_interval 12 at index 12. An element read into the wrong field
// therefore shows up as a wrong number. Subinterfaces sits at index 70 and accept_only at 77,
// matching match_interface_key.
InterfaceConfig interface78() {
    return InterfaceConfig{
        .name = "n0",
        .type = "ErmoInterface",
        .enabled = false,
        .mode = "gw",
        .outgoing = false,
        .bitrate = 5,
        .discoverable = true,
        .bootstrap_only = true,
        .discovery_name = "dn",
        .reachable_on = "ro",
        .discovery_encrypt = true,
        .publish_ifac = true,
        .announce_interval = 12,
        .discovery_announce_interval_secs = 13,
        .device = "dev",
        .prefer_ipv6 = true,
        .listen_ip = "li",
        .listen_port = 17,
        .target_host = "th",
        .target_port = 19,
        .forward_ip = "fi",
        .forward_port = 21,
        .port = "/dev/p",
        .speed = 23,
        .databits = 24,
        .parity = "e",
        .stopbits = 26,
        .command = "cmd",
        .respawn_delay = 28.5,
        .preamble = 29,
        .txtail = 30,
        .persistence = 31,
        .slottime = 32,
        .id_interval = 33,
        .id_callsign = "idc",
        .callsign = "cs",
        .ssid = 36,
        .peers = std::vector<std::string>{"p1", "p2"},
        .connectable = true,
        .buffer_size = 39,
        .reconnect_interval_secs = 40,
        .max_reconnect_tries = 41,
        .group_id = "g",
        .discovery_scope = "ds",
        .discovery_port = 44,
        .data_port = 45,
        .devices = "d1",
        .ignored_devices = "d2",
        .multicast_loopback = false,
        .multicast_address_type = "temporary",
        .announce_rate_target = 50,
        .announce_rate_penalty = 51,
        .announce_rate_grace = 52,
        .announce_cap = 53.5f,
        .ingress_control = true,
        .egress_control = false,
        .networkname = "net",
        .passphrase = "pass",
        .ifac_size = 58,
        .frequency = 59,
        .bandwidth = 60,
        .spreading_factor = 61,
        .coding_rate = 62,
        .tx_power = -63,
        .preamble_symbols = 64,
        .flow_control = true,
        .airtime_limit_short = 66.5,
        .airtime_limit_long = 67.5,
        .csma_enabled = false,
        .test_drop_direct_ingress = true,
        .subinterfaces = {SubinterfaceConfig{.name = "s0",
                                             .enabled = true,
                                             .outgoing = false,
                                             .vport = 1,
                                             .frequency = 2,
                                             .bandwidth = 3,
                                             .spreading_factor = 4,
                                             .coding_rate = 5,
                                             .tx_power = -6,
                                             .airtime_limit_short = 7.5,
                                             .airtime_limit_long = 8.5}},
        .max_connections = 71,
        .min_rssi = -72,
        .discovery_interval = 73.5,
        .enable_central = false,
        .enable_peripheral = true,
        .initiate_only = std::vector<std::string>{"i1"},
        .accept_only = std::vector<std::string>{"a1"},
    };
}

TEST(TomlConfig, PositionalForms) {
    // kInterface78 lacks its closing bracket, so it can either be closed as is or extended with
    // extra elements.
    const std::string full = std::string(kInterface78) + "]";
    EXPECT_EQ(read_ok("interfaces.r = " + full).interfaces.at("r"), interface78());
    // Elements past the last field are ignored unread, whatever they hold.
    const std::string longer = std::string(kInterface78) + ", \"x\", { y = 1979-05-27 }]";
    EXPECT_EQ(read_ok("interfaces.r = " + longer).interfaces.at("r"), interface78());

    // rfind finds the comma before the final ["a1"] element, which holds no comma itself, so
    // exactly the last element is cut.
    const std::string shorter =
        std::string(kInterface78.substr(0, kInterface78.rfind(','))) + "]";  // 77 elements
    struct Case {
        std::string doc;
        std::string message;
    };
    // An interface array shorter than 78 elements is refused, and a sub-interface array shorter
    // than 11 likewise. Elements are read in order: in ["n", 5] the wrong type at index 1 is
    // reported instead of the short length.
    const Case cases[] = {
        {"interfaces.r = " + shorter,
         "invalid length 77, expected struct InterfaceConfig with 78 elements"},
        {R"(interfaces.r = ["n", "UDPInterface", true, "gw", true])",
         "invalid length 14, expected struct InterfaceConfig with 78 elements"},
        {R"(interfaces.r = ["n"])",
         "invalid length 1, expected struct InterfaceConfig with 78 elements"},
        {R"(interfaces.r = [])",
         "invalid length 1, expected struct InterfaceConfig with 78 elements"},
        {"[interfaces.m]\ntype = \"ErmoMultiInterface\"\nsubinterfaces = [[\"port0\"]]",
         "invalid length 3, expected struct SubinterfaceConfig with 11 elements"},
        {R"(interfaces.r = ["n", 5])", "invalid type: integer `5`, expected a string"},
    };
    // Only the message is compared here. The location is not part of these cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(read_err(c.doc).message, c.message);
    }

    // Twelve elements for an 11-field sub-interface: the twelfth is skipped, and the integers 7
    // and 8 fill the two float fields.
    const Config sub = read_ok(
        "[interfaces.m]\ntype = \"ErmoMultiInterface\"\n"
        "subinterfaces = [[\"p\", false, true, 1, 2, 3, 4, 5, 6, 7, 8, \"ignored\"]]");
    // Positional aggregate initialization follows the same field order as the array.
    EXPECT_EQ(sub.interfaces.at("m").subinterfaces.at(0),
              (SubinterfaceConfig{"p", false, true, 1, 2, 3, 4, 5, 6, 7.0, 8.0}));

    // Every position of the [galden] record may be left out.
    EXPECT_EQ(read_ok("galden = [false]").galden, GaldenConfig{.enable_transport = false});
    // Unlike an interface array, a galden array may be empty or short. Missing positions keep
    // their defaults.
    EXPECT_EQ(read_ok("galden = []").galden, GaldenConfig{});
    // Integer values repeat their index as in kInterface78, and path_choice at index 19 takes its
    // plain string form. The trailing "ignored" lies past the last position and is skipped.
    const Config g = read_ok(R"(galden = [false, false, 3, true, "inst", "tcp", "sock", 7, 8,
        true, true, ["ab"], "/s", 13, 14, 15, 16, 17, true, "hops_and_loss", 20, false, 22,
        "/n", 24, "compact", 26, 27, 28, 29, 30, true, "ignored"])");
    EXPECT_EQ(g.galden, (GaldenConfig{
                            .enable_transport = false,
                            .use_implicit_proof = false,
                            .loglevel = 3,
                            .shared_instance = true,
                            .instance_name = "inst",
                            .shared_instance_type = "tcp",
                            .shared_instance_socket = "sock",
                            .shared_instance_port = 7,
                            .instance_control_port = 8,
                            .respond_to_probes = true,
                            .remote_management_enabled = true,
                            .remote_management_allowed = {"ab"},
                            .storage_path = "/s",
                            .flush_interval_secs = 13,
                            .control_channel_capacity = 14,
                            .data_channel_capacity = 15,
                            .keepalive_interval = 16,
                            .max_links = 17,
                            .path_entries_dump = true,
                            .path_choice = PathChoiceSetting::hops_and_loss,
                            .mgmt_announce_interval_secs = 20,
                            .discover_interfaces = false,
                            .autoconnect_discovered_interfaces = 22,
                            .network_identity = "/n",
                            .discovery_job_interval_secs = 24,
                            .storage_profile = "compact",
                            .path_table_cap = 26,
                            .reverse_table_cap = 27,
                            .link_table_cap = 28,
                            .announce_table_cap = 29,
                            .destination_cap = 30,
                            .autoconnect_private_addresses = true,
                        }));
}

TEST(TomlConfig, PathChoice) {
    struct Case {
        std::string_view value;
        std::string_view error;  // empty: gives `expect`
        // Refused cases never read expect, so the default only fills the field.
        PathChoiceSetting expect = PathChoiceSetting::hops;
    };
    // The string form matches case exactly. The table form needs exactly one key naming a variant,
    // whose value is an empty table or an empty array. Integers, booleans, arrays and date-times
    // are refused as a whole.
    const Case cases[] = {
        {"\"hops_and_loss\"", "", PathChoiceSetting::hops_and_loss},
        {"\"hops\"", "", PathChoiceSetting::hops},
        {"{ hops_and_loss = {} }", "", PathChoiceSetting::hops_and_loss},
        {"{ hops_and_loss = [] }", "", PathChoiceSetting::hops_and_loss},
        {"\"HOPS_AND_LOSS\"",
         "unknown variant `HOPS_AND_LOSS`, expected `hops` or `hops_and_loss`"},
        {"\"Hops\"", "unknown variant `Hops`, expected `hops` or `hops_and_loss`"},
        {"{ nope = {} }", "unknown variant `nope`, expected `hops` or `hops_and_loss`"},
        {"{ hops_and_loss = 1 }", "expected table, found integer"},
        {"{ hops = \"x\" }", "expected table, found string"},
        {"{ hops = 1.5 }", "expected table, found float"},
        {"{ hops = true }", "expected table, found boolean"},
        {"{ hops = 1979-05-27 }", "expected table, found datetime"},
        {"{ hops = { a = 1 } }", "expected empty table"},
        {"{ hops = [1] }", "expected empty table"},
        {"{}", "wanted exactly 1 element, found 0 elements"},
        {"{ hops = {}, hops_and_loss = {} }", "wanted exactly 1 element, more than 1 element"},
        {"1", "wanted string or table"},
        {"true", "wanted string or table"},
        {"[]", "wanted string or table"},
        {"[\"hops\"]", "wanted string or table"},
        {"1979-05-27T07:32:00", "wanted string or table"},
    };
    // Every case goes under [galden]. Whatever the fault, its location is galden.path_choice
    // itself.
    for (const Case& c : cases) {
        const std::string doc = fmt::format("[galden]\npath_choice = {}\n", c.value);
        SCOPED_TRACE(doc);
        auto r = Config::from_toml_text(doc);
        if (c.error.empty()) {
            // Google Test evaluates the streamed message only when the assertion fails, so error()
            // is read only when there is no value.
            ASSERT_TRUE(r.has_value()) << to_string(r.error());
            EXPECT_EQ(r->galden.path_choice, c.expect);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_EQ(path_of(r.error()), "galden.path_choice");
        }
    }
    // Standard tables and arrays of tables under the choice.
    EXPECT_EQ(read_ok("[galden.path_choice.hops_and_loss]\n").galden.path_choice,
              PathChoiceSetting::hops_and_loss);
    // A [[...]] header makes the value an array holding one table, which is not the empty array
    // that form requires.
    EXPECT_EQ(read_err("[[galden.path_choice.hops]]\n").message, "expected empty array");
    // The printed names are the same spellings accepted as strings.
    EXPECT_EQ(to_string(PathChoiceSetting::hops), "hops");
    EXPECT_EQ(to_string(PathChoiceSetting::hops_and_loss), "hops_and_loss");
}

TEST(TomlConfig, DateTimes) {
    // Where a record is expected a date-time is a table with one unknown key.
    EXPECT_EQ(read_ok("galden = 1979-05-27T07:32:00Z").galden, GaldenConfig{});
    // A bare local time counts as a record just as a full date-time does.
    EXPECT_EQ(read_ok("galden = 07:32:00").galden, GaldenConfig{});
    struct Case {
        std::string_view doc;
        std::string_view message;
    };
    // A date under one interface name reads as a record lacking type, and a time in a
    // sub-interface array reads as one lacking name. Under interfaces, where a map of records is
    // wanted, the value is reported as a string in a normalized spelling: the space form
    // 1979-05-27 07:32:00Z is shown with a T. Scalar and sequence fields report a date-time as a
    // map.
    const Case cases[] = {
        {"interfaces.a = 1979-05-27", "missing field `type`"},
        {"[interfaces.a]\ntype = \"X\"\nsubinterfaces = [07:32:00]", "missing field `name`"},
        {"interfaces = 1979-05-27T07:32:00.5-07:30",
         "invalid type: string \"1979-05-27T07:32:00.5-07:30\", expected struct InterfaceConfig"},
        {"interfaces = 1979-05-27 07:32:00Z",
         "invalid type: string \"1979-05-27T07:32:00Z\", expected struct InterfaceConfig"},
        {"interfaces = 1979-05-27T07:32:00.000001",
         "invalid type: string \"1979-05-27T07:32:00.000001\", expected struct "
         "InterfaceConfig"},
        {"[galden]\ninstance_name = 1979-05-27", "invalid type: map, expected a string"},
        {"[galden]\nstorage_path = 1979-05-27", "invalid type: map, expected path string"},
        {"[galden]\nloglevel = 1979-05-27", "invalid type: map, expected uint8"},
        {"[galden]\nuse_implicit_proof = 07:32:00", "invalid type: map, expected a boolean"},
        {"[galden]\nremote_management_allowed = 1979-05-27",
         "invalid type: map, expected a sequence"},
        {"[galden]\nremote_management_allowed = [1979-05-27]",
         "invalid type: map, expected a string"},
        {"[interfaces.a]\ntype = \"X\"\nrespawn_delay = 1979-05-27",
         "invalid type: map, expected float64"},
        {"[interfaces.a]\ntype = \"X\"\nsubinterfaces = 1979-05-27",
         "invalid type: map, expected a sequence"},
    };
    // Only messages are compared here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        const TomlError e = read_err(c.doc);
        EXPECT_EQ(e.message, c.message);
    }
}

// The display: where the fault is, the line with a marker under it, then the message; and the
// first fault of the document is the one reported, whatever the order of the keys.
TEST(TomlConfig, ErrorDisplay) {
    const TomlError e = read_err(R"([galden]
loglevel = 3

[interfaces.radio]
type = "ErmoInterface"
tx_power = 200
)");
    EXPECT_EQ(to_string(e),
              "line 6, column 12\n"
              "6 | tx_power = 200\n"
              "  |            ^\n"
              "invalid value: integer `200`, expected int8");
    // The fmt formatter must produce the same text as to_string.
    EXPECT_EQ(fmt::format("{}", e), to_string(e));

    const TomlError first = read_err(
        "[galden]\nshared_instance_port = 70000\nloglevel = 300\n"
        "[interfaces.b]\ntype = \"X\"\nport = 1\n[interfaces.a]\ntype = 2\n");
    EXPECT_EQ(first.message, "invalid value: integer `70000`, expected uint16");
    EXPECT_EQ(
        read_err("[interfaces.b]\ntype = \"X\"\nport = 1\n[interfaces.a]\ntype = 2\n").message,
        "invalid type: integer `1`, expected a string");

    // Tabs stay tabs under the marker; columns count characters, not bytes.
    const TomlError tab = read_err("[galden]\n\t\"\xC3\xA9\" = 1\tx\n");
    const std::string shown = to_string(tab);
    // Column 10 is the x: tab 1, quote 2, the two-byte character 3, quote 4, space 5, equals 6,
    // space 7, 1 at 8, tab 9, x 10. The marker row copies each tab and puts one space for every
    // other character, so the two-byte character takes a single space.
    EXPECT_TRUE(
        shown.starts_with("line 2, column 10\n"
                          "2 | \t\"\xC3\xA9\" = 1\tx\n"
                          "  | \t       \t^\n"))
        << shown;
    const TomlError missing = read_err("[interfaces.radio]\nlisten_port = 1\n");
    EXPECT_EQ(to_string(missing),
              "line 1, column 1\n1 | [interfaces.radio]\n  | ^\nmissing field `type`");

    // Syntax errors are the document reader's own, with their place; a key given twice in one
    // table is one of them.
    const TomlError twice = read_err("[galden]\nloglevel = 1\nloglevel = 2\n");
    ASSERT_TRUE(twice.position);
    EXPECT_EQ(twice.position->line, 3u);
    EXPECT_TRUE(twice.key_path.empty());

    // Without a place, the key path follows the message.
    const TomlError bare{"missing field `type`", std::nullopt, {"interfaces", "a"}, ""};
    // With no position to show, the rendered text falls back to the message followed by the dotted
    // key path in parentheses.
    EXPECT_EQ(to_string(bare), "missing field `type` (at `interfaces.a`)");
}

TEST(TomlConfig, ByteOrderMarkIsIgnored) {
    // The leading bytes are skipped before parsing, so [galden] is read as the first table.
    EXPECT_EQ(read_ok("\xEF\xBB\xBF[galden]\nloglevel = 3\n").galden.loglevel, 3);
    // With the same prefix and a syntax error, the position is still reported.
    const TomlError e = read_err("\xEF\xBB\xBFloglevel = \n");
    ASSERT_TRUE(e.position);
    // The first of the leading bytes must not appear anywhere in the display, so the shown source
    // line starts after them.
    EXPECT_EQ(to_string(e).find('\xEF'), std::string::npos);
}

TEST(TomlConfig, MatchInterfaceKey) {
    // Returns the key's position in the positional interface form. Both mode spellings give 3, and
    // subinterfaces and accept_only give 70 and 77, the same indices kInterface78 uses.
    EXPECT_EQ(match_interface_key("name"), 0u);
    EXPECT_EQ(match_interface_key("type"), 1u);
    EXPECT_EQ(match_interface_key("mode"), 3u);
    EXPECT_EQ(match_interface_key("interface_mode"), 3u);
    EXPECT_EQ(match_interface_key("subinterfaces"), 70u);
    EXPECT_EQ(match_interface_key("accept_only"), 77u);
    // Matching is exact: a changed letter case, an INI spelling, a trailing space or an empty key
    // all miss.
    for (std::string_view unknown : {"Mode", "txpower", "network_name", "mode ", ""})
        EXPECT_FALSE(match_interface_key(unknown)) << unknown;
}

}  // namespace
}  // namespace vorlane_std

namespace vorlane_std {
namespace {

// Characters the document reader's white-space test once treated as impossible, where the
// reader must stop with an error like for any other stray character.
TEST(TomlConfig, NonAsciiCharactersWhereWhiteSpaceMayStand) {
    // Each document puts a multi-byte sequence inside a table header, after a value, or in key
    // position. Every one must be refused rather than read as white space or a key character.
    for (std::string_view doc :
         {"[\xEF\xBB\xBD"
          "ennten]",
          "[\xC3\xA9]", "[\xE3\x80\x81]", "a = 1 \xC2\xA1", "[galden]\n\xD0\x96 = 1"}) {
        SCOPED_TRACE(doc);
        // Only refusal is checked. The message is not compared.
        EXPECT_FALSE(Config::from_toml_text(doc).has_value());
    }
    // Real white space outside ASCII is still not TOML white space.
    EXPECT_FALSE(Config::from_toml_text("a =\xC2\xA0"
                                        "1")
                     .has_value());
}

}  // namespace
}  // namespace vorlane_std
