/*
 * Turns INI text into a Config, one line at a time. IniParse tracks where reading stands: the
 * current [section], the open [[interface]] and the open [[[sub-interface]]]. Each new header
 * stores whatever was open, so sub-interfaces attach to their interface and interfaces land in a
 * map by name. Each key=value line is routed to the innermost open record, or to the [galden] and
 * [logging] handlers. There it is looked up in a constexpr table that pairs a key with a parsing
 * form bound to a member pointer. A final pass stores the last records, rewrites backbone types,
 * warns about access-code settings, names each interface and fills default modes. Only a bad
 * header depth, a line with neither header nor "=", or a bad management announce interval fails
 * the read.
 */
#include "std/src/ini_config/ini_reader.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <span>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/src/ifac.hpp"
#include "core/src/log.hpp"
#include "std/src/ini_config/ini_config.hpp"
#include "std/src/ini_config/text.hpp"
#include "std/src/utf8.hpp"

namespace vorlane_std {

namespace {

// ---- Value forms ----

char ascii_lower(char c) {
    // Only the 26 ASCII capitals move, so bytes of multi-byte UTF-8 characters pass through
    // unchanged.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

// Sizes are compared first, so the loop never reads past the shorter view; "INF" matches "inf".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// An integer of T's width: an optional "+" (for signed T also "-"), then decimal digits and
// nothing else. Out of range is bad, never wrapped.
template <class T>
std::optional<T> parse_ini_int(std::string_view text) {
    // std::from_chars does not accept a leading "+", so it is removed here. A "-" is still left
    // for from_chars to read.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    // A minus is only looked for on signed types and never after a plus. So "+-5" fails, and "-5"
    // into an unsigned type fails because '-' is not a digit.
    const bool minus = !plus && std::is_signed_v<T> && !text.empty() && text.front() == '-';
    // The digits must follow the one sign at once.
    if (text.size() <= std::size_t{minus} || !is_digit(text[minus])) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text ("12x") and out-of-range values both fail. With a 16-bit type, "70000" returns
    // nothing rather than wrapping.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A decimal floating-point number: sign, digits, point, exponent, or the words for infinity
// and not-a-number. Rounded to the nearest T; beyond T's range it is an infinity, below it 0.
template <class T>
std::optional<T> parse_ini_fraction(std::string_view text) {
    std::string_view body = text;
    // Only the check sees the unsigned body; the reader below still gets the full text with its
    // sign, so "-inf" is accepted.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    const bool word = equals_ignoring_ascii_case(body, "inf") ||
                      equals_ignoring_ascii_case(body, "infinity") ||
                      equals_ignoring_ascii_case(body, "nan");
    if (!word && !is_decimal_notation(body)) return std::nullopt;
    if constexpr (std::is_same_v<T, float>)
        return read_c_float(text);
    else
        return read_c_double(text);
}

// ---- Key tables ----

template <class M>
struct member_of;
// Splits a pointer-to-data-member type into its record and field types. For example,
// &InterfaceConfig::bitrate gives record InterfaceConfig. The primary template has no body, so any
// other kind of template argument fails to compile.
template <class Rec, class Field>
struct member_of<Field Rec::*> {
    using record = Rec;
    using field = Field;
};

template <class T>
struct unwrapped {
    using type = T;
};
// Strips one std::optional layer, so parse_ini_int<ValueOf<M>> parses the held type.
template <class T>
struct unwrapped<std::optional<T>> {
    using type = T;
};

// The record a member pointer belongs to, so each form takes exactly that record by reference.
template <auto M>
using RecordOf = typename member_of<decltype(M)>::record;
// The type of the field's value, of an optional field the type it holds.
template <auto M>
using ValueOf = typename unwrapped<typename member_of<decltype(M)>::field>::type;

// One table entry. Captureless lambdas convert to the plain function pointer, which lets the
// tables stay constexpr arrays.
template <class Rec>
struct KeyRule {
    std::string_view key;
    // Receives the value after clean_ini_value has cut comments, trimmed it and removed quotes.
    void (*apply)(Rec&, std::string_view value);
};

// A linear, case-sensitive scan in which the first match wins. It returns nullptr for an unknown
// key and otherwise a pointer into the static table.
template <class Rec>
const KeyRule<Rec>* find_rule(std::span<const KeyRule<Rec>> rules, std::string_view key) {
    for (const KeyRule<Rec>& rule : rules)
        if (rule.key == key) return &rule;
    return nullptr;
}

// The forms. A form whose field is optional stores nothing for a bad value, so a bad line also
// clears what an earlier line of the same key set.
template <auto M>
void text(RecordOf<M>& r, std::string_view v) {
    // An empty value stores an empty string; it does not clear the field.
    r.*M = std::string(v);
}

template <auto M>
void yes_no(RecordOf<M>& r, std::string_view v) {
    // Any word other than the four true words stores false, so "maybe" turns a setting off rather
    // than leaving it alone.
    r.*M = parse_ini_bool(v);
}

template <auto M>
void integer(RecordOf<M>& r, std::string_view v) {
    // The integer width follows the field. A later bad line such as "speed = fast" wipes an
    // earlier good "speed".
    r.*M = parse_ini_int<ValueOf<M>>(v);
}

template <auto M>
void fraction(RecordOf<M>& r, std::string_view v) {
    r.*M = parse_ini_fraction<ValueOf<M>>(v);
}

template <auto M>
void list(RecordOf<M>& r, std::string_view v) {
    // Each line replaces the whole list; repeated keys do not append.
    r.*M = parse_ini_list(v);
}

// An integer whose bad value leaves the field as it was.
template <auto M>
void integer_or_keep(RecordOf<M>& r, std::string_view v) {
    // For example, "flush_interval = soon" keeps the value already in the field.
    if (auto n = parse_ini_int<ValueOf<M>>(v)) r.*M = *n;
}

template <auto M>
void nonzero(RecordOf<M>& r, std::string_view v) {
    // Zero and bad text both store nothing.
    r.*M = parse_nonzero_u64(v);
}

// A path that an empty text does not clear.
template <auto M>
void path_unless_empty(RecordOf<M>& r, std::string_view v) {
    // The value is already unquoted, so `storage_path = ""` also leaves the path in place.
    if (!v.empty()) r.*M = std::filesystem::path(std::string(v));
}

// One of a fixed set of lower-case words, written in any case; another text is ignored.
template <auto M, std::size_t N>
void word_of(RecordOf<M>& r, std::string_view v, const std::array<std::string_view, N>& words) {
    // The stored text is the lowered word, so "TCP" is kept as "tcp" and finish's exact comparison
    // still matches it. An unlisted word such as "udp" keeps the earlier value.
    std::string lowered = ascii_lowered(trim_white_space(v));
    for (std::string_view w : words) {
        if (lowered == w) {
            r.*M = std::move(lowered);
            return;
        }
    }
}

constexpr std::array<std::string_view, 2> kSharedInstanceTypes = {"tcp", "unix"};
constexpr std::array<std::string_view, 2> kStorageProfiles = {"desktop", "compact"};

// Keys of the [galden] section. mgmt_announce_interval_secs is handled before this table because
// it can fail the read. Two spellings write remote_management_enabled, and the later line wins.
constexpr KeyRule<GaldenConfig> kGaldenKeys[] = {
    {"enable_transport", yes_no<&GaldenConfig::enable_transport>},
    {"use_implicit_proof", yes_no<&GaldenConfig::use_implicit_proof>},
    {"share_instance", yes_no<&GaldenConfig::shared_instance>},
    {"respond_to_probes", yes_no<&GaldenConfig::respond_to_probes>},
    {"enable_remote_management", yes_no<&GaldenConfig::remote_management_enabled>},
    {"remote_management_enabled", yes_no<&GaldenConfig::remote_management_enabled>},
    {"path_entries_dump", yes_no<&GaldenConfig::path_entries_dump>},
    {"discover_interfaces", yes_no<&GaldenConfig::discover_interfaces>},
    {"autoconnect_private_addresses", yes_no<&GaldenConfig::autoconnect_private_addresses>},
    {"instance_name", text<&GaldenConfig::instance_name>},
    {"storage_path", path_unless_empty<&GaldenConfig::storage_path>},
    {"network_identity", path_unless_empty<&GaldenConfig::network_identity>},
    {"shared_instance_socket", text<&GaldenConfig::shared_instance_socket>},
    {"shared_instance_type",
     [](GaldenConfig& g, std::string_view v) {
         // A lambda adapts the three-argument word_of to the two-argument rule signature.
         word_of<&GaldenConfig::shared_instance_type>(g, v, kSharedInstanceTypes);
     }},
    {"storage_profile",
     [](GaldenConfig& g, std::string_view v) {
         word_of<&GaldenConfig::storage_profile>(g, v, kStorageProfiles);
     }},
    {"shared_instance_port", integer<&GaldenConfig::shared_instance_port>},
    {"instance_control_port", integer<&GaldenConfig::instance_control_port>},
    {"flush_interval", integer_or_keep<&GaldenConfig::flush_interval_secs>},
    {"keepalive_interval", integer_or_keep<&GaldenConfig::keepalive_interval>},
    {"max_links", nonzero<&GaldenConfig::max_links>},
    {"path_table_cap", nonzero<&GaldenConfig::path_table_cap>},
    {"reverse_table_cap", nonzero<&GaldenConfig::reverse_table_cap>},
    {"link_table_cap", nonzero<&GaldenConfig::link_table_cap>},
    {"announce_table_cap", nonzero<&GaldenConfig::announce_table_cap>},
    {"destination_cap", nonzero<&GaldenConfig::destination_cap>},
    {"autoconnect_discovered_interfaces",
     [](GaldenConfig& g, std::string_view v) {
         // Parsed as signed so that a negative count clamps: "-3" stores 0. Bad text, or a value
         // above the signed 64-bit range, leaves the field unchanged.
         if (auto n = parse_ini_int<std::int64_t>(v))
             g.autoconnect_discovered_interfaces = *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
     }},
    {"remote_management_allowed", list<&GaldenConfig::remote_management_allowed>},
    // Only ever set, never reset: a later "hops" line leaves an earlier choice standing.
    {"path_choice",
     [](GaldenConfig& g, std::string_view v) {
         if (is_hops_and_loss(trim_white_space(v)))
             g.path_choice = PathChoiceSetting::hops_and_loss;
     }},
};

// Keys of an [[interface]] section. Several pairs are aliases for one field (mode and
// interface_mode, listen_ip and listen_on, speed and baudrate, and others), so whichever appears
// later in the section wins.
constexpr KeyRule<InterfaceConfig> kInterfaceKeys[] = {
    {"type", text<&InterfaceConfig::type>},
    {"mode", text<&InterfaceConfig::mode>},
    {"interface_mode", text<&InterfaceConfig::mode>},
    {"enabled", yes_no<&InterfaceConfig::enabled>},
    {"interface_enabled", yes_no<&InterfaceConfig::enabled>},
    {"outgoing", yes_no<&InterfaceConfig::outgoing>},
    {"bitrate",
     [](InterfaceConfig& i, std::string_view v) {
         // Values below 5 and bad text leave the earlier bitrate: "3" is ignored, while "9600" is
         // kept.
         if (auto n = parse_ini_int<std::uint64_t>(v); n && *n >= 5) i.bitrate = *n;
     }},
    {"discoverable", yes_no<&InterfaceConfig::discoverable>},
    {"bootstrap_only", yes_no<&InterfaceConfig::bootstrap_only>},
    {"discovery_name", text<&InterfaceConfig::discovery_name>},
    {"reachable_on", text<&InterfaceConfig::reachable_on>},
    {"discovery_encrypt", yes_no<&InterfaceConfig::discovery_encrypt>},
    {"publish_ifac", yes_no<&InterfaceConfig::publish_ifac>},
    {"announce_interval", integer<&InterfaceConfig::announce_interval>},
    {"discovery_announce_interval_secs",
     integer<&InterfaceConfig::discovery_announce_interval_secs>},
    {"device", text<&InterfaceConfig::device>},
    {"prefer_ipv6", yes_no<&InterfaceConfig::prefer_ipv6>},
    {"listen_ip", text<&InterfaceConfig::listen_ip>},
    {"listen_on", text<&InterfaceConfig::listen_ip>},
    {"listen_port", integer<&InterfaceConfig::listen_port>},
    {"target_host", text<&InterfaceConfig::target_host>},
    {"remote", text<&InterfaceConfig::target_host>},
    {"target_port", integer<&InterfaceConfig::target_port>},
    {"forward_ip", text<&InterfaceConfig::forward_ip>},
    {"forward_port", integer<&InterfaceConfig::forward_port>},
    {"port", text<&InterfaceConfig::port>},
    {"speed", integer<&InterfaceConfig::speed>},
    {"baudrate", integer<&InterfaceConfig::speed>},
    {"databits", integer<&InterfaceConfig::databits>},
    {"parity", text<&InterfaceConfig::parity>},
    {"stopbits", integer<&InterfaceConfig::stopbits>},
    {"command", text<&InterfaceConfig::command>},
    {"respawn_delay", fraction<&InterfaceConfig::respawn_delay>},
    {"preamble", integer<&InterfaceConfig::preamble>},
    {"txtail", integer<&InterfaceConfig::txtail>},
    {"persistence", integer<&InterfaceConfig::persistence>},
    {"slottime", integer<&InterfaceConfig::slottime>},
    {"id_interval", integer<&InterfaceConfig::id_interval>},
    {"id_callsign", text<&InterfaceConfig::id_callsign>},
    {"callsign", text<&InterfaceConfig::callsign>},
    {"ssid", integer<&InterfaceConfig::ssid>},
    {"peers", list<&InterfaceConfig::peers>},
    {"connectable", yes_no<&InterfaceConfig::connectable>},
    {"buffer_size", integer<&InterfaceConfig::buffer_size>},
    {"reconnect_interval", integer<&InterfaceConfig::reconnect_interval_secs>},
    {"max_reconnect_tries", integer<&InterfaceConfig::max_reconnect_tries>},
    {"group_id", text<&InterfaceConfig::group_id>},
    {"discovery_scope", text<&InterfaceConfig::discovery_scope>},
    {"discovery_port", integer<&InterfaceConfig::discovery_port>},
    {"data_port", integer<&InterfaceConfig::data_port>},
    {"devices", text<&InterfaceConfig::devices>},
    {"ignored_devices", text<&InterfaceConfig::ignored_devices>},
    {"multicast_loopback", yes_no<&InterfaceConfig::multicast_loopback>},
    {"multicast_address_type", text<&InterfaceConfig::multicast_address_type>},
    {"announce_rate_target", integer<&InterfaceConfig::announce_rate_target>},
    {"announce_rate_penalty", integer<&InterfaceConfig::announce_rate_penalty>},
    {"announce_rate_grace", integer<&InterfaceConfig::announce_rate_grace>},
    // A share of the bitrate, in percent.
    {"announce_cap",
     [](InterfaceConfig& i, std::string_view v) {
         auto cap = parse_ini_fraction<float>(v);
         // Only 0 < cap <= 100 survives: "50" stores 50, while "0", "150", "inf" and "nan" store
         // nothing, because every comparison with NaN is false.
         i.announce_cap = cap && *cap > 0 && *cap <= 100 ? cap : std::nullopt;
     }},
    {"ingress_control", yes_no<&InterfaceConfig::ingress_control>},
    {"egress_control", yes_no<&InterfaceConfig::egress_control>},
    {"networkname", text<&InterfaceConfig::networkname>},
    {"network_name", text<&InterfaceConfig::networkname>},
    {"passphrase", text<&InterfaceConfig::passphrase>},
    {"pass_phrase", text<&InterfaceConfig::passphrase>},
    // Written in bits, kept in whole bytes.
    {"ifac_size",
     [](InterfaceConfig& i, std::string_view v) {
         auto bits = parse_ini_int<std::uint64_t>(v);
         // Bits become whole bytes by truncating division: "128" gives 16 and "12" gives 1. Seven
         // bits or fewer, or bad text, store nothing.
         i.ifac_size = bits && *bits > 7 ? std::optional(*bits / 8) : std::nullopt;
     }},
    {"frequency", integer<&InterfaceConfig::frequency>},
    {"bandwidth", integer<&InterfaceConfig::bandwidth>},
    {"spreading_factor", integer<&InterfaceConfig::spreading_factor>},
    {"spreadingfactor", integer<&InterfaceConfig::spreading_factor>},
    {"coding_rate", integer<&InterfaceConfig::coding_rate>},
    {"codingrate", integer<&InterfaceConfig::coding_rate>},
    {"tx_power", integer<&InterfaceConfig::tx_power>},
    {"txpower", integer<&InterfaceConfig::tx_power>},
    {"preamble_symbols", integer<&InterfaceConfig::preamble_symbols>},
    {"flow_control", yes_no<&InterfaceConfig::flow_control>},
    {"airtime_limit_short", fraction<&InterfaceConfig::airtime_limit_short>},
    {"airtime_limit_long", fraction<&InterfaceConfig::airtime_limit_long>},
    {"csma_enabled", yes_no<&InterfaceConfig::csma_enabled>},
    {"test_drop_direct_ingress", yes_no<&InterfaceConfig::test_drop_direct_ingress>},
    {"max_connections", integer<&InterfaceConfig::max_connections>},
    {"min_rssi", integer<&InterfaceConfig::min_rssi>},
    {"discovery_interval", fraction<&InterfaceConfig::discovery_interval>},
    {"enable_central", yes_no<&InterfaceConfig::enable_central>},
    {"enable_peripheral", yes_no<&InterfaceConfig::enable_peripheral>},
    {"initiate_only", list<&InterfaceConfig::initiate_only>},
    {"accept_only", list<&InterfaceConfig::accept_only>},
};

// Keys of a [[[sub-interface]]] section; any other key is logged at debug level and ignored.
constexpr KeyRule<SubinterfaceConfig> kSubinterfaceKeys[] = {
    {"vport", integer<&SubinterfaceConfig::vport>},
    {"enabled", yes_no<&SubinterfaceConfig::enabled>},
    {"interface_enabled", yes_no<&SubinterfaceConfig::enabled>},
    {"outgoing", yes_no<&SubinterfaceConfig::outgoing>},
    {"frequency", integer<&SubinterfaceConfig::frequency>},
    {"bandwidth", integer<&SubinterfaceConfig::bandwidth>},
    {"spreading_factor", integer<&SubinterfaceConfig::spreading_factor>},
    {"spreadingfactor", integer<&SubinterfaceConfig::spreading_factor>},
    {"coding_rate", integer<&SubinterfaceConfig::coding_rate>},
    {"codingrate", integer<&SubinterfaceConfig::coding_rate>},
    {"tx_power", integer<&SubinterfaceConfig::tx_power>},
    {"txpower", integer<&SubinterfaceConfig::tx_power>},
    {"airtime_limit_short", fraction<&SubinterfaceConfig::airtime_limit_short>},
    {"airtime_limit_long", fraction<&SubinterfaceConfig::airtime_limit_long>},
};

// ---- Lines and headers ----

struct Header {
    // The count of brackets on each side: 1 for a section, 2 for an interface, 3 for a
    // sub-interface.
    std::size_t depth;
    // A view into the line being read; open_header copies it before the line goes away.
    std::string_view name;
};

// A trimmed line that starts with "[", read as a section header: a name between equal runs of
// brackets, optionally followed by a "#" comment. Nothing when it is not one.
std::optional<Header> read_header(std::string_view line) {
    const std::size_t close = line.find(']');
    // Without any "]" the line is not a header; read_line then treats it as a key line.
    if (close == std::string_view::npos) return std::nullopt;
    // A "#" before the first "]" belongs to the name.
    if (const std::size_t hash = line.find('#', close); hash != std::string_view::npos)
        line = trim_white_space(line.substr(0, hash));
    // The line still holds the "[" it starts with and the first "]".
    const std::size_t opening = line.find_first_not_of('[');
    // Counts trailing "]". For "[[eth0]]", opening is 2 and closing is 7 - 5 = 2, so the name is
    // substr(2, 4) = "eth0".
    const std::size_t closing = line.size() - 1 - line.find_last_not_of(']');
    // Unequal runs, as in "[[x]", are rejected. So is a line made only of brackets, as in "[]"
    // where 1 + 1 >= 2.
    if (opening != closing || opening + closing >= line.size()) return std::nullopt;
    return Header{opening, trim_white_space(line.substr(opening, line.size() - 2 * opening))};
}

// Where the reading stands: the section, the interface and the sub-interface being read.
class IniParse {
public:
    std::expected<Config, std::string> run(std::string_view text);

private:
    std::expected<void, std::string> read_line(std::string_view raw);
    void open_header(const Header& h);
    void close_subinterface();
    void close_interface();
    std::expected<void, std::string> apply_key(std::string_view key, std::string_view value);
    std::expected<void, std::string> apply_galden_key(std::string_view key, std::string_view value);
    void finish();

    // Counts every line, blank and comment lines included, so messages give the 1-based line in
    // the file.
    std::uint64_t line_number_ = 0;
    // The last depth-1 header name, empty before any. It stays set while interfaces open beneath
    // it.
    std::string section_;
    GaldenConfig galden_;
    // Keyed by interface name. A repeated [[name]] replaces the earlier one whole.
    std::map<std::string, InterfaceConfig> interfaces_;
    // The interface being read, not yet stored in interfaces_.
    std::optional<std::pair<std::string, InterfaceConfig>> interface_;
    std::optional<SubinterfaceConfig> subinterface_;
};

// An empty text skips the loop and yields a default Config with no interfaces.
std::expected<Config, std::string> IniParse::run(std::string_view text) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // With no newline left, the rest is the last line. A text ending in "\n" leaves nothing
        // and adds no empty line.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Handles CRLF files: "a = 1\r\n" is read as "a = 1".
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // The first failing line ends the read; no partial Config is returned.
        if (auto r = read_line(line); !r) return std::unexpected(std::move(r.error()));
    }
    // Must come before the moves below, since it stores the still-open interface and
    // sub-interface.
    finish();
    Config config;
    config.galden = std::move(galden_);
    config.interfaces = std::move(interfaces_);
    apply_default_interface_modes(config.interfaces);
    return config;
}

std::expected<void, std::string> IniParse::read_line(std::string_view raw) {
    ++line_number_;
    const std::string_view line = trim_white_space(raw);
    // Only "#" starts a full-line comment.
    if (line.empty() || line.front() == '#') return {};
    // A "[" line that read_header rejects falls through to the "=" test. So "[x" is an invalid
    // line, and "[a=b" becomes key "[a".
    if (line.front() == '[') {
        if (auto header = read_header(line)) {
            if (header->depth > 3)
                return std::unexpected(fmt::format(
                    "Section nested {} deep ('{}') at line {}. A Galden config nests three at "
                    "most: [section], [[interface]], [[[vport]]].",
                    header->depth, line, line_number_));
            open_header(*header);
            return {};
        }
    }
    // The first "=" splits the line: "a = b = c" has key "a" and value "b = c".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return std::unexpected(fmt::format(
            "Invalid line {} ('{}'): matched as neither section nor keyword", line_number_, line));
    const std::string value = clean_ini_value(line.substr(eq + 1));
    return apply_key(trim_white_space(line.substr(0, eq)), value);
}

