/*
 * Encodes and decodes the MessagePack bodies a propagation node exchanges: single-message uploads,
 * the /get request with its list and fetch replies, node announce app data, /offer requests and
 * responses, and the sync payload. Each encoder writes one fixed layout with the msgpack writer,
 * while each decoder advances a position cursor through the bytes and turns reader errors into
 * PropagationError through propagation_error_from. Most decoders reject bytes left after the last
 * value. Replies that may be either a bare reply code or a list are told apart by their first
 * byte. The /offer and sync decoders report failure as an empty optional instead of an error kind.
 * An upload carries umbel_data and a stamp in one bin, and split_umbel_data and decrypt_umbel_data
 * then separate the destination hash from the encrypted rest.
 */
#include "umbel/src/propagation_node/transfer.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/src/destination.hpp"

namespace vorlane_umbel {

namespace mp = msgpack;

// Gives the human-readable message for an error, as used by the GetError formatting below.
std::string_view to_string(PropagationError e) {
    switch (e) {
        case PropagationError::Truncated:
            return "truncated propagation data";
        case PropagationError::InvalidType:
            return "invalid propagation msgpack type";
        case PropagationError::InvalidLength:
            return "invalid propagation value length";
        case PropagationError::MultipleMessages:
            return "multi-message propagation upload (peer /offer form)";
        case PropagationError::InvalidValue:
            return "invalid propagation value";
        case PropagationError::Overflow:
            return "propagation value exceeds codec limits";
        case PropagationError::TrailingData:
            return "trailing propagation data";
        case PropagationError::WrongDestination:
            return "propagation destination does not match";
        case PropagationError::Decryption:
            return "propagation decryption failed";
    }
    // Reached only for a value outside the named enumerators, for example one made by a cast.
    return "";
}

std::string_view debug_string(PropagationError e) {
    switch (e) {
        case PropagationError::Truncated:
            return "Truncated";
        case PropagationError::InvalidType:
            return "InvalidType";
        case PropagationError::InvalidLength:
            return "InvalidLength";
        case PropagationError::MultipleMessages:
            return "MultipleMessages";
        case PropagationError::InvalidValue:
            return "InvalidValue";
        case PropagationError::Overflow:
            return "Overflow";
        case PropagationError::TrailingData:
            return "TrailingData";
        case PropagationError::WrongDestination:
            return "WrongDestination";
        case PropagationError::Decryption:
            return "Decryption";
    }
    return "";
}

// Both WrongType and TooDeep fall through to InvalidType, and OutOfRange becomes Overflow, so a
// value too large for the reader reports the same kind as one too large for the codec.
PropagationError propagation_error_from(mp::MsgpackReadError e) {
    switch (e) {
        case mp::MsgpackReadError::Truncated:
            return PropagationError::Truncated;
        case mp::MsgpackReadError::OutOfRange:
            return PropagationError::Overflow;
        case mp::MsgpackReadError::WrongType:
        case mp::MsgpackReadError::TooDeep:
            break;
    }
    return PropagationError::InvalidType;
}

// The cause is a variant; a PropagationError is reported as a request fault, and otherwise the
// StorageError alternative is read.
std::string to_string(const GetError& e) {
    if (const auto* r = std::get_if<PropagationError>(&e.cause()))
        return fmt::format("get request: {}", *r);
    return fmt::format("get store: {}", std::get<StorageError>(e.cause()));
}

std::string debug_string(const GetError& e) {
    if (const auto* r = std::get_if<PropagationError>(&e.cause()))
        return fmt::format("Request({:?})", *r);
    return fmt::format("Store({:?})", std::get<StorageError>(e.cause()));
}

namespace {

// The two fail overloads let every decoder return either a codec error or a reader error through
// one expression.
std::unexpected<PropagationError> fail(PropagationError e) {
    return std::unexpected(e);
}

std::unexpected<PropagationError> fail(mp::MsgpackReadError e) {
    return std::unexpected(propagation_error_from(e));
}

// Each id is written 0xc4 0x20 and its 32 bytes.
constexpr std::size_t kIdEncodedSize = 2 + 32;

void append(Bytes& out, ByteView data) {
    out.insert(out.end(), data.begin(), data.end());
}

// The reserve allows 5 bytes for the largest array header plus 34 per id, so three ids reserve 5 +
// 102 = 107 bytes beyond the current size.
void write_id_list(Bytes& out, std::span<const TransientId> ids) {
    out.reserve(out.size() + 5 + ids.size() * kIdEncodedSize);
    mp::write_array_len(out, static_cast<std::uint32_t>(ids.size()));
    for (const auto& id : ids)
        mp::write_bin(out, id.view());
}

void write_code(Bytes& out, ReplyCode code) {
    mp::write_uint(out, static_cast<std::uint8_t>(code));
}

bool at_end(ByteView in, std::uint64_t pos) {
    return pos >= in.size();
}

// Returns 0 instead of wrapping when pos is already past the end, so the count bounds below stay
// meaningful.
std::uint64_t left(ByteView in, std::uint64_t pos) {
    return pos < in.size() ? in.size() - pos : 0;
}

// Matches the three MessagePack array headers: fixarray 0x90 to 0x9f, array16 0xdc and array32
// 0xdd.
bool opens_array(std::uint8_t m) {
    return (m & 0xf0) == 0x90 || m == 0xdc || m == 0xdd;
}

// A reply code on its own: any unsigned integer form holding one of the eight values, ending
// the data.
std::expected<ReplyCode, PropagationError> read_reply_code(ByteView in, std::uint64_t& pos) {
    // Any unsigned integer width is accepted, but reply_code_from then rejects a number that names
    // no code.
    auto v = mp::read_uint(in, pos);
    if (!v) return fail(v.error());
    auto code = reply_code_from(*v);
    if (!code) return fail(PropagationError::InvalidValue);
    if (pos != in.size()) return fail(PropagationError::TrailingData);
    return *code;
}

// An array of bins of any length, copied; the count bounded by the bytes after the header.
std::expected<std::vector<Bytes>, PropagationError> read_bin_list(ByteView in, std::uint64_t& pos) {
    auto count = mp::read_array_len(in, pos);
    if (!count) return fail(count.error());
    // Each element needs at least one byte, so a count above the bytes left cannot be satisfied;
    // rejecting it early keeps a forged huge count from driving the reserve or the loop.
    if (*count > left(in, pos)) return fail(PropagationError::InvalidLength);
    std::vector<Bytes> out;
    // A bin takes two bytes at least.
    out.reserve(std::min<std::uint64_t>(*count, left(in, pos) / 2));
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto bin = mp::read_bin(in, pos);
        if (!bin) return fail(bin.error());
        out.push_back(vorlane_core::to_bytes(*bin));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Upload.

UploadEntry make_upload_entry(ByteView umbel_data, double timestamp,
                              const PropagationStamp& stamp) {
    // The transient id is derived from umbel_data alone, so the stamp and timestamp do not change
    // an entry's id.
    return UploadEntry{vorlane_core::to_bytes(umbel_data), timestamp, stamp,
                       transient_id(umbel_data)};
}

// Layout is [timestamp as float64, [bin(umbel_data followed by stamp)]]; the reserve counts a
// fixarray byte, 9 bytes of float64, another fixarray byte and at most 5 bytes of bin header.
Bytes encode_upload(ByteView umbel_data, const PropagationStamp& stamp, double timestamp) {
    Bytes out;
    out.reserve(1 + 9 + 1 + 5 + umbel_data.size() + stamp.size());
    mp::write_array_len(out, 2);
    mp::write_f64(out, timestamp);
    mp::write_array_len(out, 1);
    mp::write_bin_header(out, umbel_data.size() + stamp.size());
    append(out, umbel_data);
    append(out, stamp);
    return out;
}

// The stamp is copied from the bytes that follow umbel_data() inside the message bin, so the entry
// splits the bin back into the two parts encode_upload joined.
std::expected<UploadEntry, PropagationError> decode_upload(ByteView data) {
    auto upload = read_upload(data);
    if (!upload) return std::unexpected(upload.error());
    PropagationStamp stamp;
    std::memcpy(stamp.data(), upload->message.data() + upload->umbel_data().size(), stamp.size());
    return make_upload_entry(upload->umbel_data(), upload->timestamp, stamp);
}

// Only an array of exactly two is taken, and the timestamp may be any number form, converted to
// f64. An empty message list is InvalidLength, while more than one message is reported as
// MultipleMessages because that is the peer /offer form, not a client upload.
std::expected<UploadView, PropagationError> read_upload(ByteView data) {
    std::uint64_t pos = 0;
    auto outer = mp::read_array_len(data, pos);
    if (!outer) return fail(outer.error());
    if (*outer != 2) return fail(PropagationError::InvalidLength);
    auto timestamp = mp::read_number(data, pos);
    if (!timestamp) return fail(timestamp.error());
    auto entries = mp::read_array_len(data, pos);
    if (!entries) return fail(entries.error());
    if (*entries == 0) return fail(PropagationError::InvalidLength);
    if (*entries > 1) return fail(PropagationError::MultipleMessages);
    auto bin = mp::read_bin(data, pos);
    if (!bin) return fail(bin.error());
    // The bin must be strictly longer than kUploadBinMinExclusive; a bin of exactly that size
    // fails.
    if (bin->size() <= kUploadBinMinExclusive) return fail(PropagationError::InvalidLength);
    return UploadView{*bin, timestamp->as_f64()};
}

// The reply is a one-element array holding the InvalidStamp code.
Bytes encode_invalid_stamp_reply() {
    Bytes out;
    mp::write_array_len(out, 1);
    write_code(out, ReplyCode::InvalidStamp);
    return out;
}

// Succeeds only when the data is exactly a one-element array whose single unsigned value equals
// InvalidStamp, with nothing after it.
std::expected<void, PropagationError> is_invalid_stamp_reply(ByteView data) {
    std::uint64_t pos = 0;
    auto count = mp::read_array_len(data, pos);
    if (!count) return fail(count.error());
    if (*count != 1) return fail(PropagationError::InvalidLength);
    auto v = mp::read_uint(data, pos);
    if (!v) return fail(v.error());
    if (*v != static_cast<std::uint8_t>(ReplyCode::InvalidStamp))
        return fail(PropagationError::InvalidValue);
    if (pos != data.size()) return fail(PropagationError::TrailingData);
    return {};
}

// ---------------------------------------------------------------------------------------------
// umbel_data.

std::expected<SplitUmbelData, PropagationError> split_umbel_data(ByteView umbel_data) {
    // The size must strictly exceed kUmbelDataMinExclusive. The first DestinationHash::size bytes
    // become the hash and the remainder is copied as the encrypted part.
    if (umbel_data.size() <= kUmbelDataMinExclusive) return fail(PropagationError::InvalidLength);
    return SplitUmbelData{*DestinationHash::from_prefix(umbel_data),
                          vorlane_core::to_bytes(umbel_data.subspan(DestinationHash::size))};
}

std::expected<Bytes, PropagationError> decrypt_umbel_data(
    const SplitUmbelData& split, const vorlane_core::Destination& destination) {
    // The hash is compared before any decryption is tried, so data addressed elsewhere fails as
    // WrongDestination, not Decryption.
    if (split.destination_hash != destination.hash) return fail(PropagationError::WrongDestination);
    auto plain = destination.decrypt(split.encrypted);
    if (!plain) return fail(PropagationError::Decryption);
    Bytes out;
    // The output puts the destination hash back in front of the plaintext, giving the same shape
    // as the input with the body decrypted.
    out.reserve(DestinationHash::size + plain->size());
    append(out, split.destination_hash.view());
    append(out, *plain);
    return out;
}

// ---------------------------------------------------------------------------------------------
// /get.

std::expected<std::vector<TransientId>, PropagationError> read_id_list(ByteView in,
                                                                       std::uint64_t& pos) {
    auto count = mp::read_array_len(in, pos);
    if (!count) return fail(count.error());
    // Same bound as read_bin_list: a count above the bytes left is InvalidLength before anything
    // is reserved.
    if (*count > left(in, pos)) return fail(PropagationError::InvalidLength);
    std::vector<TransientId> ids;
    // The reserve assumes 34 encoded bytes per id, so 100 bytes left reserve at most 2 ids
    // whatever the count says.
    ids.reserve(std::min<std::uint64_t>(*count, left(in, pos) / kIdEncodedSize));
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto bin = mp::read_bin(in, pos);
        if (!bin) return fail(bin.error());
        auto id = TransientId::from_slice(*bin);
        // A bin that is not exactly the transient id size is InvalidLength, not InvalidValue.
        if (!id) return fail(PropagationError::InvalidLength);
        ids.push_back(*id);
    }
    return ids;
}

// Accepts any unsigned integer form, or float32 and float64 (0xca and 0xcb). A float must be
// finite, non-negative and below 2^64, and is truncated toward zero, so 2.9 gives 2.
std::expected<std::uint64_t, PropagationError> read_limit(ByteView in, std::uint64_t& pos) {
    if (at_end(in, pos)) return fail(PropagationError::Truncated);
    const std::uint8_t m = in[pos];
    if (m != 0xca && m != 0xcb) {
        auto v = mp::read_uint(in, pos);
        if (!v) return fail(v.error());
        return *v;
    }
    auto n = mp::read_number(in, pos);
    if (!n) return fail(n.error());
    const double v = n->float_value;
    if (!std::isfinite(v) || v < 0) return fail(PropagationError::InvalidValue);
    // 2^64 exactly: the first double no 64-bit integer holds.
    if (v >= 18446744073709551616.0) return fail(PropagationError::Overflow);
    return static_cast<std::uint64_t>(v);
}

// Writes [wants, haves] or [wants, haves, limit]; each list is an id array or nil when absent, and
// the limit keeps the float or integer form it was given.
Bytes encode_get_request(const GetRequest& request) {
    Bytes out;
    mp::write_array_len(out, request.limit ? 3 : 2);
    for (const auto* list : {&request.wants, &request.haves}) {
        if (*list) {
            write_id_list(out, **list);
        } else {
            mp::write_nil(out);
        }
    }
    if (request.limit) {
        if (const auto* f = std::get_if<double>(&*request.limit)) {
            mp::write_f64(out, *f);
        } else {
            mp::write_uint(out, std::get<std::uint64_t>(*request.limit));
        }
    }
    return out;
}

// Mirrors encode_get_request: an array of 2 or 3 where each list is nil or an id array. A nil
// (0xc0) is stepped over and leaves that list unset.
std::expected<GetRequest, PropagationError> decode_get_request(ByteView data) {
    std::uint64_t pos = 0;
    auto count = mp::read_array_len(data, pos);
    if (!count) return fail(count.error());
    if (*count != 2 && *count != 3) return fail(PropagationError::InvalidLength);
    GetRequest request;
    for (auto* list : {&request.wants, &request.haves}) {
        if (at_end(data, pos)) return fail(PropagationError::Truncated);
        if (data[pos] == 0xc0) {
            ++pos;
            continue;
        }
        auto ids = read_id_list(data, pos);
        if (!ids) return fail(ids.error());
        *list = std::move(*ids);
    }
    if (*count == 3) {
        if (at_end(data, pos)) return fail(PropagationError::Truncated);
        // A float limit is stored as a double without the finite and sign checks read_limit
        // applies; any other first byte must read as an unsigned integer.
        if (data[pos] == 0xca || data[pos] == 0xcb) {
            auto n = mp::read_number(data, pos);
            if (!n) return fail(n.error());
            request.limit = n->float_value;
        } else {
            auto n = mp::read_uint(data, pos);
            if (!n) return fail(n.error());
            request.limit = *n;
        }
    }
    if (pos != data.size()) return fail(PropagationError::TrailingData);
    return request;
}

namespace {

// A reply that is a reply code alone, or else the list `read_list` reads, ending the data.
template <class Reply, class ReadList>
std::expected<Reply, PropagationError> decode_code_or_list(ByteView data, ReadList read_list) {
    if (data.empty()) return fail(PropagationError::Truncated);
    std::uint64_t pos = 0;
    if (!opens_array(data[0])) {
        auto code = read_reply_code(data, pos);
        if (!code) return fail(code.error());
        return *code;
    }
    auto list = read_list(data, pos);
    if (!list) return fail(list.error());
    if (pos != data.size()) return fail(PropagationError::TrailingData);
    return std::move(*list);
}

}  // namespace

// The reply is either a bare code or a bare id array, never both, matching the two branches of
// decode_code_or_list.
Bytes encode_get_list_reply(const GetListReply& reply) {
    Bytes out;
    if (const auto* code = std::get_if<ReplyCode>(&reply)) {
        write_code(out, *code);
    } else {
        write_id_list(out, std::get<std::vector<TransientId>>(reply));
    }
    return out;
}

std::expected<GetListReply, PropagationError> decode_get_list_reply(ByteView data) {
    return decode_code_or_list<GetListReply>(data, read_id_list);
}

Bytes encode_get_fetch_reply(const GetFetchReply& reply) {
    Bytes out;
    if (const auto* code = std::get_if<ReplyCode>(&reply)) {
        write_code(out, *code);
        return out;
    }
    const auto& messages = std::get<std::vector<Bytes>>(reply);
    // The reserve starts with 5 bytes for the largest array header and adds 5 header bytes plus
    // the size of each message, so two 10-byte messages reserve 5 + 15 + 15 = 35.
    std::size_t total = 5;
    for (const auto& m : messages)
        total += 5 + m.size();
    out.reserve(total);
    mp::write_array_len(out, static_cast<std::uint32_t>(messages.size()));
    for (const auto& m : messages)
        mp::write_bin(out, m);
    return out;
}

std::expected<GetFetchReply, PropagationError> decode_get_fetch_reply(ByteView data) {
    return decode_code_or_list<GetFetchReply>(data, read_bin_list);
}

// ---------------------------------------------------------------------------------------------
// Announce app data.

std::expected<Bytes, PropagationError> encode_node_announce(const NodeAnnounceData& data) {
    // Each metadata value must already be exactly one complete MessagePack value, checked with
    // skip_value before anything is written, because values are appended raw and a partial or
    // doubled value would corrupt the map.
    std::size_t metadata_size = 0;
    for (const auto& entry : data.metadata) {
        std::uint64_t pos = 0;
        auto r = mp::skip_value(entry.value, pos, mp::kMaxDepth);
        if (!r) return fail(r.error());
        if (pos != entry.value.size()) return fail(PropagationError::TrailingData);
        metadata_size += 9 + entry.value.size();
    }
    Bytes out;
    out.reserve(1 + 1 + 9 + 1 + 9 + 9 + 1 + 27 + 5 + metadata_size);
    // Layout is [first_flag, timebase, node_enabled, transfer_limit_kb, sync_limit_kb,
    // [stamp_cost, stamp_cost_flexibility, peering_cost], {key: raw value}].
    mp::write_array_len(out, 7);
    mp::write_bool(out, data.first_flag);
    mp::write_uint(out, data.timebase);
    mp::write_bool(out, data.node_enabled);
    mp::write_uint(out, data.transfer_limit_kb);
    mp::write_uint(out, data.sync_limit_kb);
    mp::write_array_len(out, 3);
    mp::write_uint(out, data.stamp_cost);
    mp::write_uint(out, data.stamp_cost_flexibility);
    mp::write_uint(out, data.peering_cost);
    mp::write_map_len(out, static_cast<std::uint32_t>(data.metadata.size()));
    for (const auto& entry : data.metadata) {
        mp::write_uint(out, entry.key);
        append(out, entry.value);
    }
    return out;
}

namespace {

// Steps over count whole values of any type, each nested no deeper than kMaxDepth.
std::expected<void, PropagationError> skip_values(ByteView in, std::uint64_t& pos,
                                                  std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        auto r = mp::skip_value(in, pos, mp::kMaxDepth);
        if (!r) return fail(r.error());
    }
    return {};
}

}  // namespace

// Reads tolerantly: the outer array needs at least 7 elements and the cost array at least 3, with
// extras in either skipped. Limits may be integers or floats via read_limit, and metadata values
// are kept as their raw encoded bytes.
std::expected<NodeAnnounceData, PropagationError> decode_node_announce(ByteView data) {
    std::uint64_t pos = 0;
    auto count = mp::read_array_len(data, pos);
    if (!count) return fail(count.error());
    if (*count < 7) return fail(PropagationError::InvalidLength);

    NodeAnnounceData out;
    auto first_flag = mp::read_bool(data, pos);
    if (!first_flag) return fail(first_flag.error());
    auto timebase = mp::read_uint(data, pos);
    if (!timebase) return fail(timebase.error());
    auto enabled = mp::read_bool(data, pos);
    if (!enabled) return fail(enabled.error());
    auto transfer_limit = read_limit(data, pos);
    if (!transfer_limit) return fail(transfer_limit.error());
    auto sync_limit = read_limit(data, pos);
    if (!sync_limit) return fail(sync_limit.error());
    out.first_flag = *first_flag;
    out.timebase = *timebase;
    out.node_enabled = *enabled;
    out.transfer_limit_kb = *transfer_limit;
    out.sync_limit_kb = *sync_limit;

    auto costs = mp::read_array_len(data, pos);
    if (!costs) return fail(costs.error());
    if (*costs < 3) return fail(PropagationError::InvalidLength);
    for (auto* cost : {&out.stamp_cost, &out.stamp_cost_flexibility, &out.peering_cost}) {
        auto v = mp::read_uint(data, pos);
        if (!v) return fail(v.error());
        *cost = *v;
    }
    // With a cost array of 5, the two costs after peering_cost are skipped unread.
    if (auto r = skip_values(data, pos, *costs - 3); !r) return fail(r.error());

    auto pairs = mp::read_map_len(data, pos);
    if (!pairs) return fail(pairs.error());
    // Each pair needs at least two bytes, so a pair count above the bytes left is rejected before
    // reserving.
    if (*pairs > left(data, pos)) return fail(PropagationError::InvalidLength);
    // A pair takes two bytes at least.
    out.metadata.reserve(std::min<std::uint64_t>(*pairs, left(data, pos) / 2));
    for (std::uint32_t i = 0; i < *pairs; ++i) {
        auto key = mp::read_uint(data, pos);
        if (!key) return fail(key.error());
        auto value = mp::read_raw_value(data, pos);
        if (!value) return fail(value.error());
        out.metadata.push_back({*key, vorlane_core::to_bytes(*value)});
    }

    // Extra outer elements come after the metadata map; a 9-element array has 2 skipped here
    // before the trailing-data check.
    if (auto r = skip_values(data, pos, *count - 7); !r) return fail(r.error());
    if (pos != data.size()) return fail(PropagationError::TrailingData);
    return out;
}

// ---------------------------------------------------------------------------------------------
// /offer and the sync payload.

Bytes encode_offer_request(const PropagationStamp& peering_key,
                           std::span<const TransientId> offered_ids) {
    // Layout is [peering_key as bin, id array]; the reserve counts a fixarray byte, the 34-byte
    // key and a 5-byte array header plus 34 per id.
    Bytes out;
    out.reserve(1 + kIdEncodedSize + 5 + offered_ids.size() * kIdEncodedSize);
    mp::write_array_len(out, 2);
    mp::write_bin(out, peering_key);
    write_id_list(out, offered_ids);
    return out;
}

// Needs an array of at least two whose first element is a bin of exactly kPropagationStampSize
// bytes, followed by a valid id list; every failure gives nullopt.
std::optional<OfferRequest> decode_offer_request(ByteView data) {
    std::uint64_t pos = 0;
    auto count = mp::read_array_len(data, pos);
    if (!count || *count < 2) return std::nullopt;
    auto key = mp::read_bin(data, pos);
    if (!key || key->size() != kPropagationStampSize) return std::nullopt;
    auto ids = read_id_list(data, pos);
    if (!ids) return std::nullopt;
    OfferRequest out;
    std::memcpy(out.peering_key.data(), key->data(), kPropagationStampSize);
    out.offered_ids = std::move(*ids);
    return out;
}

// A response is one of three forms written bare: a boolean, a reply code or an id array.
Bytes encode_offer_response(const OfferResponse& response) {
    Bytes out;
    if (const auto* all = std::get_if<bool>(&response)) {
        mp::write_bool(out, *all);
    } else if (const auto* code = std::get_if<ReplyCode>(&response)) {
        write_code(out, *code);
    } else {
        write_id_list(out, std::get<std::vector<TransientId>>(response));
    }
    return out;
}

// The first byte picks the form: an array header reads ids, 0xc2 and 0xc3 give false and true, and
// anything else must be an unsigned integer naming a reply code. In every form nothing may follow.
std::optional<OfferResponse> decode_offer_response(ByteView data) {
    if (data.empty()) return std::nullopt;
    std::uint64_t pos = 0;
    const std::uint8_t m = data[0];
    OfferResponse out;
    if (opens_array(m)) {
        auto ids = read_id_list(data, pos);
        if (!ids) return std::nullopt;
        out = std::move(*ids);
    } else if (m == 0xc2 || m == 0xc3) {
        ++pos;
        out = m == 0xc3;
    } else {
        auto v = mp::read_uint(data, pos);
        if (!v) return std::nullopt;
        auto code = reply_code_from(*v);
        if (!code) return std::nullopt;
        out = *code;
    }
    if (pos != data.size()) return std::nullopt;
    return out;
}

// Layout is [timestamp as float64, [bin per message]]; the reserve counts 1 + 9 + 5 header bytes
// plus 5 header bytes and the size of each message.
Bytes encode_sync_payload(double timestamp, std::span<const Bytes> messages) {
    std::size_t total = 1 + 9 + 5;
    for (const auto& m : messages)
        total += 5 + m.size();
    Bytes out;
    out.reserve(total);
    mp::write_array_len(out, 2);
    mp::write_f64(out, timestamp);
    mp::write_array_len(out, static_cast<std::uint32_t>(messages.size()));
    for (const auto& m : messages)
        mp::write_bin(out, m);
    return out;
}

// Needs exactly two elements; the timestamp may be any number form and is converted to f64, the
// messages are copied out, and no bytes may follow.
std::optional<SyncPayload> decode_sync_payload(ByteView data) {
    std::uint64_t pos = 0;
    auto count = mp::read_array_len(data, pos);
    if (!count || *count != 2) return std::nullopt;
    auto timestamp = mp::read_number(data, pos);
    if (!timestamp) return std::nullopt;
    auto messages = read_bin_list(data, pos);
    if (!messages || pos != data.size()) return std::nullopt;
    return SyncPayload{timestamp->as_f64(), std::move(*messages)};
}

}  // namespace vorlane_umbel
