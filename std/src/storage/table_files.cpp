/*
 * Encodes and decodes the MessagePack bodies of the known_destinations and packet_hashlist files.
 * A known destination is a map key holding the destination hash as bin, mapped to a five-element
 * array: time, packet hash, public key, app data and an extra number. Decoding reads past unusable
 * keys and entries and drops them; it fails only when the bytes do not parse or the top value has
 * the wrong kind. The packet list is an array of 32-byte bins, written straight into a presized
 * buffer and read back sorted without duplicates. A depth budget, starting at kStorageMaxDepth, is
 * passed down each nesting level.
 */
#include "std/src/storage/table_files.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/src/msgpack.hpp"
#include "std/src/storage/file_routines.hpp"

namespace vorlane_std {

using vorlane_core::Bytes;
using vorlane_core::ByteView;

namespace mp = vorlane_core::msgpack;
using mp::DecodeError;
using mp::Item;
using mp::Kind;
using mp::read_item;
using mp::read_value_head;
using mp::skip_elements;
using mp::write_int;
using mp::write_map_len;
template <class T>
using Result = mp::Result<T>;
using vorlane_core::KnownDestination;
using vorlane_core::KnownDestinationExtra;
using vorlane_core::KnownDestinationExtraKind;
using vorlane_core::KnownDestinationMap;
using vorlane_core::PacketHash;

namespace {

// Turns a low-level decode error into the text error that both table decoders return.
std::unexpected<TableDecodeError> decode_failure(DecodeError e) {
    return std::unexpected(fmt::format("msgpack decode error: {}", e));
}

KnownDestinationExtra extra_from(const Item& item) {
    const std::optional<double> v = item.number();
    // Non-numbers, NaN and zero all read as unset, and every negative value reads as the single
    // negative marker with its value dropped. So an entry read with -5 is written back as -1.
    if (!v || std::isnan(*v) || *v == 0) return {};
    if (*v < 0) return KnownDestinationExtra::negative();
    return KnownDestinationExtra::number(*v);
}

// One map value: the entry, or absent when it is to be skipped. Reads the whole value.
Result<std::optional<KnownDestination>> read_entry(ByteView in, std::size_t& pos,
                                                   std::uint32_t depth) {
    auto head = read_item(in, pos);
    if (!head) return std::unexpected(head.error());
    // Anything but an array of at least four elements is not an entry. It is skipped whole, so the
    // map's next key is read from the right place.
    if (head->kind != Kind::Array || head->count < 4) {
        if (auto r = skip_elements(in, pos, *head, depth); !r) return std::unexpected(r.error());
        return std::nullopt;
    }
    // The array itself uses one level of the budget, so its elements get depth - 1; a zero budget
    // cannot hold the array.
    if (depth == 0) return std::unexpected(DecodeError::TooDeep);
    KnownDestination entry;
    bool usable = true;
    for (std::uint64_t i = 0; i < head->count; ++i) {
        // Every element is read, used or not, so pos ends just past the array even for an entry
        // that is dropped.
        auto element = read_value_head(in, pos, depth - 1);
        if (!element) return std::unexpected(element.error());
        switch (i) {
            case 0:
                // The time may be any integer or float; without one, the entry is dropped once its
                // remaining elements are read.
                if (auto t = element->number())
                    entry.time = *t;
                else
                    usable = false;
                break;
            case 1:
                // Any byte string is taken as the packet hash at whatever length it has; a
                // non-byte value gives 32 zero bytes rather than dropping the entry.
                if (element->is_bytes())
                    entry.packet_hash.assign(element->data.begin(), element->data.end());
                else
                    entry.packet_hash.assign(32, 0);
                break;
            case 2:
                // The public key must exactly match its array's length, or the entry is dropped.
                if (element->is_bytes() && element->data.size() == entry.public_key.size())
                    std::copy(element->data.begin(), element->data.end(), entry.public_key.begin());
                else
                    usable = false;
                break;
            case 3:
                // Only a non-empty bin counts as app data. A Str, nil or empty bin leaves it
                // absent, and encode_entry writes an absent value as nil.
                if (element->kind == Kind::Bin && !element->data.empty())
                    entry.app_data.emplace(element->data.begin(), element->data.end());
                break;
            case 4:
                entry.extra = extra_from(*element);
                break;
            default:
                // Elements past the fifth are read and ignored.
                break;
        }
    }
    if (!usable) return std::nullopt;
    return entry;
}

}  // namespace

namespace {

void encode_entry(Bytes& out, const vorlane_core::DestinationHash& destination,
                  const KnownDestination& entry) {
    // The destination hash, as bin, is the map key; the five-element value array follows in the
    // order read_entry expects.
    mp::write_bin(out, destination.view());
    mp::write_array_len(out, 5);
    mp::write_f64(out, entry.time);
    mp::write_bin(out, entry.packet_hash);
    mp::write_bin(out, entry.public_key);
    if (entry.app_data)
        mp::write_bin(out, *entry.app_data);
    else
        mp::write_nil(out);
    switch (entry.extra.kind) {
        case KnownDestinationExtraKind::Unset:
            // Unset is written as integer 0 and negative as -1, and extra_from reads these back as
            // the same kinds.
            write_int(out, 0);
            break;
        case KnownDestinationExtraKind::Negative:
            write_int(out, -1);
            break;
        case KnownDestinationExtraKind::Number:
            mp::write_f64(out, entry.extra.value);
            break;
    }
}

}  // namespace

Bytes encode_known_destinations(const KnownDestinationMap& map) {
    Bytes out;
    write_map_len(out, static_cast<std::uint32_t>(map.size()));
    for (const auto& [destination, entry] : map)
        encode_entry(out, destination, entry);
    return out;
}

// Same layout as the map version, but built from pointers to entries, so a selection can be
// written without building a map.
Bytes encode_known_destinations(const vorlane_core::KnownDestinationRefs& refs) {
    Bytes out;
    write_map_len(out, static_cast<std::uint32_t>(refs.size()));
    for (const auto* ref : refs)
        encode_entry(out, ref->first, ref->second);
    return out;
}

std::expected<KnownDestinationMap, TableDecodeError> decode_known_destinations(ByteView bytes) {
    std::size_t pos = 0;
    auto head = read_item(bytes, pos);
    if (!head) return decode_failure(head.error());
    if (head->kind != Kind::Map) {
        // A top value of the wrong kind is still skipped whole first, so bytes that do not parse
        // report a decode error rather than the kind error.
        if (auto r = skip_elements(bytes, pos, *head, kStorageMaxDepth); !r)
            return decode_failure(r.error());
        return std::unexpected("known_destinations: expected map");
    }
    // The map uses one level; its keys and values get the rest.
    const std::uint32_t inner = kStorageMaxDepth - 1;
    KnownDestinationMap map;
    for (std::uint64_t i = 0; i < head->count; ++i) {
        auto key = read_value_head(bytes, pos, inner);
        if (!key) return decode_failure(key.error());
        auto entry = read_entry(bytes, pos, inner);
        if (!entry) return decode_failure(entry.error());
        // A bad key or an unusable entry is dropped only after both were read, which keeps the
        // key/value pairing of the rest of the map. A key that from_slice rejects is dropped the
        // same way.
        if (!key->is_bytes() || !*entry) continue;
        auto destination = vorlane_core::DestinationHash::from_slice(key->data);
        if (!destination) continue;
        // When a key repeats, the later entry replaces the earlier one.
        map.insert_or_assign(*destination, std::move(**entry));
    }
    return map;
}

Bytes encode_packet_hashlist(std::span<const PacketHash> hashes) {
    // Every element is the same bin 8 of 32 bytes: write them straight into a buffer sized
    // once, not through the general writer's per-value appends (a full list is 3.4 MB).
    constexpr std::size_t kElement = 2 + 32;
    Bytes out;
    // Five bytes is the largest array header (type byte plus a 32-bit count). Each element is a
    // 2-byte bin 8 header plus 32 bytes, so 100,000 hashes need at most 5 + 3,400,000 bytes.
    out.reserve(5 + hashes.size() * kElement);
    mp::write_array_len(out, static_cast<std::uint32_t>(hashes.size()));
    std::size_t at = out.size();
    // Resized once to the exact size after the header, so the loop writes by index with no further
    // growth.
    out.resize(at + hashes.size() * kElement);
    for (const PacketHash& hash : hashes) {
        // 0xC4 is MessagePack's bin 8 type byte; the one-byte length 32 follows it.
        out[at] = 0xC4;
        out[at + 1] = 32;
        std::memcpy(out.data() + at + 2, hash.data(), 32);
        at += kElement;
    }
    return out;
}

std::expected<std::vector<PacketHash>, TableDecodeError> decode_packet_hashlist(ByteView bytes) {
    std::size_t pos = 0;
    auto head = read_item(bytes, pos);
    if (!head) return decode_failure(head.error());
    if (head->kind != Kind::Array) {
        if (auto r = skip_elements(bytes, pos, *head, kStorageMaxDepth); !r)
            return decode_failure(r.error());
        return std::unexpected("packet_hashlist: expected array");
    }
    std::vector<PacketHash> hashes;
    for (std::uint64_t i = 0; i < head->count; ++i) {
        auto element = read_value_head(bytes, pos, kStorageMaxDepth - 1);
        if (!element) return decode_failure(element.error());
        // Elements that are not 32-byte byte strings are skipped, not treated as errors.
        if (!element->is_bytes() || element->data.size() != 32) continue;
        PacketHash& hash = hashes.emplace_back();
        std::copy(element->data.begin(), element->data.end(), hash.begin());
    }
    // The result is ordered by hash value, not by file order, and duplicates are removed; for
    // example, [b, a, b] gives [a, b].
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    return hashes;
}

}  // namespace vorlane_std
