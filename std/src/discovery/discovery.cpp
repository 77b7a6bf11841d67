/*
 * Stores discovery announces heard from other nodes, one MessagePack file per announce under
 * storage_dir/discovery/interfaces, each named by its hex discovery hash, and reads them back
 * ranked. store_discovered_interface merges a new announce with the file it replaces, keeping the
 * first-discovery time and counting hearings. When a new file pushes the count past the cap,
 * load_ranked deletes expired records and then the lowest-ranked ones are removed. The decoder
 * accepts keys in any order and skips unknown ones but requires a fixed set. Remote text is
 * screened before it becomes a config entry, and log_text escapes text for logs.
 */
#include "std/src/discovery/discovery.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/src/log.hpp"
#include "core/src/msgpack.hpp"
#include "core/src/utf8.hpp"
#include "std/src/rpc/reply_values.hpp"
#include "std/src/storage/file_routines.hpp"

namespace vorlane_std::discovery {

namespace fs = std::filesystem;
namespace mp = vorlane_core::msgpack;

namespace {

// Announce app data fits in one packet, so a record file is far below this; anything larger
// was not written by the store.
constexpr std::size_t kMaxRecordFile = 64 * 1024;
// Nesting limit passed to skip_value when it steps over the value of an unknown key.
constexpr std::uint32_t kSkipDepth = 64;
// Number of entries encode_stored always writes: sixteen keys, with latitude, longitude and height
// written as nil when absent. Each present optional field adds one entry.
constexpr std::size_t kRequiredEntries = 16;

// ---- writing ---------------------------------------------------------------------------------

void put_key(Bytes& out, std::string_view key) {
    mp::write_str(out, key);
}

void put_opt_f64(Bytes& out, const std::optional<double>& v) {
    if (v)
        mp::write_f64(out, *v);
    else
        mp::write_nil(out);
}

// ---- reading ---------------------------------------------------------------------------------

enum class Field : std::uint8_t {
    // The enumerators up to HeardCount must stay in the same order as kKeys, because field_of
    // casts a key's index to Field; Unknown is one past the last key, and decode_stored keeps one
    // bit per enumerator in a 32-bit mask.
    Type,
    Transport,
    Name,
    Received,
    Stamp,
    Value,
    TransportId,
    NetworkId,
    Hops,
    Latitude,
    Longitude,
    Height,
    IfacNetname,
    IfacNetkey,
    ReachableOn,
    Port,
    Frequency,
    Bandwidth,
    Sf,
    Cr,
    ConfigEntry,
    DiscoveryHash,
    Discovered,
    LastHeard,
    HeardCount,
    Unknown,
};

constexpr std::string_view kKeys[] = {
    "type",         "transport",      "name",         "received",    "stamp",
    "value",        "transport_id",   "network_id",   "hops",        "latitude",
    "longitude",    "height",         "ifac_netname", "ifac_netkey", "reachable_on",
    "port",         "frequency",      "bandwidth",    "sf",          "cr",
    "config_entry", "discovery_hash", "discovered",   "last_heard",  "heard_count",
};

Field field_of(std::string_view key) {
    // Linear search: "hops" is at index 8 and maps to Field::Hops.
    for (std::size_t i = 0; i < std::size(kKeys); ++i)
        if (kKeys[i] == key) return static_cast<Field>(i);
    return Field::Unknown;
}

std::optional<std::string> read_text(ByteView in, std::size_t& pos) {
    auto s = mp::read_str(in, pos);
    if (!s) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(s->data()), s->size());
    // Text that is not valid UTF-8 fails the read, which in turn rejects the whole record.
    if (!vorlane_core::is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

std::optional<Hash32> read_hash32(ByteView in, std::size_t& pos) {
    auto b = mp::read_bin(in, pos);
    // The stamp and the discovery hash must be binary of exactly 32 bytes.
    if (!b || b->size() != 32) return std::nullopt;
    Hash32 h;
    std::copy(b->begin(), b->end(), h.begin());
    return h;
}

std::optional<std::uint32_t> read_count(ByteView in, std::size_t& pos) {
    // Reads only a map header at the very start of in and sets pos to the header's length. A
    // fixmap (0x80 to 0x8f) holds the count in its low nibble; 0xde and 0xdf are followed by a
    // big-endian 16- or 32-bit count. For example, de 00 13 gives 19 entries with pos 3. Anything
    // else, including a truncated header, gives none.
    if (in.empty()) return std::nullopt;
    const std::uint8_t b = in[0];
    if (b >= 0x80 && b <= 0x8f) {
        pos = 1;
        return b & 0x0f;
    }
    if (b == 0xde && in.size() >= 3) {
        pos = 3;
        return static_cast<std::uint32_t>(in[1]) << 8 | in[2];
    }
    if (b == 0xdf && in.size() >= 5) {
        pos = 5;
        return static_cast<std::uint32_t>(in[1]) << 24 | static_cast<std::uint32_t>(in[2]) << 16 |
               static_cast<std::uint32_t>(in[3]) << 8 | in[4];
    }
    return std::nullopt;
}

// ---- addresses -------------------------------------------------------------------------------

bool host_name(std::string_view text) {
    // 253 bounds the whole name; each dot-separated label must have 1 to 63 letters, digits,
    // hyphens or underscores, and must not start or end with a hyphen.
    if (text.empty() || text.size() > 253) return false;
    // One trailing dot is allowed, so "example.com." passes; "." becomes empty and then fails on
    // its empty label.
    if (text.back() == '.') text.remove_suffix(1);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view label = text.substr(start, end - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false;
        }
        start = end + 1;
        // Stops after the last label; an interior empty label, as in "a..b", has already returned
        // false above.
        if (end == text.size()) break;
    }
    return true;
}

bool ip_literal(std::string_view text) {
    if (text.size() > 64) return false;
    // Copied to get a NUL-terminated string for inet_pton; the 16-byte buffer fits either address
    // family.
    const std::string s(text);
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A full I2P destination in the network's Base64 alphabet ("-" and "~" for "+" and "/"): 387
// characters at the least.
bool i2p_destination(std::string_view text) {
    // The length must lie between 387 and 1024, and every character must come from the alphabet
    // above or be '=' padding.
    if (text.size() < 387 || text.size() > 1024) return false;
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '~' || c == '=';
    });
}

// ---- loading ---------------------------------------------------------------------------------

// Paths found corrupt by the last load that could list the directory: each is reported once
// while it stays corrupt.
struct CorruptPaths {
    std::mutex mutex;
    std::set<fs::path> paths;
};

CorruptPaths& corrupt_paths() {
    // Function-local static shared by all loads in the process; its set is read and replaced only
    // under its mutex.
    static CorruptPaths c;
    return c;
}

struct LoadedRecord {
    DiscoveredInterface record;
    fs::path path;
};

std::vector<LoadedRecord> load_ranked(const fs::path& storage_dir, double now,
                                      std::vector<Hash32>* deleted) {
    std::vector<LoadedRecord> kept;
    const fs::path dir = records_dir(storage_dir);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An unreadable directory yields no records and leaves the corrupt-path set unchanged.
    if (ec) return kept;
    std::set<fs::path> corrupt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        std::error_code type_ec;
        // Files ending in .tmp are skipped here, as they are in count_record_files.
        if (!fs::is_regular_file(path, type_ec) || path.extension() == ".tmp") continue;
        auto bytes = read_file(path, kMaxRecordFile);
        if (!bytes) continue;
        std::optional<DiscoveredInterface> record;
        // The size check repeats the read limit, so a file read back longer than kMaxRecordFile is
        // treated as corrupt.
        if (bytes->size() <= kMaxRecordFile) record = DiscoveredInterface::decode_stored(*bytes);
        if (!record) {
            bool reported;
            {
                auto& c = corrupt_paths();
                std::lock_guard lock(c.mutex);
                reported = c.paths.contains(path);
            }
            // A path already in the previous load's set is not logged again, but it still goes
            // into the new set, so it stays quiet while it stays corrupt.
            if (!reported)
                VORLANE_LOG(kDiscoveryTarget, Warn, "discovery: corrupt record {}, skipping",
                            log_text(path.string()));
            corrupt.insert(path);
            continue;
        }
        if (record->is_expired_or_unsupported(now)) {
            std::error_code rm;
            // Expired or unsupported records are deleted from disk and their hashes reported; a
            // failed remove is ignored.
            fs::remove(path, rm);
            if (deleted) deleted->push_back(record->discovery_hash);
            continue;
        }
        kept.push_back(LoadedRecord{std::move(*record), path});
    }
    {
        auto& c = corrupt_paths();
        std::lock_guard lock(c.mutex);
        // Replacing the set wholesale forgets paths that are no longer corrupt or no longer exist,
        // so they are reported again if they turn corrupt later.
        c.paths = std::move(corrupt);
    }
    // Ranking puts the higher freshness code first, then the higher stamp value, then the more
    // recent last_heard; stable_sort keeps directory order on a full tie. A record heard two days
    // ago (code 100) ranks below one heard an hour ago (code 1000), whatever their values.
    std::ranges::stable_sort(kept, [now](const LoadedRecord& a, const LoadedRecord& b) {
        const auto fa = freshness(now - a.record.last_heard).code;
        const auto fb = freshness(now - b.record.last_heard).code;
        if (fa != fb) return fa > fb;
        if (a.record.value != b.record.value) return a.record.value > b.record.value;
        return a.record.last_heard > b.record.last_heard;
    });
    return kept;
}

