// The command line and the settings merged from it and the config file.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/src/args.hpp"
#include "daemon/src/config.hpp"
#include "daemon/src/settings.hpp"
#include "std/src/event_log/log_level.hpp"

namespace pelmard {
namespace {

// Puts the program name in front, so the words sit after it as in a real argv.
std::expected<Args, ArgsExit> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "pelmard");
    return parse_args(words);
}

// Thirty-two hex digits each. kHashC is upper-case, and the hex() checks below compare only
// against the lower-case kHashA and kHashB.
const std::string kHashA = "0123456789abcdef0123456789abcdef";
const std::string kHashB = "ffeeddccbbaa99887766554433221100";
const std::string kHashC = "00112233445566778899AABBCCDDEEFF";

TEST(Args, BadCommandLinesExitWithTwo) {
    // Covers an unknown option, a stray positional word, a missing value, and numbers out of range
    // (256 for a byte, 2^64 for a 64-bit count). Also covers a minus sign or doubled plus, a
    // fraction where a whole number is wanted, --autopeer with no value or with yes, and
    // single-use options given twice.
    const std::vector<std::vector<std::string>> bad = {
        {"--no-such-option"},
        {"positional"},
        {"--config"},
        {"--stamp-cost", "256"},
        {"--stamp-cost", "-1"},
        {"--peering-cost", "x"},
        {"--store-limit-kb", "18446744073709551616"},
        {"--announce-interval-secs", "1.5"},
        {"--max-peers", "-20"},
        {"--max-peers", "++20"},
        {"--autopeer"},
        {"--autopeer", "yes"},
        {"--timeout", "soon"},
        {"--name", "a", "--name", "b"},
        {"-p", "-p"},
        {"--exampleconfig", "--exampleconfig"},
        {"-s", "--service"},
    };
    for (const auto& words : bad) {
        auto r = parse(words);
        // Streams the first word into each failure so that the table entry at fault is named.
        ASSERT_FALSE(r.has_value()) << words.front();
        // A refused line exits with status 2, with its message on the error text and nothing on
        // standard output.
        EXPECT_EQ(r.error().status, 2) << words.front();
        EXPECT_FALSE(r.error().err.empty()) << words.front();
        EXPECT_TRUE(r.error().out.empty()) << words.front();
    }
}

// --version and -V print the same line and exit 0. -h gives the short help without the long
// description, while --help carries the full texts, including the config key behind each option.
TEST(Args, HelpAndVersion) {
    auto v = parse({"--version"});
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().status, 0);
    EXPECT_EQ(v.error().out, "pelmard 0.1.0\n");
    EXPECT_EQ(parse({"-V"}).error().out, "pelmard 0.1.0\n");

    auto short_help = parse({"-h"});
    ASSERT_FALSE(short_help.has_value());
    EXPECT_EQ(short_help.error().status, 0);
    const std::string& s = short_help.error().out;
    EXPECT_NE(s.find("Umbel propagation node daemon for Galden"), std::string::npos);
    EXPECT_EQ(s.find("store-and-forward"), std::string::npos);
    EXPECT_NE(s.find("--stamp-cost"), std::string::npos);

    auto long_help = parse({"--help"});
    ASSERT_FALSE(long_help.has_value());
    const std::string& l = long_help.error().out;
    for (std::string_view part :
         {"Runs an Umbel propagation node (a store-and-forward mailbox)",
          "scripts/analyze-pelmard.py summarises such a log.",
          "Per-sync limit in kilobytes (config: propagation_sync_max_accepted_size)",
          "Accept /offer only from static peers (config: from_static_only)", "STATIC_PEERS",
          "Log more, one level per -v", "Log less, one level per -q"})
        EXPECT_NE(l.find(part), std::string::npos) << part;
    // The declared order of the options.
    EXPECT_LT(l.find("--config"), l.find("--gnsconfig"));
    // The options appear in their declared order, not sorted, so --max-peers comes before
    // --static-peers.
    EXPECT_LT(l.find("--max-peers"), l.find("--static-peers"));
    EXPECT_LT(l.find("--max-inbound-syncs"), l.find("--from-static-only"));
}

