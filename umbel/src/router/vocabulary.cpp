/*
 * Implements the router vocabulary's text renderings and the delivery announce codec. Renderings
 * build on a few helpers: debug_bytes for byte lists, debug_float (fmt's shortest text passed
 * through plain_decimal), optional_text for None and Some, and DetailText with with_detail to turn
 * an error's kind and detail variant into Name, Name(inner) or Name { … }. Error kinds map to
 * names by indexing arrays laid out in enumerator order, and EventText picks the text for each
 * RouterEvent alternative. DeliveryAnnounce::encode writes a three-element msgpack array, and
 * decode reads it back while also accepting empty data and a bare name.
 */
#include "umbel/src/router/vocabulary.hpp"

#include <cmath>
#include <type_traits>

#include "umbel/src/msgpack.hpp"

namespace vorlane_umbel {

namespace mp = msgpack;

namespace {

std::string some(const std::string& inner) {
    return fmt::format("Some({})", inner);
}

// render is called only when the optional holds a value, so it never sees an empty one.
template <class T, class F>
std::string optional_text(const std::optional<T>& v, F&& render) {
    return v ? some(render(*v)) : std::string("None");
}

// Rewrites the shortest form fmt gives ("1e-07", "1.5e+20", "0.25", "3") as plain decimal text.
std::string plain_decimal(std::string s) {
    // Both NaN spellings become "NaN" with no sign; infinities keep fmt's text.
    if (s == "nan" || s == "-nan") return "NaN";
    if (s == "inf" || s == "-inf") return s;
    const auto e = s.find('e');
    // Without an exponent fmt's text is already plain; only a missing point is added, so "3"
    // becomes "3.0" while "0.25" stays.
    if (e == std::string::npos) {
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    std::string sign;
    std::string mantissa = s.substr(0, e);
    // The sign is split off so the digit scan below sees only digits and a point.
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    // The exponent text, such as "-07" or "+20", carries its own sign and leading zeros, which
    // stoi accepts.
    const int exponent = std::stoi(s.substr(e + 1));
    std::string digits;
    int point = 0;
    bool seen_point = false;
    // Collects the digits without the point and counts those before it: for "1.5", digits is "15"
    // and point is 1.
    for (char c : mantissa) {
        if (c == '.') {
            seen_point = true;
            continue;
        }
        digits += c;
        if (!seen_point) ++point;
    }
    // point now marks where the decimal point falls within digits: "1.5e+20" gives 1 + 20 = 21,
    // "1e-07" gives 1 - 7 = -6.
    point += exponent;
    std::string out;
    // Point at or before the first digit: for "1e-07", point -6 gives "0." plus six zeros plus
    // "1", that is "0.0000001".
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
}

}  // namespace

// Bytes are comma-separated decimal numbers; an empty view gives "[]".
std::string debug_bytes(ByteView bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}", bytes[i]);
    }
    out += "]";
    return out;
}

std::string debug_float(double value) {
    return plain_decimal(fmt::format("{}", value));
}

// Formatting the float itself gives the shortest text at float precision, so 0.1f prints as "0.1"
// rather than a longer double expansion.
std::string debug_float(float value) {
    return plain_decimal(fmt::format("{}", value));
}

// ---------------------------------------------------------------------------------------------
// States.

std::string debug_string(MessageState s) {
    switch (s) {
        case MessageState::Generating:
            return "Generating";
        case MessageState::Outbound:
            return "Outbound";
        case MessageState::Sending:
            return "Sending";
        case MessageState::Sent:
            return "Sent";
        case MessageState::Delivered:
            return "Delivered";
        case MessageState::AwaitingCollection:
            return "AwaitingCollection";
        case MessageState::Rejected:
            return "Rejected";
        case MessageState::Cancelled:
            return "Cancelled";
        case MessageState::Failed:
            return "Failed";
    }
    // Reached only for a byte outside the named enumerators; the cast makes fmt print a number, so
    // 3 renders as "3".
    return fmt::format("{}", static_cast<unsigned>(s));
}