// Record files in the directory, corrupt ones included; temporary files are not counted.
std::size_t count_record_files(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    // Stops silently at the first iteration error and returns the count so far.
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && it->path().extension() != ".tmp") ++n;
    }
    return n;
}

}  // namespace

// ---- config entry ----------------------------------------------------------------------------

bool safe_config_text(std::string_view text, bool section_name) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Control characters (newline included), DEL and '#' are refused, so a value can neither
        // end its line nor start a comment.
        if (c < 0x20 || c == 0x7f || c == '#') return false;
        // Section names also refuse brackets, which would close or open a section header.
        if (section_name && (c == '[' || c == ']')) return false;
    }
    return true;
}

bool is_reachable_address(std::string_view text) {
    // Accepts an IPv4 or IPv6 literal, a host name, or a full I2P destination.
    return ip_literal(text) || host_name(text) || i2p_destination(text);
}

bool is_host_name_or_ip(std::string_view text) {
    return ip_literal(text) || host_name(text);
}

std::optional<std::string> make_config_entry(const DiscoveryAnnounce& a) {
    // Every remote text that goes into the entry must be a plain value; otherwise there is no
    // entry at all rather than one that carries sections or keys the announcer chose.
    if (!safe_config_text(a.name, true)) return std::nullopt;
    for (const auto* t : {&a.ifac_netname, &a.ifac_netkey})
        if (*t && !safe_config_text(**t, false)) return std::nullopt;
    // reachable_on must be plain text and also one of the address forms; otherwise no entry is
    // made.
    if (a.reachable_on &&
        (!safe_config_text(*a.reachable_on, false) || !is_reachable_address(*a.reachable_on)))
        return std::nullopt;

    // The transport identity line is built from the id rendered in hex, not from announcer text.
    const std::string tid = a.transport_id.hex();
    const std::string transport_line = fmt::format("\n  transport_identity = {}", tid);
    const std::string netname_line =
        a.ifac_netname ? fmt::format("\n  network_name = {}", *a.ifac_netname) : std::string();
    const std::string passphrase_line =
        a.ifac_netkey ? fmt::format("\n  passphrase = {}", *a.ifac_netkey) : std::string();

    // I2P needs reachable_on, which becomes its peers line.
    if (a.type == "I2PInterface" && a.reachable_on)
        return fmt::format("[[{}]]\n  type = I2PInterface\n  enabled = yes\n  peers = {}{}{}{}",
                           a.name, *a.reachable_on, transport_line, netname_line, passphrase_line);
    // Radio entries need all four radio parameters.
    if (a.type == "ErmoInterface" && a.frequency && a.bandwidth && a.sf && a.cr)
        return fmt::format(
            "[[{}]]\n  type = ErmoInterface\n  enabled = yes\n  port = \n  frequency = {}\n  "
            "bandwidth = {}\n  spreadingfactor = {}\n  codingrate = {}\n  txpower = {}{}",
            a.name, *a.frequency, *a.bandwidth, *a.sf, *a.cr, netname_line, passphrase_line);
    // Both server types become a BackboneInterface entry that points at reachable_on and port.
    if ((a.type == "BackboneInterface" || a.type == "TCPServerInterface") && a.reachable_on &&
        a.port)
        return fmt::format(
            "[[{}]]\n  type = BackboneInterface\n  enabled = yes\n  remote = {}\n  target_port = "
            "{}{}{}{}",
            a.name, *a.reachable_on, *a.port, transport_line, netname_line, passphrase_line);
    // Any other type, or a type missing the fields it needs, gives no entry.
    return std::nullopt;
}

