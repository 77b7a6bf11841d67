/*
 * Reads and writes the daemon's configuration. It finds the configuration directory and writes the
 * built-in example as the config file when there is none. It splits the file's text into sections
 * of trimmed key/value strings, and the DaemonConfig getters turn a value into a number, flag or
 * hash list only when that key is asked for. So a bad value becomes an InvalidValue error only for
 * a key a caller reads. get_byte is built on get_uint, and every getter is built on get. Hash-list
 * files differ from the config: their bad lines are skipped rather than failing the read.
 */
#include "daemon/src/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/src/utf8.hpp"
#include "std/src/ini_config/config.hpp"
#include "std/src/storage/file_routines.hpp"
#include "std/src/utf8.hpp"

namespace pelmard {

namespace fs = std::filesystem;
using vorlane_std::PlatformIoError;

// A raw string with the EXAMPLE delimiter, so the quotes and parentheses in the text need no
// escaping. ensure_config_file writes it byte for byte, and it includes announce_at_start, one of
// the keys inert_key_notices reports.
const std::string_view kExampleConfig = R"EXAMPLE(# This is an example pelmard config file.
# pelmard reads umbeld's config format and key names, so a config written
# for umbeld works here. Keys pelmard accepts but does not act on are noted
# below and in pelmard(1).

[propagation]

# The propagation node is what pelmard is. The key
# exists for umbeld config compatibility, and only
# "yes" is accepted.

enable_node = yes

# Identity hashes of remotes that may control this
# node and query its status. The node's own identity
# is always allowed, so a status query on this host
# needs no entry; this key adds other people. Their
# hash is what a status query prints for them, or
# the first 32 hex digits of an identity file's hash.
# It is not a destination hash.

# control_allowed = 7d7e542829b40f32364499b27438dba8, 437229f8e29598b2282b88bad5e44698

# An optional name for this node, included in its
# announces.

# node_name = Anonymous Propagation Node

# Automatic announce interval in minutes.
# 6 hours by default.

announce_interval = 360

# pelmard always announces the node shortly after
# start: that is the router's own behaviour. This key
# is accepted for umbeld compatibility only.

announce_at_start = yes

# Automatic peering with other propagation nodes on
# the network.

autopeer = yes

# The maximum peering depth (in hops) for
# automatically peered nodes.

autopeer_maxdepth = 4

# The maximum amount of storage to use for the
# message store, in megabytes. When it is full, the
# oldest and largest messages are removed first.
# 500 megabytes by default.

# message_storage_limit = 500

# The maximum accepted transfer size per incoming
# propagation message, in kilobytes.

# propagation_message_max_accepted_size = 256

# The maximum accepted transfer size per incoming
# propagation node sync, in kilobytes.

# propagation_sync_max_accepted_size = 10240

# The stamp cost required to deliver messages via
# this node. pelmard's default is 0: no proof of
# work. umbeld never announces below 13; announcing
# 0 is wire-legal and honoured by reference clients.

# propagation_stamp_cost_target = 0

# How far below the target cost a stamp from another
# propagation node may fall and still be accepted.

# propagation_stamp_cost_flexibility = 3

# The peering key value required of nodes that
# deliver messages here. 0 by default. A stock umbeld
# peer never syncs toward a node announcing peering
# cost 0, so set at least 1 if stock nodes should
# push messages here.

# peering_cost = 0

# The highest peering cost of remote nodes for which
# this node mines a peering key.

# remote_peering_cost_max = 26

# The maximum number of automatically peered nodes.
# 20 by default.

# max_peers = 20

# Static propagation peers this node is always
# peered with, as destination hashes.

# static_peers = e17f833c4ddf8890dd3a79a6fea8161d, 5a2d0029b6e5ec87020abaea0d746da4

# Accept incoming propagation messages only from the
# static peers.

# from_static_only = False

# The number of concurrent inbound sync transfers
# accepted before offering nodes get a throttle
# response.

# max_inbound_syncs = 3

# By default, any destination may connect and
# download messages. With authentication required,
# the allowed identity hashes are listed one per line
# in the file "allowed" in the config directory.

auth_required = no


[umbel]

# The announced display name of the daemon's own
# Umbel delivery destination.

display_name = Anonymous Peer

# Whether to announce the delivery destination when
# pelmard starts.

announce_at_start = no

# The announce interval of the delivery destination
# in minutes. Off by default.

# announce_interval = 360

# The required stamp cost for incoming messages.

# stamp_cost = 12

# The maximum accepted size of messages received
# directly from peers, in kilobytes.

delivery_transfer_max_accepted_size = 1000

# An external program run for every received
# message, given the full path of the message file
# as its argument.

# on_inbound = rm


[logging]
# Valid log levels are 0 through 7:
#   0: Log only critical information
#   1: Log errors and lower log levels
#   2: Log warnings and lower log levels
#   3: Log notices and lower log levels
#   4: Log info and lower (this is the default)
#   5: Verbose logging
#   6: Debug logging
#   7: Extreme logging

loglevel = 4
)EXAMPLE";

