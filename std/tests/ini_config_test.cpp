// The Galden INI reader: the line grammar and its three fatal errors, the [galden] and
// [logging] keys, the interface and sub-interface keys with their value forms, the section
// structure, the end-of-read steps, and the log lines each of them writes.
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "std/src/ini_config/ini_config.hpp"
#include "std/src/ini_config/ini_reader.hpp"
#include "std/src/ini_config/text.hpp"
#include "std/src/utf8.hpp"
#include "std/tests/log_capture.hpp"

// Records are written with designated initializers naming only what differs from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorlane_std {
namespace {

using Lines = std::vector<std::string>;

// Holds one parse's outcome and its logging: `result` is either the Config or the fatal error
// text, and `lines` is every line the reader logged, in order. Tests compare `lines` with an exact
// list, so an empty list means the read was silent, debug level included.
struct Reading {
    std::expected<Config, std::string> result;
    Lines lines;
};

// The reading of `text` with every line the reader logs, debug ones included.
Reading read_ini(std::string_view text) {
    // The capture exists only for this call: it is created before the parse and read after it, so
    // each Reading holds the lines of its own parse and none from an earlier case.
    LogCapture logs(kIniConfigTarget, vorlane_core::log::Level::Debug);
    auto result = parse_ini_config(text);
    return {std::move(result), logs.lines()};
}

// These build the exact text of a captured line: the level word, the log target, a colon, then the
// message. For example, warn("x") gives "warn vorlane_std::ini_config: x".
std::string warn(std::string_view message) {
    return fmt::format("warn vorlane_std::ini_config: {}", message);
}
std::string debug(std::string_view message) {
    return fmt::format("debug vorlane_std::ini_config: {}", message);
}
std::string info(std::string_view message) {
    return fmt::format("info vorlane_std::ini_config: {}", message);
}

// The debug line for an unrecognised interface key. It gives the byte length of the cleaned value
// instead of the value itself. For example, "Type = UDPInterface" gives 12, and "pasphrase =
// hunter2 # spelt wrong" gives 7, because the comment is stripped before counting.
std::string unknown_key(std::string_view key, std::size_t value_bytes) {
    return debug(fmt::format(
        "Ignoring unknown interface key '{}' (its {}-byte value is not logged)", key, value_bytes));
}

// The warning for a key under a section the reader skips. `line` is 1-based, and `section` appears
// as written, so "[Galden]" is reported with its capital letter.
std::string unread_section(int line, std::string_view key, std::string_view section) {
    return warn(
        fmt::format("config line {}: '{}' is in section '[{}]', which tessad does not "
                    "read, and is ignored (did you mean [galden], [logging] or "
                    "[interfaces]?)",
                    line, key, section));
}

// An end-of-read warning for an interface that has ifac_size but neither a network name nor a
// passphrase. The size is still stored: see the ifac_size cases in InterfaceValues.
std::string ifac_size_alone(std::string_view name) {
    return warn(
        fmt::format("interface '{}': ifac_size is set without network_name or passphrase "
                    "-- IFAC needs one of those to be enabled, so ifac_size alone has no "
                    "effect.",
                    name));
}

// An end-of-read warning for an interface that has a network name or passphrase but an ifac_size
// giving an invalid access code. In AccessCodeChecks, 520 and 1024 produce it and 512 does not.
std::string invalid_ifac(std::string_view name) {
    return warn(
        fmt::format("interface '{}': IFAC (network_name/passphrase) is configured but the "
                    "derived access code is INVALID (check ifac_size) -- this interface "
                    "will run UNAUTHENTICATED and cannot join the IFAC-protected network.",
                    name));
}

// clean_ini_value drops a trailing "#" comment and the white space around the value. It removes
// one pair of quotes only when matching quotes wrap the whole value, so "\"\"quoted\"\"" keeps its
// inner pair. A "#" after any quote is kept, even when the quotes are mismatched or unclosed
// ("\"unbalanced # still quoted") or sit inside the text ("a\"b#c\"d # e"). Mismatched or lone
// quotes stay in the result.
TEST(IniValues, Clean) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  plain text  ", "plain text"},
        {" value # comment", "value"},
        {"#all comment", ""},
        {"\"a # b\"", "a # b"},
        {"'a # b' # c", "a # b"},
        {"\"it's # here\"", "it's # here"},
        {"'say \"#\"'", "say \"#\""},
        {"\"abc'", "\"abc'"},
        {"\"\"", ""},
        {"\"", "\""},
        {"''", ""},
        {"\"  inner  \"", "  inner  "},
        {"\"\"quoted\"\"", "\"quoted\""},
        {"a\"b#c\"d # e", "a\"b#c\"d"},
        {"\"unbalanced # still quoted", "\"unbalanced # still quoted"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},
    };
    // Each pair is checked on its own, and the raw input is printed with a failure so the failing
    // case is named.
    for (const auto& [raw, clean] : cases)
        EXPECT_EQ(clean_ini_value(raw), clean) << raw;
}

// Unicode white space goes from both ends; broken UTF-8 and other characters stay.
TEST(IniValues, WhiteSpace) {
    // Only the ends are trimmed: white space between words stays ("x y"). Bytes that do not form
    // valid UTF-8 are kept. A broken sequence just before trailing white space stays, while the
    // white space after it goes: "x\xE2\xC2\xA0" becomes "x\xE2". Empty input and white-space-only
    // input both give "".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {" \t\v\f\r\n x \t", "x"},
        {"\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x"},
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAFx y\xE2\x81\x9F\xE3\x80\x80", "x y"},
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width: no space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // byte-order mark
        {"\x80 x \xE2\x80", "\x80 x \xE2\x80"},
        {"x\xE2\xC2\xA0", "x\xE2"},
        {"\xC2\xA0", ""},
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases)
        EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

