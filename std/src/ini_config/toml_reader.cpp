// Reading a TOML document into the configuration records.
//
// The document reader only turns text into a tree; everything else is ours: keys are matched
// exactly, unknown keys are skipped unread, each field takes only its own kind of value (an
// integer may stand for a float, nothing else converts), integers are range-checked, never
// wrapped, and the first refusal ends the reading. The tree keeps a table's keys sorted, so each
// table is walked in the order of its keys' source positions: the error reported is then the
// first one in the document, as the reader of the file sees it.
#define TOML_HEADER_ONLY 1
// With exceptions off, toml::parse returns a parse_result that holds either the root table or a
// parse_error instead of throwing, and from_toml_text tests it before reading anything.
#define TOML_EXCEPTIONS 0
// No toml++ formatter is used: found_text, datetime_text and float_text write the values that
// messages quote.
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "std/src/ini_config/config.hpp"
#include "std/src/ini_config/text.hpp"

namespace vorlane_std {

namespace {

// A refusal on its way out of the reading: each level it passes adds its key to `path`, so
// the path is innermost first until it becomes a `TomlError`.
struct Fault {
    std::string message;
    toml::source_position where{};  // line 0: unknown
    // Keys and array indices gathered on the way out, innermost first, and reversed by
    // to_toml_error. A tx_power of 300 in interface "radio" leaves ["tx_power", "radio",
    // "interfaces"], shown as interfaces.radio.tx_power.
    std::vector<std::string> path;
};

using Step = std::expected<void, Fault>;
// Read<T> carries a value or the Fault. Step is the same for a read whose result goes straight
// into a record field.
template <class T>
using Read = std::expected<T, Fault>;

// Starts a Fault with an empty path. Each caller the failure passes through adds its own key.
std::unexpected<Fault> fault_at(const toml::source_position& where, std::string message) {
    return std::unexpected(Fault{std::move(message), where, {}});
}

// Uses the position where the node begins, so the column that is reported marks the start of the
// offending value.
std::unexpected<Fault> fault_at(const toml::node& n, std::string message) {
    return fault_at(n.source().begin, std::move(message));
}

template <class T>
Read<T> with_key(Read<T> r, std::string key) {
    // Only a failure gets the key, so a success passes through untouched and the path grows by one
    // level per enclosing table or array.
    if (!r) r.error().path.push_back(std::move(key));
    return r;
}

// Dates, times and date-times are treated alike wherever a record or a map is expected.
bool is_datetime(const toml::node& n) {
    return n.is_date() || n.is_time() || n.is_date_time();
}

// A string the way messages quote it: in double quotes, with the characters that would break
// the line or the quoting escaped.
std::string quote_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                else
                    out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string date_text(const toml::date& d) {
    // Zero-padded to four, two and two digits, so year 7, month 3, day 9 gives "0007-03-09".
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string time_text(const toml::time& t) {
    std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    if (t.nanosecond != 0) {
        // The nanoseconds are printed as nine digits, then trailing zeros are cut: 500000000 gives
        // "5", so the result is "12:00:00.5". A zero nanosecond adds no fraction at all.
        std::string frac = fmt::format("{:09}", t.nanosecond);
        frac.erase(frac.find_last_not_of('0') + 1);
        out += "." + frac;
    }
    return out;
}

// A date-time as TOML writes it.
std::string datetime_text(const toml::node& n) {
    if (auto* d = n.as_date()) return date_text(d->get());
    if (auto* t = n.as_time()) return time_text(t->get());
    // The date-only and time-only forms are tried first. This dereference therefore relies on
    // callers passing only nodes that is_datetime accepts.
    const toml::date_time& dt = n.as_date_time()->get();
    std::string out = date_text(dt.date) + "T" + time_text(dt.time);
    // A date-time without an offset is local and gets no suffix.
    if (dt.offset) {
        const int minutes = dt.offset->minutes;
        if (minutes == 0) {
            out += "Z";
        } else {
            const int m = std::abs(minutes);
            // Sign, then hours and minutes of the absolute offset, so -330 minutes gives "-05:30".
            out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', m / 60, m % 60);
        }
    }
    return out;
}

// The value as found, for the invalid-type message.
std::string found_text(const toml::node& n) {
    if (auto* s = n.as_string()) return "string " + quote_string(s->get());
    // An integer 7 gives "integer `7`"; a float goes through float_text, so 1.0 gives "floating
    // point `1.0`".
    if (auto* i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (auto* f = n.as_floating_point())
        return fmt::format("floating point `{}`", float_text(f->get()));
    if (auto* b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
    if (n.is_array()) return "sequence";
    // Date-times also reach this line and are named as maps, in line with read_toml_record reading
    // them as tables.
    return "map";  // tables and date-times
}

// The kind word of a scalar, for the path-choice table's value.
std::string_view kind_word(const toml::node& n) {
    if (n.is_string()) return "string";
    if (n.is_integer()) return "integer";
    if (n.is_floating_point()) return "float";
    if (n.is_boolean()) return "boolean";
    // Called only from read_toml_path_choice on a value that is neither a table nor an array, so
    // the last case left is a date-time.
    return "datetime";
}

std::unexpected<Fault> invalid_type(const toml::node& n, std::string_view expected) {
    // Example: enabled = "x" gives "invalid type: string \"x\", expected a boolean".
    return fault_at(n, fmt::format("invalid type: {}, expected {}", found_text(n), expected));
}

// A table's entries in document order.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(
    const toml::table& t) {
    std::vector<std::pair<const toml::key*, const toml::node*>> out;
    out.reserve(t.size());
    // The pointers refer into the table, which outlives every use of this list in the readers
    // below.
    for (auto&& [k, v] : t)
        out.emplace_back(&k, &v);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    return out;
}

// An array written with [[...]] headers: its elements are standard tables, where an inline
// array can only hold inline ones.
bool is_array_of_tables(const toml::array& a) {
    // An empty array never counts as an array of tables.
    if (a.empty()) return false;
    // Only the first element is checked: a standard, non-inline table there marks the whole array.
    const toml::table* first = a[0].as_table();
    return first != nullptr && !first->is_inline();
}

// ---- Values ----

Read<std::string> read_string(const toml::node& n, std::string_view expected) {
    // Only a TOML string is taken. An integer or a boolean is refused, not converted.
    if (auto* s = n.as_string()) return s->get();
    return invalid_type(n, expected);
}

Read<bool> read_bool(const toml::node& n) {
    if (auto* b = n.as_boolean()) return b->get();
    return invalid_type(n, "a boolean");
}

template <class T>
Read<T> read_integer(const toml::node& n, std::string_view type_name) {
    auto* i = n.as_integer();
    if (i == nullptr) return invalid_type(n, type_name);
    const std::int64_t v = i->get();
    // std::in_range compares the int64 with T's limits without any conversion. So 300 for uint8
    // gives "invalid value: integer `300`, expected uint8", and -1 for uint64 is refused the same
    // way instead of wrapping.
    if (!std::in_range<T>(v))
        return fault_at(n, fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
    return static_cast<T>(v);
}

Read<double> read_double(const toml::node& n, std::string_view type_name) {
    if (auto* f = n.as_floating_point()) return f->get();
    // An integer is accepted where a float is wanted and becomes the nearest double, so
    // airtime_limit_short = 10 reads as 10.0.
    if (auto* i = n.as_integer()) return static_cast<double>(i->get());
    return invalid_type(n, type_name);
}

// The nearest float. Doubles beyond the float range become infinities instead of being
// converted out of range.
float narrow_to_float(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // halfway between max and 2^128
    // Only finite values beyond the float maximum take this branch. NaN and the infinities go to
    // the plain cast.
    if (std::isfinite(d) && std::fabs(d) > kMax) {
        const float inf = std::numeric_limits<float>::infinity();
        // At exactly halfway, round-to-nearest-even picks 2^128, because the maximum's last
        // mantissa bit is odd, and that overflows to infinity. Hence >= here. Values between the
        // maximum and halfway round down to the maximum.
        if (std::fabs(d) >= kRoundsToInfinity) return d < 0 ? -inf : inf;
        return d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    }
    // Within the range the cast rounds to the nearest float; NaN and the infinities keep their
    // kind.
    return static_cast<float>(d);
}

Read<std::vector<std::string>> read_string_list(const toml::node& n) {
    auto* a = n.as_array();
    // A single string is refused; it is not wrapped in a list.
    if (a == nullptr) return invalid_type(n, "a sequence");
    std::vector<std::string> out;
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
        // A failing element gets its index as a key, so the third element of peers shows as
        // peers.2.
        auto s = with_key(read_string((*a)[i], "a string"), std::to_string(i));
        if (!s) return std::unexpected(std::move(s.error()));
        out.push_back(std::move(*s));
    }
    return out;
}

// Scalars are never empty containers. This is used only on the value of a one-key path-choice
// table.
bool is_empty_container(const toml::node& n) {
    if (auto* t = n.as_table()) return t->empty();
    if (auto* a = n.as_array()) return a->empty();
    return false;
}

Read<PathChoiceSetting> path_choice_named(const toml::node& at, std::string_view name) {
    // Names match exactly, case included.
    if (name == "hops") return PathChoiceSetting::hops;
    if (name == "hops_and_loss") return PathChoiceSetting::hops_and_loss;
    return fault_at(at,
                    fmt::format("unknown variant `{}`, expected `hops` or `hops_and_loss`", name));
}

// A path choice is its name as a string, or a table whose single key is the name and whose
// value is empty.
Read<PathChoiceSetting> read_toml_path_choice(const toml::node& n) {
    // Accepted forms: "hops", { hops = {} } and { hops_and_loss = [] }. { hops = 1 } fails with
    // "expected table, found integer".
    if (auto* s = n.as_string()) return path_choice_named(n, s->get());
    auto* t = n.as_table();
    if (t == nullptr) return fault_at(n, "wanted string or table");
    if (t->empty()) return fault_at(n, "wanted exactly 1 element, found 0 elements");
    if (t->size() > 1) return fault_at(n, "wanted exactly 1 element, more than 1 element");
    const auto entry = t->begin();  // its pair lives in the iterator
    const toml::key& key = entry->first;
    const toml::node& value = entry->second;
    // The name is checked before the value, so { fast = 1 } reports the unknown variant, at the
    // table's own position, rather than the integer.
    auto choice = path_choice_named(n, key.str());
    if (!choice) return choice;
    if (is_empty_container(value)) return choice;
    // An array of tables that reaches this line is non-empty and is named as an array. Non-empty
    // inline arrays and tables fall to the next line and get "expected empty table".
    if (auto* a = value.as_array(); a != nullptr && is_array_of_tables(*a))
        return fault_at(value, "expected empty array");
    if (value.is_table() || value.is_array()) return fault_at(value, "expected empty table");
    return fault_at(value, fmt::format("expected table, found {}", kind_word(value)));
}

// ---- Records ----

// The kind of a field decides which TOML values it takes and how its messages name it.
enum class Kind {
    Text,
    Path,
    Bool,
    U8,
    U16,
    U32,
    U64,
    // Same unsigned 64-bit range as U64; only the word "size" in messages differs.
    Size,
    I8,
    I16,
    F32,
    F64,
    TextList,
    // Subinterfaces, Galden and Interfaces recurse into read_toml_record or read_toml_interfaces.
    Subinterfaces,
    PathChoice,
    Galden,
    Interfaces,
};

template <class Rec>
struct FieldSpec {
    // Compared byte for byte with table keys, and quoted in the duplicate-field and missing-field
    // messages.
    std::string_view key;
    // In the positional form, whether an array that ends before this field leaves it at its
    // default; otherwise the array is too short.
    bool may_be_left_out;
    // Reads one node into its member of the record. On failure it returns the fault without the
    // key, which read_toml_record then adds.
    Step (*read)(Rec&, const toml::node&);
};

template <class Rec>
struct RecordSpec {
    std::string_view name;  // "InterfaceConfig"
    std::span<const FieldSpec<Rec>> fields;
    // Gives a table key's index into fields, or nothing for a key the record skips.
    // InterfaceConfig's version also takes an alias.
    std::optional<std::size_t> (*match)(std::string_view key);
    std::optional<std::size_t> required;  // the one field a table may not leave out
};

template <class Rec>
const RecordSpec<Rec>& record_spec();

// Declared ahead because subinterface lists, the galden table and the interface map all recurse
// into it.
template <class Rec>
Read<Rec> read_toml_record(const toml::node& n);

Read<std::map<std::string, InterfaceConfig>> read_toml_interfaces(const toml::node& n);

Read<std::vector<SubinterfaceConfig>> read_subinterfaces(const toml::node& n) {
    auto* a = n.as_array();
    if (a == nullptr) return invalid_type(n, "a sequence");
    std::vector<SubinterfaceConfig> out;
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
        // Each element may be a table or a positional array. A failure is tagged with the
        // element's index.
        auto sub = with_key(read_toml_record<SubinterfaceConfig>((*a)[i]), std::to_string(i));
        if (!sub) return std::unexpected(std::move(sub.error()));
        out.push_back(std::move(*sub));
    }
    return out;
}

// Lets read_into recognise std::optional members and read their inner type instead.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class V>
Step assign(T& out, Read<V> r) {
    // The field is written only on success.
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

template <Kind K, class T>
Step read_into(T& out, const toml::node& n) {
    if constexpr (is_optional<T>::value) {
        // TOML has no null: a present key always gives the optional a value.
        typename T::value_type v{};
        // Reads into a default inner value and sets the optional only if that read succeeds. A
        // failed read leaves the member as it was, and K decides the type check.
        Step r = read_into<K>(v, n);
        if (r) out = std::move(v);
        return r;
    } else if constexpr (K == Kind::Text) {
        return assign(out, read_string(n, "a string"));
    } else if constexpr (K == Kind::Path) {
        return assign(out, read_string(n, "path string"));
    } else if constexpr (K == Kind::Bool) {
        return assign(out, read_bool(n));
    } else if constexpr (K == Kind::U8) {
        return assign(out, read_integer<std::uint8_t>(n, "uint8"));
    } else if constexpr (K == Kind::U16) {
        return assign(out, read_integer<std::uint16_t>(n, "uint16"));
    } else if constexpr (K == Kind::U32) {
        return assign(out, read_integer<std::uint32_t>(n, "uint32"));
    } else if constexpr (K == Kind::U64) {
        return assign(out, read_integer<std::uint64_t>(n, "uint64"));
    } else if constexpr (K == Kind::Size) {
        return assign(out, read_integer<std::uint64_t>(n, "size"));
    } else if constexpr (K == Kind::I8) {
        return assign(out, read_integer<std::int8_t>(n, "int8"));
    } else if constexpr (K == Kind::I16) {
        return assign(out, read_integer<std::int16_t>(n, "int16"));
    } else if constexpr (K == Kind::F32) {
        // Read through a double, so integers are accepted as for F64. narrow_to_float then avoids
        // an out-of-range cast: 1e39 becomes +inf.
        auto d = read_double(n, "float32");
        if (!d) return std::unexpected(std::move(d.error()));
        out = narrow_to_float(*d);
        return {};
    } else if constexpr (K == Kind::F64) {
        return assign(out, read_double(n, "float64"));
    } else if constexpr (K == Kind::TextList) {
        return assign(out, read_string_list(n));
    } else if constexpr (K == Kind::Subinterfaces) {
        return assign(out, read_subinterfaces(n));
    } else if constexpr (K == Kind::PathChoice) {
        return assign(out, read_toml_path_choice(n));
    } else if constexpr (K == Kind::Galden) {
        return assign(out, read_toml_record<GaldenConfig>(n));
    } else {
        // A new Kind with no arm above fails to compile here.
        static_assert(K == Kind::Interfaces);
        return assign(out, read_toml_interfaces(n));
    }
}

template <class M>
struct MemberOf;
// Recovers the class from a pointer-to-member type. That way read_member<&InterfaceConfig::port,
// ...> has exactly the signature that FieldSpec<InterfaceConfig>::read stores.
template <class C, class F>
struct MemberOf<F C::*> {
    using Record = C;
};

// One instantiation per field, each writing a single member through the member pointer.
template <auto Member, Kind K>
Step read_member(typename MemberOf<decltype(Member)>::Record& rec, const toml::node& n) {
    return read_into<K>(rec.*Member, n);
}

// Only the array form looks at these. A table may leave out any field except its record's required
// one.
constexpr bool kOmit = true;    // positional form: may be left out
constexpr bool kNeeds = false;  // positional form: may not be left out

// Every field's TOML key is its member's name.
#define FIELD(Rec, member, kind, omit)                          \
    FieldSpec<Rec> {                                            \
#member, omit, &read_member < &Rec::member, Kind::kind> \
    }

// Neither field is required, so an empty document reads as a default Config.
constexpr FieldSpec<Config> kConfigFields[] = {
    FIELD(Config, galden, Galden, kOmit),
    FIELD(Config, interfaces, Interfaces, kOmit),
};

// Every galden field is kOmit, so a positional galden array may stop after any element.
constexpr FieldSpec<GaldenConfig> kGaldenFields[] = {
    FIELD(GaldenConfig, enable_transport, Bool, kOmit),
    FIELD(GaldenConfig, use_implicit_proof, Bool, kOmit),
    FIELD(GaldenConfig, loglevel, U8, kOmit),
    FIELD(GaldenConfig, shared_instance, Bool, kOmit),
    FIELD(GaldenConfig, instance_name, Text, kOmit),
    FIELD(GaldenConfig, shared_instance_type, Text, kOmit),
    FIELD(GaldenConfig, shared_instance_socket, Text, kOmit),
    FIELD(GaldenConfig, shared_instance_port, U16, kOmit),
    FIELD(GaldenConfig, instance_control_port, U16, kOmit),
    FIELD(GaldenConfig, respond_to_probes, Bool, kOmit),
    FIELD(GaldenConfig, remote_management_enabled, Bool, kOmit),
    FIELD(GaldenConfig, remote_management_allowed, TextList, kOmit),
    FIELD(GaldenConfig, storage_path, Path, kOmit),
    FIELD(GaldenConfig, flush_interval_secs, U64, kOmit),
    FIELD(GaldenConfig, control_channel_capacity, Size, kOmit),
    FIELD(GaldenConfig, data_channel_capacity, Size, kOmit),
    FIELD(GaldenConfig, keepalive_interval, U64, kOmit),
    FIELD(GaldenConfig, max_links, Size, kOmit),
    FIELD(GaldenConfig, path_entries_dump, Bool, kOmit),
    FIELD(GaldenConfig, path_choice, PathChoice, kOmit),
    FIELD(GaldenConfig, mgmt_announce_interval_secs, U64, kOmit),
    FIELD(GaldenConfig, discover_interfaces, Bool, kOmit),
    FIELD(GaldenConfig, autoconnect_discovered_interfaces, Size, kOmit),
    FIELD(GaldenConfig, network_identity, Path, kOmit),
    FIELD(GaldenConfig, discovery_job_interval_secs, U64, kOmit),
    FIELD(GaldenConfig, storage_profile, Text, kOmit),
    FIELD(GaldenConfig, path_table_cap, Size, kOmit),
    FIELD(GaldenConfig, reverse_table_cap, Size, kOmit),
    FIELD(GaldenConfig, link_table_cap, Size, kOmit),
    FIELD(GaldenConfig, announce_table_cap, Size, kOmit),
    FIELD(GaldenConfig, destination_cap, Size, kOmit),
};
// The table must have exactly kGaldenConfigFields entries, or the build fails.
static_assert(std::size(kGaldenFields) == kGaldenConfigFields);

// The order is the array form's element order. ["a"] reads name, leaves enabled and outgoing at
// their defaults, then stops at vport with "invalid length 3, expected struct SubinterfaceConfig
// with 11 elements".
constexpr FieldSpec<SubinterfaceConfig> kSubinterfaceFields[] = {
    FIELD(SubinterfaceConfig, name, Text, kNeeds),
    FIELD(SubinterfaceConfig, enabled, Bool, kOmit),
    FIELD(SubinterfaceConfig, outgoing, Bool, kOmit),
    FIELD(SubinterfaceConfig, vport, U8, kNeeds),
    FIELD(SubinterfaceConfig, frequency, U64, kNeeds),
    FIELD(SubinterfaceConfig, bandwidth, U32, kNeeds),
    FIELD(SubinterfaceConfig, spreading_factor, U8, kNeeds),
    FIELD(SubinterfaceConfig, coding_rate, U8, kNeeds),
    FIELD(SubinterfaceConfig, tx_power, I8, kNeeds),
    FIELD(SubinterfaceConfig, airtime_limit_short, F64, kNeeds),
    FIELD(SubinterfaceConfig, airtime_limit_long, F64, kNeeds),
};
static_assert(std::size(kSubinterfaceFields) == kSubinterfaceConfigFields);

// The order is the array form's element order. Position 3, mode, is also what match_interface_key
// returns for interface_mode, so reordering moves that alias. type at position 1 is kNeeds, so
// ["x"] fails with invalid length 1.
constexpr FieldSpec<InterfaceConfig> kInterfaceFields[] = {
    FIELD(InterfaceConfig, name, Text, kOmit),
    FIELD(InterfaceConfig, type, Text, kNeeds),
    FIELD(InterfaceConfig, enabled, Bool, kOmit),
    FIELD(InterfaceConfig, mode, Text, kOmit),
    FIELD(InterfaceConfig, outgoing, Bool, kOmit),
    FIELD(InterfaceConfig, bitrate, U64, kOmit),
    FIELD(InterfaceConfig, discoverable, Bool, kOmit),
    FIELD(InterfaceConfig, bootstrap_only, Bool, kOmit),
    FIELD(InterfaceConfig, discovery_name, Text, kOmit),
    FIELD(InterfaceConfig, reachable_on, Text, kOmit),
    FIELD(InterfaceConfig, discovery_encrypt, Bool, kOmit),
    FIELD(InterfaceConfig, publish_ifac, Bool, kOmit),
    FIELD(InterfaceConfig, announce_interval, U64, kOmit),
    FIELD(InterfaceConfig, discovery_announce_interval_secs, U64, kOmit),
    FIELD(InterfaceConfig, device, Text, kNeeds),
    FIELD(InterfaceConfig, prefer_ipv6, Bool, kNeeds),
    FIELD(InterfaceConfig, listen_ip, Text, kNeeds),
    FIELD(InterfaceConfig, listen_port, U16, kNeeds),
    FIELD(InterfaceConfig, target_host, Text, kNeeds),
    FIELD(InterfaceConfig, target_port, U16, kNeeds),
    FIELD(InterfaceConfig, forward_ip, Text, kNeeds),
    FIELD(InterfaceConfig, forward_port, U16, kNeeds),
    FIELD(InterfaceConfig, port, Text, kNeeds),
    FIELD(InterfaceConfig, speed, U32, kNeeds),
    FIELD(InterfaceConfig, databits, U8, kNeeds),
    FIELD(InterfaceConfig, parity, Text, kNeeds),
    FIELD(InterfaceConfig, stopbits, U8, kNeeds),
    FIELD(InterfaceConfig, command, Text, kNeeds),
    FIELD(InterfaceConfig, respawn_delay, F64, kNeeds),
    FIELD(InterfaceConfig, preamble, U32, kNeeds),
    FIELD(InterfaceConfig, txtail, U32, kNeeds),
    FIELD(InterfaceConfig, persistence, U32, kNeeds),
    FIELD(InterfaceConfig, slottime, U32, kNeeds),
    FIELD(InterfaceConfig, id_interval, U32, kNeeds),
    FIELD(InterfaceConfig, id_callsign, Text, kNeeds),
    FIELD(InterfaceConfig, callsign, Text, kNeeds),
    FIELD(InterfaceConfig, ssid, U8, kNeeds),
    FIELD(InterfaceConfig, peers, TextList, kNeeds),
    FIELD(InterfaceConfig, connectable, Bool, kNeeds),
    FIELD(InterfaceConfig, buffer_size, Size, kNeeds),
    FIELD(InterfaceConfig, reconnect_interval_secs, U64, kNeeds),
    FIELD(InterfaceConfig, max_reconnect_tries, U64, kNeeds),
    FIELD(InterfaceConfig, group_id, Text, kNeeds),
    FIELD(InterfaceConfig, discovery_scope, Text, kNeeds),
    FIELD(InterfaceConfig, discovery_port, U16, kNeeds),
    FIELD(InterfaceConfig, data_port, U16, kNeeds),
    FIELD(InterfaceConfig, devices, Text, kNeeds),
    FIELD(InterfaceConfig, ignored_devices, Text, kNeeds),
    FIELD(InterfaceConfig, multicast_loopback, Bool, kNeeds),
    FIELD(InterfaceConfig, multicast_address_type, Text, kNeeds),
    FIELD(InterfaceConfig, announce_rate_target, U32, kNeeds),
    FIELD(InterfaceConfig, announce_rate_penalty, U32, kNeeds),
    FIELD(InterfaceConfig, announce_rate_grace, U32, kNeeds),
    FIELD(InterfaceConfig, announce_cap, F32, kNeeds),
    FIELD(InterfaceConfig, ingress_control, Bool, kOmit),
    FIELD(InterfaceConfig, egress_control, Bool, kOmit),
    FIELD(InterfaceConfig, networkname, Text, kNeeds),
    FIELD(InterfaceConfig, passphrase, Text, kNeeds),
    FIELD(InterfaceConfig, ifac_size, Size, kNeeds),
    FIELD(InterfaceConfig, frequency, U64, kNeeds),
    FIELD(InterfaceConfig, bandwidth, U32, kNeeds),
    FIELD(InterfaceConfig, spreading_factor, U8, kNeeds),
    FIELD(InterfaceConfig, coding_rate, U8, kNeeds),
    FIELD(InterfaceConfig, tx_power, I8, kNeeds),
    FIELD(InterfaceConfig, preamble_symbols, U16, kNeeds),
    FIELD(InterfaceConfig, flow_control, Bool, kNeeds),
    FIELD(InterfaceConfig, airtime_limit_short, F64, kNeeds),
    FIELD(InterfaceConfig, airtime_limit_long, F64, kNeeds),
    FIELD(InterfaceConfig, csma_enabled, Bool, kNeeds),
    FIELD(InterfaceConfig, test_drop_direct_ingress, Bool, kOmit),
    FIELD(InterfaceConfig, subinterfaces, Subinterfaces, kOmit),
    FIELD(InterfaceConfig, max_connections, Size, kNeeds),
    FIELD(InterfaceConfig, min_rssi, I16, kNeeds),
    FIELD(InterfaceConfig, discovery_interval, F64, kNeeds),
    FIELD(InterfaceConfig, enable_central, Bool, kNeeds),
    FIELD(InterfaceConfig, enable_peripheral, Bool, kNeeds),
    FIELD(InterfaceConfig, initiate_only, TextList, kNeeds),
    FIELD(InterfaceConfig, accept_only, TextList, kNeeds),
};
// The table must have exactly kInterfaceConfigFields entries, or the build fails.
static_assert(std::size(kInterfaceFields) == kInterfaceConfigFields);

#undef FIELD

template <class Rec>
std::optional<std::size_t> position_of(std::span<const FieldSpec<Rec>> fields,
                                       std::string_view key) {
    // A linear scan; the first entry with the key wins.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == key) return i;
    return std::nullopt;
}

template <>
const RecordSpec<Config>& record_spec<Config>() {
    // One constant spec per record. The capture-less lambda converts to the plain match pointer.
    static constexpr RecordSpec<Config> spec{
        "Config", kConfigFields,
        [](std::string_view key) { return position_of<Config>(kConfigFields, key); }, std::nullopt};
    return spec;
}

template <>
const RecordSpec<GaldenConfig>& record_spec<GaldenConfig>() {
    static constexpr RecordSpec<GaldenConfig> spec{
        "GaldenConfig", kGaldenFields,
        [](std::string_view key) { return position_of<GaldenConfig>(kGaldenFields, key); },
        std::nullopt};
    return spec;
}

template <>
const RecordSpec<SubinterfaceConfig>& record_spec<SubinterfaceConfig>() {
    static constexpr RecordSpec<SubinterfaceConfig> spec{"SubinterfaceConfig", kSubinterfaceFields,
                                                         [](std::string_view key) {
                                                             return position_of<SubinterfaceConfig>(
                                                                 kSubinterfaceFields, key);
                                                         },
                                                         0};  // name
    return spec;
}

template <>
const RecordSpec<InterfaceConfig>& record_spec<InterfaceConfig>() {
    // type is required in the table form. match_interface_key also accepts interface_mode.
    static constexpr RecordSpec<InterfaceConfig> spec{"InterfaceConfig", kInterfaceFields,
                                                      &match_interface_key, 1};  // type
    return spec;
}

template <class Rec>
std::unexpected<Fault> missing_field(const RecordSpec<Rec>& spec, const toml::node& at) {
    // Points at the table itself, since the missing key has no position of its own; for example
    // "missing field `type`".
    return fault_at(at, fmt::format("missing field `{}`", spec.fields[*spec.required].key));
}

// A record from a table (by key), an array (by position) or a date-time (a table whose only
// key is unknown to every record).
template <class Rec>
Read<Rec> read_toml_record(const toml::node& n) {
    const RecordSpec<Rec>& spec = record_spec<Rec>();
    Rec rec{};
    if (auto* table = n.as_table()) {
        // One bit per field, set once its key has been read. The size is the interface field
        // count, the longest of the four tables, so every record's indices fit.
        std::bitset<kInterfaceConfigFields> filled;
        // Document order makes the first problem reported the earliest one in the file.
        for (const auto& [key, value] : in_document_order(*table)) {
            const auto pos = spec.match(key->str());
            // Values of unknown keys are not type-checked at all.
            if (!pos) continue;  // unknown keys are skipped unread
            // TOML itself forbids a repeated key in one table, so this fires when two keys match
            // the same field. mode and interface_mode in one interface give "duplicate field
            // `mode`" at the second key.
            if (filled[*pos])
                return fault_at(key->source().begin,
                                fmt::format("duplicate field `{}`", spec.fields[*pos].key));
            if (Step r = spec.fields[*pos].read(rec, *value); !r) {
                // The key goes on the path and the read stops. Fields set earlier belong to a
                // record that is then dropped.
                r.error().path.emplace_back(key->str());
                return std::unexpected(std::move(r.error()));
            }
            filled[*pos] = true;
        }
        // Checked only after every key, so a type error in any key is reported before a missing
        // required field.
        if (spec.required && !filled[*spec.required]) return missing_field(spec, n);
        return rec;
    }
    if (auto* array = n.as_array()) {
        for (std::size_t k = 0; k < spec.fields.size(); ++k) {
            if (k < array->size()) {
                // Element k goes to field k, and a failure puts the index, not the member name, on
                // the path.
                if (Step r = spec.fields[k].read(rec, (*array)[k]); !r) {
                    r.error().path.push_back(std::to_string(k));
                    return std::unexpected(std::move(r.error()));
                }
            } else if (!spec.fields[k].may_be_left_out) {
                return fault_at(n, fmt::format("invalid length {}, expected struct {} with {} "
                                               "elements",
                                               k, spec.name, spec.fields.size()));
            }
        }
        return rec;  // elements past the last field are not read
    }
    if (is_datetime(n)) {
        // A date-time reads as a table with no known keys: all defaults, unless the record has a
        // required field.
        if (spec.required) return missing_field(spec, n);
        return rec;
    }
    // interfaces.radio = 5 gives "invalid type: integer `5`, expected struct InterfaceConfig".
    return invalid_type(n, fmt::format("struct {}", spec.name));
}

Read<std::map<std::string, InterfaceConfig>> read_toml_interfaces(const toml::node& n) {
    // A date-time stands for a table with one entry holding its text, and text is no
    // interface.
    if (is_datetime(n))
        return fault_at(n, fmt::format("invalid type: string {}, expected struct InterfaceConfig",
                                       quote_string(datetime_text(n))));
    auto* table = n.as_table();
    // An array or a scalar here gives "expected a map".
    if (table == nullptr) return invalid_type(n, "a map");
    std::map<std::string, InterfaceConfig> out;
    for (const auto& [key, value] : in_document_order(*table)) {
        // The key is the interface's name. If its record fails, the key goes on the path.
        auto iface = with_key(read_toml_record<InterfaceConfig>(*value), std::string(key->str()));
        if (!iface) return std::unexpected(std::move(iface.error()));
        // Keys in one TOML table are distinct, so emplace never meets an existing name. The map
        // holds them in key order, not document order.
        out.emplace(key->str(), std::move(*iface));
    }
    return out;
}

TomlError to_toml_error(Fault f, std::string_view document) {
    TomlError e;
    e.message = std::move(f.message);
    if (f.where.line > 0) e.position = TomlError::Position{f.where.line, f.where.column};
    // Reversed so that the path reads from the top-level table down to the fault.
    e.key_path.assign(std::make_move_iterator(f.path.rbegin()),
                      std::make_move_iterator(f.path.rend()));
    // Keeps its own copy of the document so the error can still quote a line after the caller's
    // text is gone.
    e.document = std::string(document);
    return e;
}

// The document's line `number` (from 1), without its line break.
std::string_view document_line(std::string_view document, std::uint32_t number) {
    std::size_t start = 0;
    // Skips number − 1 line breaks. A line number past the last line yields an empty view.
    for (std::uint32_t line = 1; line < number; ++line) {
        const std::size_t nl = document.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    std::string_view line = document.substr(start);
    line = line.substr(0, line.find('\n'));
    // Drops the carriage return of a CRLF line break.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A UTF-8 byte-order mark at the start of the document is kept out of the quoted text.
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    return line;
}

}  // namespace

std::string_view to_string(PathChoiceSetting p) {
    // Any value other than hops_and_loss prints as "hops".
    return p == PathChoiceSetting::hops_and_loss ? "hops_and_loss" : "hops";
}

std::optional<std::size_t> match_interface_key(std::string_view key) {
    // Index 3 is mode in kInterfaceFields. Any other key matches only its member's name.
    if (key == "interface_mode") return 3;
    return position_of<InterfaceConfig>(kInterfaceFields, key);
}

std::expected<Config, TomlError> Config::from_toml_text(std::string_view text) {
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) {
        const toml::parse_error& err = parsed.error();
        // A syntax error keeps the parser's description and position but has no key path.
        return std::unexpected(
            to_toml_error(Fault{std::string(err.description()), err.source().begin, {}}, text));
    }
    // Reading starts at the root table as a Config, so the first refusal anywhere below it ends
    // the whole read.
    auto config = read_toml_record<Config>(parsed.table());
    if (!config) return std::unexpected(to_toml_error(std::move(config.error()), text));
    return std::move(*config);
}

std::string to_string(const TomlError& e) {
    if (!e.position) {
        if (e.key_path.empty()) return e.message;
        // Example: message "m" with path interfaces, radio gives "m (at `interfaces.radio`)".
        return fmt::format("{} (at `{}`)", e.message, fmt::join(e.key_path, "."));
    }
    const auto [line, column] = *e.position;
    const std::string line_no = std::to_string(line);
    const std::string text = utf8_lossy(document_line(e.document, line));
    // The marker sits under the offending character; columns count characters, and a tab in
    // the line stays a tab under it so that the two line up.
    std::string marker;
    std::size_t pos = 0;
    // Each column before the target adds one pad character and moves pos by one character: a lead
    // byte plus its 10xxxxxx continuation bytes. So a two-byte "é" counts as one column. Past the
    // line's end, pos stops and spaces continue.
    for (std::uint32_t c = 1; c < column; ++c) {
        if (pos < text.size() && text[pos] == '\t') {
            marker.push_back('\t');
        } else {
            marker.push_back(' ');
        }
        if (pos < text.size()) {
            do {
                ++pos;
            } while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80);
        }
    }
    return fmt::format("line {}, column {}\n{} | {}\n{} | {}^\n{}", line, column, line_no, text,
                       std::string(line_no.size(), ' '), marker, e.message);
}

}  // namespace vorlane_std