// ---- the record ------------------------------------------------------------------------------

DiscoveredInterface DiscoveredInterface::from_announce(const DiscoveryAnnounce& a,
                                                       std::uint32_t hops,
                                                       std::uint64_t heard_count, double received,
                                                       double discovered, double last_heard) {
    DiscoveredInterface r;
    r.type = a.type;
    r.transport = a.transport;
    r.name = a.name;
    r.received = received;
    r.stamp = a.stamp;
    r.value = a.value;
    // Both ids are kept as hex text, the form encode_stored and to_value write out.
    r.transport_id = a.transport_id.hex();
    r.network_id = a.network_id.hex();
    r.hops = hops;
    r.latitude = a.latitude;
    r.longitude = a.longitude;
    r.height = a.height;
    r.ifac_netname = a.ifac_netname;
    r.ifac_netkey = a.ifac_netkey;
    r.reachable_on = a.reachable_on;
    r.port = a.port;
    r.frequency = a.frequency;
    r.bandwidth = a.bandwidth;
    r.sf = a.sf;
    r.cr = a.cr;
    // The entry is rebuilt from the announce each time, and it is absent when any remote text
    // fails the checks.
    r.config_entry = make_config_entry(a);
    r.discovery_hash = a.discovery_hash;
    r.discovered = discovered;
    r.last_heard = last_heard;
    r.heard_count = heard_count;
    return r;
}

