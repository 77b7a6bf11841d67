/*
 * Checks the propagation-node wire codecs against exact msgpack bytes and against tables of
 * malformed input. It covers the single-message upload, the invalid-stamp reply, splitting and
 * decrypting umbel data, the /get request with its list and fetch replies, the error texts, the
 * node announce app data, and the /offer request, response and sync payload. Each decode table
 * pairs a hex input with either success or the PropagationError the decoder must report. Accepted
 * cases are mostly encoded or decoded again to show the codec round-trips. Hex is parsed by H,
 * which takes spaces between bytes, as the spaced cases show.
 */
#include "umbel/src/propagation_node/transfer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/src/crypto/sha256.hpp"
#include "core/src/destination.hpp"
#include "core/src/random.hpp"
#include "core/tests/test_util.hpp"
#include "umbel/src/message.hpp"
#include "umbel/tests/message_fixture.hpp"

namespace {

using namespace vorlane_umbel;
using vorlane_core::test::H;

std::string hex(ByteView b) {
    return vorlane_core::to_hex(b);
}

// Concatenates the one-byte hex text n times, giving the body of a bin or string of n bytes for
// the tables below.
std::string repeat_hex(const char* byte, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += byte;
    return s;
}

// An id whose every byte is b; different b values give ids that compare unequal, which the list
// cases rely on.
TransientId id_of(std::uint8_t b) {
    TransientId id;
    id.bytes.fill(b);
    return id;
}

// The hex of id_of(b) as a msgpack bin: c420 is the bin-8 header for 32 bytes, the size of a
// transient id, which RoundTripAndTransientId shows is a SHA-256 digest.
std::string id_hex(std::uint8_t b) {
    return "c420" + hex(id_of(b).view());
}

// A stamp with every byte b, so a decoded stamp can be checked against a single expected fill
// byte.
PropagationStamp stamp_of(std::uint8_t b) {
    PropagationStamp s;
    s.fill(b);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Upload.

TEST(Upload, RoundTripAndTransientId) {
    const Bytes data(200, 0x42);
    const Bytes wire = encode_upload(data, stamp_of(0x99), 1700000000.5);
    // Pins only the first 13 bytes. They hold the array header, the float64 timestamp, a
    // one-element list and a bin header of length 0xe8 = 232, which is the 200 data bytes plus the
    // 32-byte stamp.
    EXPECT_EQ(hex(ByteView(wire).first(13)), "92cb41d954fc4020000091c4e8");
    auto entry = decode_upload(wire);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->umbel_data, data);
    EXPECT_EQ(entry->stamp, stamp_of(0x99));
    EXPECT_EQ(entry->timestamp, 1700000000.5);
    // The id is the SHA-256 of the umbel data alone, so the stamp and the timestamp do not change
    // it.
    EXPECT_EQ(entry->transient_id.bytes, vorlane_core::crypto::sha256(data));
    EXPECT_EQ(entry->transient_id, transient_id(data));
    // make_upload_entry builds the same entry directly from its parts, without going through the
    // wire bytes.
    EXPECT_EQ(*entry, make_upload_entry(data, 1700000000.5, stamp_of(0x99)));
}

TEST(Upload, DecodeTable) {
    struct Case {
        const char* name;
        std::string hex;
        std::optional<PropagationError> error;  // none: decodes
    };
    // Each accepted case carries 145 bytes of 0x01 and reads back as 113 bytes of umbel data plus
    // an all-0x01 stamp, so 32 bytes go to the stamp. A bin of 144 leaves 112 bytes, the same
    // length SplitAt112 refuses.
    const std::string bin144 = "c490" + repeat_hex("01", 144);
    const std::string bin145 = "c491" + repeat_hex("01", 145);
    // The timestamp may be a float64, a float32 or an integer, but not nil or a uint of 2^63. The
    // list must hold exactly one message: two are reported as MultipleMessages, not InvalidLength.
    // Bytes after the bin are not examined, unlike the stricter decoders further down.
    const std::vector<Case> cases = {
        {"bin of 145", "92 cb4000000000000000 91" + bin145, std::nullopt},
        {"integer timestamp", "92 05 91" + bin145, std::nullopt},
        {"float32 timestamp", "92 ca3f800000 91" + bin145, std::nullopt},
        {"bytes after the bin are not examined", "92 05 91" + bin145 + "c1c1", std::nullopt},
        {"bin of 144", "92 05 91" + bin144, PropagationError::InvalidLength},
        {"two messages", "92 05 92" + bin145 + bin145, PropagationError::MultipleMessages},
        {"no message", "92 05 90", PropagationError::InvalidLength},
        {"outer of 3", "93 05 91" + bin145 + "c0", PropagationError::InvalidLength},
        {"outer of 1", "91 05", PropagationError::InvalidLength},
        {"not an array", "c0", PropagationError::InvalidType},
        {"empty", "", PropagationError::Truncated},
        {"timestamp nil", "92 c0 91" + bin145, PropagationError::InvalidType},
        {"timestamp 2^63", "92 cf8000000000000000 91" + bin145, PropagationError::Overflow},
        {"message a string", "92 05 91 d991" + repeat_hex("01", 145),
         PropagationError::InvalidType},
        {"bin cut short", "92 05 91 c491" + repeat_hex("01", 100), PropagationError::Truncated},
        {"inner header cut", "92 05", PropagationError::Truncated},
    };
    for (const auto& c : cases) {
        auto r = decode_upload(H(c.hex));
        if (!c.error) {
            ASSERT_TRUE(r) << c.name << ": " << debug_string(r.error());
            EXPECT_EQ(r->umbel_data.size(), 113u) << c.name;
            EXPECT_EQ(r->stamp, stamp_of(0x01)) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << debug_string(r.error());
        }
    }
}

// The reply is a one-element array holding one fixed code. It is accepted in uint8 or int16 form
// and inside array16 or array32 headers, as long as nothing follows.
TEST(InvalidStampReply, Table) {
    EXPECT_EQ(hex(encode_invalid_stamp_reply()), "91ccf5");
    struct Case {
        const char* hex;
        std::optional<PropagationError> error;
    };
    // The int8 form d0f5 reads 0xf5 as -11, and the negative fixint 0xff is also negative, so both
    // report Overflow. The int16 form 00f5 stays positive and passes. A different code, ccf4, is
    // InvalidValue.
    const std::vector<Case> cases = {
        {"91ccf5", std::nullopt},
        {"91d100f5", std::nullopt},
        {"91cd00f5", std::nullopt},
        {"dc0001ccf5", std::nullopt},
        {"dd00000001ccf5", std::nullopt},
        {"ccf5", PropagationError::InvalidType},
        {"92ccf5ccf5", PropagationError::InvalidLength},
        {"90", PropagationError::InvalidLength},
        {"91ccf4", PropagationError::InvalidValue},
        {"91ccf500", PropagationError::TrailingData},
        {"91ff", PropagationError::Overflow},
        {"91d0f5", PropagationError::Overflow},
        {"91a0", PropagationError::InvalidType},
        {"91", PropagationError::Truncated},
        {"", PropagationError::Truncated},
    };
    for (const auto& c : cases) {
        auto r = is_invalid_stamp_reply(H(c.hex));
        if (!c.error) {
            EXPECT_TRUE(r) << c.hex;
        } else {
            ASSERT_FALSE(r) << c.hex;
            EXPECT_EQ(r.error(), *c.error) << c.hex;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// umbel_data.

TEST(UmbelData, SplitAt112) {
    // 112 bytes and an empty input are both refused. The 113-byte case below splits into a 16-byte
    // destination hash and 97 encrypted bytes.
    EXPECT_EQ(split_umbel_data(Bytes(112, 1)).error(), PropagationError::InvalidLength);
    EXPECT_EQ(split_umbel_data({}).error(), PropagationError::InvalidLength);
    Bytes data(113, 2);
    data[0] = 0xab;
    auto split = split_umbel_data(data);
    ASSERT_TRUE(split);
    // The data's first byte shows up as the hash's first byte, so the hash is taken from the
    // front.
    EXPECT_EQ(split->destination_hash.bytes[0], 0xab);
    EXPECT_EQ(split->encrypted.size(), 97u);
}

TEST(UmbelData, DecryptsForItsDestinationOnly) {
    const auto identity = vorlane_umbel::test::test_identity(3);
    auto in = vorlane_core::Destination::create(identity, vorlane_core::Direction::In,
                                                vorlane_core::DestinationType::Single, "umbel",
                                                {"delivery"});
    ASSERT_TRUE(in);
    auto out = vorlane_core::Destination::create(identity, vorlane_core::Direction::Out,
                                                 vorlane_core::DestinationType::Single, "umbel",
                                                 {"delivery"});
    ASSERT_TRUE(out);
    const auto sender = vorlane_umbel::test::test_identity(4);
    const Bytes payload = H("94 cb41d954fc40100000 c40568656c6c6f c400 80");
    const Bytes packed = vorlane_umbel::test::signed_message(sender, in->hash, payload);

    // Only the packed message past its first 16 bytes is encrypted, and the destination hash is
    // put in front of the ciphertext. Decryption below must still yield packed in full, its first
    // 16 bytes included.
    auto sealed =
        out->encrypt(ByteView(packed).subspan(16), std::nullopt, vorlane_core::secure_random());
    ASSERT_TRUE(sealed);
    Bytes umbel_data(in->hash.bytes.begin(), in->hash.bytes.end());
    umbel_data.insert(umbel_data.end(), sealed->begin(), sealed->end());

    auto split = split_umbel_data(umbel_data);
    ASSERT_TRUE(split);
    auto plain = decrypt_umbel_data(*split, *in);
    ASSERT_TRUE(plain) << debug_string(plain.error());
    EXPECT_EQ(*plain, packed);
    // The recovered bytes unpack as a propagated message whose signature checks against the
    // sender, giving Valid.
    auto m = Message::unpack(*plain, std::nullopt, &sender, DeliveryMethod::Propagated);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->verification, VerificationState::Valid);

    // Changing one bit of the destination hash gives WrongDestination. Changing the last
    // ciphertext bit gives Decryption, so the two failures are told apart.
    auto other = split;
    other->destination_hash.bytes[0] ^= 1;
    EXPECT_EQ(decrypt_umbel_data(*other, *in).error(), PropagationError::WrongDestination);
    auto damaged = split;
    damaged->encrypted.back() ^= 1;
    EXPECT_EQ(decrypt_umbel_data(*damaged, *in).error(), PropagationError::Decryption);
}

// ---------------------------------------------------------------------------------------------
// /get.

TEST(GetRequest, EncodeBytes) {
    // An empty request writes a two-element array with nil for both lists and leaves the limit
    // out. A set limit adds a third element.
    EXPECT_EQ(hex(encode_get_request({})), "92c0c0");
    GetRequest r;
    r.wants = std::vector{id_of(1)};
    r.haves = std::vector<TransientId>{};
    r.limit = std::uint64_t{5};
    EXPECT_EQ(hex(encode_get_request(r)), "9391" + id_hex(1) + "9005");
    // The limit keeps the alternative it was given: 12.5 is written as a float64, 5 as a positive
    // fixint and 300 in the uint16 form.
    r.limit = 12.5;
    EXPECT_EQ(hex(encode_get_request(r)), "9391" + id_hex(1) + "90cb4029000000000000");
    r.limit = std::uint64_t{300};
    EXPECT_EQ(hex(encode_get_request(r)), "9391" + id_hex(1) + "90cd012c");
}

TEST(GetRequest, DecodeTable) {
    struct Case {
        const char* name;
        std::string hex;
        std::optional<PropagationError> error;
        GetRequest expect;
    };
    GetRequest lists;
    lists.wants = std::vector{id_of(1), id_of(2)};
    lists.haves = std::vector<TransientId>{};
    GetRequest float_limit;
    float_limit.limit = 1.5;
    GetRequest float32_limit;
    // A float32 1.0 decodes into the double alternative, not the integer one.
    float32_limit.limit = 1.0;
    GetRequest uint_limit;
    uint_limit.limit = std::uint64_t{5};
    GetRequest big_limit;
    big_limit.limit = std::uint64_t{1000000};
    // A declared list count larger than the bytes remaining is InvalidLength. A list that runs out
    // inside its data is Truncated. Ids must be 32-byte bins, so 16-byte bins and 32-byte strings
    // fail. The outer array must hold 2 or 3 elements, with a negative limit reported as Overflow.
    const std::vector<Case> cases = {
        {"no lists, no limit", "92c0c0", std::nullopt, {}},
        {"lists", "9292" + id_hex(1) + id_hex(2) + "90", std::nullopt, lists},
        {"float limit", "93c0c0cb3ff8000000000000", std::nullopt, float_limit},
        {"float32 limit", "93c0c0ca3f800000", std::nullopt, float32_limit},
        {"uint limit", "93c0c005", std::nullopt, uint_limit},
        {"uint32 limit", "93c0c0ce000f4240", std::nullopt, big_limit},
        {"extra byte", "92c0c000", PropagationError::TrailingData, {}},
        {"16-byte id",
         "9291c410" + repeat_hex("01", 16) + "c0",
         PropagationError::InvalidLength,
         {}},
        {"id cut short", "9291c420" + repeat_hex("01", 16), PropagationError::Truncated, {}},
        {"id a string",
         "9291d920" + repeat_hex("01", 32) + "c0",
         PropagationError::InvalidType,
         {}},
        {"list count past the data",
         "92ddffffffff" + id_hex(1),
         PropagationError::InvalidLength,
         {}},
        {"1 element", "91c0", PropagationError::InvalidLength, {}},
        {"4 elements", "94c0c0c0c0", PropagationError::InvalidLength, {}},
        {"header only", "92", PropagationError::Truncated, {}},
        {"haves missing", "92c0", PropagationError::Truncated, {}},
        {"limit missing", "93c0c0", PropagationError::Truncated, {}},
        {"limit negative", "93c0c0ff", PropagationError::Overflow, {}},
        {"limit a string", "93c0c0a131", PropagationError::InvalidType, {}},
        {"limit float cut", "93c0c0cb3ff8", PropagationError::Truncated, {}},
        {"wants a map", "9280c0", PropagationError::InvalidType, {}},
        {"not an array", "c0", PropagationError::InvalidType, {}},
    };
    for (const auto& c : cases) {
        auto r = decode_get_request(H(c.hex));
        if (!c.error) {
            ASSERT_TRUE(r) << c.name << ": " << debug_string(r.error());
            EXPECT_EQ(*r, c.expect) << c.name;
            // Each decoded request must also survive being encoded and decoded again unchanged.
            EXPECT_EQ(decode_get_request(encode_get_request(*r)), *r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << debug_string(r.error());
        }
    }
}

TEST(GetReplies, ListTable) {
    // A list reply is either a bare code or an array of ids, and the encoder writes both.
    EXPECT_EQ(hex(encode_get_list_reply(ReplyCode::NotFound)), "ccfd");
    EXPECT_EQ(hex(encode_get_list_reply(std::vector{id_of(7)})), "91" + id_hex(7));
    struct Case {
        std::string hex;
        std::optional<PropagationError> error;
        GetListReply expect;
    };
    // Codes f0, f1 and fd are taken, but f2 and the small integer 5 are InvalidValue. dc0100
    // declares 256 ids with only 34 bytes left and is InvalidLength. dc0002 declares 2, within
    // those 34 bytes, so reading runs out and reports Truncated.
    const std::vector<Case> cases = {
        {"ccfd", std::nullopt, ReplyCode::NotFound},
        {"ccf0", std::nullopt, ReplyCode::NoIdentity},
        {"d100f1", std::nullopt, ReplyCode::NoAccess},
        {"90", std::nullopt, std::vector<TransientId>{}},
        {"92" + id_hex(1) + id_hex(2), std::nullopt, std::vector{id_of(1), id_of(2)}},
        {"ccf2", PropagationError::InvalidValue, {}},
        {"05", PropagationError::InvalidValue, {}},
        {"ff", PropagationError::Overflow, {}},
        {"c0", PropagationError::InvalidType, {}},
        {"a0", PropagationError::InvalidType, {}},
        {"ccfd00", PropagationError::TrailingData, {}},
        {"9000", PropagationError::TrailingData, {}},
        {"", PropagationError::Truncated, {}},
        {"cc", PropagationError::Truncated, {}},
        {"dc0100" + id_hex(1), PropagationError::InvalidLength, {}},
        {"dc0002" + id_hex(1), PropagationError::Truncated, {}},
        {"92" + id_hex(1) + "c410" + repeat_hex("00", 16), PropagationError::InvalidLength, {}},
    };
    for (const auto& c : cases) {
        auto r = decode_get_list_reply(H(c.hex));
        if (!c.error) {
            ASSERT_TRUE(r) << c.hex << ": " << debug_string(r.error());
            EXPECT_EQ(*r, c.expect) << c.hex;
            // Re-encoding writes the shortest integer form, so the int16 case d100f1 comes back as
            // ccf1. Every other accepted case comes back byte for byte.
            EXPECT_EQ(hex(encode_get_list_reply(*r)), c.hex.starts_with("d1") ? "ccf1" : c.hex);
        } else {
            ASSERT_FALSE(r) << c.hex;
            EXPECT_EQ(r.error(), *c.error) << c.hex << ": " << debug_string(r.error());
        }
    }
}

TEST(GetReplies, FetchTable) {
    const std::vector<Bytes> messages = {Bytes{}, Bytes(3, 9), Bytes(300, 1)};
    const Bytes wire = encode_get_fetch_reply(messages);
    // Pins the array header, the empty message written as an empty bin, and the 3-byte message,
    // which shows that the order is kept.
    EXPECT_EQ(hex(ByteView(wire).first(8)), "93c400c403090909");
    auto back = decode_get_fetch_reply(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, GetFetchReply(messages));
    EXPECT_EQ(hex(encode_get_fetch_reply(ReplyCode::Timeout)), "ccfe");

    struct Case {
        std::string hex;
        PropagationError error;
    };
    // 94c400 declares 4 entries with 2 bytes left and is InvalidLength. 92c400 declares 2 within
    // those 2 bytes and then runs out, so it is Truncated.
    const std::vector<Case> cases = {
        {"", PropagationError::Truncated},
        {"ccf2", PropagationError::InvalidValue},
        {"91c40101ff", PropagationError::TrailingData},
        {"91a101", PropagationError::InvalidType},
        {"91c40501", PropagationError::Truncated},
        {"ddffffffffc400", PropagationError::InvalidLength},
        {"94c400", PropagationError::InvalidLength},
        {"92c400", PropagationError::Truncated},
    };
    for (const auto& c : cases) {
        auto r = decode_get_fetch_reply(H(c.hex));
        ASSERT_FALSE(r) << c.hex;
        EXPECT_EQ(r.error(), c.error) << c.hex << ": " << debug_string(r.error());
    }
    // A bare code decodes to the ReplyCode alternative of the fetch reply.
    EXPECT_EQ(std::get<ReplyCode>(*decode_get_fetch_reply(H("ccfd"))), ReplyCode::NotFound);
}

TEST(GetError, Texts) {
    // {} gives a readable text prefixed by the side that failed, request or store. {:?} gives the
    // variant name wrapping the inner error's enum name.
    EXPECT_EQ(fmt::format("{}", GetError::request(PropagationError::TrailingData)),
              "get request: trailing propagation data");
    EXPECT_EQ(fmt::format("{}", GetError::store(StorageError::Io)),
              "get store: storage I/O failed");
    EXPECT_EQ(fmt::format("{:?}", GetError::request(PropagationError::Truncated)),
              "Request(Truncated)");
    EXPECT_EQ(fmt::format("{:?}", GetError::store(StorageError::Full)), "Store(Full)");
}

TEST(PropagationError, TextsAndReaderMapping) {
    const std::vector<std::pair<PropagationError, const char*>> texts = {
        {PropagationError::Truncated, "truncated propagation data"},
        {PropagationError::InvalidType, "invalid propagation msgpack type"},
        {PropagationError::InvalidLength, "invalid propagation value length"},
        {PropagationError::MultipleMessages, "multi-message propagation upload (peer /offer form)"},
        {PropagationError::InvalidValue, "invalid propagation value"},
        {PropagationError::Overflow, "propagation value exceeds codec limits"},
        {PropagationError::TrailingData, "trailing propagation data"},
        {PropagationError::WrongDestination, "propagation destination does not match"},
        {PropagationError::Decryption, "propagation decryption failed"},
    };
    for (const auto& [e, text] : texts)
        EXPECT_EQ(fmt::format("{}", e), text);
    EXPECT_EQ(fmt::format("{:?}", PropagationError::MultipleMessages), "MultipleMessages");
    using msgpack::MsgpackReadError;
    EXPECT_EQ(propagation_error_from(MsgpackReadError::Truncated), PropagationError::Truncated);
    EXPECT_EQ(propagation_error_from(MsgpackReadError::WrongType), PropagationError::InvalidType);
    // TooDeep has no PropagationError of its own and shares InvalidType, which the 65-deep
    // announce case below relies on.
    EXPECT_EQ(propagation_error_from(MsgpackReadError::TooDeep), PropagationError::InvalidType);
    EXPECT_EQ(propagation_error_from(MsgpackReadError::OutOfRange), PropagationError::Overflow);
}

// ---------------------------------------------------------------------------------------------
// Announce app data.

NodeAnnounceData sample_announce() {
    NodeAnnounceData d;
    d.first_flag = false;
    d.timebase = 1700000000;
    d.node_enabled = true;
    d.transfer_limit_kb = 256;
    d.sync_limit_kb = 10240;
    d.stamp_cost = 16;
    d.stamp_cost_flexibility = 3;
    d.peering_cost = 18;
    // Metadata values are held as already encoded msgpack bytes.
    // EncodeRefusesMetadataThatIsNotOneValue shows each one must be exactly one complete value.
    d.metadata = {{kAnnounceMetadataName, H("c4046e6f6465")}};
    return d;
}

TEST(NodeAnnounce, EncodeBytes) {
    auto wire = encode_node_announce(sample_announce());
    ASSERT_TRUE(wire);
    EXPECT_EQ(hex(*wire), "97c2ce6553f100c3cd0100cd2800931003128101c4046e6f6465");
    auto back = decode_node_announce(*wire);
    ASSERT_TRUE(back);
    // Decoding the pinned bytes gives back an equal record, metadata included.
    EXPECT_EQ(*back, sample_announce());
}

TEST(NodeAnnounce, EncodeRefusesMetadataThatIsNotOneValue) {
    struct Case {
        const char* hex;
        PropagationError error;
    };
    // Each bad value is added under key 2 beside the valid entry. Two values give TrailingData, a
    // string cut short or no bytes at all give Truncated, and 0xc1, a byte msgpack never assigns,
    // gives InvalidType.
    for (const Case& c :
         {Case{"0102", PropagationError::TrailingData},
          Case{"a568656c6c", PropagationError::Truncated}, Case{"", PropagationError::Truncated},
          Case{"c1", PropagationError::InvalidType}}) {
        auto d = sample_announce();
        d.metadata.push_back({2, H(c.hex)});
        auto r = encode_node_announce(d);
        ASSERT_FALSE(r) << c.hex;
        EXPECT_EQ(r.error(), c.error) << c.hex;
    }
}

TEST(NodeAnnounce, DecodeTable) {
    // [false, 1, true, <limit>, 5, [8, 2, 4], {}], with the limit and costs varied.
    const auto with = [](const std::string& limit, const std::string& costs = "93080204",
                         const std::string& tail = "80") {
        return "97c201c3" + limit + "05" + costs + tail;
    };
    struct Case {
        const char* name;
        std::string hex;
        std::optional<PropagationError> error;
        std::uint64_t transfer_limit = 0;
    };
    // The transfer limit may be an integer or a float. A float is cut toward zero (12.9 to 12),
    // -0.0 reads as 0, and the largest double below 2^64 is kept exactly, while 2^64 overflows.
    // Negative, NaN and infinite floats are InvalidValue, but a negative integer is Overflow. The
    // costs array needs three entries and ignores a fourth. An eighth element of any value is
    // accepted unless it nests 65 arrays deep.
    const std::vector<Case> cases = {
        {"uint limit", with("cd0100"), std::nullopt, 256},
        {"float 12.9 becomes 12", with("cb4029cccccccccccd"), std::nullopt, 12},
        {"float32 limit", with("ca41000000"), std::nullopt, 8},
        {"-0.0 passes", with("cb8000000000000000"), std::nullopt, 0},
        {"just below 2^64", with("cb43efffffffffffff"), std::nullopt, 18446744073709549568ULL},
        {"2^64 overflows", with("cb43f0000000000000"), PropagationError::Overflow},
        {"-1.0", with("cbbff0000000000000"), PropagationError::InvalidValue},
        {"NaN", with("cb7ff8000000000000"), PropagationError::InvalidValue},
        {"infinity", with("cb7ff0000000000000"), PropagationError::InvalidValue},
        {"negative integer", with("ff"), PropagationError::Overflow},
        {"limit a string", with("a131"), PropagationError::InvalidType},
        {"limit nil", with("c0"), PropagationError::InvalidType},
        {"costs [8, 2]", with("05", "920802"), PropagationError::InvalidLength},
        {"costs with a fourth", with("05", "9408020491c0"), std::nullopt, 5},
        {"costs not an array", with("05", "08"), PropagationError::InvalidType},
        {"negative cost", with("05", "9308ff04"), PropagationError::Overflow},
        {"6 elements", "96c201c3050593080204", PropagationError::InvalidLength},
        {"8 elements, any eighth",
         "98c201c305059308020480"
         "92c0a0",
         std::nullopt, 5},
        {"8 elements, eighth 65 deep", "98c201c305059308020480" + repeat_hex("91", 65) + "c0",
         PropagationError::InvalidType},
        {"byte after", with("05") + "00", PropagationError::TrailingData},
        {"first flag 0",
         "97"
         "00"
         "01c3050593080204"
         "80",
         PropagationError::InvalidType},
        {"first flag nil",
         "97"
         "c0"
         "01c3050593080204"
         "80",
         PropagationError::InvalidType},
        {"enabled a number",
         "97c20101050593080204"
         "80",
         PropagationError::InvalidType},
        {"timebase negative",
         "97c2ffc3050593080204"
         "80",
         PropagationError::Overflow},
        {"metadata nil", with("05", "93080204", "c0"), PropagationError::InvalidType},
        {"metadata count past the data", with("05", "93080204", "df0000ffff0102"),
         PropagationError::InvalidLength},
        {"metadata value cut", with("05", "93080204", "8101a568"), PropagationError::Truncated},
        {"metadata key negative", with("05", "93080204", "81ff01"), PropagationError::Overflow},
        {"metadata kept", with("05", "93080204", "82 01c403414243 02 92c0c3"), std::nullopt, 5},
        {"cut after the flags", "97c201c3", PropagationError::Truncated},
        {"empty", "", PropagationError::Truncated},
    };
    // Every accepted case must carry the costs 8, 2 and 4 and must re-encode to bytes that decode
    // back equal.
    for (const auto& c : cases) {
        auto r = decode_node_announce(H(c.hex));
        if (!c.error) {
            ASSERT_TRUE(r) << c.name << ": " << debug_string(r.error());
            EXPECT_EQ(r->transfer_limit_kb, c.transfer_limit) << c.name;
            EXPECT_EQ(r->stamp_cost, 8u) << c.name;
            EXPECT_EQ(r->stamp_cost_flexibility, 2u) << c.name;
            EXPECT_EQ(r->peering_cost, 4u) << c.name;
            auto again = encode_node_announce(*r);
            ASSERT_TRUE(again) << c.name;
            EXPECT_EQ(decode_node_announce(*again), *r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << debug_string(r.error());
        }
    }
    // Metadata values are kept as their raw encoded bytes under their integer keys, with the
    // nested array left undecoded.
    auto kept = decode_node_announce(H(with("05", "93080204", "82 01c403414243 02 92c0c3")));
    ASSERT_TRUE(kept);
    const std::vector<AnnounceMetadataEntry> metadata = {{1, H("c403414243")}, {2, H("92c0c3")}};
    EXPECT_EQ(kept->metadata, metadata);
}

// ---------------------------------------------------------------------------------------------
// /offer and the sync payload.

TEST(Offer, RequestBytesAndTable) {
    const std::vector<TransientId> ids = {id_of(1), id_of(2)};
    const Bytes wire = encode_offer_request(stamp_of(0x55), ids);
    EXPECT_EQ(hex(wire), "92c420" + repeat_hex("55", 32) + "92" + id_hex(1) + id_hex(2));
    auto back = decode_offer_request(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->peering_key, stamp_of(0x55));
    EXPECT_EQ(back->offered_ids, ids);

    // Seventeen ids take the 16-bit array form.
    const std::vector<TransientId> many(17, id_of(3));
    const Bytes long_wire = encode_offer_request(stamp_of(0), many);
    // The ids' array header starts at offset 35, after the one-byte outer header, the two-byte bin
    // header and the 32-byte key. dc0011 is the array16 form with the count 17.
    EXPECT_EQ(hex(ByteView(long_wire).subspan(35, 3)), "dc0011");
    EXPECT_EQ(decode_offer_request(long_wire)->offered_ids, many);

    const std::string key = "c420" + repeat_hex("55", 32);
    struct Case {
        const char* name;
        std::string hex;
        bool ok;
    };
    // Elements past the first two are ignored. The key must be a 32-byte bin, every id a 32-byte
    // bin, and the ids a real array.
    const std::vector<Case> cases = {
        {"further elements ignored", "93" + key + "90" + "c1", true},
        {"no ids", "92" + key + "90", true},
        {"1 element", "91" + key, false},
        {"key of 31", "92c41f" + repeat_hex("55", 31) + "90", false},
        {"key a string", "92d920" + repeat_hex("55", 32) + "90", false},
        {"ids nil", "92" + key + "c0", false},
        {"an id of 33", "92" + key + "91c421" + repeat_hex("01", 33), false},
        {"count past the data", "92" + key + "ddffffffff" + id_hex(1), false},
        {"ids cut", "92" + key + "92" + id_hex(1), false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_offer_request(H(c.hex)).has_value(), c.ok) << c.name;
}

TEST(Offer, ResponseTable) {
    // A response is a boolean, a code or a list of ids, and the encoder writes each of these
    // forms.
    EXPECT_EQ(hex(encode_offer_response(false)), "c2");
    EXPECT_EQ(hex(encode_offer_response(true)), "c3");
    EXPECT_EQ(hex(encode_offer_response(ReplyCode::Throttled)), "ccf6");
    EXPECT_EQ(hex(encode_offer_response(std::vector{id_of(4)})), "91" + id_hex(4));
    struct Case {
        std::string hex;
        std::optional<OfferResponse> expect;
    };
    // cdfe is a uint16 header missing its second byte, so it fails, while cd00fe decodes to a
    // code. f2 and 5 are not taken as codes. A byte after c3 is refused, and so is a 16-byte id
    // inside the list.
    const std::vector<Case> cases = {
        {"c2", OfferResponse(false)},
        {"c3", OfferResponse(true)},
        {"90", OfferResponse(std::vector<TransientId>{})},
        {"91" + id_hex(4), OfferResponse(std::vector{id_of(4)})},
        {"ccf0", OfferResponse(ReplyCode::NoIdentity)},
        {"ccf3", OfferResponse(ReplyCode::InvalidKey)},
        {"cdfe", std::nullopt},
        {"cd00fe", OfferResponse(ReplyCode::Timeout)},
        {"ccf2", std::nullopt},
        {"ccf1", OfferResponse(ReplyCode::NoAccess)},
        {"05", std::nullopt},
        {"c0", std::nullopt},
        {"a0", std::nullopt},
        {"", std::nullopt},
        {"c300", std::nullopt},
        {"91c410" + repeat_hex("00", 16), std::nullopt},
        {"ddffffffff", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_offer_response(H(c.hex)), c.expect) << c.hex;
}

TEST(SyncPayload, BytesAndTable) {
    const std::vector<Bytes> messages = {Bytes(150, 1), Bytes(2, 2)};
    const Bytes wire = encode_sync_payload(1700000000.0, messages);
    // The pinned prefix ends at the first message's bin header, whose length 0x96 is the 150 bytes
    // of the first message.
    EXPECT_EQ(hex(ByteView(wire).first(13)), "92cb41d954fc4000000092c496");
    auto back = decode_sync_payload(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->timestamp, 1700000000.0);
    EXPECT_EQ(back->messages, messages);

    struct Case {
        const char* name;
        std::string hex;
        bool ok;
    };
    // Unlike decode_upload, this decoder refuses a byte after the payload. It also refuses a
    // declared message count larger than the bytes left.
    const std::vector<Case> cases = {
        {"integer time", "92 05 91c40101", true},
        {"float32 time", "92 ca3f800000 90", true},
        {"3 elements", "93 05 90 c0", false},
        {"time nil", "92 c0 90", false},
        {"messages a bin", "92 05 c400", false},
        {"a message a string", "92 05 91a0", false},
        {"count past the data", "92 05 ddffffffffc400", false},
        {"message cut", "92 05 91c40501", false},
        {"byte after", "92 05 90 00", false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_sync_payload(H(c.hex)).has_value(), c.ok) << c.name;
    // An integer timestamp is widened to the double 5.0.
    EXPECT_EQ(decode_sync_payload(H("92 05 91c40101"))->timestamp, 5.0);
}

}  // namespace