// Without words every optional stays empty, the peer list is empty and the verbose count is 0.
TEST(Args, ValuesAsGiven) {
    auto none = parse({});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->config || none->stamp_cost || none->autopeer || none->max_peers);
    EXPECT_TRUE(none->static_peers.empty());
    EXPECT_EQ(none->verbose, 0);

    // Mixes --opt value and --opt=value forms, a bundled -vvq, repeated --static-peers and short
    // options in one line.
    auto a = parse({"--stamp-cost",
                    "255",
                    "--static-peers",
                    kHashA + "," + kHashB,
                    "--static-peers=" + kHashC,
                    "--autopeer",
                    "false",
                    "-vvq",
                    "--max-peers",
                    "+20",
                    "-p",
                    "--transfer-limit-kb=18446744073709551615",
                    "--timeout",
                    "2.5",
                    "-i",
                    "/bin/true",
                    "--config",
                    "/x/y",
                    "-b",
                    "abc",
                    "--from-static-only",
                    "--max-inbound-syncs",
                    "0"});
    // Shows the parser's message when this line is refused.
    ASSERT_TRUE(a.has_value()) << a.error().err;
    EXPECT_EQ(a->stamp_cost, std::optional<std::uint8_t>(255));
    // Args keeps the peers as text: one comma-separated value and one further option give three
    // entries. Parsing them into hashes happens in build_settings.
    EXPECT_EQ(a->static_peers, (std::vector<std::string>{kHashA, kHashB, kHashC}));
    EXPECT_EQ(a->autopeer, std::optional<bool>(false));
    EXPECT_EQ(a->verbose, 2);
    EXPECT_EQ(a->quiet, 1);
    // A single leading plus is accepted; ++20 and -20 are refused above.
    EXPECT_EQ(a->max_peers, std::optional<std::size_t>(20));
    EXPECT_TRUE(a->propagation_node);
    // The 64-bit maximum is kept as given, with no narrowing at parse time.
    EXPECT_EQ(a->transfer_limit_kb, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(a->timeout, std::optional<double>(2.5));
    EXPECT_EQ(a->on_inbound, std::optional<std::string>("/bin/true"));
    EXPECT_EQ(a->config, std::optional<std::filesystem::path>("/x/y"));
    EXPECT_EQ(a->unpeer, std::optional<std::string>("abc"));
    EXPECT_TRUE(a->from_static_only);
    // Zero is kept here; only a config key of 0 is raised to 1, by build_settings.
    EXPECT_EQ(a->max_inbound_syncs, std::optional<std::size_t>(0));

    // true and false are the accepted spellings; yes is refused above.
    EXPECT_EQ(parse({"--autopeer", "true"})->autopeer, std::optional<bool>(true));
    // -p changes nothing else.
    auto p = parse({"-p"});
    ASSERT_TRUE(p.has_value());
    // Only propagation_node is compared with a default Args, and a few other flags are checked to
    // stay off.
    Args expected;
    expected.propagation_node = true;
    EXPECT_EQ(p->propagation_node, expected.propagation_node);
    EXPECT_FALSE(p->status || p->service || p->exampleconfig);

    // Three hundred -v flags count up to 255 and stop there rather than wrapping.
    std::vector<std::string> many(300, "-v");
    EXPECT_EQ(parse(many)->verbose, 255);
}

// Uses EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
// An unparsable text is reported, and an empty config is used instead.
DaemonConfig config_of(std::string_view text) {
    auto c = parse_config_text(text);
    EXPECT_TRUE(c.has_value());
    return c.value_or(DaemonConfig{});
}

// Same pattern for a command line: a refused one is reported as a failure, and a default Args is
// returned.
Args args_of(std::vector<std::string> words) {
    auto a = parse(std::move(words));
    EXPECT_TRUE(a.has_value());
    return a.value_or(Args{});
}