Bytes DiscoveredInterface::encode_stored() const {
    // A Backbone record with reachable_on, port and a config entry has 16 + 3 = 19 entries; the
    // most possible is 16 + 9 = 25, so the count fits the low byte written below.
    std::size_t count = kRequiredEntries;
    for (bool present :
         {ifac_netname.has_value(), ifac_netkey.has_value(), reachable_on.has_value(),
          port.has_value(), frequency.has_value(), bandwidth.has_value(), sf.has_value(),
          cr.has_value(), config_entry.has_value()})
        count += present;
    Bytes out;
    out.reserve(256);
    // The map16 header is written by hand: 0xde, then a big-endian count whose high byte is 0.
    out.push_back(0xde);
    out.push_back(0x00);
    out.push_back(static_cast<std::uint8_t>(count));
    auto text = [&](std::string_view key, const std::optional<std::string>& v) {
        // Absent optional fields are left out, key and value, matching the count computed above.
        if (!v) return;
        put_key(out, key);
        mp::write_str(out, *v);
    };
    auto uint = [&](std::string_view key, const std::optional<std::uint64_t>& v) {
        if (!v) return;
        put_key(out, key);
        mp::write_uint(out, *v);
    };
    put_key(out, "type");
    mp::write_str(out, type);
    put_key(out, "transport");
    mp::write_bool(out, transport);
    put_key(out, "name");
    mp::write_str(out, name);
    put_key(out, "received");
    mp::write_f64(out, received);
    put_key(out, "stamp");
    mp::write_bin(out, stamp);
    put_key(out, "value");
    mp::write_uint(out, value);
    put_key(out, "transport_id");
    mp::write_str(out, transport_id);
    put_key(out, "network_id");
    mp::write_str(out, network_id);
    put_key(out, "hops");
    mp::write_uint(out, hops);
    put_key(out, "latitude");
    // Position fields are always written, as nil when absent, and they are part of the sixteen
    // required entries.
    put_opt_f64(out, latitude);
    put_key(out, "longitude");
    put_opt_f64(out, longitude);
    put_key(out, "height");
    put_opt_f64(out, height);
    text("ifac_netname", ifac_netname);
    text("ifac_netkey", ifac_netkey);
    text("reachable_on", reachable_on);
    uint("port", port);
    uint("frequency", frequency);
    uint("bandwidth", bandwidth);
    uint("sf", sf);
    uint("cr", cr);
    text("config_entry", config_entry);
    put_key(out, "discovery_hash");
    mp::write_bin(out, discovery_hash);
    put_key(out, "discovered");
    mp::write_f64(out, discovered);
    put_key(out, "last_heard");
    mp::write_f64(out, last_heard);
    put_key(out, "heard_count");
    mp::write_uint(out, heard_count);
    return out;
}

