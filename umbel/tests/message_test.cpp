/*
 * Tests Message::unpack and the packing functions against messages written by the independent
 * fixture. A message is a 96-byte head (16-byte destination, 16-byte source, 64-byte signature)
 * followed by a MessagePack payload array of 4 elements, or 5 with a stamp. The tests check that
 * reading gives back every field and the verification state for the identity given. They also
 * check that the id and signature ignore the stamp, that each bad format maps to a given error,
 * and that a message built field by field packs to the expected bytes.
 */
#include "umbel/src/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/test_util.hpp"
#include "umbel/tests/message_fixture.hpp"

namespace {

using namespace vorlane_umbel;
using vorlane_core::test::H;
using vorlane_umbel::test::delivery_hash;
using vorlane_umbel::test::expected_id;
using vorlane_umbel::test::signed_message;
using vorlane_umbel::test::test_identity;

// Function-local statics, so each key-derived identity is built once and shared by every test.
const vorlane_core::Identity& sender() {
    static const auto id = test_identity(1);
    return id;
}
const vorlane_core::Identity& recipient() {
    static const auto id = test_identity(2);
    return id;
}

// [1700000000.25, "hello", "body", {1: true, 2: "hi", 1: [1, 2]}]: a repeated key and a
// nested value, in the shortest forms.
const Bytes kPayload4 =
    H("94 cb41d954fc40100000 c40568656c6c6f c404626f6479"
      "83 01c3 02a26869 01920102");
// The same message with a 16-byte stamp.
const Bytes kPayload5 =
    H("95 cb41d954fc40100000 c40568656c6c6f c404626f6479"
      "83 01c3 02a26869 01920102 c410" +
      std::string(32, 'a'));

// The 0x11 head is no real signature, so callers either pass no identity or expect the read to
// fail before any check.
Bytes with_head(ByteView payload) {
    Bytes out(96, 0x11);
    test::put(out, payload);
    return out;
}

TEST(Message, UnpackReadsEveryField) {
    const Bytes packed = signed_message(sender(), delivery_hash(recipient()), kPayload4);
    // With no identity given, the signature is left unchecked and the state is Unverified.
    auto m = Message::unpack(packed, std::nullopt, nullptr, DeliveryMethod::Direct);
    ASSERT_TRUE(m) << debug_string(m.error());
    EXPECT_EQ(m->destination_hash, delivery_hash(recipient()));
    EXPECT_EQ(m->source_hash, delivery_hash(sender()));
    // The signature starts at byte 32, after the 16-byte destination and 16-byte source.
    EXPECT_TRUE(std::equal(m->signature.begin(), m->signature.end(), packed.begin() + 32));
    EXPECT_EQ(m->timestamp, 1700000000.25);
    EXPECT_EQ(m->title, H("68656c6c6f"));
    EXPECT_EQ(m->content, H("626f6479"));
    // The repeated key 1 is kept, in wire order, and each value stays as its raw MessagePack
    // bytes.
    const std::vector<MessageField> fields = {{1, H("c3")}, {2, H("a26869")}, {1, H("920102")}};
    EXPECT_EQ(m->fields, fields);
    EXPECT_FALSE(m->stamp);
    EXPECT_EQ(m->message_id.bytes, expected_id(packed, kPayload4));
    EXPECT_EQ(m->verification, VerificationState::Unverified);
    EXPECT_EQ(m->method, DeliveryMethod::Direct);
    EXPECT_EQ(m->packed, packed);
    // An unpacked message packs back to the exact bytes it was read from.
    EXPECT_EQ(m->pack(), packed);
    EXPECT_TRUE(m->debug_string().starts_with("Message { destination_hash: DestinationHash(" +
                                              delivery_hash(recipient()).hex() + "), "))
        << m->debug_string();
}

TEST(Message, SignatureStates) {
    const Bytes packed = signed_message(sender(), delivery_hash(recipient()), kPayload4);
    auto valid = Message::unpack(packed, std::nullopt, &sender(), DeliveryMethod::Direct);
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->verification, VerificationState::Valid);

    Bytes bad_signature = packed;
    // Byte 40 lies inside the signature, which spans bytes 32 to 95.
    bad_signature[40] ^= 0x01;
    auto flipped = Message::unpack(bad_signature, std::nullopt, &sender(), DeliveryMethod::Direct);
    ASSERT_TRUE(flipped) << "a bad signature does not fail the read";
    EXPECT_EQ(flipped->verification, VerificationState::Invalid);

