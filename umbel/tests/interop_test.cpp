// Every record this layer writes, checked against an independent MessagePack implementation
// (Debian's python3-msgpack): it decodes our bytes to the value the record stands for, it
// encodes that value to the same bytes, and our decoders read its bytes back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/tests/system_python.hpp"
#include "umbel/src/message.hpp"
#include "umbel/src/msgpack.hpp"
#include "umbel/src/propagation_node/transfer.hpp"

namespace {

using namespace vorlane_umbel;
using vorlane_core::test::require_python_msgpack;
using vorlane_core::test::run_python;
using vorlane_core::test::TempDir;
using vorlane_core::test::with_python_helpers;

// One record checked in both directions: Python decodes `ours` and compares it with `py`, Python
// encodes `py` and compares that with `ours`, and `read` decodes Python's bytes.
struct InteropCase {
    std::string name;
    // The value in Python.
    std::string py;
    // What our encoder wrote. It is sent to the script as hex and must equal Python's own encoding
    // byte for byte.
    Bytes ours;
    // Our decoder on the bytes Python wrote: true when it gives the record back.
    std::function<bool(ByteView)> read;
};

// An id whose 32 bytes are all `b`, matching `py_id(b)` on the Python side.
TransientId id_of(std::uint8_t b) {
    TransientId id;
    id.bytes.fill(b);
    return id;
}

// A stamp whose bytes are all `b`. The upload and offer cases pair it with a 32-byte Python
// literal.
PropagationStamp stamp_of(std::uint8_t b) {
    PropagationStamp s;
    s.fill(b);
    return s;
}

// Python's bytes([b]) * n.
std::string py_bytes(std::uint8_t b, std::size_t n) {
    // For example, py_bytes(9, 32) gives "bytes([9])*32", a 32-byte value that Python builds
    // itself.
    return "bytes([" + std::to_string(b) + "])*" + std::to_string(n);
}

std::string py_id(std::uint8_t b) {
    return py_bytes(b, 32);
}

// A case's position in this vector is its index in the script's VALUES list and in the lines
// exchanged with it.
std::vector<InteropCase> cases() {
    std::vector<InteropCase> out;

    // Upload and the invalid-stamp reply.
    {
        const Bytes data(200, 0x42);
        // On the Python side the data and stamp are one bin value, the 200 data bytes followed by
        // the 32 stamp bytes.
        out.push_back({"upload",
                       "[1700000000.5, [" + py_bytes(0x42, 200) + "+" + py_bytes(9, 32) + "]]",
                       encode_upload(data, stamp_of(9), 1700000000.5), [data](ByteView b) {
                           auto e = decode_upload(b);
                           return e && e->umbel_data == data && e->stamp == stamp_of(9) &&
                                  e->timestamp == 1700000000.5;
                       }});
    }
    // The reply is a one-element array holding the integer 0xf5.
    out.push_back({"invalid stamp reply", "[0xf5]", encode_invalid_stamp_reply(),
                   [](ByteView b) { return is_invalid_stamp_reply(b).has_value(); }});

    // /get.
    {
        GetRequest r;
        // A default request has empty wants and haves, and no limit element: Python sees just two
        // nils.
        out.push_back({"get request empty", "[None, None]", encode_get_request(r),
                       [r](ByteView b) { return decode_get_request(b) == r; }});
        // 17 ids is past the fixarray maximum of 15, so the wants list needs the array16 header.
        r.wants = std::vector<TransientId>(17, id_of(1));
        r.haves = std::vector{id_of(2)};
        r.limit = 12.5;
        out.push_back({"get request lists, float limit",
                       "[[" + py_id(1) + "]*17, [" + py_id(2) + "], 12.5]", encode_get_request(r),
                       [r](ByteView b) { return decode_get_request(b) == r; }});
        // 70000 is above 65535, so this limit needs the uint32 form. The float case before it
        // covers the other kind of limit.
        r.limit = std::uint64_t{70000};
        out.push_back({"get request uint limit",
                       "[[" + py_id(1) + "]*17, [" + py_id(2) + "], 70000]", encode_get_request(r),
                       [r](ByteView b) { return decode_get_request(b) == r; }});
    }
    {
        const GetListReply ids = std::vector{id_of(3), id_of(4)};
        out.push_back({"get list reply", "[" + py_id(3) + ", " + py_id(4) + "]",
                       encode_get_list_reply(ids),
                       [ids](ByteView b) { return decode_get_list_reply(b) == ids; }});
        // A reply code is sent as a bare integer in place of the list of ids.
        out.push_back({"get list reply code", "0xfd", encode_get_list_reply(ReplyCode::NotFound),
                       [](ByteView b) {
                           return decode_get_list_reply(b) == GetListReply(ReplyCode::NotFound);
                       }});
        // 300 bytes needs bin16. The empty message checks that a zero-length bin survives the
        // round trip.
        const GetFetchReply messages = std::vector{Bytes(300, 5), Bytes{}};
        out.push_back({"get fetch reply", "[" + py_bytes(5, 300) + ", b'']",
                       encode_get_fetch_reply(messages),
                       [messages](ByteView b) { return decode_get_fetch_reply(b) == messages; }});
    }

    // Announce app data.
    {
        NodeAnnounceData d;
        d.timebase = 1700000000;
        d.transfer_limit_kb = 256;
        d.sync_limit_kb = 65536;
        d.stamp_cost = 16;
        d.stamp_cost_flexibility = 3;
        d.peering_cost = 18;
        Bytes name;
        // Metadata values hold ready-encoded MessagePack, so the name is stored as a bin and
        // Python sees 'Nöde' as UTF-8 bytes.
        msgpack::write_bin(name, vorlane_core::as_bytes("Nöde"));
        d.metadata = {{kAnnounceMetadataName, name}};
        out.push_back({"node announce",
                       "[False, 1700000000, True, 256, 65536, [16, 3, 18], {1: 'Nöde'.encode()}]",
                       *encode_node_announce(d),
                       [d](ByteView b) { return decode_node_announce(b) == d; }});
    }

    // /offer and the sync payload.
    {
        // 16 ids again goes past the fixarray limit, here on the offer side.
        const std::vector<TransientId> ids(16, id_of(6));
        out.push_back({"offer request", "[" + py_bytes(7, 32) + ", [" + py_id(6) + "]*16]",
                       encode_offer_request(stamp_of(7), ids), [ids](ByteView b) {
                           auto r = decode_offer_request(b);
                           return r && r->peering_key == stamp_of(7) && r->offered_ids == ids;
                       }});
        // An offer response takes four shapes: a bare false, a bare true, a list of ids, or a bare
        // reply code. Each one is encoded and read back.
        for (const auto& [name, py, response] :
             std::vector<std::tuple<std::string, std::string, OfferResponse>>{
                 {"offer response false", "False", false},
                 {"offer response true", "True", true},
                 {"offer response ids", "[" + py_id(8) + "]", std::vector{id_of(8)}},
                 {"offer response code", "0xf6", ReplyCode::Throttled}}) {
            out.push_back({name, py, encode_offer_response(response), [response](ByteView b) {
                               return decode_offer_response(b) == response;
                           }});
        }
        // 177 bytes fits bin8 and 70000 bytes needs bin32, so one payload covers two bin widths.
        const std::vector<Bytes> messages = {Bytes(177, 1), Bytes(70000, 2)};
        out.push_back({"sync payload",
                       "[1700000000.75, [" + py_bytes(1, 177) + ", " + py_bytes(2, 70000) + "]]",
                       encode_sync_payload(1700000000.75, messages), [messages](ByteView b) {
                           auto p = decode_sync_payload(b);
                           return p && p->timestamp == 1700000000.75 && p->messages == messages;
                       }});
    }

    // The message payload, with and without a stamp, and a whole packed message's payload.
    {
        // Field values are raw MessagePack: 0xc3 is true, a2 6869 is "hi", and 92 01 cb… is [1,
        // 1.5]. The keys cover a positive fixint, a negative fixint and a uint16.
        const std::vector<MessageField> fields = {
            {1, {0xc3}},
            {-5, {0xa2, 'h', 'i'}},
            {300, {0x92, 0x01, 0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}}};
        const Bytes title = {'T'};
        const Bytes content(40, 'c');
        const Bytes stamp(32, 0xee);
        out.push_back({"payload with stamp",
                       "[1700000000.25, b'T', b'c'*40, {1: True, -5: 'hi', 300: [1, 1.5]}, " +
                           py_bytes(0xee, 32) + "]",
                       pack_payload(msgpack::MsgpackNumber::real(1700000000.25), title, content,
                                    fields, ByteView(stamp)),
                       [](ByteView b) {
                           // Message::unpack expects the 96-byte destination, source and signature
                           // head before the payload. Zeros do here, because with no identity the
                           // signature is never checked.
                           Bytes packed(96, 0);
                           packed.insert(packed.end(), b.begin(), b.end());
                           auto m = Message::unpack(packed, std::nullopt, nullptr,
                                                    DeliveryMethod::Direct);
                           return m && m->timestamp == 1700000000.25 && m->title == Bytes{'T'} &&
                                  m->content == Bytes(40, 'c') && m->fields.size() == 3 &&
                                  m->fields[2].key == 300 && m->stamp == Bytes(32, 0xee);
                       }});
        // An integer timestamp stays an integer for Python (-33), while our reader still reports
        // it as the double -33.0.
        out.push_back({"payload integer time", "[-33, b'', b'', {}]",
                       pack_payload(msgpack::MsgpackNumber::integer(-33), {}, {}, {}, std::nullopt),
                       [](ByteView b) {
                           Bytes packed(96, 0);
                           packed.insert(packed.end(), b.begin(), b.end());
                           auto m = Message::unpack(packed, std::nullopt, nullptr,
                                                    DeliveryMethod::Direct);
                           return m && m->timestamp == -33.0 && m->fields.empty();
                       }});
    }

    // The readers on each kind of scalar at its boundaries.
    {
        // Each value sits just past a width boundary, so the smallest form is forced to grow.
        Bytes ours;
        msgpack::write_array_len(ours, 11);
        msgpack::write_nil(ours);
        msgpack::write_bool(ours, true);
        // -33 is one below the negative fixint range, so it needs int8.
        msgpack::write_int(ours, -33);
        // One below the int32 minimum, so only the int64 form holds it.
        msgpack::write_int(ours, -2147483649LL);
        msgpack::write_uint(ours, ~0ULL);
        // One past uint16, so uint32.
        msgpack::write_uint(ours, 65536);
        msgpack::write_f64(ours, -0.5);
        // 40 ASCII bytes plus the two-byte UTF-8 'é' make 42 bytes, past fixstr's 31, so str8 is
        // used.
        msgpack::write_str(ours, std::string(40, 'x') + "é");
        // 256 bytes is one past bin8's maximum, so bin16.
        msgpack::write_bin(ours, Bytes(256, 0));
        // 16 entries is one past fixmap's 15, so map16.
        msgpack::write_map_len(ours, 16);
        for (int i = 0; i < 16; ++i) {
            msgpack::write_uint(ours, static_cast<std::uint64_t>(i));
            msgpack::write_nil(ours);
        }
        msgpack::write_array_len(ours, 0);
        out.push_back(
            {"scalars",
             "[None, True, -33, -2147483649, 2**64-1, 65536, -0.5, 'x'*40+'é', bytes(256), "
             "{i: None for i in range(16)}, []]",
             ours, [](ByteView b) {
                 using namespace msgpack;
                 std::uint64_t pos = 0;
                 // The reads share `pos` and `&&` stops at the first mismatch, so a failed read
                 // leaves the later reads unrun.
                 bool ok = read_array_len(b, pos) == 11u && read_nil(b, pos).has_value() &&
                           read_bool(b, pos) == true &&
                           read_number(b, pos) == MsgpackNumber::integer(-33) &&
                           read_number(b, pos) == MsgpackNumber::integer(-2147483649LL) &&
                           read_uint(b, pos) == ~0ULL && read_uint(b, pos) == 65536u &&
                           read_number(b, pos) == MsgpackNumber::real(-0.5) &&
                           read_str(b, pos) == std::string(40, 'x') + "é";
                 if (!ok) return false;
                 auto bin = read_bin(b, pos);
                 if (!bin || bin->size() != 256) return false;
                 // The map header is read once to check its count, then `pos` goes back so
                 // read_raw_value skips the whole map with its entries.
                 const std::uint64_t map_at = pos;
                 if (read_map_len(b, pos) != 16u) return false;
                 pos = map_at;
                 // Reaching b.size() proves Python wrote nothing after the empty array.
                 return read_raw_value(b, pos).has_value() && read_array_len(b, pos) == 0u &&
                        pos == b.size();
             }});
    }
    return out;
}

// Only @VALUES@ is replaced by this test. Each output line is "index same hex": `same` is 1 when
// Python's decoding of our bytes equals the value, and `hex` is Python's own encoding.
constexpr const char* kScript = R"PY(
import msgpack, struct, sys
@SAME@
VALUES = [
@VALUES@
]
with open(sys.argv[1]) as f, open(sys.argv[2], 'w') as out:
    for line in f:
        i, ours = line.split()
        i = int(i)
        got = msgpack.unpackb(bytes.fromhex(ours), raw=False, strict_map_key=False)
        theirs = msgpack.packb(VALUES[i], use_bin_type=True)
        out.write('%d %d %s\n' % (i, same(got, VALUES[i]), theirs.hex()))
)PY";