// Both an empty config and the shipped example must yield exactly the member defaults, so the
// example's values and DaemonSettings' defaults must agree.
TEST(Settings, EmptyAndExampleConfigs) {
    auto empty = build_settings(Args{}, DaemonConfig{});
    ASSERT_TRUE(empty.has_value());
    // operator== is defaulted, so every field takes part in the comparisons with this value.
    const DaemonSettings defaults;
    EXPECT_EQ(*empty, defaults);
    EXPECT_EQ(empty->announce_interval_secs, 21600u);
    EXPECT_EQ(empty->store_limit_kb, 500000u);
    EXPECT_EQ(empty->transfer_limit_kb, 4u);
    EXPECT_EQ(empty->sync_limit_kb, 32u);
    EXPECT_EQ(empty->max_peers, 20u);
    EXPECT_EQ(empty->max_inbound_syncs, 3u);
    EXPECT_EQ(empty->delivery_transfer_max_accepted_size, 1000u);
    EXPECT_EQ(empty->loglevel, 4u);
    EXPECT_TRUE(empty->autopeer);
    EXPECT_EQ(empty->autopeer_maxdepth, 4);
    EXPECT_EQ(empty->propagation_stamp_cost_target, 0);
    EXPECT_EQ(empty->propagation_stamp_cost_flexibility, 3);
    EXPECT_EQ(empty->peering_cost, 0);
    EXPECT_EQ(empty->remote_peering_cost_max, 26);
    EXPECT_EQ(empty->stamp_cost, 12);
    EXPECT_EQ(empty->display_name, "Anonymous Peer");
    EXPECT_FALSE(empty->node_name || empty->on_inbound || empty->umbel_announce_interval_secs);
    EXPECT_FALSE(empty->auth_required || empty->from_static_only || empty->umbel_announce_at_start);

    // Prints the error text if any key in the example does not read.
    auto example = build_settings(Args{}, config_of(kExampleConfig));
    ASSERT_TRUE(example.has_value()) << to_string(example.error());
    EXPECT_EQ(*example, defaults);
}

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// Each case pairs a config text and a command line with a check on the result. Together they show
// an option beating its key, the unit scaling and the floors of 1.
TEST(Settings, KeysOptionsAndTheirUnits) {
    struct Case {
        std::string config;
        std::vector<std::string> args;
        std::function<void(const DaemonSettings&)> check;
    };
    // 18446744073709551 is the largest storage key that still scales by 1000 within 64 bits,
    // giving 18446744073709551000; one more is refused in the next test.
    const std::vector<Case> cases = {
        {"[propagation]\nmessage_storage_limit = 200\n",
         {},
         [](const auto& s) { EXPECT_EQ(s.store_limit_kb, 200000u); }},
        {"[propagation]\nmessage_storage_limit = 200\n",
         {"--store-limit-kb", "1500"},
         [](const auto& s) { EXPECT_EQ(s.store_limit_kb, 1500u); }},
        {"[propagation]\nmessage_storage_limit = 18446744073709551\n",
         {},
         [](const auto& s) { EXPECT_EQ(s.store_limit_kb, 18446744073709551000u); }},
        {"[propagation]\npropagation_transfer_max_accepted_size = 300\n",
         {},
         [](const auto& s) { EXPECT_EQ(s.transfer_limit_kb, 300u); }},
        {"[propagation]\npropagation_transfer_max_accepted_size = 300\n"
         "propagation_message_max_accepted_size = 256\n",
         {},
         [](const auto& s) { EXPECT_EQ(s.transfer_limit_kb, 256u); }},
        {"[propagation]\nmax_inbound_syncs = 0\n",
         {},
         [](const auto& s) { EXPECT_EQ(s.max_inbound_syncs, 1u); }},
        {"[propagation]\nmax_inbound_syncs = 7\n",
         {"--max-inbound-syncs", "0"},
         [](const auto& s) { EXPECT_EQ(s.max_inbound_syncs, 0u); }},
        {"[umbel]\nstamp_cost = 0\n", {}, [](const auto& s) { EXPECT_EQ(s.stamp_cost, 1); }},
        {"[propagation]\nautopeer = yes\n",
         {"--autopeer", "false"},
         [](const auto& s) { EXPECT_FALSE(s.autopeer); }},
        {"[propagation]\nannounce_interval = 2\n",
         {},
         [](const auto& s) { EXPECT_EQ(s.announce_interval_secs, 120u); }},
        {"[propagation]\nannounce_interval = 2\n",
         {"--announce-interval-secs", "45"},
         [](const auto& s) { EXPECT_EQ(s.announce_interval_secs, 45u); }},
        {"[umbel]\nannounce_interval = 3\n",
         {},
         [](const auto& s) { EXPECT_EQ(s.umbel_announce_interval_secs, 180u); }},
        {"[propagation]\nnode_name = From file\n",
         {"--name", "From option"},
         [](const auto& s) { EXPECT_EQ(s.node_name, "From option"); }},
        {"[propagation]\nnode_name = From file\nenable_node = YES\n",
         {},
         [](const auto& s) { EXPECT_EQ(s.node_name, "From file"); }},
        {"[umbel]\non_inbound = rm\n",
         {"-i", "touch"},
         [](const auto& s) { EXPECT_EQ(s.on_inbound, "touch"); }},
        {"[umbel]\non_inbound = rm\n", {}, [](const auto& s) { EXPECT_EQ(s.on_inbound, "rm"); }},
        {"[propagation]\nfrom_static_only = no\nstatic_peers = " + kHashA + "\n",
         {"--from-static-only"},
         [](const auto& s) {
             // The option sets the flag although the key says no. The peer still comes from the
             // key, since no --static-peers was given.
             EXPECT_TRUE(s.from_static_only);
             ASSERT_EQ(s.static_peers.size(), 1u);
             EXPECT_EQ(s.static_peers[0].hex(), kHashA);
         }},
        {"[propagation]\nstatic_peers = " + kHashA + "\n",
         {"--static-peers", " " + kHashB + " ,," + kHashC},
         [](const auto& s) {
             // The option list replaces the key's kHashA. The empty piece between the two commas
             // is dropped, leaving two peers with kHashB first.
             ASSERT_EQ(s.static_peers.size(), 2u);
             EXPECT_EQ(s.static_peers[0].hex(), kHashB);
         }},
        {"[propagation]\nauth_required = YES\ncontrol_allowed = " + kHashA + ", " + kHashB + "\n",
         {},
         [](const auto& s) {
             // YES reads as true, and the control list keeps both hashes written with a comma and
             // a space.
             EXPECT_TRUE(s.auth_required);
             EXPECT_EQ(s.control_allowed.size(), 2u);
         }},
        {"[logging]\nloglevel = 7\n[umbel]\nannounce_at_start = on\ndisplay_name = Box\n",
         {},
         [](const auto& s) {
             // on reads as true for announce_at_start, and display_name replaces "Anonymous Peer".
             EXPECT_EQ(s.loglevel, 7u);
             EXPECT_TRUE(s.umbel_announce_at_start);
             EXPECT_EQ(s.display_name, "Box");
         }},
        // Limits in kilobytes are kept as written; the byte count saturates.
        {"[propagation]\npropagation_sync_max_accepted_size = 18446744073709551615\n",
         {},
         [](const auto& s) {
             // The kilobyte limit keeps the written maximum and only kilobytes_to_bytes saturates,
             // while the default 500000 kB becomes 500000000 bytes.
             EXPECT_EQ(s.sync_limit_kb, kMax);
             EXPECT_EQ(kilobytes_to_bytes(s.sync_limit_kb), kMax);
             EXPECT_EQ(kilobytes_to_bytes(s.store_limit_kb), 500000000u);
         }},
    };
    // Each case builds from its own words and text; a build that fails stops the test with the
    // config text and the error.
    for (const auto& c : cases) {
        auto s = build_settings(args_of(c.args), config_of(c.config));
        ASSERT_TRUE(s.has_value()) << c.config << to_string(s.error());
        // Set before the check so that a failed expectation inside the lambda names the config
        // text.
        SCOPED_TRACE(c.config);
        c.check(*s);
    }
}