void IniParse::close_subinterface() {
    if (!subinterface_) return;
    // A sub-interface outside every interface is read and dropped.
    if (interface_) interface_->second.subinterfaces.push_back(std::move(*subinterface_));
    subinterface_.reset();
}

void IniParse::close_interface() {
    if (!interface_) return;
    // insert_or_assign lets a later section with the same name replace the earlier one.
    interfaces_.insert_or_assign(std::move(interface_->first), std::move(interface_->second));
    interface_.reset();
}

void IniParse::open_header(const Header& h) {
    // Every header ends the open sub-interface first, so it attaches to the interface it was
    // written under.
    close_subinterface();
    switch (h.depth) {
        case 1:
            close_interface();
            section_ = std::string(h.name);
            break;
        case 2:
            // Opening an interface does not change section_; it only stores the previous
            // interface.
            close_interface();
            interface_.emplace(std::string(h.name), InterfaceConfig{});
            break;
        default:
            // Depth 3 leaves the open interface in place; depths above 3 were rejected in
            // read_line.
            subinterface_.emplace();
            subinterface_->name = std::string(h.name);
    }
}

// The innermost open record takes the key, so an interface keeps receiving keys until the next
// header. Section names are compared exactly, so "[Galden]" draws the unread-section warning.
std::expected<void, std::string> IniParse::apply_key(std::string_view key, std::string_view value) {
    if (subinterface_) {
        apply_subinterface_key(*subinterface_, key, value);
    } else if (interface_) {
        apply_interface_key(interface_->second, key, value);
    } else if (section_.empty()) {
        VORLANE_LOG(kIniConfigTarget, Warn,
                    "config line {}: '{}' stands before any [section] and is ignored (a [galden] "
                    "or [interfaces] header is missing above it)",
                    line_number_, key);
    } else if (section_ == "logging") {
        // Other keys under [logging] are ignored silently. A bad loglevel stores nothing.
        if (key == "loglevel")
            galden_.loglevel = parse_ini_int<std::uint8_t>(trim_white_space(value));
    } else if (section_ == "galden") {
        return apply_galden_key(key, value);
    } else {
        VORLANE_LOG(kIniConfigTarget, Warn,
                    "config line {}: '{}' is in section '[{}]', which tessad does not read, and "
                    "is ignored (did you mean [galden], [logging] or [interfaces]?)",
                    line_number_, key, section_);
    }
    return {};
}