std::string sync_state_name(std::uint8_t state) {
    using namespace sync_state;
    switch (state) {
        case kIdle:
            return "Idle";
        case kPathRequested:
            return "PathRequested";
        case kLinkEstablishing:
            return "LinkEstablishing";
        case kLinkEstablished:
            return "LinkEstablished";
        case kRequestSent:
            return "RequestSent";
        case kReceiving:
            return "Receiving";
        case kResponseReceived:
            return "ResponseReceived";
        case kComplete:
            return "Complete";
        case kNoPath:
            return "NoPath";
        case kLinkFailed:
            return "LinkFailed";
        case kTransferFailed:
            return "TransferFailed";
        case kNoIdentity:
            return "NoIdentity";
        case kNoAccess:
            return "NoAccess";
        case kFailed:
            return "Failed";
        default:
            // Undefined bytes render as their number, so 0xF5 gives "245".
            return fmt::format("{}", state);
    }
}

std::string debug_string(const PropagationSyncStatus& s) {
    // progress goes through debug_float, so 0 prints as "0.0"; transfer_size prints as None or
    // Some(n).
    return fmt::format(
        "PropagationSyncStatus {{ state: {}, progress: {}, transfer_size: {} }}",
        sync_state_name(s.state), debug_float(s.progress),
        optional_text(s.transfer_size, [](std::uint64_t v) { return fmt::format("{}", v); }));
}

std::string debug_string(const PropagationSyncResult& r) {
    return fmt::format("PropagationSyncResult {{ received: {}, duplicates: {} }}", r.received,
                       r.duplicates);
}

// ---------------------------------------------------------------------------------------------
// Delivery announce.

Bytes DeliveryAnnounce::encode() const {
    Bytes out;
    // Always three elements, so decode finds every field by position.
    mp::write_array_len(out, 3);
    // The name is always written as bin, never as str.
    if (display_name)
        mp::write_bin(out, *display_name);
    else
        mp::write_nil(out);
    // A missing cost, or one of 0 or 255, is written as nil.
    if (stamp_cost && *stamp_cost >= 1 && *stamp_cost <= 254)
        mp::write_uint(out, *stamp_cost);
    else
        mp::write_nil(out);
    // Compression support is a list of supported codes: [0] when supported, [] otherwise.
    if (compression_supported) {
        mp::write_array_len(out, 1);
        mp::write_uint(out, 0);
    } else {
        mp::write_array_len(out, 0);
    }
    return out;
}