    Bytes bad_content = packed;
    // The payload's last 11 bytes are the fields map, so size-14 is the 'o' of "body".
    bad_content[packed.size() - 14] ^= 0x01;  // a byte of "body"
    auto changed = Message::unpack(bad_content, std::nullopt, &sender(), DeliveryMethod::Direct);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->verification, VerificationState::Invalid);

    // The read still succeeds, but the recipient's key did not sign, so the state is Invalid.
    auto wrong_key = Message::unpack(packed, std::nullopt, &recipient(), DeliveryMethod::Direct);
    ASSERT_TRUE(wrong_key);
    EXPECT_EQ(wrong_key->verification, VerificationState::Invalid);

    // No identity for the source: the message reads, unverified.
    auto unknown = Message::unpack(packed, std::nullopt, nullptr, DeliveryMethod::Propagated);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->verification, VerificationState::Unverified);
    // The id does not depend on verification, so it matches the verified read.
    EXPECT_EQ(unknown->message_id, valid->message_id);
}

TEST(Message, StampIsOutsideIdAndSignature) {
    const auto dst = delivery_hash(recipient());
    const Bytes plain = signed_message(sender(), dst, kPayload4);
    // Signed over the 4-element form, carried with the stamp.
    const Bytes stamped = signed_message(sender(), dst, kPayload4, kPayload5);
    auto a = Message::unpack(plain, std::nullopt, &sender(), DeliveryMethod::Direct);
    auto b = Message::unpack(stamped, std::nullopt, &sender(), DeliveryMethod::Direct);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b) << debug_string(b.error());
    EXPECT_EQ(a->message_id, b->message_id);
    EXPECT_EQ(b->verification, VerificationState::Valid);
    // The hex 'a' run makes 16 bytes of 0xaa.
    EXPECT_EQ(b->stamp, Bytes(16, 0xaa));
    // pack gives back the stamped wire form, not the 4-element form the signature covers.
    EXPECT_EQ(b->pack(), stamped);

    // A 32-byte stamp too; 31 bytes is refused.
    Bytes p32 = kPayload4;
    // 0x95 turns the fixarray of 4 into one of 5, so the appended bin is read as the stamp.
    p32[0] = 0x95;
    // c4 20 is a bin8 of 32 bytes. The 'b' run gives 32 bytes of 0xbb.
    test::put(p32, H("c420" + std::string(64, 'b')));
    EXPECT_TRUE(Message::unpack(with_head(p32), std::nullopt, nullptr, DeliveryMethod::Direct));
    Bytes p31 = kPayload4;
    p31[0] = 0x95;
    // c4 1f is a bin8 of 31 bytes, which is neither of the accepted lengths, 16 and 32.
    test::put(p31, H("c41f" + std::string(62, 'b')));
    EXPECT_EQ(
        Message::unpack(with_head(p31), std::nullopt, nullptr, DeliveryMethod::Direct).error(),
        MessageError::InvalidFormat);
}

TEST(Message, StampedPayloadIsHashedInItsShortestForm) {
    // Sent stamped with a float32 timestamp, a title in the 2-byte bin form and a map16 header:
    // the id is that of the 4-element payload written afresh (float64, bin8, fixmap).
    const Bytes wire = H("95 ca3f800000 c50002 6869 c400 de0001 05c0 c410" + std::string(32, '0'));
    const Bytes rewritten = H("94 cb3ff0000000000000 c4026869 c400 81 05c0");
    auto m = Message::unpack(with_head(wire), std::nullopt, nullptr, DeliveryMethod::Direct);
    ASSERT_TRUE(m) << debug_string(m.error());
    // The head's first 32 bytes and the rewritten payload give the id, not the wire bytes as sent.
    EXPECT_EQ(m->message_id.bytes, expected_id(with_head(wire), rewritten));
    EXPECT_EQ(m->timestamp, 1.0);
}