std::expected<void, std::string> IniParse::apply_galden_key(std::string_view key,
                                                            std::string_view value) {
    // For example, "3" fails against the floor of 5 and "abc" fails as not a whole number. Both
    // errors carry the "config line N: " prefix.
    if (key == "mgmt_announce_interval_secs") {
        const auto secs = parse_ini_int<std::uint64_t>(trim_white_space(value));
        if (!secs)
            return std::unexpected(config_line_error(
                line_number_,
                fmt::format("mgmt_announce_interval_secs = '{}' is not a whole number of seconds",
                            value)));
        if (auto floor = check_mgmt_announce_floor(*secs); !floor)
            return std::unexpected(config_line_error(line_number_, std::move(floor.error())));
        galden_.mgmt_announce_interval_secs = *secs;
        return {};
    }
    // Unknown [galden] keys are ignored without a log line.
    if (const auto* rule = find_rule<GaldenConfig>(kGaldenKeys, key)) rule->apply(galden_, value);
    return {};
}

// Warns about access-code settings that leave an interface unprotected. The settings derived
// here are only a test: they are dropped at once (which wipes their keys), and the driver
// derives them again when it attaches the interface.
void check_access_code(const std::string& name, const InterfaceConfig& iface) {
    // With neither secret set, access codes cannot be enabled, so only the two stray settings are
    // reported.
    if (!iface.networkname && !iface.passphrase) {
        if (iface.ifac_size)
            VORLANE_LOG(kIniConfigTarget, Warn,
                        "interface '{}': ifac_size is set without network_name or passphrase -- "
                        "IFAC needs one of those to be enabled, so ifac_size alone has no effect.",
                        name);
        if (iface.publish_ifac)
            VORLANE_LOG(kIniConfigTarget, Warn,
                        "interface '{}': publish_ifac is set without network_name or passphrase "
                        "-- the discovery announce has no access code to publish.",
                        name);
        return;
    }
    // Keeps value_or from narrowing a 64-bit ifac_size into size_t.
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
    // ifac_size is already in bytes here. Without it, the size depends on the type, which is why
    // finish maps backbone types before this check.
    const std::size_t size = iface.ifac_size.value_or(default_ifac_size(iface.type));
    // The views point into iface, which outlives the derive call.
    auto optional_view = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    const bool usable = vorlane_core::IfacSettings::derive(optional_view(iface.networkname),
                                                           optional_view(iface.passphrase), size)
                            .has_value();
    if (!usable)
        VORLANE_LOG(kIniConfigTarget, Warn,
                    "interface '{}': IFAC (network_name/passphrase) is configured but the derived "
                    "access code is INVALID (check ifac_size) -- this interface will run "
                    "UNAUTHENTICATED and cannot join the IFAC-protected network.",
                    name);
}

