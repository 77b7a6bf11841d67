/*
 * Reads, rebuilds and describes Umbel messages. Message::unpack copies the input into one buffer,
 * prepending the destination hash for opportunistic delivery, and splits off the 96-byte head. It
 * then reads the payload with the msgpack cursor readers, computes the message id and, when a
 * sender identity is given, checks the signature. append_payload is the single writer of the
 * payload array: pack_payload, pack and unpack's re-encoding of a stamped payload all go through
 * it, and payload_bound sizes each buffer first. pack returns the kept packed form when there is
 * one, and pack_for_direct trims it for the delivery method.
 */
#include "umbel/src/message.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/src/crypto/sha256.hpp"
#include "core/src/identity.hpp"

namespace vorlane_umbel {

namespace mp = msgpack;

// Human-readable text for each error; the empty string after the switch is reached only by a value
// outside the enumerators.
std::string_view to_string(MessageError e) {
    switch (e) {
        case MessageError::TooShort:
            return "message too short";
        case MessageError::InvalidFormat:
            return "invalid message format";
        case MessageError::InvalidField:
            return "invalid message field";
        case MessageError::Identity:
            return "message identity error";
        case MessageError::WrongDestination:
            return "message destination does not match";
        case MessageError::InvalidTimestamp:
            return "invalid message timestamp";
        case MessageError::NonFiniteTimestamp:
            return "message timestamp is not finite";
    }
    return "";
}

// The enumerator's own name, used where a debug rendering is wanted rather than a message.
std::string_view debug_string(MessageError e) {
    switch (e) {
        case MessageError::TooShort:
            return "TooShort";
        case MessageError::InvalidFormat:
            return "InvalidFormat";
        case MessageError::InvalidField:
            return "InvalidField";
        case MessageError::Identity:
            return "Identity";
        case MessageError::WrongDestination:
            return "WrongDestination";
        case MessageError::InvalidTimestamp:
            return "InvalidTimestamp";
        case MessageError::NonFiniteTimestamp:
            return "NonFiniteTimestamp";
    }
    return "";
}

std::string_view debug_string(DeliveryMethod m) {
    switch (m) {
        case DeliveryMethod::Opportunistic:
            return "Opportunistic";
        case DeliveryMethod::Direct:
            return "Direct";
        case DeliveryMethod::Propagated:
            return "Propagated";
        case DeliveryMethod::Paper:
            return "Paper";
    }
    return "";
}

std::string_view debug_string(VerificationState v) {
    switch (v) {
        case VerificationState::Unverified:
            return "Unverified";
        case VerificationState::Valid:
            return "Valid";
        case VerificationState::Invalid:
            return "Invalid";
    }
    return "";
}

namespace {

// Wraps an error so the readers below can return it from functions whose result is std::expected.
std::unexpected<MessageError> fail(MessageError e) {
    return std::unexpected(e);
}

// Appends a view's bytes to the end of the buffer; every part of the packed form is assembled with
// it or the msgpack writers.
void append(Bytes& out, ByteView data) {
    out.insert(out.end(), data.begin(), data.end());
}

// An upper bound of what `append_payload` writes, for one reservation.
std::size_t payload_bound(ByteView title, ByteView content, std::span<const MessageField> fields,
                          std::optional<ByteView> stamp) {
    // Worst case per item: 1 for an array header of 4 or 5, 9 for the timestamp (0xcb and 8 bytes,
    // also the widest integer), 5 for each bin header of title and content, 5 for a map header, 9
    // per field key and 5 for the stamp's header. Title 10, content 20, no fields, no stamp: 1 + 9
    // + 5 + 10 + 5 + 20 + 5 = 55.
    std::size_t n = 1 + 9 + 5 + title.size() + 5 + content.size() + 5;
    for (const auto& f : fields)
        n += 9 + f.value.size();
    if (stamp) n += 5 + stamp->size();
    return n;
}

void append_payload(Bytes& out, mp::MsgpackNumber timestamp, ByteView title, ByteView content,
                    std::span<const MessageField> fields, std::optional<ByteView> stamp) {
    // The array count carries whether a stamp follows, which is how unpack tells the two layouts
    // apart.
    mp::write_array_len(out, stamp ? 5 : 4);
    // The timestamp keeps the form it came in: a float stays an 8-byte double, an integer is
    // written as an integer, so re-encoding a read payload keeps its timestamp's kind.
    if (timestamp.is_float()) {
        mp::write_f64(out, timestamp.float_value);
    } else {
        mp::write_int(out, timestamp.int_value);
    }
    mp::write_bin(out, title);
    mp::write_bin(out, content);
    // The pair count comes first; each pair is then written as key and value in the order of
    // `fields`, repeated keys included.
    mp::write_map_len(out, static_cast<std::uint32_t>(fields.size()));
    for (const auto& f : fields) {
        mp::write_int(out, f.key);
        // Values are already complete MessagePack encodings, as read_raw_value captured them, so
        // they are copied unchanged; only the key is written anew.
        append(out, f.value);
    }
    // The stamp is always the last element, so dropping it leaves the first four elements as they
    // were.
    if (stamp) mp::write_bin(out, *stamp);
}

// Renders bytes as lower-level hex in angle brackets, the form used for every byte field in
// debug_string.
std::string angle_hex(ByteView b) {
    return fmt::format("<{}>", vorlane_core::to_hex(b));
}

}  // namespace

// One reservation of the bound, then a single append_payload call, so the buffer does not grow
// while it is written.
Bytes pack_payload(mp::MsgpackNumber timestamp, ByteView title, ByteView content,
                   std::span<const MessageField> fields, std::optional<ByteView> stamp) {
    Bytes out;
    out.reserve(payload_bound(title, content, fields, stamp));
    append_payload(out, timestamp, title, content, fields, stamp);
    return out;
}

std::expected<Message, MessageError> Message::unpack(
    ByteView data, const std::optional<DestinationHash>& destination,
    const vorlane_core::Identity* sender, DeliveryMethod method) {
    // Opportunistic data arrives without the destination hash, so it must be supplied by the
    // caller to rebuild the whole form.
    const bool opportunistic = method == DeliveryMethod::Opportunistic;
    if (opportunistic && !destination) return fail(MessageError::WrongDestination);
    const std::size_t total = data.size() + (opportunistic ? DestinationHash::size : 0);
    // The payload needs at least its array marker, so 96 bytes or fewer fail: opportunistic data
    // of 80 bytes makes 80 + 16 = 96, which is TooShort.
    if (total <= kMessageHeadSize) return fail(MessageError::TooShort);

    Bytes packed;
    packed.reserve(total);
    // Prepending the destination gives every method the same offsets: destination at 0, source at
    // 16, signature at 32, payload at 96.
    if (opportunistic) append(packed, destination->view());
    append(packed, data);
    const ByteView whole(packed);
    const ByteView payload = whole.subspan(kMessageHeadSize);

    Message m;
    // `whole` has more than 96 bytes here, so each 16-byte prefix read finds its bytes.
    m.destination_hash = *DestinationHash::from_prefix(whole);
    m.source_hash = *DestinationHash::from_prefix(whole.subspan(16));
    std::memcpy(m.signature.data(), whole.data() + 32, kSignatureSize);
    m.method = method;

    // Positions below count from the start of the payload, not of the whole message.
    std::uint64_t pos = 0;
    auto count = mp::read_array_len(payload, pos);
    // Only the unstamped (4) and stamped (5) layouts are accepted; any other count or a non-array
    // marker is InvalidFormat.
    if (!count || (*count != 4 && *count != 5)) return fail(MessageError::InvalidFormat);
    auto timestamp = mp::read_number(payload, pos);
    if (!timestamp) return fail(MessageError::InvalidTimestamp);
    // An integer timestamp is converted to double here, but `*timestamp` keeps its original kind
    // for re-encoding below.
    m.timestamp = timestamp->as_f64();

    auto title = mp::read_bin(payload, pos);
    if (!title) return fail(MessageError::InvalidFormat);
    auto content = mp::read_bin(payload, pos);
    if (!content) return fail(MessageError::InvalidFormat);
    m.title = vorlane_core::to_bytes(*title);
    m.content = vorlane_core::to_bytes(*content);

    auto pairs = mp::read_map_len(payload, pos);
    // A claimed pair count above the bytes left cannot be met, since each pair needs at least a
    // key byte and a value byte, so it fails before anything is reserved.
    if (!pairs || *pairs > payload.size() - pos) return fail(MessageError::InvalidFormat);
    // Every pair takes at least two bytes, so this stays within what the input can fill.
    m.fields.reserve(std::min<std::uint64_t>(*pairs, (payload.size() - pos) / 2));
    for (std::uint32_t i = 0; i < *pairs; ++i) {
        auto key = mp::read_number(payload, pos);
        // Keys must be integers within signed 64-bit range; a float key or an unsigned value above
        // 2^63 - 1 fails the read.
        if (!key || key->is_float()) return fail(MessageError::InvalidFormat);
        // The value may be any MessagePack item, nested up to kMaxDepth levels, and is kept as its
        // raw encoding.
        auto value = mp::read_raw_value(payload, pos);
        if (!value) return fail(MessageError::InvalidFormat);
        m.fields.push_back({key->int_value, vorlane_core::to_bytes(*value)});
    }
    if (*count == 5) {
        auto stamp = mp::read_bin(payload, pos);
        // A stamp of any length other than 16 or 32 bytes fails the whole read.
        if (!stamp || (stamp->size() != 16 && stamp->size() != 32))
            return fail(MessageError::InvalidFormat);
        m.stamp = vorlane_core::to_bytes(*stamp);
    }
    // Trailing bytes after the last element are refused, so the payload is exactly the array and
    // nothing more.
    if (pos != payload.size()) return fail(MessageError::InvalidFormat);

    // The signed bytes: destination | source | hashed payload | message id. A 4-element
    // payload is hashed as the sender encoded it; with a stamp the first four elements are
    // written again without it, so the id is the one the message had before it was stamped.
    const ByteView addresses = whole.first(32);
    Bytes signed_bytes;
    if (*count == 5) {
        // The extra 32 bytes leave room for the message id appended before verification.
        signed_bytes.reserve(32 + payload_bound(*title, *content, m.fields, std::nullopt) + 32);
        append(signed_bytes, addresses);
        // The stamp is left out so the id matches the one computed before stamping; the timestamp
        // goes in with its original kind.
        append_payload(signed_bytes, *timestamp, *title, *content, m.fields, std::nullopt);
        m.message_id = MessageId(vorlane_core::crypto::sha256(signed_bytes));
    } else if (sender != nullptr) {
        signed_bytes.reserve(32 + payload.size() + 32);
        append(signed_bytes, addresses);
        append(signed_bytes, payload);
        m.message_id = MessageId(vorlane_core::crypto::sha256(signed_bytes));
    } else {
        // Without a sender there is nothing to verify, so the id is hashed over the two parts
        // directly and `signed_bytes` stays empty; verification stays Unverified.
        m.message_id = MessageId(vorlane_core::crypto::sha256_concat({addresses, payload}));
    }

    if (sender != nullptr) {
        // Completes the signed bytes: destination | source | payload without stamp | message id.
        append(signed_bytes, m.message_id.view());
        // A failed check marks the record Invalid but the message is still returned.
        m.verification = sender->verify(signed_bytes, m.signature) ? VerificationState::Valid
                                                                   : VerificationState::Invalid;
    }
    // `packed` keeps the whole form, including a destination prepended for opportunistic delivery,
    // so pack returns it unchanged.
    m.packed = std::move(packed);
    return m;
}

Bytes Message::pack() const {
    // A kept packed form is returned as a copy, so a message read by unpack packs back to the
    // bytes it was read from.
    if (packed) return *packed;
    std::optional<ByteView> stamp_view;
    if (stamp) stamp_view = ByteView(*stamp);
    Bytes out;
    // Head plus payload bound, so the head and payload appends need one allocation.
    out.reserve(kMessageHeadSize + payload_bound(title, content, fields, stamp_view));
    append(out, destination_hash.view());
    append(out, source_hash.view());
    append(out, signature);
    // A record without `packed` always writes its timestamp as an 8-byte float, since only the
    // double is held.
    append_payload(out, mp::MsgpackNumber::real(timestamp), title, content, fields, stamp_view);
    return out;
}

std::expected<Bytes, MessageError> Message::pack_for_direct() const {
    switch (method) {
        case DeliveryMethod::Opportunistic: {
            // Drops the first 16 bytes, the destination hash, which opportunistic transfer leaves
            // out and unpack puts back.
            if (packed) return Bytes(packed->begin() + DestinationHash::size, packed->end());
            Bytes whole = pack();
            // Same trimming when the form has to be built first.
            whole.erase(whole.begin(), whole.begin() + DestinationHash::size);
            return whole;
        }
        case DeliveryMethod::Direct:
            return pack();
        case DeliveryMethod::Propagated:
        case DeliveryMethod::Paper:
            break;
    }
    // Propagated and Paper have no direct form.
    return fail(MessageError::InvalidFormat);
}

std::string Message::debug_string() const {
    std::string fields_text;
    for (const auto& f : fields) {
        if (!fields_text.empty()) fields_text += ", ";
        // Each field shows as "(key, <hex>)" with its value's raw encoding, joined by ", ".
        fields_text += fmt::format("({}, {})", f.key, angle_hex(f.value));
    }
    // A float always shows as one ("1000.0", not "1000").
    std::string time_text = fmt::format("{}", timestamp);
    // Examples: 1000 formats as "1000" and becomes "1000.0"; 1.5 and 1e+20 already contain "." or
    // "e" and stay; inf and nan are left as formatted.
    if (std::isfinite(timestamp) && time_text.find_first_of(".e") == std::string::npos)
        time_text += ".0";
    // Double braces are literal braces in fmt; the hashes and message id use their debug form via
    // {:?}.
    return fmt::format(
        "Message {{ destination_hash: {:?}, source_hash: {:?}, signature: {}, timestamp: {}, "
        "title: {}, content: {}, fields: [{}], stamp: {}, message_id: {:?}, verification: {}, "
        "method: {}, packed: {} }}",
        destination_hash, source_hash, angle_hex(signature), time_text, angle_hex(title),
        angle_hex(content), fields_text,
        stamp ? fmt::format("Some({})", angle_hex(*stamp)) : "None", message_id,
        vorlane_umbel::debug_string(verification), vorlane_umbel::debug_string(method),
        packed ? fmt::format("Some({} bytes)", packed->size()) : "None");
}

}  // namespace vorlane_umbel
