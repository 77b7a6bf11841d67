// The config file: the example text, the directory search, the line syntax, the value readers,
// the hash lists and the notices for inert keys.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/src/config.hpp"
#include "std/tests/temp_dir.hpp"

namespace pelmard {
namespace {

namespace fs = std::filesystem;
using vorlane_std::test::TempDir;

// Makes the parent directories first, so a test can put a file in a nested path that does not
// exist yet. Binary mode keeps "\r\n" and raw bytes exactly as given, which the carriage-return
// and bad-byte cases depend on.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole file byte for byte. A missing file gives an empty string, because the failed
// stream makes both iterators equal at once.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Masks off the file-type bits and keeps only the permission bits, so results compare directly
// against values such as 0600 and 0700. A failed stat records a test failure and yields 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// The first hash mixes lower and upper case digits. parse_hash accepts both, and hex() gives them
// back in lower case, as HashesAndHashLists checks.
const std::string kPeerHashA = "0123456789abcdef0123456789ABCDEF";
const std::string kPeerHashB = "ffeeddccbbaa99887766554433221100";

TEST(ExampleConfig, HasItsLinesKeysAndValues) {
    // Counting '\n' counts the lines only because the text also ends with a newline, which the
    // next check guarantees.
    EXPECT_EQ(std::count(kExampleConfig.begin(), kExampleConfig.end(), '\n'), 165);
    ASSERT_TRUE(kExampleConfig.ends_with("\n"));
    EXPECT_TRUE(kExampleConfig.starts_with(
        "# This is an example pelmard config file.\n"
        "# pelmard reads umbeld's config format and key names, so a config written\n"
        "# for umbeld works here. Keys pelmard accepts but does not act on are noted\n"
        "# below and in pelmard(1).\n\n[propagation]\n"));
    auto config = parse_config_text(kExampleConfig);
    ASSERT_TRUE(config.has_value()) << to_string(config.error());
    // The active keys, and nothing else.
    std::map<std::string, std::map<std::string, std::string>> active;
    // Flattens the sections into plain maps, so a mismatch shows the whole difference at once.
    // Commented-out example keys never reach sections, so they must be absent here.
    for (const auto& [section, keys] : config->sections)
        for (const auto& [key, value] : keys)
            active[section][key] = value;
    // announce_at_start appears in two sections with different values, so the keys of each section
    // are kept apart.
    const std::map<std::string, std::map<std::string, std::string>> expected = {
        {"propagation",
         {{"enable_node", "yes"},
          {"announce_interval", "360"},
          {"announce_at_start", "yes"},
          {"autopeer", "yes"},
          {"autopeer_maxdepth", "4"},
          {"auth_required", "no"}}},
        {"umbel",
         {{"display_name", "Anonymous Peer"},
          {"announce_at_start", "no"},
          {"delivery_transfer_max_accepted_size", "1000"}}},
        {"logging", {{"loglevel", "4"}}},
    };
    EXPECT_EQ(active, expected);
    // The commented-out keys, in their order, and their example hash lists parse.
    std::size_t at = 0;
    for (std::string_view line :
         {"# control_allowed = ", "# node_name = Anonymous Propagation Node",
          "# message_storage_limit = 500", "# propagation_message_max_accepted_size = 256",
          "# propagation_sync_max_accepted_size = 10240", "# propagation_stamp_cost_target = 0",
          "# propagation_stamp_cost_flexibility = 3", "# peering_cost = 0",
          "# remote_peering_cost_max = 26", "# max_peers = 20",
          "# static_peers = ", "# from_static_only = False", "# max_inbound_syncs = 3",
          "# announce_interval = 360", "# stamp_cost = 12", "# on_inbound = rm"}) {
        // The leading "\n" makes a match start only at the beginning of a line. Moving `at` past
        // each match makes the lines required to appear in this order.
        const auto found = kExampleConfig.find(std::string("\n") + std::string(line), at);
        ASSERT_NE(found, std::string_view::npos) << line;
        at = found + 1;
        // The value is the rest of that line. For example, if the '\n' sits at index found and the
        // line is L characters long, the value starts at found + 1 + L and runs up to the next
        // newline.
        if (line.ends_with("= ")) {
            const auto end = kExampleConfig.find('\n', found + 1);
            const std::string value(
                kExampleConfig.substr(found + 1 + line.size(), end - found - 1 - line.size()));
            // A fresh config with a made-up section tests only the hash-list parsing of the
            // example value.
            DaemonConfig c;
            c.sections["s"]["k"] = value;
            auto list = c.get_hash_list("s", "k");
            ASSERT_TRUE(list.has_value()) << value;
            EXPECT_EQ((*list)->size(), 2u) << value;
            // The example separates entries with ", ", so the reader has to trim the space after
            // each comma.
            EXPECT_NE(value.find(", "), std::string::npos);
        }
    }
}

TEST(FindConfigDir, SystemDirThenHome) {
    TempDir t;
    const fs::path system = fs::path(t.path()) / "etc";
    const fs::path home = fs::path(t.path()) / "home";
    fs::create_directories(system);
    // A system directory without a regular config is passed over.
    EXPECT_EQ(find_config_dir(std::nullopt, system), fs::path(".pelmard"));
    // Once a home directory is given and no config is found, the result falls back to
    // home/.pelmard, whether or not that directory exists.
    EXPECT_EQ(find_config_dir(home.string(), system), home / ".pelmard");
    fs::create_directories(system / "config");  // a directory, not a file
    EXPECT_EQ(find_config_dir(home.string(), system), home / ".pelmard");
    write(home / ".config" / "pelmard" / "config", "");
    // A regular config under home/.config/pelmard wins over home/.pelmard.
    EXPECT_EQ(find_config_dir(home.string(), system), home / ".config" / "pelmard");
    // Without a home directory, both home candidates are skipped and the relative ".pelmard" is
    // returned.
    EXPECT_EQ(find_config_dir(std::nullopt, system), fs::path(".pelmard"));
    // Removes the empty directory named config, so a regular file can take that name.
    fs::remove(system / "config");
    write(system / "config", "");
    // A system directory holding a regular config wins even when home has one too.
    EXPECT_EQ(find_config_dir(home.string(), system), system);
    EXPECT_EQ(find_config_dir(std::nullopt, system), system);
}

TEST(EnsureConfigFile, CreatesOwnerOnlyOnceAndRefusesADirectory) {
    TempDir t;
    const fs::path dir = fs::path(t.path()) / "a" / "b";
    // A zero umask makes the observed modes come from ensure_config_file's own mode arguments, not
    // from the process mask narrowing them. The old mask is restored right after the call so later
    // tests are unaffected.
    const mode_t old_mask = ::umask(0);
    auto made = ensure_config_file(dir);
    ::umask(old_mask);
    ASSERT_TRUE(made.has_value()) << to_string(made.error());
    // True means the file was created in this call.
    EXPECT_TRUE(*made);
    EXPECT_EQ(read(dir / "config"), kExampleConfig);
    EXPECT_EQ(mode_of(dir / "config"), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
    // Both missing directories, a and b, come out owner-only. So every parent that is made gets
    // 0700, not just the last one.
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    // No temporary file named config.tmp may remain after a successful creation.
    EXPECT_FALSE(fs::exists(dir / "config.tmp"));

    write(dir / "config", "[propagation]\n");
    // An existing config is left untouched whatever it holds, and false is returned.
    made = ensure_config_file(dir);
    ASSERT_TRUE(made.has_value());
    EXPECT_FALSE(*made);
    EXPECT_EQ(read(dir / "config"), "[propagation]\n");

    const fs::path other = fs::path(t.path()) / "c";
    fs::create_directories(other / "config");
    // A directory standing where the file should be is an Io error, and the message starts with
    // the config path.
    made = ensure_config_file(other);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, ConfigError::Kind::Io);
    EXPECT_TRUE(to_string(made.error()).starts_with((other / "config").string() + ": "))
        << to_string(made.error());

    // A directory that cannot be made names the directory.
    write(fs::path(t.path()) / "file", "");
    // A directory cannot be made beneath a regular file. The error then names the directory being
    // made, not the config file.
    made = ensure_config_file(fs::path(t.path()) / "file" / "d");
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(to_string(made.error()).starts_with(t.path() + "/file/d: "))
        << to_string(made.error());
}

TEST(ConfigSyntax, LinesSectionsAndErrors) {
    const std::string text =
        "top = level\n"
        "; a comment\r\n"
        "  # another\n"
        "\n"
        "[ propagation ]\r\n"
        "a=1\n"
        "b = 2\n"
        "   c   =   3   \n"
        "d = x = y\n"
        "e = value # not a comment\n"
        "a = last\n"
        "[umbel]\n"
        "f =\n"
        "[propagation]\n"
        "g = 7\n";
    // Keys before any section go under the "" section. Lines starting with ';' or '#', even
    // indented, are comments. Spaces inside the brackets are trimmed. The first '=' splits key
    // from value, so "d = x = y" keeps "x = y". A '#' after a value is part of it. A repeated key
    // keeps its last value, and reopening a section adds to it. An empty value is allowed. Section
    // and key names are case sensitive.
    auto config = parse_config_text(text);
    ASSERT_TRUE(config.has_value()) << to_string(config.error());
    EXPECT_EQ(config->get("", "top"), "level");
    EXPECT_EQ(config->get("propagation", "a"), "last");
    EXPECT_EQ(config->get("propagation", "b"), "2");
    EXPECT_EQ(config->get("propagation", "c"), "3");
    EXPECT_EQ(config->get("propagation", "d"), "x = y");
    EXPECT_EQ(config->get("propagation", "e"), "value # not a comment");
    EXPECT_EQ(config->get("propagation", "g"), "7");
    EXPECT_EQ(config->get("umbel", "f"), "");
    EXPECT_EQ(config->get("Propagation", "a"), std::nullopt);
    EXPECT_EQ(config->get("umbel", "a"), std::nullopt);

    // Each error gives the 1-based line number, counting comment and blank lines. It quotes the
    // line with surrounding whitespace and the '\r' removed: "  [  " is reported as "[".
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"[propagation\n", "config line 1 is not key = value: [propagation"},
        {"# c\n\n  [  \n", "config line 3 is not key = value: ["},
        {"[a]\r\nno equals here\r\n", "config line 2 is not key = value: no equals here"},
    };
    for (const auto& c : cases) {
        auto r = parse_config_text(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().kind, ConfigError::Kind::Syntax);
        EXPECT_EQ(to_string(r.error()), c.error);
    }
    // Carriage returns change nothing.
    auto lf = parse_config_text("[a]\nk = v\n");
    // Both forms have to parse, and they must give identical sections.
    auto crlf = parse_config_text("[a]\r\nk = v\r\n");
    ASSERT_TRUE(lf && crlf);
    EXPECT_EQ(lf->sections, crlf->sections);
}

