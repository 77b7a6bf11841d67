// The words the Umbel router speaks: what it reports (router events), how its operations fail
// (router errors and the smaller vocabularies they wrap), the states of outbound messages and
// of a propagation sync, and the announce data of a delivery destination.
//
// Every value here has a debug rendering, the form log lines show: a variant without data as
// its name, one with a value as Name(value), one with named fields as
// Name { field: value, other: value }. Byte strings render as a list of decimal byte values,
// destination hashes and link ids as DestinationHash(hex), optionals as None or Some(value),
// floats in plain decimal form without an exponent. The renderings are custom fmt formatters,
// so "{}" on any of these values gives that form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/src/bytes.hpp"
#include "core/src/destination.hpp"
#include "core/src/errors.hpp"
#include "core/src/resource/error.hpp"
#include "std/src/storage/store_error.hpp"
#include "umbel/src/ids.hpp"
#include "umbel/src/message.hpp"
#include "umbel/src/propagation_node/transfer.hpp"
#include "umbel/src/stamp/requests.hpp"
#include "umbel/src/stamp/stamp.hpp"

namespace vorlane_umbel {

// ---------------------------------------------------------------------------------------------
// Rendering helpers, shared by the formatters below and by the router's owners.

// "[1, 2, 3]".
std::string debug_bytes(ByteView bytes);
// The shortest decimal text that reads back as the same value, never with an exponent; a
// whole number keeps a ".0" ("1.0", "0.0000001", "100000000000000000000.0").
std::string debug_float(double value);
std::string debug_float(float value);

// ---------------------------------------------------------------------------------------------
// Message and sync states.

enum class MessageState : std::uint8_t {
    Generating = 0,
    Outbound = 1,
    Sending = 2,
    Sent = 4,
    Delivered = 8,
    AwaitingCollection = 0x10,
    Rejected = 0xFD,
    Cancelled = 0xFE,
    Failed = 0xFF,
};
// The name; an undefined byte renders as its number.
std::string debug_string(MessageState s);

// The propagation client's sync state, held as its byte.
namespace sync_state {
inline constexpr std::uint8_t kIdle = 0;
inline constexpr std::uint8_t kPathRequested = 1;
inline constexpr std::uint8_t kLinkEstablishing = 2;
inline constexpr std::uint8_t kLinkEstablished = 3;
inline constexpr std::uint8_t kRequestSent = 4;
inline constexpr std::uint8_t kReceiving = 5;
inline constexpr std::uint8_t kResponseReceived = 6;
inline constexpr std::uint8_t kComplete = 7;
inline constexpr std::uint8_t kNoPath = 0xF0;
inline constexpr std::uint8_t kLinkFailed = 0xF1;
inline constexpr std::uint8_t kTransferFailed = 0xF2;
inline constexpr std::uint8_t kNoIdentity = 0xF3;
inline constexpr std::uint8_t kNoAccess = 0xF4;
inline constexpr std::uint8_t kFailed = 0xFE;
// The failure states: 0xF0-0xF4 and 0xFE.
constexpr bool is_failure(std::uint8_t s) {
    return (s >= kNoPath && s <= kNoAccess) || s == kFailed;
}
}  // namespace sync_state
// "Idle", "NoPath", …; an undefined byte renders as its number.
std::string sync_state_name(std::uint8_t state);

struct PropagationSyncStatus {
    std::uint8_t state = sync_state::kIdle;
    float progress = 0;
    std::optional<std::uint64_t> transfer_size;

    friend bool operator==(const PropagationSyncStatus&, const PropagationSyncStatus&) = default;
};
std::string debug_string(const PropagationSyncStatus& s);

struct PropagationSyncResult {
    std::uint64_t received = 0;
    std::uint64_t duplicates = 0;