std::optional<DiscoveredInterface> DiscoveredInterface::decode_stored(ByteView in) {
    std::size_t pos = 0;
    const auto count = read_count(in, pos);
    // A header that is not a map, or a map with no entries, makes the record corrupt.
    if (!count || *count == 0) return std::nullopt;
    DiscoveredInterface r;
    // Only the bits listed in kRequired are checked at the end; the others are set but not
    // consulted.
    std::uint32_t seen = 0;  // one bit per required field
    auto mark = [&](Field f) { seen |= 1u << static_cast<unsigned>(f); };
    std::optional<double> discovered, last_heard;
    bool have_hops = false, have_heard = false;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto key = read_text(in, pos);
        if (!key) return std::nullopt;
        // An empty key is treated as unknown, and its value is skipped.
        const Field f = key->empty() ? Field::Unknown : field_of(*key);
        // A key that appears twice leaves the later value in place.
        switch (f) {
            case Field::Type:
            case Field::Name:
            case Field::TransportId:
            case Field::NetworkId: {
                auto t = read_text(in, pos);
                if (!t) return std::nullopt;
                (f == Field::Type          ? r.type
                 : f == Field::Name        ? r.name
                 : f == Field::TransportId ? r.transport_id
                                           : r.network_id) = std::move(*t);
                mark(f);
                break;
            }
            case Field::IfacNetname:
            case Field::IfacNetkey:
            case Field::ReachableOn:
            case Field::ConfigEntry: {
                auto t = read_text(in, pos);
                if (!t) return std::nullopt;
                (f == Field::IfacNetname   ? r.ifac_netname
                 : f == Field::IfacNetkey  ? r.ifac_netkey
                 : f == Field::ReachableOn ? r.reachable_on
                                           : r.config_entry) = std::move(*t);
                break;
            }
            case Field::Transport:
                // Only the MessagePack booleans 0xc2 (false) and 0xc3 (true) are accepted, and
                // they are read directly.
                if (pos >= in.size() || (in[pos] != 0xc2 && in[pos] != 0xc3)) return std::nullopt;
                r.transport = in[pos++] == 0xc3;
                mark(f);
                break;
            case Field::Received:
            case Field::Discovered:
            case Field::LastHeard: {
                auto v = mp::read_f64(in, pos);
                if (!v) return std::nullopt;
                if (f == Field::Received) {
                    r.received = *v;
                    mark(f);
                } else {
                    (f == Field::Discovered ? discovered : last_heard) = *v;
                }
                break;
            }
            case Field::Latitude:
            case Field::Longitude:
            case Field::Height: {
                std::optional<double> v;
                // 0xc0 is MessagePack nil, read as an absent coordinate.
                if (pos < in.size() && in[pos] == 0xc0) {
                    ++pos;
                } else {
                    auto read = mp::read_f64(in, pos);
                    if (!read) return std::nullopt;
                    v = *read;
                }
                (f == Field::Latitude    ? r.latitude
                 : f == Field::Longitude ? r.longitude
                                         : r.height) = v;
                break;
            }
            case Field::Stamp:
            case Field::DiscoveryHash: {
                auto h = read_hash32(in, pos);
                if (!h) return std::nullopt;
                if (f == Field::Stamp)
                    r.stamp = *h;
                else
                    r.discovery_hash = *h;
                mark(f);
                break;
            }
            case Field::Value:
            case Field::Hops:
            case Field::Port:
            case Field::Frequency:
            case Field::Bandwidth:
            case Field::Sf:
            case Field::Cr:
            case Field::HeardCount: {
                auto v = mp::read_uint(in, pos);
                if (!v) return std::nullopt;
                switch (f) {
                    case Field::Value:
                        // Value and hops are narrowed to 32 bits by a cast, which keeps the low
                        // bits of a larger stored number.
                        r.value = static_cast<std::uint32_t>(*v);
                        mark(f);
                        break;
                    case Field::Hops:
                        r.hops = static_cast<std::uint32_t>(*v);
                        have_hops = true;
                        break;
                    case Field::Port:
                        r.port = *v;
                        break;
                    case Field::Frequency:
                        r.frequency = *v;
                        break;
                    case Field::Bandwidth:
                        r.bandwidth = *v;
                        break;
                    case Field::Sf:
                        r.sf = *v;
                        break;
                    case Field::Cr:
                        r.cr = *v;
                        break;
                    default:
                        r.heard_count = *v;
                        have_heard = true;
                        break;
                }
                break;
            }
            case Field::Unknown:
                // Unknown keys are stepped over within the nesting limit, so records that carry
                // keys not listed in kKeys still load.
                if (!mp::skip_value(in, pos, kSkipDepth)) return std::nullopt;
                break;
        }
    }
    constexpr std::uint32_t kRequired =
        1u << static_cast<unsigned>(Field::Type) | 1u << static_cast<unsigned>(Field::Transport) |
        1u << static_cast<unsigned>(Field::Name) | 1u << static_cast<unsigned>(Field::Received) |
        1u << static_cast<unsigned>(Field::Stamp) | 1u << static_cast<unsigned>(Field::Value) |
        1u << static_cast<unsigned>(Field::TransportId) |
        1u << static_cast<unsigned>(Field::NetworkId) |
        1u << static_cast<unsigned>(Field::DiscoveryHash);
    // A record missing any of type, transport, name, received, stamp, value, transport_id,
    // network_id or discovery_hash is rejected.
    if ((seen & kRequired) != kRequired) return std::nullopt;
    if (!have_hops) r.hops = 0;
    if (!have_heard) r.heard_count = 0;
    // Records without these times fall back to received.
    r.discovered = discovered.value_or(r.received);
    r.last_heard = last_heard.value_or(r.received);
    return r;
}