std::expected<DeliveryAnnounce, PropagationError> DeliveryAnnounce::decode(ByteView in) {
    DeliveryAnnounce a;
    // Empty app data yields the defaults: no name, no cost, compression supported.
    if (in.empty()) return a;
    const std::uint8_t first = in[0];
    // In msgpack, array headers are 0x90-0x9f (fixarray), 0xdc (array 16) and 0xdd (array 32); any
    // other first byte means the whole buffer is a bare display name, taken byte for byte.
    const bool array_header = (first >= 0x90 && first <= 0x9f) || first == 0xdc || first == 0xdd;
    if (!array_header) {
        a.display_name = vorlane_core::to_bytes(in);
        return a;
    }
    // Every codec read error is mapped into a PropagationError, so decode returns the first
    // failure in that form.
    auto fail = [](mp::MsgpackReadError e) { return std::unexpected(propagation_error_from(e)); };
    std::uint64_t pos = 0;
    auto count = mp::read_array_len(in, pos);
    if (!count) return fail(count.error());
    // A short array leaves later fields at their defaults, and elements past the third are
    // skipped.
    for (std::uint32_t i = 0; i < *count; ++i) {
        if (i == 0) {
            auto kind = mp::peek_kind(in, pos);
            if (!kind) return fail(kind.error());
            if (*kind == mp::ValueKind::Nil) {
                (void)mp::read_nil(in, pos);
            } else if (*kind == mp::ValueKind::Str) {
                auto s = mp::read_str(in, pos);
                if (!s) return fail(s.error());
                a.display_name = Bytes(s->begin(), s->end());
            } else {
                auto b = mp::read_bin(in, pos);
                if (!b) return fail(b.error());
                a.display_name = vorlane_core::to_bytes(*b);
            }
        } else if (i == 1) {
            auto kind = mp::peek_kind(in, pos);
            if (!kind) return fail(kind.error());
            if (*kind == mp::ValueKind::Nil) {
                (void)mp::read_nil(in, pos);
            } else {
                // A non-nil cost must be an unsigned integer; 0 and 255 are accepted here even
                // though encode writes them as nil, while 256 or more gives InvalidValue.
                auto cost = mp::read_uint(in, pos);
                if (!cost) return fail(cost.error());
                if (*cost > 255) return std::unexpected(PropagationError::InvalidValue);
                a.stamp_cost = static_cast<std::uint8_t>(*cost);
            }
        } else if (i == 2) {
            auto kind = mp::peek_kind(in, pos);
            if (!kind) return fail(kind.error());
            // A third element that is not an array is skipped, and compression_supported keeps its
            // default of true.
            if (*kind != mp::ValueKind::Array) {
                auto skipped = mp::skip_value(in, pos, mp::kMaxDepth);
                if (!skipped) return fail(skipped.error());
                continue;
            }
            auto n = mp::read_array_len(in, pos);
            if (!n) return fail(n.error());
            // Support means code 0 appears anywhere in the list: [2, 0] gives true, while [1] and
            // [] give false; entries that are not unsigned integers are skipped.
            bool zero = false;
            for (std::uint32_t j = 0; j < *n; ++j) {
                auto number = mp::read_uint(in, pos);
                if (number) {
                    zero = zero || *number == 0;
                    continue;
                }
                auto skipped = mp::skip_value(in, pos, mp::kMaxDepth - 1);
                if (!skipped) return fail(skipped.error());
            }
            a.compression_supported = zero;
        } else {
            auto skipped = mp::skip_value(in, pos, mp::kMaxDepth - 1);
            if (!skipped) return fail(skipped.error());
        }
    }
    // Bytes after the array reject the whole announce, even when every element parsed.
    if (pos != in.size()) return std::unexpected(PropagationError::TrailingData);
    return a;
}

std::string debug_string(const DeliveryAnnounce& a) {
    return fmt::format(
        "DeliveryAnnounce {{ display_name: {}, stamp_cost: {}, compression_supported: {} }}",
        optional_text(a.display_name, [](const Bytes& b) { return debug_bytes(b); }),
        optional_text(a.stamp_cost, [](std::uint8_t c) { return fmt::format("{}", c); }),
        a.compression_supported);
}

// ---------------------------------------------------------------------------------------------
// Errors.

std::string_view debug_string(PaperError e) {
    switch (e) {
        case PaperError::TooShort:
            return "TooShort";
        case PaperError::TooLarge:
            return "TooLarge";
        case PaperError::WrongDestination:
            return "WrongDestination";
        case PaperError::InvalidScheme:
            return "InvalidScheme";
        case PaperError::InvalidBase64:
            return "InvalidBase64";
        case PaperError::Encryption:
            return "Encryption";
        case PaperError::Decryption:
            return "Decryption";
    }
    // Reached only for a value outside the enumerators, which renders as empty text.
    return "";
}