    friend bool operator==(const PropagationSyncResult&, const PropagationSyncResult&) = default;
};
std::string debug_string(const PropagationSyncResult& r);

// ---------------------------------------------------------------------------------------------
// Delivery announce data.

// What an Umbel delivery destination announces about itself:
//   [display_name: bin or nil, stamp_cost: uint 1-254 or nil, compression: [0] or []]
// Older forms are read too: no app data at all, or the bare name without an array.
struct DeliveryAnnounce {
    std::optional<Bytes> display_name;
    std::optional<std::uint8_t> stamp_cost;
    bool compression_supported = true;

    Bytes encode() const;
    // A malformed value, a cost of 256 or more, or trailing bytes: the first read error (as a
    // propagation codec error), and the caller ignores the data.
    static std::expected<DeliveryAnnounce, PropagationError> decode(ByteView app_data);

    friend bool operator==(const DeliveryAnnounce&, const DeliveryAnnounce&) = default;
};
std::string debug_string(const DeliveryAnnounce& a);

// ---------------------------------------------------------------------------------------------
// Errors.

enum class PaperError : std::uint8_t {
    TooShort,
    TooLarge,
    WrongDestination,
    InvalidScheme,
    InvalidBase64,
    Encryption,
    Decryption,
};
std::string_view debug_string(PaperError e);

// A resource or request failure as the node core reports it.
using vorlane_core::DestinationError;
using vorlane_core::LinkRequestError;
using vorlane_core::NodeSendError;
using vorlane_core::ResourceError;

// Failures of the router's node-side operations.
struct DeliveryError {
    enum class Kind : std::uint8_t {
        InvalidDeliveryDestination,
        Destination,
        Message,
        UnsupportedMethod,
        UnknownPeer,
        DirectLinkUnavailable,
        DeliveryLimitExceeded,
        Send,
        Resource,
        ProofFailed,
        IdentityUnavailable,
    };
    struct Limit {
        std::uint64_t size = 0;
        std::uint64_t limit = 0;
        friend bool operator==(const Limit&, const Limit&) = default;
    };
    Kind kind = Kind::InvalidDeliveryDestination;
    std::variant<std::monostate, DestinationError, MessageError, Limit, NodeSendError,
                 ResourceError>
        detail;

    static DeliveryError plain(Kind k) { return {k, std::monostate{}}; }
    static DeliveryError destination(DestinationError e) { return {Kind::Destination, e}; }
    static DeliveryError message(MessageError e) { return {Kind::Message, e}; }
    static DeliveryError limit_exceeded(std::uint64_t size, std::uint64_t limit) {
        return {Kind::DeliveryLimitExceeded, Limit{size, limit}};
    }
    static DeliveryError send(NodeSendError e) { return {Kind::Send, e}; }
    static DeliveryError resource(ResourceError e) { return {Kind::Resource, e}; }

    friend bool operator==(const DeliveryError&, const DeliveryError&) = default;
};
std::string debug_string(const DeliveryError& e);

// Why an inbound delivery was turned away before acceptance.
struct ReceiveError {
    enum class Kind : std::uint8_t {
        Message,
        WrongDestination,
        ResourceSequence,
        ResourceTooLarge,
        Resource,
    };
    Kind kind = Kind::WrongDestination;
    std::variant<std::monostate, MessageError, ResourceError> detail;

    static ReceiveError plain(Kind k) { return {k, std::monostate{}}; }
    static ReceiveError message(MessageError e) { return {Kind::Message, e}; }
    static ReceiveError resource(ResourceError e) { return {Kind::Resource, e}; }

    friend bool operator==(const ReceiveError&, const ReceiveError&) = default;
};
std::string debug_string(const ReceiveError& e);

// Failures of the links, requests and uploads to propagation nodes.
struct PropagationUploadError {
    enum class Kind : std::uint8_t {
        InvalidDestination,
        Destination,
        UnknownNode,
        LinkUnavailable,
        UploadInProgress,
        Request,
        Resource,
        Send,
    };
    Kind kind = Kind::InvalidDestination;
    std::variant<std::monostate, DestinationError, LinkRequestError, ResourceError, NodeSendError>
        detail;