// The steps run in order: store the open records, rewrite backbone types so each type is final
// before the access-code check, then warn, then adjust the socket and names.
void IniParse::finish() {
    close_subinterface();
    close_interface();
    for (auto& [name, iface] : interfaces_)
        map_backbone_types(iface);
    for (const auto& [name, iface] : interfaces_)
        check_access_code(name, iface);
    // The TCP form of the shared instance has no socket file.
    if (galden_.shared_instance_type == "tcp") galden_.shared_instance_socket.reset();
    // Each interface learns its map key as its name, after any replacement by a later duplicate
    // section.
    for (auto& [name, iface] : interfaces_)
        iface.name = name;
}

}  // namespace

std::expected<Config, std::string> parse_ini_config(std::string_view text) {
    // A fresh IniParse for each call, so no state carries from one text to the next.
    return IniParse{}.run(text);
}

std::string config_line_error(std::uint64_t line, std::string message) {
    return fmt::format("config line {}: {}", line, message);
}

// Tracks quotes so that a "#" inside them is kept. For example, `"a#b" # note` becomes `a#b`. A
// quote of one kind inside the other kind does not toggle, and an unclosed quote stops any later
// "#" from cutting.
std::string clean_ini_value(std::string_view raw) {
    bool in_double = false, in_single = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '"' && !in_single) {
            in_double = !in_double;
        } else if (c == '\'' && !in_double) {
            in_single = !in_single;
        } else if (c == '#' && !in_double && !in_single) {
            raw = raw.substr(0, i);
            break;
        }
    }
    std::string_view v = trim_white_space(raw);
    // Only one matching outer pair is removed; `"a'` stays as written.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