TEST(ConfigFile, ReadErrorsAreIo) {
    TempDir t;
    const fs::path missing = fs::path(t.path()) / "none";
    // A missing file is an Io error whose message starts with the path.
    auto r = read_config_file(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Io);
    EXPECT_TRUE(to_string(r.error()).starts_with(missing.string() + ": "));
    // Bytes that are not valid text are reported as Io, not Syntax.
    write(fs::path(t.path()) / "bad", "[a]\nk = \xff\xfe\n");
    r = read_config_file(fs::path(t.path()) / "bad");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Io);
    // Passing a directory instead of a file is an Io error as well.
    r = read_config_file(t.path());  // a directory
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Io);
}

TEST(ConfigReaders, NumbersFlagsAndBytes) {
    constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::string text;
        std::optional<std::uint64_t> value;
    } numbers[] = {
        {"10240", 10240},
        {"+10240", 10240},
        {"10240.0", 10240},
        {"1.024e4", 10240},
        {"0", 0},
        {"18446744073709551615", kU64Max},
        {"18446744073709551616", kU64Max},
        {"99999999999999999999999", kU64Max},
        {"1e30", kU64Max},
        {"1e400", kU64Max},
        {"-1", std::nullopt},
        {"2.5", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"ten", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"0x10", std::nullopt},
        {"1 0", std::nullopt},
        {"1e-400", std::nullopt},
    };
    // get_uint accepts a decimal or floating form as long as it is a whole, non-negative number.
    // Values beyond the uint64 maximum saturate to it, even "1e400", which overflows a double.
    // Rejected inputs are: negatives, fractions, inf, nan, hex, inner spaces, an empty string, a
    // lone or doubled sign, and "1e-400".
    for (const auto& n : numbers) {
        DaemonConfig c;
        c.sections["s"]["k"] = n.text;
        auto r = c.get_uint("s", "k");
        if (n.value) {
            ASSERT_TRUE(r.has_value()) << n.text;
            EXPECT_EQ(r->value(), *n.value) << n.text;
        } else {
            ASSERT_FALSE(r.has_value()) << n.text;
            // A rejected value's message quotes the section, the key and the raw text.
            EXPECT_EQ(to_string(r.error()), "config [s] k = " + n.text + ": invalid value");
        }
    }

    DaemonConfig c;
    // A missing key is a success holding nullopt, not an error, for every reader.
    EXPECT_EQ(c.get_uint("s", "k").value(), std::nullopt);
    EXPECT_EQ(c.get_byte("s", "k").value(), std::nullopt);
    EXPECT_EQ(c.get_bool("s", "k").value(), std::nullopt);
    EXPECT_EQ(c.get_hash_list("s", "k").value(), std::nullopt);

    c.sections["s"]["k"] = "255";
    // 255 is the largest value get_byte accepts.
    EXPECT_EQ(c.get_byte("s", "k").value(), std::optional<std::uint8_t>(255));
    c.sections["s"]["k"] = "300.0";
    ASSERT_FALSE(c.get_byte("s", "k").has_value());
    // Here the message shows "300", not the raw "300.0". The byte reader reports the parsed
    // number, unlike get_uint, which quotes the text.
    EXPECT_EQ(to_string(c.get_byte("s", "k").error()), "config [s] k = 300: invalid value");

    // Boolean words are matched without regard to case.
    for (std::string_view yes : {"1", "on", "yes", "true", "YES", "True", "oN"}) {
        c.sections["s"]["k"] = std::string(yes);
        EXPECT_EQ(c.get_bool("s", "k").value(), std::optional<bool>(true)) << yes;
    }
    for (std::string_view no : {"0", "no", "off", "false", "FALSE", "Off"}) {
        c.sections["s"]["k"] = std::string(no);
        EXPECT_EQ(c.get_bool("s", "k").value(), std::optional<bool>(false)) << no;
    }
    // Single letters, other numbers, empty text and extra words are all rejected, with the same
    // invalid_value error as the other readers.
    for (std::string_view bad : {"y", "n", "2", "", "yes please"}) {
        c.sections["s"]["k"] = std::string(bad);
        ASSERT_FALSE(c.get_bool("s", "k").has_value()) << bad;
        EXPECT_EQ(c.get_bool("s", "k").error(),
                  ConfigError::invalid_value("s", "k", std::string(bad)));
    }
}

