// The records a propagation node exchanges with its clients and peers, byte for byte, and the
// transient id that names a propagated message.
//
// A propagated message, `umbel_data`, is the recipient's 16-byte delivery destination hash
// followed by the packed message without that hash, encrypted for the destination. In an
// upload and in a sync payload it is followed by a 32-byte propagation stamp; the transient id
// is SHA-256 of `umbel_data` without the stamp.
//
//   upload               [timestamp, [bin(umbel_data | stamp)]]
//   invalid-stamp reply  [0xf5]
//   /get request         [wants or nil, haves or nil] or the same with a limit
//   /get list reply      [bin32 id, ...] or a reply code
//   /get fetch reply     [bin message, ...] or a reply code
//   announce app data    [first_flag, timebase, node_enabled, transfer_limit_kb,
//                         sync_limit_kb, [stamp_cost, flexibility, peering_cost], metadata]
//   /offer request       [bin32 peering key, [bin32 id, ...]]
//   /offer response      false, true, [bin32 id, ...] or a reply code
//   sync payload         [float64 time, [bin message, ...]]
//
// Counts read off the wire size nothing: a list that claims more elements than the bytes after
// its header could hold fails before its first element is read. The `/offer` and sync
// decoders report failure without detail; the caller has one answer for all of them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/display.hpp"
#include "std/src/storage/store_error.hpp"
#include "umbel/src/ids.hpp"
#include "umbel/src/msgpack.hpp"
#include "umbel/src/propagation_node/reply_codes.hpp"

namespace vorlane_core {
struct Destination;
}

namespace vorlane_umbel {

using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::DestinationHash;
using StorageError = vorlane_std::StorageError;

inline constexpr std::size_t kPropagationStampSize = 32;
using PropagationStamp = std::array<std::uint8_t, kPropagationStampSize>;
// `umbel_data` is longer than this: a destination hash and the smallest encrypted message.
inline constexpr std::size_t kUmbelDataMinExclusive = 112;
// An uploaded bin is longer than this: `umbel_data` and its stamp.
inline constexpr std::size_t kUploadBinMinExclusive = kUmbelDataMinExclusive + 32;

enum class PropagationError : std::uint8_t {
    Truncated,
    InvalidType,
    InvalidLength,
    MultipleMessages,
    InvalidValue,
    Overflow,
    TrailingData,
    WrongDestination,
    Decryption,
};

std::string_view to_string(PropagationError e);
std::string_view debug_string(PropagationError e);

// Truncated stays Truncated, WrongType and TooDeep become InvalidType, OutOfRange Overflow.
PropagationError propagation_error_from(msgpack::MsgpackReadError e);

// Why a `/get` could not be answered: the request did not read, or the store failed.
class GetError {
public:
    static GetError request(PropagationError e) { return GetError(e); }
    static GetError store(StorageError e) { return GetError(e); }

    const std::variant<PropagationError, StorageError>& cause() const { return cause_; }

    friend bool operator==(const GetError&, const GetError&) = default;

private:
    explicit GetError(std::variant<PropagationError, StorageError> c) : cause_(c) {}
    std::variant<PropagationError, StorageError> cause_;
};

// "get request: {}" or "get store: {}" with the wrapped error's text.
std::string to_string(const GetError& e);
// "Request(Truncated)", "Store(Io)".
std::string debug_string(const GetError& e);

// ---------------------------------------------------------------------------------------------
// Upload.

struct UploadEntry {
    Bytes umbel_data;
    // Seconds.
    double timestamp = 0;
    PropagationStamp stamp{};
    TransientId transient_id;

    friend bool operator==(const UploadEntry&, const UploadEntry&) = default;
};

// Copies `umbel_data` and names it.
UploadEntry make_upload_entry(ByteView umbel_data, double timestamp, const PropagationStamp& stamp);
Bytes encode_upload(ByteView umbel_data, const PropagationStamp& stamp, double timestamp);
// One message; MultipleMessages for the several-message form peers sync with. Bytes after the
// message are not examined.
std::expected<UploadEntry, PropagationError> decode_upload(ByteView data);
// The same message read in place, neither copied nor named: for a caller that keeps the
// upload's bytes and has hashed the message, or will, where it pleases.
struct UploadView {
    // `umbel_data` followed by its stamp, as a store keeps it.
    ByteView message;
    double timestamp = 0;

    ByteView umbel_data() const { return message.first(message.size() - kPropagationStampSize); }
};
std::expected<UploadView, PropagationError> read_upload(ByteView data);

// The reply that refuses an upload's stamp: 0x91 0xcc 0xf5.
Bytes encode_invalid_stamp_reply();
// Success only for a one-element array holding 0xf5 in any unsigned or signed integer form,
// and nothing after it.
std::expected<void, PropagationError> is_invalid_stamp_reply(ByteView data);

// ---------------------------------------------------------------------------------------------
// umbel_data.

struct SplitUmbelData {
    DestinationHash destination_hash;
    Bytes encrypted;