// Every case must fail with InvalidValue and the exact message "config [section] key = value:
// invalid value". Several also give an option, showing that a bad key fails even when its option
// would override it.
TEST(Settings, InvalidValuesStopTheBuild) {
    const std::string sentence =
        "no (pelmard is the propagation node; for a mailbox-only daemon use umbeld, or corvix for "
        "a client)";
    struct Case {
        std::string config;
        std::vector<std::string> args;
        std::string error;
    };
    // The enable_node error carries the explanatory sentence in place of off or 0, while maybe,
    // which is not a boolean at all, is quoted as written. The static-peer case drops the first
    // digit to leave 31, and the message shows only that value.
    const std::vector<Case> cases = {
        {"[propagation]\nenable_node = off\n",
         {},
         "config [propagation] enable_node = " + sentence + ": invalid value"},
        {"[propagation]\nenable_node = 0\n",
         {},
         "config [propagation] enable_node = " + sentence + ": invalid value"},
        {"[propagation]\nenable_node = maybe\n",
         {},
         "config [propagation] enable_node = maybe: invalid value"},
        {"[propagation]\nannounce_interval = abc\n",
         {"--announce-interval-secs", "60"},
         "config [propagation] announce_interval = abc: invalid value"},
        {"",
         {"--static-peers", kHashA + "," + kHashB.substr(1)},
         "config [propagation] static_peers = " + kHashB.substr(1) + ": invalid value"},
        {"[propagation]\nauth_required = y\n",
         {},
         "config [propagation] auth_required = y: invalid value"},
        {"[propagation]\nautopeer_maxdepth = 256\n",
         {"--autopeer-maxdepth", "3"},
         "config [propagation] autopeer_maxdepth = 256: invalid value"},
        // Conversions that would leave 64 bits.
        {"[propagation]\nmessage_storage_limit = 18446744073709552\n",
         {},
         "config [propagation] message_storage_limit = 18446744073709552: invalid value"},
        {"[propagation]\nmessage_storage_limit = 1e30\n",
         {"--store-limit-kb", "5"},
         "config [propagation] message_storage_limit = 1e30: invalid value"},
        {"[propagation]\nannounce_interval = 307445734561825861\n",
         {},
         "config [propagation] announce_interval = 307445734561825861: invalid value"},
        {"[umbel]\nannounce_interval = 18446744073709551615\n",
         {},
         "config [umbel] announce_interval = 18446744073709551615: invalid value"},
        // An interval of zero would announce on every tick.
        {"[propagation]\nannounce_interval = 0\n",
         {},
         "config [propagation] announce_interval = 0: invalid value"},
        {"",
         {"--announce-interval-secs", "0"},
         "config [propagation] announce_interval = 0: invalid value"},
        {"[umbel]\nannounce_interval = 0.0\n",
         {},
         "config [umbel] announce_interval = 0.0: invalid value"},
        {"[propagation]\ncontrol_allowed = nope\n",
         {},
         "config [propagation] control_allowed = nope: invalid value"},
        {"[logging]\nloglevel = -1\n", {}, "config [logging] loglevel = -1: invalid value"},
    };
    // 307445734561825861 is one above the 64-bit maximum divided by 60, and the umbel key at the
    // maximum itself overflows the same way.
    for (const auto& c : cases) {
        auto s = build_settings(args_of(c.args), config_of(c.config));
        // Streams the expected message, so a build that wrongly succeeds names the case.
        ASSERT_FALSE(s.has_value()) << c.error;
        EXPECT_EQ(s.error().kind, ConfigError::Kind::InvalidValue);
        EXPECT_EQ(to_string(s.error()), c.error);
    }
}