TEST(ConfigReaders, HashesAndHashLists) {
    ASSERT_TRUE(parse_hash(kPeerHashA).has_value());
    EXPECT_EQ(parse_hash(kPeerHashA)->hex(), "0123456789abcdef0123456789abcdef");
    // These are rejected: 31 digits, 33 digits, a non-hex character, a leading space (parse_hash
    // does not trim), and an empty string.
    for (std::string bad :
         {kPeerHashA.substr(1), kPeerHashA + "0", std::string("g") + kPeerHashA.substr(1),
          std::string(" ") + kPeerHashA.substr(1), std::string()})
        EXPECT_FALSE(parse_hash(bad).has_value()) << bad;

    DaemonConfig c;
    // An empty value gives an empty list, not an error.
    c.sections["p"]["k"] = "";
    EXPECT_EQ(c.get_hash_list("p", "k")->value().size(), 0u);
    // Entries are trimmed, and empty entries between or after commas are skipped, leaving exactly
    // two hashes.
    c.sections["p"]["k"] = " " + kPeerHashA + " ,, " + kPeerHashB + ",";
    auto list = c.get_hash_list("p", "k");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ((*list)->size(), 2u);
    EXPECT_EQ((**list)[1].hex(), kPeerHashB);
    // One bad entry fails the whole list. The error names that entry, trimmed, as "abc".
    c.sections["p"]["k"] = kPeerHashA + ", abc , " + kPeerHashB;
    ASSERT_FALSE(c.get_hash_list("p", "k").has_value());
    EXPECT_EQ(c.get_hash_list("p", "k").error(), ConfigError::invalid_value("p", "k", "abc"));
}