bool parse_ini_bool(std::string_view text) {
    const std::string word = ascii_lowered(trim_white_space(text));
    // Empty text and any other word give false.
    return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::optional<std::uint64_t> parse_nonzero_u64(std::string_view text) {
    auto n = parse_ini_int<std::uint64_t>(trim_white_space(text));
    // An empty optional does not equal 0, so bad text passes through as nothing, while a parsed 0
    // becomes nothing here.
    if (n == 0u) return std::nullopt;
    return n;
}

// Commas always split, even inside quotes. Empty items are skipped: "a, ,b," gives {"a", "b"}, and
// empty text gives an empty list.
std::vector<std::string> parse_ini_list(std::string_view text) {
    std::vector<std::string> items;
    for (;;) {
        const std::size_t comma = text.find(',');
        std::string_view item = trim_white_space(text.substr(0, comma));
        if (!item.empty()) items.emplace_back(item);
        if (comma == std::string_view::npos) return items;
        text.remove_prefix(comma + 1);
    }
}

void apply_interface_key(InterfaceConfig& iface, std::string_view key, std::string_view value) {
    if (const auto* rule = find_rule<InterfaceConfig>(kInterfaceKeys, key)) {
        rule->apply(iface, value);
        return;
    }
    // Only the value's length is logged, so a secret under a mistyped key never reaches the log.
    VORLANE_LOG(kIniConfigTarget, Debug,
                "Ignoring unknown interface key '{}' (its {}-byte value is not logged)", key,
                value.size());
}

void apply_subinterface_key(SubinterfaceConfig& sub, std::string_view key, std::string_view value) {
    if (const auto* rule = find_rule<SubinterfaceConfig>(kSubinterfaceKeys, key)) {
        rule->apply(sub, value);
        return;
    }
    VORLANE_LOG(kIniConfigTarget, Debug,
                "Ignoring unknown subinterface key '{}' (its {}-byte value is not logged)", key,
                value.size());
}

void map_backbone_types(InterfaceConfig& iface) {
    const bool client = iface.type == "BackboneClientInterface";
    if (!client && iface.type != "BackboneInterface") return;
    // A port that is not a 16-bit integer, such as "70000", leaves port, listen_port and
    // target_port as they were.
    if (iface.port) {
        if (auto port = parse_ini_int<std::uint16_t>(trim_white_space(*iface.port))) {
            iface.listen_port = *port;
            iface.target_port = *port;
            iface.port.reset();
        }
    }
    // The ternary binds looser than "||". So BackboneClientInterface always becomes a TCP client,
    // and BackboneInterface becomes a client only when target_host is set, otherwise a server.
    iface.type = client || iface.target_host ? "TCPClientInterface" : "TCPServerInterface";
}

}  // namespace vorlane_std
