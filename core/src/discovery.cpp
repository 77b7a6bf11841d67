/*
 * Encodes and decodes the app data of interface-discovery announces: a flags byte, then a body
 * that is sealed to a network identity or left plain. The body is a MessagePack map with integer
 * keys followed by a 32-byte stamp, whose hash must meet a cost. build_discovery_app_data encodes
 * the map, searches for a stamp over the map's SHA-256, appends it, and either prefixes the plain
 * flag or encrypts the body. decode_record reverses these steps: it opens the body when the flag
 * says so, checks the stamp, parses the map, sanitizes the name and derives the discovery hash
 * from the transport id and the final name. The read helpers share a position that they advance as
 * they consume bytes.
 */
#include "core/src/discovery.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/src/crypto/sha256.hpp"
#include "core/src/msgpack.hpp"
#include "core/src/utf8.hpp"

namespace vorlane_core::discovery {

namespace {

constexpr std::size_t kStampLen = 32;
// A flags byte and a stamp, at least one byte of map besides.
constexpr std::size_t kMinAppData = 1 + kStampLen + 1;
// Nesting bound handed to msgpack::skip_value when skipping values under unknown keys.
constexpr std::uint32_t kSkipDepth = 64;

// The writer and read_map use these as the map keys. On read, a key outside this set is skipped,
// not rejected.
enum Key : std::uint64_t {
    kType = 0,
    kTransport = 1,
    kReachableOn = 2,
    kLatitude = 3,
    kLongitude = 4,
    kHeight = 5,
    kPort = 6,
    kIfacNetname = 7,
    kIfacNetkey = 8,
    kFrequency = 9,
    kBandwidth = 10,
    kSf = 11,
    kCr = 12,
    kTransportId = 254,
    kName = 255,
};

// MessagePack's nil, false and true markers.
constexpr std::uint8_t kNil = 0xc0;
constexpr std::uint8_t kFalse = 0xc2;
constexpr std::uint8_t kTrue = 0xc3;

void write_opt_f64(Bytes& out, const std::optional<double>& v) {
    if (v)
        msgpack::write_f64(out, *v);
    else
        msgpack::write_nil(out);
}

// Present text goes through clean_announce_text before it is written, so line breaks never reach
// the wire. Absent text is written as nil.
void write_opt_clean_str(Bytes& out, const std::optional<std::string>& v) {
    if (v)
        msgpack::write_str(out, clean_announce_text(*v));
    else
        msgpack::write_nil(out);
}

// Checks the bound first, so at the end of the input this returns false and the caller goes on to
// a read that then fails.
bool at_nil(ByteView in, std::size_t pos) {
    return pos < in.size() && in[pos] == kNil;
}

// A str of valid UTF-8.
std::optional<std::string> read_text(ByteView in, std::size_t& pos) {
    auto s = msgpack::read_str(in, pos);
    if (!s) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(s->data()), s->size());
    if (!is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

// A str or nil; the outer optional is the read's success.
std::optional<std::optional<std::string>> read_text_or_nil(ByteView in, std::size_t& pos) {
    if (at_nil(in, pos)) {
        ++pos;
        return std::optional<std::string>{};
    }
    auto s = read_text(in, pos);
    if (!s) return std::nullopt;
    return std::optional<std::string>(std::move(*s));
}

std::optional<std::optional<double>> read_f64_or_nil(ByteView in, std::size_t& pos) {
    if (at_nil(in, pos)) {
        ++pos;
        return std::optional<double>{};
    }
    auto v = msgpack::read_f64(in, pos);
    if (!v) return std::nullopt;
    return std::optional<double>(*v);
}

std::optional<std::uint64_t> read_u64(ByteView in, std::size_t& pos) {
    auto v = msgpack::read_uint(in, pos);
    if (!v) return std::nullopt;
    return *v;
}

// The map's entry count from its header; none for any other first byte.
std::optional<std::uint32_t> read_map_header(ByteView in, std::size_t& pos) {
    if (in.empty()) return std::nullopt;
    const std::uint8_t b = in[0];
    if (b >= 0x80 && b <= 0x8f) {
        pos = 1;
        return b & 0x0f;
    }
    if (b == 0xde) {
        if (in.size() < 3) return std::nullopt;
        pos = 3;
        return static_cast<std::uint32_t>(in[1]) << 8 | in[2];
    }
    if (b == 0xdf) {
        if (in.size() < 5) return std::nullopt;
        pos = 5;
        return static_cast<std::uint32_t>(in[1]) << 24 | static_cast<std::uint32_t>(in[2]) << 16 |
               static_cast<std::uint32_t>(in[3]) << 8 | in[4];
    }
    return std::nullopt;
}

// Reads the map into `out`; false on any malformed entry or missing required key.
bool read_map(ByteView packed, DiscoveryAnnounce& out, std::optional<std::string>& raw_name) {
    std::size_t pos = 0;
    const auto count = read_map_header(packed, pos);
    // An empty map can hold none of the required keys, so it fails at once.
    if (!count || *count == 0) return false;
    bool have_type = false, have_transport = false, have_tid = false, have_name = false;
    bool have_lat = false, have_lon = false, have_height = false;
    // A count read off the wire is only a claim: each entry takes at least two bytes, so a
    // claim the bytes cannot hold ends in a failed read long before the loop would.
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto key = msgpack::read_uint(packed, pos);
        if (!key) return false;
        switch (*key) {
            case kType: {
                auto t = read_text(packed, pos);
                if (!t) return false;
                out.type = std::move(*t);
                have_type = true;
                break;
            }
            case kTransport:
                // Accepts only the literal false or true byte, not a number or a nil.
                if (pos >= packed.size() || (packed[pos] != kFalse && packed[pos] != kTrue))
                    return false;
                out.transport = packed[pos++] == kTrue;
                have_transport = true;
                break;
            case kReachableOn:
            case kIfacNetname:
            case kIfacNetkey: {
                auto t = read_text_or_nil(packed, pos);
                if (!t) return false;
                (*key == kReachableOn   ? out.reachable_on
                 : *key == kIfacNetname ? out.ifac_netname
                                        : out.ifac_netkey) = std::move(*t);
                break;
            }
            case kLatitude:
            case kLongitude:
            case kHeight: {
                auto v = read_f64_or_nil(packed, pos);
                if (!v) return false;
                if (*key == kLatitude) {
                    out.latitude = *v;
                    have_lat = true;
                } else if (*key == kLongitude) {
                    out.longitude = *v;
                    have_lon = true;
                } else {
                    out.height = *v;
                    have_height = true;
                }
                break;
            }
            case kPort:
            case kFrequency:
            case kBandwidth:
            case kSf:
            case kCr: {
                auto v = read_u64(packed, pos);
                if (!v) return false;
                (*key == kPort        ? out.port
                 : *key == kFrequency ? out.frequency
                 : *key == kBandwidth ? out.bandwidth
                 : *key == kSf        ? out.sf
                                      : out.cr) = *v;
                break;
            }
            case kTransportId: {
                auto b = msgpack::read_bin(packed, pos);
                if (!b) return false;
                auto tid = TransportId::from_slice(*b);
                if (!tid) return false;
                out.transport_id = *tid;
                have_tid = true;
                break;
            }
            // The key is required, but a nil leaves raw_name empty, and the name then falls back
            // in decode_record.
            case kName: {
                auto t = read_text_or_nil(packed, pos);
                if (!t) return false;
                raw_name = std::move(*t);
                have_name = true;
                break;
            }
            // Unknown keys are skipped whole, so a record carrying extra fields still parses.
            default:
                if (!msgpack::skip_value(packed, pos, kSkipDepth)) return false;
                break;
        }
    }
    return have_type && is_announced_type(out.type) && have_transport && have_tid && have_name &&
           have_lat && have_lon && have_height;
}

// Replaces each run of `n` spaces by one, in one left-to-right pass without overlap.
std::string collapse_spaces(const std::string& s, std::size_t n) {
    const std::string run(n, ' ');
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, n, run) == 0) {
            out.push_back(' ');
            i += n;
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// A fixed ASCII range check that does not depend on the locale.
bool ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Exact, case-sensitive match against the seven names.
bool is_announced_type(std::string_view type) {
    static constexpr std::array<std::string_view, 7> kTypes = {
        "I2PInterface",       "KISSInterface",      "ErmoInterface",    "WeaveInterface",
        "TCPServerInterface", "TCPClientInterface", "BackboneInterface"};
    return std::ranges::find(kTypes, type) != kTypes.end();
}

// Removes every CR and LF anywhere in the text, then trims at both ends. For example, "a\r\nb"
// becomes "ab".
std::string clean_announce_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') out.push_back(c);
    return std::string(trim_white_space(out));
}

// The seven core keys are always written. The type-specific keys add up to four more and the IFAC
// keys two, so the count is at most 13 and always fits the fixmap header patched in at the end.
// The type is written as given, so a type outside is_announced_type encodes here but is refused by
// read_map at the receiver.
std::optional<Bytes> encode_discovery_announce(const AdvertisedInterface& info,
                                               const TransportId& transport_id, bool transport) {
    Bytes out;
    out.reserve(128);
    out.push_back(0x80);  // the count is set at the end
    std::uint8_t count = 0;
    auto key = [&](std::uint64_t k) {
        msgpack::write_uint(out, k);
        ++count;
    };
    key(kType);
    msgpack::write_str(out, info.type);
    key(kTransport);
    msgpack::write_bool(out, transport);
    key(kTransportId);
    msgpack::write_bin(out, transport_id.view());
    key(kName);
    write_opt_clean_str(out, info.name);
    key(kLatitude);
    write_opt_f64(out, info.latitude);
    key(kLongitude);
    write_opt_f64(out, info.longitude);
    key(kHeight);
    write_opt_f64(out, info.height);

    if (info.type == "I2PInterface") {
        if (info.reachable_on) {
            key(kReachableOn);
            msgpack::write_str(out, clean_announce_text(*info.reachable_on));
        }
    } else if (info.type == "ErmoInterface") {
        // An ERMO announce without all four radio values produces no app data at all. The partly
        // written buffer is dropped.
        if (!info.frequency || !info.bandwidth || !info.sf || !info.cr) return std::nullopt;
        key(kFrequency);
        msgpack::write_uint(out, *info.frequency);
        key(kBandwidth);
        msgpack::write_uint(out, *info.bandwidth);
        key(kSf);
        msgpack::write_uint(out, *info.sf);
        key(kCr);
        msgpack::write_uint(out, *info.cr);
    } else if (info.type == "BackboneInterface" || info.type == "TCPServerInterface") {
        // BACKBONE and TCP server announces need both reachable_on and a port, or nothing is
        // produced.
        if (!info.reachable_on) return std::nullopt;
        key(kReachableOn);
        msgpack::write_str(out, clean_announce_text(*info.reachable_on));
        if (!info.port) return std::nullopt;
        key(kPort);
        msgpack::write_uint(out, *info.port);
    }
    if (info.publish_ifac) {
        key(kIfacNetname);
        write_opt_clean_str(out, info.ifac_netname);
        key(kIfacNetkey);
        write_opt_clean_str(out, info.ifac_netkey);
    }
    out[0] = static_cast<std::uint8_t>(0x80 | count);
    return out;
}

// After the ASCII filter and the trim, runs of 5, then 3, then 2 spaces collapse, so longer gaps
// shrink in steps. Then non-alphanumeric characters are cut from the front, and from the back
// except ')'. For example, "  --My   Node (x)!!  " becomes "My Node (x)". Text with no letter or
// digit, such as "***", gives nullopt.
std::optional<std::string> sanitize_discovered_name(std::string_view text) {
    std::string s = retain_ascii(text);
    s = std::string(trim_white_space(s));
    s = collapse_spaces(s, 5);
    s = collapse_spaces(s, 3);
    s = collapse_spaces(s, 2);
    std::size_t first = 0;
    while (first < s.size() && !ascii_alnum(s[first]))
        ++first;
    std::size_t last = s.size();
    while (last > first && !ascii_alnum(s[last - 1]) && s[last - 1] != ')')
        --last;
    if (first >= last) return std::nullopt;
    return s.substr(first, last - first);
}

// Hashes the hex text of the transport id followed directly by the name bytes, with no separator
// between them.
Hash32 compute_discovery_hash(const TransportId& transport_id, std::string_view name) {
    const std::string hex = to_hex(transport_id.view());
    return crypto::sha256_concat(
        {ByteView(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()),
         ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())});
}