namespace {

// Renders the payload held by an error's detail, whatever its type.
struct DetailText {
    // with_detail returns before visiting a monostate, so this empty overload only completes the
    // set std::visit needs.
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(DestinationError e) const {
        return std::string(vorlane_core::debug_string(e));
    }
    std::string operator()(MessageError e) const {
        return std::string(vorlane_umbel::debug_string(e));
    }
    std::string operator()(PropagationError e) const {
        return std::string(vorlane_umbel::debug_string(e));
    }
    std::string operator()(const ResourceError& e) const { return vorlane_core::debug_string(e); }
    std::string operator()(const NodeSendError& e) const { return vorlane_core::debug_string(e); }
    std::string operator()(LinkRequestError e) const {
        return std::string(vorlane_core::debug_string(e));
    }
    // Limit is the one detail with named fields, rendered as "{ size: 10, limit: 5 }" so
    // with_detail can place it after a space.
    std::string operator()(const DeliveryError::Limit& l) const {
        return fmt::format("{{ size: {}, limit: {} }}", l.size, l.limit);
    }
    std::string operator()(const DeliveryError& e) const { return vorlane_umbel::debug_string(e); }
    std::string operator()(const PropagationUploadError& e) const {
        return vorlane_umbel::debug_string(e);
    }
    std::string operator()(PaperError e) const {
        return std::string(vorlane_umbel::debug_string(e));
    }
    std::string operator()(StampError e) const {
        return std::string(vorlane_umbel::debug_string(e));
    }
    std::string operator()(vorlane_std::StorageError e) const {
        return std::string(vorlane_std::debug_string(e));
    }
};

// True when T is among the Variant's alternatives; of the error types here only DeliveryError's
// detail can hold Limit, so the Limit branch compiles only for it.
template <class T, class Variant>
constexpr bool kHolds = false;
template <class T, class... Ts>
constexpr bool kHolds<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

// "Name", "Name(inner)" or, for named fields, "Name { … }".
template <class Variant>
std::string with_detail(std::string_view name, const Variant& detail) {
    if (std::holds_alternative<std::monostate>(detail)) return std::string(name);
    // DeliveryLimitExceeded with size 10 and limit 5 renders as "DeliveryLimitExceeded { size: 10,
    // limit: 5 }".
    if constexpr (kHolds<DeliveryError::Limit, Variant>) {
        if (std::holds_alternative<DeliveryError::Limit>(detail))
            return fmt::format("{} {}", name, std::visit(DetailText{}, detail));
    }
    // Nested errors recurse through DetailText: a RouterError of kind Node holding that limit
    // error renders as "Node(DeliveryLimitExceeded { size: 10, limit: 5 })".
    return fmt::format("{}({})", name, std::visit(DetailText{}, detail));
}

}  // namespace

std::string debug_string(const DeliveryError& e) {
    // The kind's underlying value indexes this array, so names must stay in Kind's declaration
    // order and a new enumerator needs a name at the same position.
    static constexpr std::string_view kNames[] = {"InvalidDeliveryDestination",
                                                  "Destination",
                                                  "Message",
                                                  "UnsupportedMethod",
                                                  "UnknownPeer",
                                                  "DirectLinkUnavailable",
                                                  "DeliveryLimitExceeded",
                                                  "Send",
                                                  "Resource",
                                                  "ProofFailed",
                                                  "IdentityUnavailable"};
    return with_detail(kNames[static_cast<std::size_t>(e.kind)], e.detail);
}

std::string debug_string(const ReceiveError& e) {
    // Same index rule as above, for ReceiveError::Kind.
    static constexpr std::string_view kNames[] = {"Message", "WrongDestination", "ResourceSequence",
                                                  "ResourceTooLarge", "Resource"};
    return with_detail(kNames[static_cast<std::size_t>(e.kind)], e.detail);
}

std::string debug_string(const PropagationUploadError& e) {
    // Same index rule, for PropagationUploadError::Kind.
    static constexpr std::string_view kNames[] = {
        "InvalidDestination", "Destination", "UnknownNode", "LinkUnavailable",
        "UploadInProgress",   "Request",     "Resource",    "Send"};
    return with_detail(kNames[static_cast<std::size_t>(e.kind)], e.detail);
}

std::string debug_string(const RouterError& e) {
    // Same index rule, for RouterError::Kind's eighteen enumerators.
    static constexpr std::string_view kNames[] = {"QueueFull",
                                                  "Duplicate",
                                                  "NotFound",
                                                  "IdentityMismatch",
                                                  "UnsupportedMethod",
                                                  "PropagationNodeUnavailable",
                                                  "PropagationStampUnavailable",
                                                  "StaleStampRequest",
                                                  "StaleBuild",
                                                  "NoWallClock",
                                                  "Node",
                                                  "Message",
                                                  "Propagation",
                                                  "PropagationTransport",
                                                  "Paper",
                                                  "Stamp",
                                                  "Storage",
                                                  "CorruptSnapshot"};
    return with_detail(kNames[static_cast<std::size_t>(e.kind)], e.detail);
}

// ---------------------------------------------------------------------------------------------
// Events.