// A value is true only for 1, on, yes or true, in any letter case and after trimming. Every other
// text is false rather than an error, including the empty string, "y", "2" and "enabled".
TEST(IniValues, BoolsNumbersLists) {
    for (std::string_view yes : {"1", "on", "yes", "true", "YES", " True ", "oN"})
        EXPECT_TRUE(parse_ini_bool(yes)) << yes;
    for (std::string_view no : {"0", "no", "off", "false", "", "y", "2", "truee", "enabled"})
        EXPECT_FALSE(parse_ini_bool(no)) << no;

    // The accepted form is decimal digits with surrounding spaces and at most one leading "+".
    // Zero, "-", a doubled or bare "+", fractions, exponents, hex and inner spaces all give
    // nullopt. 18446744073709551615 is the largest accepted value; 18446744073709551616, one more,
    // overflows and is refused.
    EXPECT_EQ(parse_nonzero_u64(" 42 "), 42u);
    EXPECT_EQ(parse_nonzero_u64("+7"), 7u);
    EXPECT_EQ(parse_nonzero_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    for (std::string_view bad :
         {"0", "00", "", "-1", "+", "1.0", "1e3", "18446744073709551616", "0x10", "1 2", "++1"})
        EXPECT_EQ(parse_nonzero_u64(bad), std::nullopt) << bad;

    // Items are split on commas and trimmed, and empty items are dropped, so " , ," gives an empty
    // list rather than a list of empty strings.
    EXPECT_EQ(parse_ini_list(" a, b ,,c , "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(parse_ini_list(" , ,"), std::vector<std::string>{});
    EXPECT_EQ(parse_ini_list("one"), std::vector<std::string>{"one"});
    // This is the "config line N: " prefix that the fatal value errors below begin with.
    EXPECT_EQ(config_line_error(12, "msg"), "config line 12: msg");
}

// Only these stop the read; each gives exactly its text and no Config.
TEST(IniReader, FatalErrors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\xEF\xBB\xBF[galden]\nenable_transport = no\n",
         "Invalid line 1 ('\xEF\xBB\xBF[galden]'): matched as neither section nor keyword"},
        {"[galden]\n\n# note\n[[[[deep]]]]\n",
         "Section nested 4 deep ('[[[[deep]]]]') at line 4. A Galden config nests three at most: "
         "[section], [[interface]], [[[vport]]]."},
        {"[[[[[ x ]]]]] # five",
         "Section nested 5 deep ('[[[[[ x ]]]]] # five') at line 1. A Galden config nests three "
         "at most: [section], [[interface]], [[[vport]]]."},
        {"[galden]\r\nmgmt_announce_interval_secs = 4\r\n",
         "config line 2: mgmt_announce_interval_secs = 4 is below the floor of 5 s"},
        {"[galden]\nmgmt_announce_interval_secs = 0",
         "config line 2: mgmt_announce_interval_secs = 0 is below the floor of 5 s"},
        {"[galden]\nmgmt_announce_interval_secs = 1.5 # s",
         "config line 2: mgmt_announce_interval_secs = '1.5' is not a whole number of seconds"},
        {"[galden]\nmgmt_announce_interval_secs = -5",
         "config line 2: mgmt_announce_interval_secs = '-5' is not a whole number of seconds"},
        {"[galden]\nmgmt_announce_interval_secs =",
         "config line 2: mgmt_announce_interval_secs = '' is not a whole number of seconds"},
        {"[]\n", "Invalid line 1 ('[]'): matched as neither section nor keyword"},
        {"[galden]\n[[a]\n", "Invalid line 2 ('[[a]'): matched as neither section nor keyword"},
        {"[galden]\n[a]]\n", "Invalid line 2 ('[a]]'): matched as neither section nor keyword"},
        {"[galden]\n[a] b\n", "Invalid line 2 ('[a] b'): matched as neither section nor keyword"},
        {"  just words \t\n",
         "Invalid line 1 ('just words'): matched as neither section nor "
         "keyword"},
        {"[galden]\ninstance_name = x\n; a comment elsewhere\n",
         "Invalid line 3 ('; a comment elsewhere'): matched as neither section nor keyword"},
        {"[[a]]\ntype = KISSInterface\n[[[p]]]\nvport\n[[[[x]]]]\n",
         "Invalid line 4 ('vport'): matched as neither section nor keyword"},
        {"\n\r\n  \n#\n[galden]\r\nbroken",
         "Invalid line 6 ('broken'): matched as neither section nor keyword"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        const Reading r = read_ini(text);
        // The assert stops the case before error() is called on a result that holds a Config.
        ASSERT_FALSE(r.result.has_value());
        EXPECT_EQ(r.result.error(), error);
    }
}

// Each case starts from a default GaldenConfig, applies `edit`, and must equal the parsed record
// exactly. Unrecognised booleans such as "maybe" read as false without any log line.
TEST(IniReader, GaldenAndLoggingKeys) {
    struct Case {
        std::string_view text;
        // An empty lambda means that the text must leave every galden field at its default.
        std::function<void(GaldenConfig&)> edit;  // applied to the defaults
        Lines lines;
    };
    // In these cases, "[ ]" counts as no section, so its key gets the "before any [section]"
    // warning. "[[a] = 1" is a key line, because it holds "=", and it is ignored silently. A
    // loglevel of 256 after 6 returns the field to its default. Quoted values are unquoted and
    // then trimmed, so " +900 " reads as 900. path_choice is matched in any case, and a later
    // "hops" does not undo hops_and_loss.
    const Case cases[] = {
        {"", [](GaldenConfig&) {}, {}},
        {"# only comments\n\n   \n  #\n# [galden]\n\xE2\x80\x83\n", [](GaldenConfig&) {}, {}},
        {"[galden]\nenable_transport = maybe\nuse_implicit_proof = NO\n",
         [](GaldenConfig& g) { g.enable_transport = g.use_implicit_proof = false; },
         {}},
        // Keys are case-sensitive; so are section names.
        {"[galden]\nEnable_transport = no\n", [](GaldenConfig&) {}, {}},
        {"[Galden]\nenable_transport = no\nshare_instance = yes\n",
         [](GaldenConfig&) {},
         {unread_section(2, "enable_transport", "Galden"),
          unread_section(3, "share_instance", "Galden")}},
        {"[galden]\nshare_instance = Yes\nrespond_to_probes = on\npath_entries_dump = 1\n"
         "discover_interfaces = off\nenable_remote_management = true\n",
         [](GaldenConfig& g) {
             // The INI key share_instance fills the field shared_instance. "Yes", "on", "1" and
             // "true" all read as true, and discover_interfaces = off reads as false.
             g.shared_instance = g.respond_to_probes = g.path_entries_dump = true;
             g.remote_management_enabled = true;
             g.discover_interfaces = false;
         },
         {}},
        {"[galden]\nremote_management_enabled = yes\nremote_management_allowed = aa, ,bb,\n",
         [](GaldenConfig& g) {
             // remote_management_allowed becomes a list: the empty items from ", ," and from the
             // trailing comma are dropped.
             g.remote_management_enabled = true;
             g.remote_management_allowed = {"aa", "bb"};
         },
         {}},
        // A second [galden] continues the record; the later line of a key wins.
        {"[galden]\ninstance_name = first\nflush_interval = 10\n[logging]\nloglevel = 6\n"
         "other = 1\n[galden]\ninstance_name = second\n",
         [](GaldenConfig& g) {
             // The second [galden] overwrites only instance_name and keeps flush_interval from the
             // first. Under [logging], only loglevel is read; "other" is dropped silently. The INI
             // key flush_interval fills flush_interval_secs.
             g.instance_name = "second";
             g.flush_interval_secs = 10;
             g.loglevel = 6;
         },
         {}},
        {"[logging]\nloglevel = 6\nloglevel = 256\n", [](GaldenConfig&) {}, {}},
        {"[logging]\nloglevel = \" 255 \"\n", [](GaldenConfig& g) { g.loglevel = 255; }, {}},
        {"[galden]\ninstance_name =\n", [](GaldenConfig& g) { g.instance_name = ""; }, {}},
        {"[galden]\ninstance_name = \xC2\xA0my node # comment\n",
         [](GaldenConfig& g) { g.instance_name = "my node"; },
         {}},
        {"[galden]\ninstance_name = \"a # b\"\n",
         [](GaldenConfig& g) { g.instance_name = "a # b"; },
         {}},
        {"[  galden  ]   # the node itself\ninstance_name = x\n",
         [](GaldenConfig& g) { g.instance_name = "x"; },
         {}},
        {"[galden]\nstorage_path = /var/lib/n\nstorage_path =\nnetwork_identity = ~/id\n"
         "network_identity = \"\"\n",
         [](GaldenConfig& g) {
             // An empty storage_path or network_identity (here "" after unquoting) leaves the
             // earlier path. By contrast, an empty instance_name or shared_instance_socket is
             // stored as "".
             g.storage_path = "/var/lib/n";
             g.network_identity = "~/id";
         },
         {}},
        {"[galden]\nshared_instance_socket = /run/s\nshared_instance_type = UNIX\n",
         [](GaldenConfig& g) {
             // shared_instance_type is stored in lower case. In the next case, an unrecognised
             // "udp" leaves the earlier "tcp", and storage_profile behaves the same way with
             // "big".
             g.shared_instance_socket = "/run/s";
             g.shared_instance_type = "unix";
         },
         {}},
        {"[galden]\nshared_instance_socket = /run/s\nshared_instance_type = TCP\n"
         "shared_instance_type = udp\n",
         [](GaldenConfig& g) { g.shared_instance_type = "tcp"; },
         {}},
        {"[galden]\nshared_instance_socket =\n",
         [](GaldenConfig& g) { g.shared_instance_socket = ""; },
         {}},
        {"[galden]\nstorage_profile = Compact\nstorage_profile = big\n",
         [](GaldenConfig& g) { g.storage_profile = "compact"; },
         {}},
        {"[galden]\nshared_instance_port = 37428\ninstance_control_port = 37429\n",
         [](GaldenConfig& g) {
             // Both ports are in range. In the next case, 65536 not only is refused but also
             // clears the earlier 37428, so the field returns to its default.
             g.shared_instance_port = 37428;
             g.instance_control_port = 37429;
         },
         {}},
        // A bad port clears an earlier good one.
        {"[galden]\nshared_instance_port = 37428\nshared_instance_port = 65536\n",
         [](GaldenConfig&) {},
         {}},
        // A bad interval leaves the earlier one.
        {"[galden]\nflush_interval = 60\nflush_interval = soon\nkeepalive_interval = 0\n"
         "keepalive_interval = -1\n",
         [](GaldenConfig& g) {
             // flush_interval keeps 60 after "soon". keepalive_interval accepts 0 and keeps it
             // after "-1". Unlike ports, these keep the earlier value when a later one is bad.
             g.flush_interval_secs = 60;
             g.keepalive_interval = 0;
         },
         {}},
        {"[galden]\nmax_links = 5\nmax_links = 0\npath_table_cap = 5\nreverse_table_cap = +6\n"
         "link_table_cap = 7\nannounce_table_cap = 8\ndestination_cap = 9\n"
         "destination_cap = nine\n",
         [](GaldenConfig& g) {
             // The caps accept the parse_nonzero_u64 form, so "+6" reads as 6. A max_links of 0
             // and a destination_cap of "nine" leave those fields at their defaults, dropping the
             // earlier 5 and 9.
             g.path_table_cap = 5;
             g.reverse_table_cap = 6;
             g.link_table_cap = 7;
             g.announce_table_cap = 8;
         },
         {}},
        {"[galden]\nautoconnect_discovered_interfaces = 3\n",
         [](GaldenConfig& g) { g.autoconnect_discovered_interfaces = 3; },
         {}},
        {"[galden]\nautoconnect_private_addresses = yes\n",
         [](GaldenConfig& g) { g.autoconnect_private_addresses = true; },
         {}},
        {"[galden]\nautoconnect_discovered_interfaces = 3\nautoconnect_discovered_interfaces = "
         "-3\n",
         [](GaldenConfig&) {},
         {}},
        {"[galden]\nautoconnect_discovered_interfaces = 3\nautoconnect_discovered_interfaces = "
         "many\n",
         [](GaldenConfig& g) { g.autoconnect_discovered_interfaces = 3; },
         {}},
        {"[galden]\nmgmt_announce_interval_secs = 5\n",
         [](GaldenConfig& g) { g.mgmt_announce_interval_secs = 5; },
         {}},
        {"[galden]\nmgmt_announce_interval_secs = \" +900 \"\n",
         [](GaldenConfig& g) { g.mgmt_announce_interval_secs = 900; },
         {}},
        // Once chosen, hops_and_loss stays: no value takes it back.
        {"[galden]\npath_choice = HOPS_and_Loss\npath_choice = hops\n",
         [](GaldenConfig& g) { g.path_choice = PathChoiceSetting::hops_and_loss; },
         {}},
        {"[galden]\npath_choice = \" hops_and_loss \"\n",
         [](GaldenConfig& g) { g.path_choice = PathChoiceSetting::hops_and_loss; },
         {}},
        {"[galden]\npath_choice = hops and loss\n", [](GaldenConfig&) {}, {}},
        // Keys the INI dialect has no spelling for, and TOML spellings of INI keys.
        {"[galden]\ncontrol_channel_capacity = 1\nflush_interval_secs = 9\nshared_instance = yes\n"
         "loglevel = 3\n",
         [](GaldenConfig&) {},
         {}},
        {"enable_transport = no\n[galden]\n",
         [](GaldenConfig&) {},
         {warn("config line 1: 'enable_transport' stands before any [section] and is ignored (a "
               "[galden] or [interfaces] header is missing above it)")}},
        {"[ ]\nx = 1\n",
         [](GaldenConfig&) {},
         {warn("config line 2: 'x' stands before any [section] and is ignored (a [galden] or "
               "[interfaces] header is missing above it)")}},
        {"[interfaces]\nshare_instance = yes\n# c\n[[a]]\ntype = UDPInterface\n",
         [](GaldenConfig&) {},
         {unread_section(2, "share_instance", "interfaces")}},
        // Brackets that are no header make a key line when it holds an "=".
        {"[galden]\n[[a] = 1\n[] = 2\n", [](GaldenConfig&) {}, {}},
    };
    // Printing the error with the assert shows which fatal error hit a case that was meant to
    // parse.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Reading r = read_ini(c.text);
        ASSERT_TRUE(r.result.has_value()) << r.result.error();
        GaldenConfig expected;
        c.edit(expected);
        EXPECT_EQ(r.result->galden, expected);
        EXPECT_EQ(r.lines, c.lines);
        // Texts containing "[[" are skipped here because some of them declare an interface; every
        // other text must yield no interfaces.
        if (!c.text.contains("[[")) {
            EXPECT_TRUE(r.result->interfaces.empty());
        }
    }
}

// Every key of an interface section and of a sub-interface section, each set once.
TEST(IniReader, EveryInterfaceKey) {
    // There is one line per InterfaceConfig field that has a key. The size check against
    // kInterfaceConfigFields makes this test fail when a field is added without a line here.
    const std::vector<std::string_view> interface_keys = {
        "type = ErmoMultiInterface",
        "mode = gateway",
        "enabled = no",
        "outgoing = off",
        "bitrate = 9600",
        "discoverable = yes",
        "bootstrap_only = true",
        "discovery_name = Hill top",
        "reachable_on = 203.0.113.7",
        "discovery_encrypt = 1",
        "publish_ifac = on",
        "announce_interval = 30",
        "discovery_announce_interval_secs = 600",
        "device = /dev/ttyUSB0",
        "prefer_ipv6 = yes",
        "listen_ip = 0.0.0.0",
        "listen_port = 4242",
        "target_host = example.net",
        "target_port = 4243",
        "forward_ip = 10.0.0.1",
        "forward_port = 4244",
        "port = /dev/ttyACM0",
        "speed = 115200",
        "databits = 8",
        "parity = none",
        "stopbits = 1",
        "command = /usr/bin/modem --flag",
        "respawn_delay = 2.5",
        "preamble = 350",
        "txtail = 20",
        "persistence = 64",
        "slottime = 20",
        "id_interval = 600",
        "id_callsign = N0CALL",
        "callsign = N0CALL-1",
        "ssid = 7",
        "peers = alpha, beta ,gamma",
        "connectable = no",
        "buffer_size = 65536",
        "reconnect_interval = 15",
        "max_reconnect_tries = 9",
        "group_id = mesh",
        "discovery_scope = link",
        "discovery_port = 29716",
        "data_port = 42671",
        "devices = eth0, wlan0",
        "ignored_devices = lo",
        "multicast_loopback = yes",
        "multicast_address_type = temporary",
        "announce_rate_target = 3600",
        "announce_rate_penalty = 7200",
        "announce_rate_grace = 3",
        "announce_cap = 2.5",
        "ingress_control = no",
        "egress_control = yes",
        "networkname = the net",
        "passphrase = \"a secret # with hash\"",
        "ifac_size = 128",
        "frequency = 867200000",
        "bandwidth = 125000",
        "spreading_factor = 8",
        "coding_rate = 5",
        "tx_power = -3",
        "preamble_symbols = 16",
        "flow_control = yes",
        "airtime_limit_short = 15",
        "airtime_limit_long = 1.5e0",
        "csma_enabled = no",
        "test_drop_direct_ingress = yes",
        "max_connections = 12",
        "min_rssi = -110",
        "discovery_interval = .5",
        "enable_central = yes",
        "enable_peripheral = no",
        "initiate_only = aa:bb, cc:dd",
        "accept_only = ee:ff",
    };
    // Each field but `name` and `subinterfaces` has a key.
    ASSERT_EQ(interface_keys.size(), kInterfaceConfigFields - 2);
    // The sub-interface keys: all fields except `name`, which comes from the section header, so
    // the count is kSubinterfaceConfigFields - 1.
    const std::vector<std::string_view> subinterface_keys = {
        "vport = 2",
        "enabled = no",
        "outgoing = no",
        "frequency = 2400000000",
        "bandwidth = 812500",
        "spreading_factor = 7",
        "coding_rate = 6",
        "tx_power = 10",
        "airtime_limit_short = 30",
        "airtime_limit_long = 3",
    };
    ASSERT_EQ(subinterface_keys.size(), kSubinterfaceConfigFields - 1);

    // The sub-interface keys are written with two leading spaces, which shows that indented key
    // lines are read the same way as unindented ones.
    std::string text = "[galden]\n[[the radio]]\n";
    for (std::string_view k : interface_keys)
        text += fmt::format("{}\n", k);
    text += "[[[port 0]]]\n";
    for (std::string_view k : subinterface_keys)
        text += fmt::format("  {}\n", k);
    // The other spellings, in an interface of their own.
    text +=
        "[[aliases]]\ntype = ErmoMultiInterface\ninterface_mode = access_point\n"
        "interface_enabled = no\nlisten_on = ::1\nremote = peer.example\nbaudrate = 9600\n"
        "network_name = n\npass_phrase = p\nspreadingfactor = 9\ncodingrate = 8\ntxpower = +14\n"
        "[[[p]]]\ninterface_enabled = no\nspreadingfactor = 10\ncodingrate = 7\ntxpower = -1\n";

    // No line may be logged. Every key is known, and IFAC has a name, a passphrase and a valid
    // size of 128, so none of the end-of-read warnings applies.
    const Reading r = read_ini(text);
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    EXPECT_EQ(r.lines, Lines{});
    ASSERT_EQ(r.result->interfaces.size(), 2u);

    // Some values are converted: ifac_size 128 is stored as 16, reconnect_interval fills
    // reconnect_interval_secs, "1.5e0" and ".5" read as doubles, and the quoted passphrase keeps
    // its "#". peers and initiate_only become lists, while devices and ignored_devices stay as raw
    // text.
    const InterfaceConfig expected{
        .name = "the radio",
        .type = "ErmoMultiInterface",
        .enabled = false,
        .mode = "gateway",
        .outgoing = false,
        .bitrate = 9600,
        .discoverable = true,
        .bootstrap_only = true,
        .discovery_name = "Hill top",
        .reachable_on = "203.0.113.7",
        .discovery_encrypt = true,
        .publish_ifac = true,
        .announce_interval = 30,
        .discovery_announce_interval_secs = 600,
        .device = "/dev/ttyUSB0",
        .prefer_ipv6 = true,
        .listen_ip = "0.0.0.0",
        .listen_port = 4242,
        .target_host = "example.net",
        .target_port = 4243,
        .forward_ip = "10.0.0.1",
        .forward_port = 4244,
        .port = "/dev/ttyACM0",
        .speed = 115200,
        .databits = 8,
        .parity = "none",
        .stopbits = 1,
        .command = "/usr/bin/modem --flag",
        .respawn_delay = 2.5,
        .preamble = 350,
        .txtail = 20,
        .persistence = 64,
        .slottime = 20,
        .id_interval = 600,
        .id_callsign = "N0CALL",
        .callsign = "N0CALL-1",
        .ssid = 7,
        .peers = std::vector<std::string>{"alpha", "beta", "gamma"},
        .connectable = false,
        .buffer_size = 65536,
        .reconnect_interval_secs = 15,
        .max_reconnect_tries = 9,
        .group_id = "mesh",
        .discovery_scope = "link",
        .discovery_port = 29716,
        .data_port = 42671,
        .devices = "eth0, wlan0",
        .ignored_devices = "lo",
        .multicast_loopback = true,
        .multicast_address_type = "temporary",
        .announce_rate_target = 3600,
        .announce_rate_penalty = 7200,
        .announce_rate_grace = 3,
        .announce_cap = 2.5f,
        .ingress_control = false,
        .egress_control = true,
        .networkname = "the net",
        .passphrase = "a secret # with hash",
        .ifac_size = 16,
        .frequency = 867200000,
        .bandwidth = 125000,
        .spreading_factor = 8,
        .coding_rate = 5,
        .tx_power = -3,
        .preamble_symbols = 16,
        .flow_control = true,
        .airtime_limit_short = 15.0,
        .airtime_limit_long = 1.5,
        .csma_enabled = false,
        .test_drop_direct_ingress = true,
        .subinterfaces = {SubinterfaceConfig{.name = "port 0",
                                             .enabled = false,
                                             .outgoing = false,
                                             .vport = 2,
                                             .frequency = 2400000000,
                                             .bandwidth = 812500,
                                             .spreading_factor = 7,
                                             .coding_rate = 6,
                                             .tx_power = 10,
                                             .airtime_limit_short = 30.0,
                                             .airtime_limit_long = 3.0}},
        .max_connections = 12,
        .min_rssi = -110,
        .discovery_interval = 0.5,
        .enable_central = true,
        .enable_peripheral = false,
        .initiate_only = std::vector<std::string>{"aa:bb", "cc:dd"},
        .accept_only = std::vector<std::string>{"ee:ff"},
    };
    // Field by field first, so that a failure names the field.
    const InterfaceConfig& got = r.result->interfaces.at("the radio");
    EXPECT_EQ(got.name, expected.name);
    EXPECT_EQ(got.type, expected.type);
    EXPECT_EQ(got.mode, expected.mode);
    EXPECT_EQ(got.peers, expected.peers);
    EXPECT_EQ(got.passphrase, expected.passphrase);
    EXPECT_EQ(got.ifac_size, expected.ifac_size);
    EXPECT_EQ(got.announce_cap, expected.announce_cap);
    EXPECT_EQ(got.tx_power, expected.tx_power);
    EXPECT_EQ(got.min_rssi, expected.min_rssi);
    EXPECT_EQ(got.discovery_interval, expected.discovery_interval);
    // The size is asserted before [0] is read. The full comparison that follows catches any field
    // not checked above.
    ASSERT_EQ(got.subinterfaces.size(), 1u);
    EXPECT_EQ(got.subinterfaces[0], expected.subinterfaces[0]);
    EXPECT_EQ(got, expected);

    // The alternative spellings fill the same fields: interface_mode, interface_enabled,
    // listen_on, remote, network_name, pass_phrase, spreadingfactor, codingrate and txpower.
    // baudrate fills `speed`, not `bitrate`. "+14" reads as 14, and the same alternatives work
    // inside a sub-interface section.
    const InterfaceConfig aliases{
        .name = "aliases",
        .type = "ErmoMultiInterface",
        .enabled = false,
        .mode = "access_point",
        .listen_ip = "::1",
        .target_host = "peer.example",
        .speed = 9600,
        .networkname = "n",
        .passphrase = "p",
        .spreading_factor = 9,
        .coding_rate = 8,
        .tx_power = 14,
        .subinterfaces = {SubinterfaceConfig{.name = "p",
                                             .enabled = false,
                                             .spreading_factor = 10,
                                             .coding_rate = 7,
                                             .tx_power = -1}},
    };
    EXPECT_EQ(r.result->interfaces.at("aliases"), aliases);
}

// Value forms of interface keys, each case read in an interface section of its own.
TEST(IniReader, InterfaceValues) {
    // Each `keys` text is read under a "[[i]]" header of its own, so every case yields exactly one
    // interface.
    struct Case {
        std::string_view keys;
        std::function<void(InterfaceConfig&)> edit;  // applied to a fresh record named "i"
        Lines lines;
    };
    // tx_power accepts -128 but not 200, and "+-1" clears the earlier -128. A min_rssi of -32769
    // is refused. ifac_size is given in bits and stored as bytes, rounded down: 8 and 12 both give
    // 1, and 256 gives 32. A later 7 clears 32, and "0" and "16 bits" are refused. bitrate keeps
    // 100 after a refused 4 or "fast", though 5 is accepted.
    const Case cases[] = {
        {"txpower = -5", [](InterfaceConfig& i) { i.tx_power = -5; }, {}},
        {"tx_power = 200", [](InterfaceConfig&) {}, {}},
        {"tx_power = -128\ntx_power = +-1", [](InterfaceConfig&) {}, {}},
        {"tx_power = -128", [](InterfaceConfig& i) { i.tx_power = -128; }, {}},
        {"min_rssi = -32769", [](InterfaceConfig&) {}, {}},
        {"ifac_size = 8", [](InterfaceConfig& i) { i.ifac_size = 1; }, {ifac_size_alone("i")}},
        {"ifac_size = 12", [](InterfaceConfig& i) { i.ifac_size = 1; }, {ifac_size_alone("i")}},
        {"ifac_size = 256", [](InterfaceConfig& i) { i.ifac_size = 32; }, {ifac_size_alone("i")}},
        {"ifac_size = 256\nifac_size = 7", [](InterfaceConfig&) {}, {}},
        {"ifac_size = 0", [](InterfaceConfig&) {}, {}},
        {"ifac_size = 16 bits", [](InterfaceConfig&) {}, {}},
        {"bitrate = 100\nbitrate = 4", [](InterfaceConfig& i) { i.bitrate = 100; }, {}},
        {"bitrate = 100\nbitrate = fast", [](InterfaceConfig& i) { i.bitrate = 100; }, {}},
        {"bitrate = 5", [](InterfaceConfig& i) { i.bitrate = 5; }, {}},
        {"announce_cap = 0", [](InterfaceConfig&) {}, {}},
        {"announce_cap = 50\nannounce_cap = 150", [](InterfaceConfig&) {}, {}},
        {"announce_cap = nan", [](InterfaceConfig&) {}, {}},
        {"announce_cap = 100", [](InterfaceConfig& i) { i.announce_cap = 100.0f; }, {}},
        {"announce_cap = 2.5", [](InterfaceConfig& i) { i.announce_cap = 2.5f; }, {}},
        {"announce_cap = 1e-2", [](InterfaceConfig& i) { i.announce_cap = 0.01f; }, {}},
        {"respawn_delay = -Infinity",
         [](InterfaceConfig& i) { i.respawn_delay = -std::numeric_limits<double>::infinity(); },
         {}},
        {"respawn_delay = 1e999",
         [](InterfaceConfig& i) { i.respawn_delay = std::numeric_limits<double>::infinity(); },
         {}},
        {"respawn_delay = 3.\nairtime_limit_long = +0.25E+1",
         [](InterfaceConfig& i) {
             // announce_cap accepts 100, 2.5 and 1e-2. It refuses 0, nan and 150, and 150 also
             // clears an earlier 50. respawn_delay takes infinities: "1e999" overflows to
             // +infinity, and "3." reads as 3. "0x10" clears an earlier 1. A lone ".", "1e" and
             // "1,5" are all refused.
             i.respawn_delay = 3.0;
             i.airtime_limit_long = 2.5;
         },
         {}},
        {"respawn_delay = 1\nrespawn_delay = 0x10", [](InterfaceConfig&) {}, {}},
        {"airtime_limit_short = .\nairtime_limit_long = 1e\ndiscovery_interval = 1,5",
         [](InterfaceConfig&) {},
         {}},
        {"peers = , ,", [](InterfaceConfig& i) { i.peers = std::vector<std::string>{}; }, {}},
        {"devices = a, b", [](InterfaceConfig& i) { i.devices = "a, b"; }, {}},
        {"listen_port = 80\nlisten_port = 65536", [](InterfaceConfig&) {}, {}},
        {"listen_port = 80\nlisten_port = -80", [](InterfaceConfig&) {}, {}},
        {"listen_port = \"080\"", [](InterfaceConfig& i) { i.listen_port = 80; }, {}},
        {"prefer_ipv6 = maybe\nenabled = no\noutgoing = 0",
         [](InterfaceConfig& i) {
             // "maybe" and "0" both read as false. A non-true word is stored as false, not
             // refused.
             i.prefer_ipv6 = false;
             i.enabled = false;
             i.outgoing = false;
         },
         {}},
        {"passphrase = \"it's # a 'secret'\"",
         [](InterfaceConfig& i) { i.passphrase = "it's # a 'secret'"; },
         {}},
        {"callsign = \"abc'", [](InterfaceConfig& i) { i.callsign = "\"abc'"; }, {}},
        {"callsign = \"\"\nparity = \"",
         [](InterfaceConfig& i) {
             // An empty quoted callsign is stored as "". A lone quote for parity stays as the
             // one-character value.
             i.callsign = "";
             i.parity = "\"";
         },
         {}},
        // Type names are stored as written and judged by the builders.
        {"type = tcpclientinterface",
         [](InterfaceConfig& i) { i.type = "tcpclientinterface"; },
         {}},
        {"Type = UDPInterface", [](InterfaceConfig&) {}, {unknown_key("Type", 12)}},
        // Keys of other places are unknown here.
        {"mgmt_announce_interval_secs = 1\nname = x\nsubinterfaces = y\n= z",
         [](InterfaceConfig&) {},
         {unknown_key("mgmt_announce_interval_secs", 1), unknown_key("name", 1),
          unknown_key("subinterfaces", 1), unknown_key("", 1)}},
        {"mode = \"\"\ndiscoverable = yes",
         [](InterfaceConfig& i) {
             // An empty quoted mode still counts as set. With discoverable = yes, no auto-mode
             // line is logged and the mode stays "".
             i.mode = "";
             i.discoverable = true;
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        const Reading r = read_ini(fmt::format("[[i]]\n{}\n", c.keys));
        ASSERT_TRUE(r.result.has_value()) << r.result.error();
        InterfaceConfig expected{.name = "i"};
        c.edit(expected);
        // Exactly one record must come out, named after the header, whatever keys the case holds.
        ASSERT_EQ(r.result->interfaces.size(), 1u);
        EXPECT_EQ(r.result->interfaces.at("i"), expected);
        EXPECT_EQ(r.lines, c.lines);
    }
}

// A misspelt key must not carry its value into the log: it may be a passphrase.
TEST(IniReader, UnknownKeysLogNoValue) {
    // Misspelt keys are ignored. The interface key and the sub-interface key each get one debug
    // line, giving only the byte length of the value: "\"hunter2 \"" loses its quotes but keeps
    // the inner space, which gives 8.
    const Reading r = read_ini(
        "[[net]]\ntype = UDPInterface\npasphrase = hunter2 # spelt wrong\n"
        "[[[p]]]\npass-phrase = \"hunter2 \"\n");
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(r.lines,
              (Lines{unknown_key("pasphrase", 7),
                     debug("Ignoring unknown subinterface key 'pass-phrase' (its 8-byte value is "
                           "not logged)")}));
    // No captured line may contain the value text.
    for (const std::string& line : r.lines)
        EXPECT_FALSE(line.contains("hunter2")) << line;
    // The misspelt key sets nothing, so passphrase stays an empty optional.
    EXPECT_FALSE(r.result->interfaces.at("net").passphrase.has_value());
}

TEST(IniReader, BackboneTypes) {
    struct Case {
        std::string_view keys;
        std::function<void(InterfaceConfig&)> edit;  // applied to a record named "b"
    };
    const Case cases[] = {
        {"type = BackboneInterface\nlisten_on = 0.0.0.0\nport = 4242",
         [](InterfaceConfig& i) {
             // BackboneInterface without `remote` becomes TCPServerInterface. A numeric `port`
             // fills both listen_port and target_port.
             i.type = "TCPServerInterface";
             i.listen_ip = "0.0.0.0";
             i.listen_port = i.target_port = 4242;
         }},
        {"type = BackboneInterface\nremote = hub.example\nport = \" 4242 \"",
         [](InterfaceConfig& i) {
             // With `remote`, BackboneInterface becomes TCPClientInterface instead. The quoted "
             // 4242 " still reads as 4242.
             i.type = "TCPClientInterface";
             i.target_host = "hub.example";
             i.listen_port = i.target_port = 4242;
         }},
        {"type = BackboneClientInterface\nlisten_port = 1\nport = 80",
         [](InterfaceConfig& i) {
             // A `port` after listen_port overwrites it: both ports become 80.
             i.type = "TCPClientInterface";
             i.listen_port = i.target_port = 80;
         }},
        {"type = BackboneInterface\nport = abc\nlisten_port = 1",
         [](InterfaceConfig& i) {
             // A non-numeric `port` is kept as text in the `port` field, and the later listen_port
             // = 1 is stored as written.
             i.type = "TCPServerInterface";
             i.port = "abc";
             i.listen_port = 1;
         }},
        {"type = BackboneInterface\nport = 65536",
         [](InterfaceConfig& i) {
             // 65536 is out of range, so it stays as port text and does not fill the port numbers.
             i.type = "TCPServerInterface";
             i.port = "65536";
         }},
        {"type = BackboneClientInterface",
         [](InterfaceConfig& i) { i.type = "TCPClientInterface"; }},
        {"type = TCPServerInterface\nport = 80",
         [](InterfaceConfig& i) {
             // For types other than the backbone ones, `port` is only text and the type is left
             // alone.
             i.type = "TCPServerInterface";
             i.port = "80";
         }},
        {"type = backboneinterface\nport = 80",
         [](InterfaceConfig& i) {
             // The type match is case-sensitive, so "backboneinterface" is neither renamed nor
             // given port numbers.
             i.type = "backboneinterface";
             i.port = "80";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        const Reading r = read_ini(fmt::format("[[b]]\n{}\n", c.keys));
        ASSERT_TRUE(r.result.has_value()) << r.result.error();
        InterfaceConfig expected{.name = "b"};
        c.edit(expected);
        EXPECT_EQ(r.result->interfaces.at("b"), expected);
    }
}

// A sub-interface before any interface is read and dropped, but its unknown key is still logged.
// "[[ twice ]]" is trimmed to "twice". The second [[twice]] replaces the first record entirely,
// losing listen_port. Sub-interfaces named "p" twice are both kept, in order, and "[[[q]]]" with
// no keys still adds a record. tx_power after [logging] is a logging key and is dropped silently.
// "[[under logging]]" still opens an interface.
TEST(IniReader, Sections) {
    const Reading r = read_ini(
        "[[[orphan]]]\nvport = 1\nnot_a_key = 2\n"  // no interface yet: read and dropped
        "[[ twice ]]\ntype = UDPInterface\nlisten_port = 1\n"
        "[galden]\ninstance_name = n\n"
        "[[twice]]\ntype = TCPClientInterface\n"  // replaces the first whole
        "[[radio]]   # comment\ntype = ErmoMultiInterface\n"
        "[[[ p ]]]\nvport = 1\n[[[p]]]\nvport = 2\n[[[q]]]\n"
        "[logging]\nloglevel = 2\n"  // closes the sub-interface and the interface
        "tx_power = 3\n"
        "[[under logging]]\n");
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    const Config& c = *r.result;
    EXPECT_EQ(c.galden.instance_name, "n");
    EXPECT_EQ(c.galden.loglevel, 2);
    // There are three interfaces (twice, radio and under logging); the orphan sub-interface makes
    // none.
    ASSERT_EQ(c.interfaces.size(), 3u);
    EXPECT_EQ(c.interfaces.at("twice"),
              (InterfaceConfig{.name = "twice", .type = "TCPClientInterface"}));
    const InterfaceConfig& radio = c.interfaces.at("radio");
    ASSERT_EQ(radio.subinterfaces.size(), 3u);
    EXPECT_EQ(radio.subinterfaces[0], (SubinterfaceConfig{.name = "p", .vport = 1}));
    EXPECT_EQ(radio.subinterfaces[1], (SubinterfaceConfig{.name = "p", .vport = 2}));
    EXPECT_EQ(radio.subinterfaces[2], (SubinterfaceConfig{.name = "q"}));
    EXPECT_EQ(c.interfaces.at("under logging"), (InterfaceConfig{.name = "under logging"}));
    // Only the orphan section's unknown key logs a line. tx_power under [logging] and the replaced
    // "twice" produce nothing.
    EXPECT_EQ(r.lines, (Lines{debug("Ignoring unknown subinterface key 'not_a_key' (its 1-byte "
                                    "value is not logged)")}));

    // An interface section under [galden] takes the keys that follow it.
    const Reading g =
        read_ini("[galden]\n[[a]]\ninstance_name = x\n[galden]\nflush_interval = 5\n");
    // "[[a]]" under [galden] opens interface a, so instance_name is an unknown key of that
    // interface and galden keeps "default". The later [galden] resumes the galden record, which
    // takes flush_interval.
    ASSERT_TRUE(g.result.has_value());
    EXPECT_EQ(g.result->galden.instance_name, "default");
    EXPECT_EQ(g.result->galden.flush_interval_secs, 5u);
    EXPECT_EQ(g.lines, (Lines{unknown_key("instance_name", 1)}));
}

// The end-of-read checks of access-code settings: only warnings, the record unchanged.
TEST(IniReader, AccessCodeChecks) {
    struct Case {
        std::string_view keys;
        Lines lines;
    };
    // This warning is given when publish_ifac is set without a network name or passphrase. In the
    // combined case it follows the ifac_size warning.
    const std::string publish_alone = warn(
        "interface 'a': publish_ifac is set without network_name or passphrase -- the "
        "discovery announce has no access code to publish.");
    // A passphrase or network name alone is accepted. Both together with ifac_size 512 give no
    // warning, but 520 does. An empty networkname still counts as configured, so with 1024 the
    // warning is invalid_ifac, not ifac_size_alone.
    const Case cases[] = {
        {"type = TCPClientInterface\npassphrase = p", {}},
        {"type = KISSInterface\nnetworkname = n", {}},
        {"type = TCPClientInterface\nnetwork_name = n\npassphrase = p\nifac_size = 512", {}},
        {"type = TCPClientInterface\npassphrase = p\nifac_size = 520", {invalid_ifac("a")}},
        {"type = ErmoInterface\nnetworkname = \"\"\nifac_size = 1024", {invalid_ifac("a")}},
        {"type = TCPClientInterface\nifac_size = 64", {ifac_size_alone("a")}},
        {"type = TCPClientInterface\npublish_ifac = yes", {publish_alone}},
        {"type = TCPClientInterface\nifac_size = 64\npublish_ifac = yes",
         {ifac_size_alone("a"), publish_alone}},
        {"type = TCPClientInterface\npublish_ifac = yes\npassphrase = p", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        const Reading r = read_ini(fmt::format("[[a]]\n{}\n", c.keys));
        // These checks never fail the read: a Config is always returned.
        ASSERT_TRUE(r.result.has_value());
        EXPECT_EQ(r.lines, c.lines);
    }
}

TEST(IniReader, EndOfRead) {
    const Reading r = read_ini(
        "[galden]\nshared_instance_type = tcp\nshared_instance_socket = /run/x\n"
        "[[radio]]\ntype = ErmoMultiInterface\ndiscoverable = yes\n"
        "[[hub]]\ntype = BackboneInterface\ndiscoverable = yes\n"
        "[[own mode]]\ntype = ErmoInterface\ndiscoverable = yes\nmode = roaming\n");
    // shared_instance_type tcp leaves shared_instance_socket unset, even though the text gives it.
    ASSERT_TRUE(r.result.has_value());
    const Config& c = *r.result;
    EXPECT_EQ(c.galden.shared_instance_type, "tcp");
    EXPECT_EQ(c.galden.shared_instance_socket, std::nullopt);
    // When an interface is discoverable and has no mode, the multi radio is given "access_point",
    // which the log calls "AP". The backbone becomes TCPServerInterface and then gets "gateway".
    // An explicit "roaming" is kept without a line.
    EXPECT_EQ(c.interfaces.at("radio").mode, "access_point");
    EXPECT_EQ(c.interfaces.at("hub").type, "TCPServerInterface");
    EXPECT_EQ(c.interfaces.at("hub").mode, "gateway");
    EXPECT_EQ(c.interfaces.at("own mode").mode, "roaming");
    // Every map key equals the name stored in its record.
    for (const auto& [name, iface] : c.interfaces)
        EXPECT_EQ(iface.name, name);
    // The text is formatted at run time, hence fmt::runtime. hub's line comes before radio's,
    // though radio appears first in the file.
    const std::string mode_line =
        "Discovery enabled on interface {} without gateway or AP mode. Auto-configured to {} mode.";
    EXPECT_EQ(r.lines, (Lines{info(fmt::format(fmt::runtime(mode_line), "hub", "gateway")),
                              info(fmt::format(fmt::runtime(mode_line), "radio", "AP"))}));
}

// Bad values of every kind, and lines in the wrong place, leave the rest of the file read.
TEST(IniReader, BadValuesLeaveTheRestRead) {
    // Each bad value is dropped and reading carries on to the last line. ifac_size = 1 is refused,
    // so it adds no IFAC warning. vport = 300 is refused, leaving sub-interface p at its defaults.
    const Reading r = read_ini(
        "stray = 1\n"
        "[galden]\nflush_interval = x\nmax_links = -1\nshared_instance_port = 1e3\n"
        "storage_profile = huge\npath_choice = ?\nautoconnect_discovered_interfaces = ?\n"
        "[unknown]\nkey = value\n"
        "[logging]\nloglevel = loud\n"
        "[[a]]\ntype = UDPInterface\nlisten_port = port\nannounce_cap = -1\nrespawn_delay = x\n"
        "ifac_size = 1\nbogus = 1\n[[[p]]]\nvport = 300\nwhat = 1\n"
        "[galden]\ninstance_name = still read\n[[b]]\ntype = PipeInterface\n");
    ASSERT_TRUE(r.result.has_value()) << r.result.error();
    EXPECT_EQ(r.result->galden.instance_name, "still read");
    // The default flush interval, 3600, survives the refused "x".
    EXPECT_EQ(r.result->galden.flush_interval_secs, 3600u);
    EXPECT_EQ(r.result->interfaces.at("a").subinterfaces,
              std::vector<SubinterfaceConfig>{SubinterfaceConfig{.name = "p"}});
    EXPECT_EQ(r.result->interfaces.at("b").type, "PipeInterface");
    // The two section warnings come from "stray" and the [unknown] key, and the two unknown keys
    // are "bogus" and "what". The other bad values log nothing.
    EXPECT_EQ(r.lines.size(), 4u);  // two section warnings, two unknown keys
}

}  // namespace
}  // namespace vorlane_std