    static PropagationUploadError plain(Kind k) { return {k, std::monostate{}}; }
    static PropagationUploadError destination(DestinationError e) { return {Kind::Destination, e}; }
    static PropagationUploadError request(LinkRequestError e) { return {Kind::Request, e}; }
    static PropagationUploadError resource(ResourceError e) { return {Kind::Resource, e}; }
    static PropagationUploadError send(NodeSendError e) { return {Kind::Send, e}; }

    friend bool operator==(const PropagationUploadError&, const PropagationUploadError&) = default;
};
std::string debug_string(const PropagationUploadError& e);

// The failure of a router operation.
struct RouterError {
    // The variants carry the names of the vocabularies they wrap (`Stamp`, `Message`, …).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
    enum class Kind : std::uint8_t {
        QueueFull,
        Duplicate,
        NotFound,
        IdentityMismatch,
        UnsupportedMethod,
        PropagationNodeUnavailable,
        PropagationStampUnavailable,
        StaleStampRequest,
        StaleBuild,
        NoWallClock,
        Node,
        Message,
        Propagation,
        PropagationTransport,
        Paper,
        Stamp,
        Storage,
        CorruptSnapshot,
    };
#pragma GCC diagnostic pop
    Kind kind = Kind::NotFound;
    std::variant<std::monostate, DeliveryError, MessageError, PropagationError,
                 PropagationUploadError, PaperError, StampError, vorlane_std::StorageError>
        detail;

    static RouterError plain(Kind k) {
        return {k, std::monostate{}};
    }
    static RouterError node(DeliveryError e) {
        return {Kind::Node, std::move(e)};
    }
    static RouterError message(MessageError e) {
        return {Kind::Message, e};
    }
    static RouterError propagation(PropagationError e) {
        return {Kind::Propagation, e};
    }
    static RouterError propagation_transport(PropagationUploadError e) {
        return {Kind::PropagationTransport, std::move(e)};
    }
    static RouterError paper(PaperError e) {
        return {Kind::Paper, e};
    }
    static RouterError stamp(StampError e) {
        return {Kind::Stamp, e};
    }
    static RouterError storage(vorlane_std::StorageError e) {
        return {Kind::Storage, e};
    }