namespace {

// One overload per RouterEvent alternative; std::visit does not compile if any alternative lacks
// one, so a new event needs an overload here.
struct EventText {
    std::string operator()(const router_event::MessageQueued& e) const {
        // Message ids render as decimal byte lists, not hex.
        return fmt::format("MessageQueued({})", debug_bytes(e.message_id.view()));
    }
    std::string operator()(const router_event::MessageState& e) const {
        return fmt::format("MessageState {{ message_id: {}, state: {} }}",
                           debug_bytes(e.message_id.view()), debug_string(e.state));
    }
    std::string operator()(const router_event::MessageReceived& e) const {
        // The received message renders through its own debug_string.
        return fmt::format("MessageReceived({})", e.message.debug_string());
    }
    std::string operator()(const router_event::InboundRejected& e) const {
        return fmt::format("InboundRejected {{ method: {}, reason: {} }}", debug_string(e.method),
                           debug_string(e.reason));
    }
    std::string operator()(const router_event::DirectLinkEstablished& e) const {
        // A link whose destination is not known shows "destination: None".
        return fmt::format(
            "DirectLinkEstablished {{ destination: {}, link_id: {}, is_initiator: {} }}",
            optional_text(e.destination, [](const DestinationHash& d) { return d.debug_string(); }),
            e.link_id.debug_string(), e.is_initiator);
    }
    std::string operator()(const router_event::Duplicate& e) const {
        // The 32-byte id, whether a message id or a transient id, renders the same way.
        return fmt::format("Duplicate({})", debug_bytes(e.id));
    }
    std::string operator()(const router_event::DeliveryMethodFallback& e) const {
        return fmt::format(
            "DeliveryMethodFallback {{ message_id: {}, requested: {}, chosen: {}, packed_len: {} "
            "}}",
            debug_bytes(e.message_id.view()), debug_string(e.requested), debug_string(e.chosen),
            e.packed_len);
    }
    std::string operator()(const router_event::PeerAnnounced& e) const {
        return fmt::format("PeerAnnounced {{ destination: {}, announce: {} }}",
                           e.destination.debug_string(), debug_string(e.announce));
    }
    std::string operator()(const router_event::InvalidSignature& e) const {
        return fmt::format("InvalidSignature({})", debug_bytes(e.message_id.view()));
    }
    std::string operator()(const router_event::InvalidStamp& e) const {
        return fmt::format("InvalidStamp({})", debug_bytes(e.message_id.view()));
    }
    std::string operator()(const router_event::ResourceBuildPending& e) const {
        return fmt::format("ResourceBuildPending({})", debug_bytes(e.message_id.view()));
    }
    std::string operator()(const router_event::StampPending& e) const {
        // The nested request is written inline as a named-field struct inside the event's
        // parentheses.
        return fmt::format(
            "StampPending(DeliveryStampRequest {{ message_id: {}, target_cost: {} "
            "}})",
            debug_bytes(e.request.message_id.view()), e.request.target_cost);
    }
    std::string operator()(const router_event::InboundStampPending& e) const {
        return fmt::format(
            "InboundStampPending(InboundStampRequest {{ message_id: {}, stamp: {}, target_cost: "
            "{} }})",
            debug_bytes(e.request.message_id.view()), debug_bytes(e.request.stamp),
            e.request.target_cost);
    }
    std::string operator()(const router_event::PropagationStampPending& e) const {
        return fmt::format(
            "PropagationStampPending(PropagationStampRequest {{ message_id: {}, transient_id: {}, "
            "target_cost: {} }})",
            debug_bytes(e.request.message_id.view()), debug_bytes(e.request.transient_id.view()),
            e.request.target_cost);
    }
    std::string operator()(const router_event::PropagationSyncState& e) const {
        return fmt::format("PropagationSyncState({})", debug_string(e.status));
    }
    std::string operator()(const router_event::PropagationSyncComplete& e) const {
        return fmt::format("PropagationSyncComplete({})", debug_string(e.result));
    }
    // The only event without data renders as its bare name.
    std::string operator()(const router_event::PersistenceRequested&) const {
        return "PersistenceRequested";
    }
};

}  // namespace

std::string debug_string(const RouterEvent& e) {
    // Dispatches on the held alternative, so the result always starts with that event's name.
    return std::visit(EventText{}, e);
}

}  // namespace vorlane_umbel