TEST(HashListFile, KeepsValidLinesInOrder) {
    TempDir t;
    const fs::path file = fs::path(t.path()) / "allowed";
    // The file holds a comment, a blank line, B ending in CRLF, A padded with spaces, A missing
    // one digit, B again, and A followed by a word.
    write(file, "# the allowed list\n\n" + kPeerHashB + "\r\n  " + kPeerHashA + "  \n" +
                    kPeerHashA.substr(1) + "\n" + kPeerHashB + "\n" + kPeerHashA + " trailing\n");
    const auto list = read_hash_list_file(file);
    // Invalid lines are dropped without error, surrounding spaces and '\r' are trimmed, and the
    // repeated B is kept, so order and duplicates survive.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].hex(), kPeerHashB);
    EXPECT_EQ(list[1], *parse_hash(kPeerHashA));
    EXPECT_EQ(list[2].hex(), kPeerHashB);
    // A missing path or a directory gives an empty list, not an error.
    EXPECT_TRUE(read_hash_list_file(fs::path(t.path()) / "none").empty());
    EXPECT_TRUE(read_hash_list_file(t.path()).empty());
}

TEST(InertKeys, NoticesInTableOrder) {
    auto config = parse_config_text(
        "[propagation]\nsequential_pn_stamp_validation = x\nannounce_at_start = no\n"
        "[umbel]\nprioritise_destinations = 1\n");
    ASSERT_TRUE(config.has_value());
    // Notices follow an internal table order, not the order in the text. announce_at_start comes
    // after sequential_pn_stamp_validation in the text but first among the notices. The [umbel]
    // key here gives no notice.
    const auto notices = inert_key_notices(*config);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].key, "announce_at_start");
    EXPECT_EQ(notices[0].note,
              "pelmard always announces the node shortly after start; see pelmard(1)");
    EXPECT_EQ(notices[1].key, "sequential_pn_stamp_validation");
    auto example = parse_config_text(kExampleConfig);
    // The example sets announce_at_start in two sections, yet only one notice results.
    ASSERT_EQ(inert_key_notices(*example).size(), 1u);
    EXPECT_EQ(inert_key_notices(*example)[0].key, "announce_at_start");
}

TEST(InstanceName, NameAndStorageFromTheGaldenConfigElseDefaults) {
    TempDir t;
    const fs::path dir = fs::path(t.path()) / "galden";
    // Without a galden config, the name is "default" and storage sits in the storage subdirectory
    // of the given directory.
    EXPECT_EQ(resolve_instance_name(dir), "default");
    EXPECT_EQ(read_galden_instance(dir).storage_dir, dir / "storage");
    // Indented key lines are read as keys.
    write(dir / "config", "[galden]\n  instance_name = north\n");
    EXPECT_EQ(resolve_instance_name(dir), "north");
    EXPECT_EQ(read_galden_instance(dir).storage_dir, dir / "storage");
    write(dir / "config", "[galden]\n  instance_name = north\n  storage_path = /srv/north\n");
    EXPECT_EQ(read_galden_instance(dir).storage_dir, fs::path("/srv/north"));
    // A config that cannot be parsed falls back to "default" rather than failing.
    write(dir / "config", "[galden\n  this is neither dialect = = [\n");
    EXPECT_EQ(resolve_instance_name(dir), "default");
}

}  // namespace
}  // namespace pelmard