// The value is accepted only when stamp_hash_meets passes and the value derived from the same hash
// is at least required_cost. The value is returned so the caller can record it.
std::optional<unsigned> check_body_stamp(ByteView packed, ByteView stamp, unsigned required_cost) {
    // The workblock goes into the digest round by round; it is never needed whole.
    const auto material = crypto::sha256(packed);
    crypto::Sha256 state;
    std::array<std::uint8_t, kStampWorkblockRound> round;
    for (std::size_t r = 0; r < kStampRounds; ++r) {
        stamp_workblock_round(material, r, round);
        state.update(round);
    }
    state.update(stamp);
    const auto hash = state.finish();
    const unsigned value = stamp_hash_value(hash);
    if (!stamp_hash_meets(hash, required_cost) || value < required_cost) return std::nullopt;
    return value;
}

// The flags byte is skipped. The stamp is the last 32 bytes of the body and the map is everything
// before it. The stamp is checked before the map is parsed, so a body without a valid stamp is
// never parsed. The name falls back to "Discovered <type>" when it is nil or sanitizes to nothing,
// and the discovery hash is taken over that final name.
std::optional<DiscoveryAnnounce> decode_record(ByteView app_data, const IdentityHash& network_id,
                                               unsigned required_cost,
                                               const Identity* network_identity) {
    if (app_data.size() < kMinAppData) return std::nullopt;
    Bytes opened;
    ByteView body = app_data.subspan(1);
    // Only the encrypted bit is tested; other bits in the flags byte are ignored. An encrypted
    // record needs a network identity, and its plaintext must still hold a stamp and at least one
    // byte of map.
    if (app_data[0] & kFlagEncrypted) {
        if (!network_identity) return std::nullopt;
        auto plain = network_identity->decrypt(body);
        if (!plain || plain->size() < kStampLen + 1) return std::nullopt;
        opened = std::move(*plain);
        body = opened;
    }
    const ByteView packed = body.first(body.size() - kStampLen);
    const ByteView stamp = body.last(kStampLen);
    const auto value = check_body_stamp(packed, stamp, required_cost);
    if (!value) return std::nullopt;

    DiscoveryAnnounce out;
    std::optional<std::string> raw_name;
    if (!read_map(packed, out, raw_name)) return std::nullopt;
    out.network_id = network_id;
    std::copy(stamp.begin(), stamp.end(), out.stamp.begin());
    out.value = *value;
    std::optional<std::string> name;
    if (raw_name) name = sanitize_discovered_name(*raw_name);
    out.name = name ? std::move(*name) : fmt::format("Discovered {}", out.type);
    out.discovery_hash = compute_discovery_hash(out.transport_id, out.name);
    return out;
}