    friend bool operator==(const RouterError&, const RouterError&) = default;
};
std::string debug_string(const RouterError& e);

// ---------------------------------------------------------------------------------------------
// Router events.

namespace router_event {

struct MessageQueued {
    MessageId message_id;
    friend bool operator==(const MessageQueued&, const MessageQueued&) = default;
};
struct MessageState {
    MessageId message_id;
    vorlane_umbel::MessageState state = vorlane_umbel::MessageState::Generating;
    friend bool operator==(const MessageState&, const MessageState&) = default;
};
struct MessageReceived {
    Message message;
    friend bool operator==(const MessageReceived&, const MessageReceived&) = default;
};
struct InboundRejected {
    DeliveryMethod method = DeliveryMethod::Direct;
    ReceiveError reason;
    friend bool operator==(const InboundRejected&, const InboundRejected&) = default;
};
struct DirectLinkEstablished {
    std::optional<DestinationHash> destination;
    vorlane_core::LinkId link_id;
    bool is_initiator = false;
    friend bool operator==(const DirectLinkEstablished&, const DirectLinkEstablished&) = default;
};
// A delivered message id, or a processed transient id: 32 bytes either way.
struct Duplicate {
    vorlane_core::Hash32 id{};
    friend bool operator==(const Duplicate&, const Duplicate&) = default;
};
struct DeliveryMethodFallback {
    MessageId message_id;
    DeliveryMethod requested = DeliveryMethod::Opportunistic;
    DeliveryMethod chosen = DeliveryMethod::Direct;
    std::uint64_t packed_len = 0;
    friend bool operator==(const DeliveryMethodFallback&, const DeliveryMethodFallback&) = default;
};
struct PeerAnnounced {
    DestinationHash destination;
    DeliveryAnnounce announce;
    friend bool operator==(const PeerAnnounced&, const PeerAnnounced&) = default;
};
struct InvalidSignature {
    MessageId message_id;
    friend bool operator==(const InvalidSignature&, const InvalidSignature&) = default;
};
struct InvalidStamp {
    MessageId message_id;
    friend bool operator==(const InvalidStamp&, const InvalidStamp&) = default;
};
struct ResourceBuildPending {
    MessageId message_id;
    friend bool operator==(const ResourceBuildPending&, const ResourceBuildPending&) = default;
};
struct StampPending {
    DeliveryStampRequest request;
    friend bool operator==(const StampPending&, const StampPending&) = default;
};
struct InboundStampPending {
    InboundStampRequest request;
    friend bool operator==(const InboundStampPending&, const InboundStampPending&) = default;
};
struct PropagationStampPending {
    PropagationStampRequest request;
    friend bool operator==(const PropagationStampPending&,
                           const PropagationStampPending&) = default;
};
struct PropagationSyncState {
    PropagationSyncStatus status;
    friend bool operator==(const PropagationSyncState&, const PropagationSyncState&) = default;
};
struct PropagationSyncComplete {
    PropagationSyncResult result;
    friend bool operator==(const PropagationSyncComplete&,
                           const PropagationSyncComplete&) = default;
};
struct PersistenceRequested {
    friend bool operator==(const PersistenceRequested&, const PersistenceRequested&) = default;
};

}  // namespace router_event

// In declaration order: the index is the variant's number.
using RouterEvent = std::variant<
    router_event::MessageQueued, router_event::MessageState, router_event::MessageReceived,
    router_event::InboundRejected, router_event::DirectLinkEstablished, router_event::Duplicate,
    router_event::DeliveryMethodFallback, router_event::PeerAnnounced,
    router_event::InvalidSignature, router_event::InvalidStamp, router_event::ResourceBuildPending,
    router_event::StampPending, router_event::InboundStampPending,
    router_event::PropagationStampPending, router_event::PropagationSyncState,
    router_event::PropagationSyncComplete, router_event::PersistenceRequested>;
std::string debug_string(const RouterEvent& e);

}  // namespace vorlane_umbel

// "{}" and "{:?}" both give the debug rendering: these values have no other text.
#define VORLANE_UMBEL_DEBUG_FORMATTER(T)                          \
    template <>                                                   \
    struct fmt::formatter<T> {                                    \
        constexpr auto parse(fmt::format_parse_context& ctx) {    \
            auto it = ctx.begin();                                \
            if (it != ctx.end() && *it == '?') ++it;              \
            return it;                                            \
        }                                                         \
        auto format(const T& v, fmt::format_context& ctx) const { \
            std::string s(vorlane_umbel::debug_string(v));        \
            return std::copy(s.begin(), s.end(), ctx.out());      \
        }                                                         \
    }

VORLANE_UMBEL_DEBUG_FORMATTER(vorlane_umbel::MessageState);
VORLANE_UMBEL_DEBUG_FORMATTER(vorlane_umbel::PropagationSyncStatus);
VORLANE_UMBEL_DEBUG_FORMATTER(vorlane_umbel::PropagationSyncResult);
VORLANE_UMBEL_DEBUG_FORMATTER(vorlane_umbel::DeliveryAnnounce);
VORLANE_UMBEL_DEBUG_FORMATTER(vorlane_umbel::PaperError);
VORLANE_UMBEL_DEBUG_FORMATTER(vorlane_umbel::DeliveryError);
VORLANE_UMBEL_DEBUG_FORMATTER(vorlane_umbel::ReceiveError);
VORLANE_UMBEL_DEBUG_FORMATTER(vorlane_umbel::PropagationUploadError);
VORLANE_UMBEL_DEBUG_FORMATTER(vorlane_umbel::RouterError);
VORLANE_UMBEL_DEBUG_FORMATTER(vorlane_umbel::RouterEvent);