bool DiscoveredInterface::is_expired_or_unsupported(double now) const {
    // A record not heard within kRecordLifetimeSecs counts as expired.
    if (now - last_heard > kRecordLifetimeSecs) return true;
    static constexpr std::string_view kKept[] = {"I2PInterface",      "KISSInterface",
                                                 "ErmoInterface",     "WeaveInterface",
                                                 "BackboneInterface", "TCPServerInterface"};
    // Types outside this list count as unsupported, and load_ranked deletes their files.
    return std::ranges::find(kKept, type) == std::end(kKept);
}

rpc::RpcValue DiscoveredInterface::to_value(std::span<const DiscoveredInterface> records,
                                            double now) {
    using namespace rpc::reply;
    using rpc::RpcValue;
    // Absent coordinates appear as none rather than being left out.
    auto opt_f = [](const std::optional<double>& v) { return v ? F(*v) : RpcValue::none(); };
    RpcValue::Items items;
    items.reserve(records.size());
    for (const auto& r : records) {
        // status and status_code are computed from now and are not stored in the file.
        const Freshness fresh = freshness(now - r.last_heard);
        RpcValue::Entries e;
        e.emplace_back(S("type"), S(r.type));
        e.emplace_back(S("transport"), RpcValue::boolean(r.transport));
        e.emplace_back(S("name"), S(r.name));
        e.emplace_back(S("received"), F(r.received));
        e.emplace_back(S("stamp"), B(r.stamp));
        e.emplace_back(S("value"), U(r.value));
        e.emplace_back(S("transport_id"), S(r.transport_id));
        e.emplace_back(S("network_id"), S(r.network_id));
        e.emplace_back(S("hops"), U(r.hops));
        e.emplace_back(S("latitude"), opt_f(r.latitude));
        e.emplace_back(S("longitude"), opt_f(r.longitude));
        e.emplace_back(S("height"), opt_f(r.height));
        e.emplace_back(S("discovery_hash"), B(r.discovery_hash));
        e.emplace_back(S("discovered"), F(r.discovered));
        e.emplace_back(S("last_heard"), F(r.last_heard));
        e.emplace_back(S("heard_count"), U(r.heard_count));
        e.emplace_back(S("status"), S(fresh.status));
        e.emplace_back(S("status_code"), I(fresh.code));
        auto text = [&](std::string_view key, const std::optional<std::string>& v) {
            if (v) e.emplace_back(S(key), S(*v));
        };
        auto uint = [&](std::string_view key, const std::optional<std::uint64_t>& v) {
            if (v) e.emplace_back(S(key), U(*v));
        };
        // Optional fields follow the always-present ones and are left out when absent.
        text("ifac_netname", r.ifac_netname);
        text("ifac_netkey", r.ifac_netkey);
        text("reachable_on", r.reachable_on);
        uint("port", r.port);
        uint("frequency", r.frequency);
        uint("bandwidth", r.bandwidth);
        uint("sf", r.sf);
        uint("cr", r.cr);
        text("config_entry", r.config_entry);
        items.push_back(RpcValue::dict(std::move(e)));
    }
    return RpcValue::list(std::move(items));
}