    friend bool operator==(const SplitUmbelData&, const SplitUmbelData&) = default;
};

// InvalidLength for 112 bytes or fewer.
std::expected<SplitUmbelData, PropagationError> split_umbel_data(ByteView umbel_data);
// The packed message, destination hash first, ready for `Message::unpack` as Propagated.
// WrongDestination when `split` is for another destination than `destination`, Decryption when
// none of the destination's keys opens it.
std::expected<Bytes, PropagationError> decrypt_umbel_data(
    const SplitUmbelData& split, const vorlane_core::Destination& destination);

// ---------------------------------------------------------------------------------------------
// /get.

// The transfer limit a client names: an unsigned integer or a float, as it was sent.
using GetLimit = std::variant<std::uint64_t, double>;

struct GetRequest {
    std::optional<std::vector<TransientId>> wants;
    std::optional<std::vector<TransientId>> haves;
    std::optional<GetLimit> limit;

    friend bool operator==(const GetRequest&, const GetRequest&) = default;
};

Bytes encode_get_request(const GetRequest& request);
std::expected<GetRequest, PropagationError> decode_get_request(ByteView data);

using GetListReply = std::variant<std::vector<TransientId>, ReplyCode>;
using GetFetchReply = std::variant<std::vector<Bytes>, ReplyCode>;

Bytes encode_get_list_reply(const GetListReply& reply);
std::expected<GetListReply, PropagationError> decode_get_list_reply(ByteView data);
Bytes encode_get_fetch_reply(const GetFetchReply& reply);
std::expected<GetFetchReply, PropagationError> decode_get_fetch_reply(ByteView data);

// An array of 32-byte bins. InvalidLength for a count the bytes after the header cannot hold
// or a bin of another length, Truncated for one cut short, InvalidType for another type.
std::expected<std::vector<TransientId>, PropagationError> read_id_list(ByteView in,
                                                                       std::uint64_t& pos);
// A limit in kilobytes: an unsigned integer, or a float that is finite and not negative cut to
// its whole part. Overflow for a negative integer or a float of 2^64 or more, InvalidValue for
// NaN, an infinity or a negative float.
std::expected<std::uint64_t, PropagationError> read_limit(ByteView in, std::uint64_t& pos);

// ---------------------------------------------------------------------------------------------
// Announce app data.

struct AnnounceMetadataEntry {
    std::uint64_t key = 0;
    // One complete MessagePack value, as encoded.
    Bytes value;

    friend bool operator==(const AnnounceMetadataEntry&, const AnnounceMetadataEntry&) = default;
};

// The metadata key whose value is the node's name: a bin holding UTF-8 text.
inline constexpr std::uint64_t kAnnounceMetadataName = 1;

struct NodeAnnounceData {
    // This node writes false.
    bool first_flag = false;
    // The announcing node's wall-clock time, whole seconds.
    std::uint64_t timebase = 0;
    // This node writes true.
    bool node_enabled = true;
    std::uint64_t transfer_limit_kb = 0;
    std::uint64_t sync_limit_kb = 0;
    std::uint64_t stamp_cost = 0;
    std::uint64_t stamp_cost_flexibility = 0;
    std::uint64_t peering_cost = 0;
    // In order, as (key, encoded value).
    std::vector<AnnounceMetadataEntry> metadata;

    friend bool operator==(const NodeAnnounceData&, const NodeAnnounceData&) = default;
};

// Fails, writing nothing, when a metadata value is not exactly one MessagePack value.
std::expected<Bytes, PropagationError> encode_node_announce(const NodeAnnounceData& data);
std::expected<NodeAnnounceData, PropagationError> decode_node_announce(ByteView data);

// ---------------------------------------------------------------------------------------------
// /offer and the sync payload.

struct OfferRequest {
    // The stamp of the offering node's peering key for the receiver.
    PropagationStamp peering_key{};
    std::vector<TransientId> offered_ids;

    friend bool operator==(const OfferRequest&, const OfferRequest&) = default;
};

Bytes encode_offer_request(const PropagationStamp& peering_key,
                           std::span<const TransientId> offered_ids);
// Elements after the second are not looked at.
std::optional<OfferRequest> decode_offer_request(ByteView data);

// false: nothing offered is wanted; true: everything is; a list: the wanted ids; a code: the
// offer was refused.
using OfferResponse = std::variant<bool, std::vector<TransientId>, ReplyCode>;

Bytes encode_offer_response(const OfferResponse& response);
// One value and nothing after it.
std::optional<OfferResponse> decode_offer_response(ByteView data);

struct SyncPayload {
    // Wall-clock Unix seconds of sending.
    double timestamp = 0;
    // Each a stored message: `umbel_data` followed by its stamp.
    std::vector<Bytes> messages;

    friend bool operator==(const SyncPayload&, const SyncPayload&) = default;
};

Bytes encode_sync_payload(double timestamp, std::span<const Bytes> messages);
// Exactly two elements and nothing after them; an integer time is taken as a float.
std::optional<SyncPayload> decode_sync_payload(ByteView data);

}  // namespace vorlane_umbel

VORLANE_DISPLAY_FORMATTER(vorlane_umbel::PropagationError);
VORLANE_DISPLAY_FORMATTER(vorlane_umbel::GetError);