TEST(UmbelInterop, RecordsAgainstPythonMsgpack) {
    // If the helper fails fatally, the test stops here before writing anything.
    ASSERT_NO_FATAL_FAILURE(require_python_msgpack());
    TempDir tmp("umbel_xcheck");
    const auto all = cases();
    std::string values, input;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The parentheses and trailing comma make each case one element of VALUES, at the case's
        // own index.
        values += "(" + all[i].py + "),\n";
        // One "index hex" line per case, which the script splits on whitespace.
        input += std::to_string(i) + " " + vorlane_core::to_hex(all[i].ours) + "\n";
    }
    std::string script = kScript;
    // 8 is the length of "@VALUES@".
    script.replace(script.find("@VALUES@"), 8, values);
    std::ofstream(tmp.file("xcheck.py")) << with_python_helpers(script);
    std::ofstream(tmp.file("ours.txt")) << input;
    // The script's two arguments are the input file of our hex and the output file it writes.
    run_python(tmp.file("xcheck.py"), tmp.file("ours.txt") + " " + tmp.file("out.txt"));

    std::ifstream results(tmp.file("out.txt"));
    std::size_t seen = 0;
    for (std::string line; std::getline(results, line); ++seen) {
        std::istringstream fields(line);
        std::size_t i = 0;
        int same = 0;
        std::string theirs_hex;
        fields >> i >> same >> theirs_hex;
        // Guards the index before it is used on `all`, so a bad line from the script cannot read
        // out of range.
        ASSERT_LT(i, all.size());
        const auto& c = all[i];
        EXPECT_EQ(same, 1) << c.name << ": python reads our bytes as another value";
        const auto theirs = vorlane_core::from_hex(theirs_hex);
        ASSERT_TRUE(theirs) << c.name;
        // Compared as hex, so a failure message shows both encodings readably.
        EXPECT_EQ(vorlane_core::to_hex(c.ours), theirs_hex) << c.name << ": not the same bytes";
        EXPECT_TRUE(c.read(*theirs)) << c.name << ": our decoder misreads python's bytes";
    }
    // Fewer lines than cases means the script stopped early. The loop above would then pass
    // silently for the cases it skipped.
    EXPECT_EQ(seen, all.size());
}

}  // namespace