TEST(Message, IntegerTimestampIsHashedAsSent) {
    // cd 03e8 is a uint16 1000. With no stamp, the payload is hashed byte for byte as it arrived.
    const Bytes payload = H("94 cd03e8 c400 c400 80");
    const Bytes packed = signed_message(sender(), delivery_hash(recipient()), payload);
    auto m = Message::unpack(packed, std::nullopt, &sender(), DeliveryMethod::Direct);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->timestamp, 1000.0);
    EXPECT_EQ(m->message_id.bytes, expected_id(packed, payload));
    EXPECT_EQ(m->verification, VerificationState::Valid);

    // Stamped, the re-written payload keeps the integer form 0xcd 0x03 0xe8.
    const Bytes stamped = H("95 cd03e8 c400 c400 80 c410" + std::string(32, '0'));
    auto s = Message::unpack(with_head(stamped), std::nullopt, nullptr, DeliveryMethod::Direct);
    ASSERT_TRUE(s);
    // The id of the stamped form equals the id of the same 4-element payload sent unstamped.
    EXPECT_EQ(s->message_id.bytes, expected_id(with_head(stamped), payload));
}

TEST(Message, Opportunistic) {
    const auto dst = delivery_hash(recipient());
    const Bytes packed = signed_message(sender(), dst, kPayload4);
    // Drops the 16-byte destination, as an opportunistic message arrives.
    const ByteView without_destination = ByteView(packed).subspan(16);
    // The destination is supplied from outside, here the recipient's delivery hash, and the
    // signature still verifies.
    auto m = Message::unpack(without_destination, dst, &sender(), DeliveryMethod::Opportunistic);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->verification, VerificationState::Valid);
    EXPECT_EQ(m->packed, packed) << "the destination is put back in front";
    auto direct = m->pack_for_direct();
    ASSERT_TRUE(direct);
    // For an opportunistic message the direct form omits the destination, giving exactly the bytes
    // received.
    EXPECT_EQ(*direct, vorlane_core::to_bytes(without_destination));
    EXPECT_EQ(direct->size() + 16, m->pack().size());

    // With no destination given, the read fails with WrongDestination before any length check,
    // even on empty input below.
    EXPECT_EQ(
        Message::unpack(without_destination, std::nullopt, nullptr, DeliveryMethod::Opportunistic)
            .error(),
        MessageError::WrongDestination);
    EXPECT_EQ(Message::unpack({}, std::nullopt, nullptr, DeliveryMethod::Opportunistic).error(),
              MessageError::WrongDestination);
    // 80 bytes are 96 with the destination: too short.
    EXPECT_EQ(Message::unpack(Bytes(80, 0x94), dst, nullptr, DeliveryMethod::Opportunistic).error(),
              MessageError::TooShort);
}

TEST(Message, FormatErrors) {
    struct Case {
        const char* name;
        std::string payload;  // hex after the 96-byte head
        MessageError error;
    };
    const std::vector<Case> cases = {
        {"nothing after the head", "", MessageError::TooShort},
        {"3 elements", "93 01 c400 c400", MessageError::InvalidFormat},
        {"6 elements", "96 01 c400 c400 80 c410" + std::string(32, '0') + "c0",
         MessageError::InvalidFormat},
        {"not an array", "84 01 c400 c400 80", MessageError::InvalidFormat},
        {"timestamp nil", "94 c0 c400 c400 80", MessageError::InvalidTimestamp},
        {"timestamp string", "94 a131 c400 c400 80", MessageError::InvalidTimestamp},
        {"timestamp cut", "94 cb0000", MessageError::InvalidTimestamp},
        {"title as string", "94 01 a0 c400 80", MessageError::InvalidFormat},
        {"content as string", "94 01 c400 a0 80", MessageError::InvalidFormat},
        {"fields nil", "94 01 c400 c400 c0", MessageError::InvalidFormat},
        {"fields an array", "94 01 c400 c400 90", MessageError::InvalidFormat},
        {"fields count past the data", "94 01 c400 c400 dfffffffff 01c3",
         MessageError::InvalidFormat},
        {"field key a string", "94 01 c400 c400 81 a131c3", MessageError::InvalidFormat},
        {"field key a float", "94 01 c400 c400 81 ca3f800000c3", MessageError::InvalidFormat},
        {"field key above 2^63-1", "94 01 c400 c400 81 cf8000000000000000c3",
         MessageError::InvalidFormat},
        {"field value missing", "94 01 c400 c400 81 01", MessageError::InvalidFormat},
        {"field value reserved", "94 01 c400 c400 81 01c1", MessageError::InvalidFormat},
        {"stamp 31 bytes", "95 01 c400 c400 80 c41f" + std::string(62, '0'),
         MessageError::InvalidFormat},
        {"stamp a string", "95 01 c400 c400 80 b0" + std::string(32, '0'),
         MessageError::InvalidFormat},
        {"byte after the array", "94 01 c400 c400 80 00", MessageError::InvalidFormat},
    };
    for (const auto& c : cases) {
        const Bytes packed = with_head(H(c.payload));
        auto m = Message::unpack(packed, std::nullopt, &sender(), DeliveryMethod::Direct);
        // ASSERT stops the loop at the first case that reads, since m.error() would not be valid
        // on a success.
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error(), c.error) << c.name << ": " << debug_string(m.error());
    }
    // The 96-byte minimum holds for the Paper method too: a head with no payload is TooShort.
    EXPECT_EQ(
        Message::unpack(Bytes(96, 0x94), std::nullopt, nullptr, DeliveryMethod::Paper).error(),
        MessageError::TooShort);
}