Freshness freshness(double age) {
    // Ages are in seconds: up to one day is available (1000), up to three days is unknown (100),
    // and older is stale (0). For example, 172800 s (two days) gives unknown.
    if (age <= 86400) return {"available", 1000};
    if (age <= 259200) return {"unknown", 100};
    return {"stale", 0};
}

fs::path records_dir(const fs::path& storage_dir) {
    return storage_dir / "discovery" / "interfaces";
}

// ---- store and load --------------------------------------------------------------------------

std::expected<StoreOutcome, PlatformIoError> store_discovered_interface(
    const fs::path& storage_dir, const DiscoveryAnnounce& announce, std::uint32_t hops, double now,
    std::size_t cap) {
    const fs::path dir = records_dir(storage_dir);
    // Both directory levels are created through create_private_dirs; a failure returns its error
    // before anything is written.
    if (auto made = create_private_dirs(storage_dir / "discovery"); !made)
        return std::unexpected(made.error());
    if (auto made = create_private_dirs(dir); !made) return std::unexpected(made.error());
    // The file is named by the hex discovery hash, so a repeated announce replaces its earlier
    // file.
    const fs::path path = dir / vorlane_core::to_hex(announce.discovery_hash);

    StoreOutcome outcome;
    outcome.discovered = now;
    bool existed = false;
    // An old file that decodes passes on its first-discovery time and a heard_count one higher. A
    // file that exists but does not decode still counts as existing, so no cap check follows.
    if (auto old = read_file(path, kMaxRecordFile); old && old->size() <= kMaxRecordFile) {
        existed = true;
        if (auto record = DiscoveredInterface::decode_stored(*old)) {
            outcome.discovered = record->discovered;
            outcome.heard_count = record->heard_count + 1;
        }
    }
    const DiscoveredInterface record = DiscoveredInterface::from_announce(
        announce, hops, outcome.heard_count, now, outcome.discovered, now);
    const Bytes bytes = record.encode_stored();
    // A failed write is returned before any pruning takes place.
    if (auto written = replace_file(path, bytes, kPrivateFileMode); !written)
        return std::unexpected(written.error().error);

    // Only a new file can take the store past its cap.
    if (!existed && count_record_files(dir) > cap) {
        // load_ranked first deletes expired and unsupported records and adds their hashes to
        // deleted; then the lowest-ranked survivors beyond cap are removed from the end. With cap
        // 3 and 5 ranked records, indices 4 and 3 go.
        auto ranked = load_ranked(storage_dir, now, &outcome.deleted);
        for (std::size_t i = ranked.size(); i > cap; --i) {
            std::error_code ec;
            fs::remove(ranked[i - 1].path, ec);
            outcome.deleted.push_back(ranked[i - 1].record.discovery_hash);
        }
    }
    return outcome;
}

std::vector<DiscoveredInterface> load_discovered_interfaces(const fs::path& storage_dir, double now,
                                                            std::vector<Hash32>* deleted) {
    // Uses the same ranking the store uses for pruning, with the file paths dropped.
    auto ranked = load_ranked(storage_dir, now, deleted);
    std::vector<DiscoveredInterface> out;
    out.reserve(ranked.size());
    for (auto& r : ranked)
        out.push_back(std::move(r.record));
    return out;
}

std::string log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // n is the length of the UTF-8 sequence at the front; 0 marks a byte that starts no valid
        // sequence.
        const std::size_t n = vorlane_core::utf8_sequence_length(text);
        const auto c = static_cast<unsigned char>(text[0]);
        // Invalid bytes and ASCII controls or DEL are written one byte at a time as \xNN: "a\nb"
        // becomes "a\x0ab".
        if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7f))) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
            text.remove_prefix(1);
            continue;
        }
        // Quotes and backslashes get a preceding backslash, so the escapes above cannot be
        // confused with literal text.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.append(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

}  // namespace vorlane_std::discovery
