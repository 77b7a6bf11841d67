// The Umbel message record and its packed form:
//
//   offset  size  content
//   0       16    destination hash (the recipient's Umbel delivery destination)
//   16      16    source hash (the sender's)
//   32      64    Ed25519 signature by the sender
//   96      rest  payload: [timestamp, title, content, fields] or the same with a fifth
//                 element, the stamp
//
// The message id is SHA-256 over destination | source | the payload without its stamp, and
// the signature covers destination | source | that payload | message id. A stamp can thus be
// added to or taken off a message without changing its id or its signature. This node never
// signs a message of its own; it reads, checks and forwards them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/display.hpp"
#include "umbel/src/ids.hpp"
#include "umbel/src/msgpack.hpp"

namespace vorlane_core {
class Identity;
}

namespace vorlane_umbel {

using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::DestinationHash;

inline constexpr std::size_t kMessageHeadSize = 96;
inline constexpr std::size_t kSignatureSize = 64;

enum class DeliveryMethod : std::uint8_t {
    Opportunistic = 1,
    Direct = 2,
    Propagated = 3,
    Paper = 5,
};

enum class VerificationState : std::uint8_t {
    Unverified = 0,
    Valid = 1,
    Invalid = 2,
};

enum class MessageError : std::uint8_t {
    TooShort,
    InvalidFormat,
    InvalidField,
    Identity,
    WrongDestination,
    InvalidTimestamp,
    NonFiniteTimestamp,
};

std::string_view to_string(MessageError e);
std::string_view debug_string(MessageError e);
std::string_view debug_string(DeliveryMethod m);
std::string_view debug_string(VerificationState v);

// One entry of the payload's field map: the key, and the value's complete MessagePack encoding
// as it was received.
struct MessageField {
    std::int64_t key = 0;
    Bytes value;

    friend bool operator==(const MessageField&, const MessageField&) = default;
};

struct Message {
    DestinationHash destination_hash;
    DestinationHash source_hash;
    std::array<std::uint8_t, kSignatureSize> signature{};
    // Seconds, as the sender wrote them; an integer on the wire is converted.
    double timestamp = 0;
    Bytes title;
    Bytes content;
    // In the order received, repeated keys included.
    std::vector<MessageField> fields;
    // Present when the payload had a fifth element: 16 or 32 bytes when read by `unpack`.
    std::optional<Bytes> stamp;
    MessageId message_id;
    VerificationState verification = VerificationState::Unverified;
    DeliveryMethod method = DeliveryMethod::Direct;
    // The whole packed form, when known; `unpack` always sets it.
    std::optional<Bytes> packed;

    // Reads a packed message. `Opportunistic` data comes without its first 16 bytes and needs
    // `destination` to put them back (WrongDestination without it); for every other method
    // `data` is the whole packed form and `destination` is not used. `sender`, when given, is
    // the identity the caller found for the source hash: the signature is then checked and the
    // record says Valid or Invalid; a bad signature does not fail the read.
    static std::expected<Message, MessageError> unpack(
        ByteView data, const std::optional<DestinationHash>& destination,
        const vorlane_core::Identity* sender, DeliveryMethod method);

    // The packed form: `packed` when present, else built from the fields with the timestamp
    // as a float. The record is not changed.
    Bytes pack() const;
    // What one direct transfer carries: the packed form without its destination hash for
    // Opportunistic, the whole of it for Direct; InvalidFormat for Propagated and Paper.
    std::expected<Bytes, MessageError> pack_for_direct() const;

    // "Message { destination_hash: DestinationHash(…), … }", the fields in order.
    std::string debug_string() const;

    friend bool operator==(const Message&, const Message&) = default;
};

// The payload array: 5 elements with a stamp, else 4. A float timestamp is written as 0xcb and
// 8 bytes, an integer one in its smallest form; each field's value is appended as it is.
Bytes pack_payload(msgpack::MsgpackNumber timestamp, ByteView title, ByteView content,
                   std::span<const MessageField> fields, std::optional<ByteView> stamp);

}  // namespace vorlane_umbel

VORLANE_DISPLAY_FORMATTER(vorlane_umbel::MessageError);