namespace {

// Folds only 'A' to 'Z'. This does not depend on the locale, and every other byte, including the
// bytes of multi-byte UTF-8 characters, passes through unchanged.
char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value 0 to 15 of one hex digit of either case, for example 'B' gives 11. -1 marks any other
// character, and parse_hash checks for it.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Calls `each` with every line of `text` (line feeds end lines, a carriage return before one is
// dropped); stops when it returns false.
template <class Each>
void for_each_line(std::string_view text, Each each) {
    // The loop ends once the text is used up, so a final line feed adds no empty line: "a\nb\n"
    // gives "a" and "b", and "a\n\nb" gives "a", "" and "b". An empty text calls `each` no times.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The carriage return is dropped only when a line feed follows, so a lone '\r' at the very
        // end of the text stays on the last line.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!each(line)) return;
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
}

// Text that is not valid UTF-8 is rejected as invalid data, and read_config_file reports it as an
// Io error on the path.
std::expected<std::string, PlatformIoError> read_text(const fs::path& path) {
    auto bytes = vorlane_std::read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    std::string text(bytes->begin(), bytes->end());
    if (!vorlane_std::is_valid_utf8(text))
        return std::unexpected(PlatformIoError::invalid_data("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace

// InvalidValue breaks out of the switch to the final return, so every kind produces a message.
std::string to_string(const ConfigError& e) {
    switch (e.kind) {
        case ConfigError::Kind::Io:
            return fmt::format("{}: {}", e.path.string(), to_string(e.error));
        case ConfigError::Kind::Syntax:
            return fmt::format("config line {} is not key = value: {}", e.line_number, e.line);
        case ConfigError::Kind::InvalidValue:
            break;
    }
    return fmt::format("config [{}] {} = {}: invalid value", e.section, e.key, e.value);
}

// The {:?} specifiers print the strings quoted and escaped, so white space and control characters
// in a line or value can be seen.
std::string debug_string(const ConfigError& e) {
    switch (e.kind) {
        case ConfigError::Kind::Io:
            return fmt::format("Io {{ path: {:?}, error: {} }}", e.path.string(),
                               debug_string(e.error));
        case ConfigError::Kind::Syntax:
            return fmt::format("Syntax {{ line: {}, text: {:?} }}", e.line_number, e.line);
        case ConfigError::Kind::InvalidValue:
            break;
    }
    return fmt::format("InvalidValue {{ section: {:?}, key: {:?}, value: {:?} }}", e.section, e.key,
                       e.value);
}

// Takes two routes. Plain digits are read exactly: "+42" gives 42. Any other text is read as a
// double that must be whole and not negative: "10240.0" gives 10240, "1.5" and "-1" give nothing.
// All-digit text wider than 64 bits, such as "18446744073709551616", overflows from_chars and
// falls through to the double route, where it saturates to the maximum.
std::optional<std::uint64_t> parse_config_uint(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && end == digits.data() + digits.size()) return n;
        // Digits beyond 64 bits: read as a floating-point number below, which saturates.
    }
    // A decimal floating-point number: "10240.0", "1.024e4", "1e30".
    std::string_view number = text;
    if (number.starts_with('+')) number.remove_prefix(1);
    // Only one leading '+' is stripped, so "++1" is rejected. The first character must be a digit
    // or '.'. ".5" passes this check and is later rejected as not whole, and "." fails the parse.
    if (number.empty() || number.starts_with('+') || number.starts_with('-') ||
        (!(number.front() >= '0' && number.front() <= '9') && number.front() != '.'))
        return std::nullopt;  // also keeps "inf" and "nan" out
    double d = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d,
                                           std::chars_format::general);
    // A partly parsed text such as "12abc" is rejected. So is a text from_chars could not start
    // on, because it then leaves `end` at the start.
    if (end != number.data() + number.size()) return std::nullopt;
    // An exponent that is too large, "1e400" or "1e+400", saturates to the maximum. An exponent
    // that is too small, "1e-400", is rejected, since it is a tiny fraction and not a whole
    // number.
    if (ec == std::errc::result_out_of_range) {
        // Too large (or a fraction too small to hold): only a large whole number is kept.
        if (number.find_first_of("eE") != std::string_view::npos &&
            number.find("e-") == std::string_view::npos &&
            number.find("E-") == std::string_view::npos)
            return std::numeric_limits<std::uint64_t>::max();
        return std::nullopt;
    }
    if (ec != std::errc() || !std::isfinite(d) || d < 0 || d != std::floor(d)) return std::nullopt;
    // The constant is 2^64. Converting a double at or above it to uint64_t would be undefined, so
    // those values, such as "1e30", saturate instead.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

// The match is case-insensitive for ASCII, so "YES" and "True" are accepted, but abbreviations
// such as "y" and surrounding spaces are not.
std::optional<bool> parse_config_bool(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        c = lower_ascii(c);
    if (lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true") return true;
    if (lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false") return false;
    return std::nullopt;
}

// Digit pairs fill the 16 bytes in order, high nibble first: text starting "7d" puts 0x7d in byte
// 0. The text must already be trimmed, because any length other than 32 fails.
std::optional<IdentityHash> parse_hash(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    IdentityHash h;
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        h.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return h;
}

// The transparent std::less<> comparators let both lookups take string_views without building a
// std::string. A key that is present with an empty value returns "", which is different from
// nothing.
std::optional<std::string> DaemonConfig::get(std::string_view section, std::string_view key) const {
    const auto s = sections.find(section);
    if (s == sections.end()) return std::nullopt;
    const auto k = s->second.find(key);
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

// Has three outcomes: an absent key gives a value holding nullopt, a parsable value gives the
// number, and anything else gives InvalidValue carrying the raw text.
std::expected<std::optional<std::uint64_t>, ConfigError> DaemonConfig::get_uint(
    std::string_view section, std::string_view key) const {
    const auto value = get(section, key);
    if (!value) return std::nullopt;
    if (auto n = parse_config_uint(*value)) return *n;
    return std::unexpected(
        ConfigError::invalid_value(std::string(section), std::string(key), *value));
}

// Errors from get_uint pass through. A value over 255 is reported with the parsed number as its
// text, so "1e3" appears as "1000" and a saturated value appears as 18446744073709551615.
std::expected<std::optional<std::uint8_t>, ConfigError> DaemonConfig::get_byte(
    std::string_view section, std::string_view key) const {
    auto n = get_uint(section, key);
    if (!n) return std::unexpected(n.error());
    if (!*n) return std::nullopt;
    if (**n > 255)
        return std::unexpected(ConfigError::invalid_value(std::string(section), std::string(key),
                                                          std::to_string(**n)));
    return static_cast<std::uint8_t>(**n);
}

std::expected<std::optional<bool>, ConfigError> DaemonConfig::get_bool(std::string_view section,
                                                                       std::string_view key) const {
    const auto value = get(section, key);
    if (!value) return std::nullopt;
    if (auto b = parse_config_bool(*value)) return *b;
    return std::unexpected(
        ConfigError::invalid_value(std::string(section), std::string(key), *value));
}

// Splits on commas, trims each piece and skips empty pieces: "a, ,b," gives two hashes if a and b
// are valid. A key that is present but empty gives an empty list, which is different from an
// absent key. The first bad piece fails the whole list and is named in the error.
std::expected<std::optional<std::vector<IdentityHash>>, ConfigError> DaemonConfig::get_hash_list(
    std::string_view section, std::string_view key) const {
    const auto value = get(section, key);
    if (!value) return std::nullopt;
    std::vector<IdentityHash> out;
    std::string_view rest = *value;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view piece = vorlane_core::trim_ascii_space(rest.substr(0, comma));
        if (!piece.empty()) {
            auto h = parse_hash(piece);
            if (!h)
                return std::unexpected(ConfigError::invalid_value(
                    std::string(section), std::string(key), std::string(piece)));
            out.push_back(*h);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// Uses the error_code overloads, so a path that cannot be inspected counts as "no config file"
// instead of throwing. The search order is the system directory, then the home-relative paths.
fs::path find_config_dir(const std::optional<std::string>& home, const fs::path& system_dir) {
    std::error_code ec;
    if (fs::is_regular_file(system_dir / "config", ec)) return system_dir;
    if (!home) return ".pelmard";
    const fs::path xdg = fs::path(*home) / ".config" / "pelmard";
    if (fs::is_regular_file(xdg / "config", ec)) return xdg;
    return fs::path(*home) / ".pelmard";
}

fs::path find_config_dir() {
    const char* home = std::getenv("HOME");
    return find_config_dir(home ? std::optional<std::string>(home) : std::nullopt);
}

// A failed stat returns the defaults without parsing, and a parse failure also keeps them. When
// the file parses, the name is always taken from it, but storage_dir is replaced only when
// storage_path is set.
GaldenInstance read_galden_instance(const fs::path& galden_dir) {
    GaldenInstance instance{"default", galden_dir / "storage"};
    const fs::path file = galden_dir / "config";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return instance;
    auto config = vorlane_std::Config::parse(file);
    if (!config) return instance;
    instance.name = config->galden.instance_name;
    if (config->galden.storage_path) instance.storage_dir = *config->galden.storage_path;
    return instance;
}

std::string resolve_instance_name(const fs::path& galden_dir) {
    return read_galden_instance(galden_dir).name;
}

// Builds the path one component at a time: for "a/b/c" it calls mkdir on "a", then "a/b", then
// "a/b/c". The root, ".", ".." and the empty part left by a trailing slash are skipped. Mode 0700
// is narrowed further by the umask, and existing directories keep their permissions. Every failure
// reports `dir`, not the prefix that failed.
std::expected<void, ConfigError> create_private_dirs(const fs::path& dir) {
    fs::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return std::unexpected(ConfigError::io(dir, PlatformIoError::from_errno(errno)));
    }
    // A path ending in something that is there but is no directory.
    struct stat st {};
    // EEXIST is also returned when a regular file has the name, so the last component is checked
    // to be a directory.
    if (::stat(dir.c_str(), &st) != 0)
        return std::unexpected(ConfigError::io(dir, PlatformIoError::from_errno(errno)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(ConfigError::io(dir, PlatformIoError::from_errno(ENOTDIR)));
    return {};
}

// An existing regular file is never rewritten, so the return of false leaves the operator's file
// untouched.
std::expected<bool, ConfigError> ensure_config_file(const fs::path& dir) {
    const fs::path file = dir / "config";
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) return false;
    if (auto made = create_private_dirs(dir); !made) return std::unexpected(made.error());
    // Through a temporary file: a crash mid-write must not leave half an example behind, which
    // the next start would read as the operator's own configuration.
    const auto bytes = vorlane_core::ByteView(
        reinterpret_cast<const std::uint8_t*>(kExampleConfig.data()), kExampleConfig.size());
    // The file is created with mode 0600. replace_file's error carries a nested `error` member,
    // which is wrapped together with the config file's path.
    if (auto written = vorlane_std::replace_file(file, bytes, 0600); !written)
        return std::unexpected(ConfigError::io(file, written.error().error));
    return true;
}

// Line numbers count every line, blank and comment lines included, so a Syntax error points at the
// real line in the file. '#' and ';' start a comment only at the start of a trimmed line, so "a =
// 1 # x" keeps "1 # x" as the value. Splitting at the first '=' lets values contain '=': "a = b=c"
// stores "b=c" under a. A repeated key keeps its last value, and repeated headers merge into one
// section.
std::expected<DaemonConfig, ConfigError> parse_config_text(std::string_view text) {
    DaemonConfig config;
    std::string section;
    std::uint64_t number = 0;
    std::optional<ConfigError> error;
    for_each_line(text, [&](std::string_view raw) {
        ++number;
        const std::string_view line = vorlane_core::trim_ascii_space(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') return true;
        if (line.front() == '[') {
            // "[ propagation ]" names "propagation", "[]" names the empty section, and "[" or
            // "[abc" stops parsing with a Syntax error.
            if (line.size() > 1 && line.back() == ']') {
                section =
                    std::string(vorlane_core::trim_ascii_space(line.substr(1, line.size() - 2)));
                // Creates the section even when no keys follow, so a header with nothing under it
                // still appears in `sections`.
                config.sections[section];
                return true;
            }
            error = ConfigError::syntax(number, std::string(line));
            // Returning false stops for_each_line, so the first bad line is the one reported.
            return false;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            error = ConfigError::syntax(number, std::string(line));
            return false;
        }
        config.sections[section].insert_or_assign(
            std::string(vorlane_core::trim_ascii_space(line.substr(0, eq))),
            std::string(vorlane_core::trim_ascii_space(line.substr(eq + 1))));
        return true;
    });
    if (error) return std::unexpected(std::move(*error));
    return config;
}

std::expected<DaemonConfig, ConfigError> read_config_file(const fs::path& path) {
    auto text = read_text(path);
    if (!text) return std::unexpected(ConfigError::io(path, text.error()));
    return parse_config_text(*text);
}

// Each line is trimmed before parse_hash. Invalid lines are skipped without any report, and
// duplicates are kept. An unreadable or non-UTF-8 file gives an empty list, just as an empty file
// does.
std::vector<IdentityHash> read_hash_list_file(const fs::path& path) {
    std::vector<IdentityHash> out;
    auto text = read_text(path);
    if (!text) return out;
    for_each_line(*text, [&](std::string_view line) {
        if (auto h = parse_hash(vorlane_core::trim_ascii_space(line))) out.push_back(*h);
        return true;
    });
    return out;
}

std::vector<InertKeyNotice> inert_key_notices(const DaemonConfig& config) {
    // The strings point at literals with static storage, so the notices returned as string_views
    // stay valid for the whole run.
    static constexpr InertKeyNotice kInertKeys[] = {
        {"propagation", "announce_at_start",
         "pelmard always announces the node shortly after start; see pelmard(1)"},
        {"propagation", "prioritise_destinations",
         "eviction is size- and age-driven only; see pelmard(1)"},
        {"propagation", "static_peers_bypass_sequential",
         "one validation worker serves all peers in arrival order; see pelmard(1)"},
        {"propagation", "sequential_pn_stamp_validation",
         "validation is always sequential in pelmard; see pelmard(1)"},
    };
    std::vector<InertKeyNotice> out;
    // Only the presence of the key counts: a key set to "no" or to nothing is still reported.
    for (const auto& row : kInertKeys)
        if (config.get(row.section, row.key)) out.push_back(row);
    return out;
}

}  // namespace pelmard