TEST(Message, DeepFieldValues) {
    // A field value of 64 nested arrays is kept whole; 65 refuse the message.
    for (std::size_t levels : {64, 65}) {
        Bytes payload = H("94 01 c400 c400 81 01");
        // Each 0x91 opens a one-element array, and the closing 0x00 is the innermost value.
        payload.insert(payload.end(), levels, 0x91);
        payload.push_back(0x00);
        auto m = Message::unpack(with_head(payload), std::nullopt, nullptr, DeliveryMethod::Direct);
        EXPECT_EQ(m.has_value(), levels == 64) << levels;
        if (m) {
            // 64 levels give 65 value bytes: one per 0x91 plus the final 0x00.
            EXPECT_EQ(m->fields.at(0).value.size(), levels + 1);
        }
    }
}

TEST(Message, PackWithoutPackedForm) {
    Message m;
    m.destination_hash = delivery_hash(recipient());
    m.source_hash = delivery_hash(sender());
    m.signature.fill(0x5a);
    m.timestamp = 1000;
    m.title = H("6869");
    m.fields = {{-1, H("c0")}, {300, H("a0")}};
    m.stamp = Bytes(32, 0x01);
    m.method = DeliveryMethod::Opportunistic;
    // With no stored packed form, pack encodes the fields afresh.
    const Bytes packed = m.pack();
    const Bytes payload(packed.begin() + 96, packed.end());
    // 95 because of the stamp; cb408f4… is 1000 as a float64 because the timestamp is a double; ff
    // is key -1 and cd012c is key 300.
    EXPECT_EQ(vorlane_core::to_hex(payload), "95cb408f400000000000c4026869c40082ffc0cd012ca0c420" +
                                                 vorlane_core::to_hex(Bytes(32, 0x01)));
    auto again = Message::unpack(packed, std::nullopt, nullptr, DeliveryMethod::Direct);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fields, m.fields);
    EXPECT_EQ(again->stamp, m.stamp);
    // For an opportunistic method the direct form drops the first 16 bytes, the destination.
    auto direct = m.pack_for_direct();
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, Bytes(packed.begin() + 16, packed.end()));

    // Propagated and Paper messages have no direct form.
    for (auto method : {DeliveryMethod::Propagated, DeliveryMethod::Paper}) {
        m.method = method;
        EXPECT_EQ(m.pack_for_direct().error(), MessageError::InvalidFormat);
    }
    m.method = DeliveryMethod::Direct;
    // For the Direct method the direct form is the whole packed message, destination included.
    EXPECT_EQ(m.pack_for_direct(), packed);
}

TEST(Message, PackPayloadForms) {
    const std::vector<MessageField> none;
    // -33 becomes d0 df (int8), the empty title and content become c400, the fields become fixmap
    // 80, and with no stamp the header is 94.
    EXPECT_EQ(vorlane_core::to_hex(
                  pack_payload(msgpack::MsgpackNumber::integer(-33), {}, {}, none, std::nullopt)),
              "94d0dfc400c40080");
    // A real timestamp is written as float64. A one-byte stamp is written as given, as bin8 c4 01
    // 02.
    EXPECT_EQ(vorlane_core::to_hex(
                  pack_payload(msgpack::MsgpackNumber::real(0.5), H("01"), {}, none, H("02"))),
              "95cb3fe0000000000000c40101c40080c40102");
}

TEST(Message, ErrorsRenderByVariantName) {
    // The {:?} format renders the enum's variant name, not its number.
    EXPECT_EQ(fmt::format("{:?}", MessageError::NonFiniteTimestamp), "NonFiniteTimestamp");
    EXPECT_EQ(fmt::format("{:?}", MessageError::TooShort), "TooShort");
}

}  // namespace