// Levels 0 to 7 map to five filter names, with error, info and debug each shared by two levels.
TEST(LogLevel, FilterNamesAndAdjustment) {
    const std::string_view names[] = {"error", "error", "warn",  "info",
                                      "info",  "debug", "debug", "trace"};
    for (std::uint64_t level = 0; level < 8; ++level)
        EXPECT_EQ(vorlane_std::log_filter_name(level), names[level]);
    // verbose is added and quiet taken off before clamping to 0..7: 4+2-1 gives 5, 4-9 gives 0 and
    // 4+255 gives 7. 100-95 gives 5, which shows the net sum is clamped rather than the base level
    // first.
    EXPECT_EQ(vorlane_std::adjusted_log_level(4, 2, 1), 5u);
    EXPECT_EQ(vorlane_std::adjusted_log_level(4, 0, 9), 0u);
    EXPECT_EQ(vorlane_std::adjusted_log_level(4, 255, 0), 7u);
    EXPECT_EQ(vorlane_std::adjusted_log_level(100, 0, 95), 5u);
    // The largest base level plus 255 still gives 7, not a wrapped small level.
    EXPECT_EQ(vorlane_std::adjusted_log_level(std::numeric_limits<std::uint64_t>::max(), 255, 0),
              7u);
    // 0+3-1 gives 2: quiet is taken off the sum, so a start at 0 is not clamped before verbose is
    // added.
    EXPECT_EQ(vorlane_std::adjusted_log_level(0, 3, 1), 2u);
}

}  // namespace
}  // namespace pelmard