// The order is: encode the map, search for a stamp over the map's hash, append the stamp, then
// either prefix the plain flag or seal the body. A failure at any step gives no app data.
std::optional<Bytes> build_discovery_app_data(const AdvertisedInterface& info,
                                              const TransportId& transport_id, bool transport,
                                              const Identity* network_identity,
                                              RandomSource& random) {
    auto packed = encode_discovery_announce(info, transport_id, transport);
    if (!packed) return std::nullopt;
    const auto material = crypto::sha256(*packed);
    // Candidates need to differ, not to be secret: the stamp is published and its worth is its
    // hash alone. Drawn from the secure source, they cost as much as the hashing itself; a
    // stream seeded once from it leaves the search to the hashing.
    SeededRandom candidates(random.next_u64());
    auto found = generate_stamp(material, kAnnounceStampCost, kStampRounds, candidates);
    if (!found) return std::nullopt;
    Bytes body = std::move(*packed);
    body.insert(body.end(), found->stamp.begin(), found->stamp.end());
    Bytes out;
    if (!network_identity) {
        out.reserve(1 + body.size());
        out.push_back(kFlagPlain);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    auto ephemeral = random.bytes<32>();
    const auto iv = random.bytes<16>();
    auto sealed = network_identity->encrypt(ephemeral, body, iv);
    // Wiped right after the call, whether or not the encryption succeeded.
    secure_wipe(ephemeral.data(), ephemeral.size());
    if (!sealed) return std::nullopt;
    out.reserve(1 + sealed->size());
    out.push_back(kFlagEncrypted);
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

}  // namespace vorlane_core::discovery
