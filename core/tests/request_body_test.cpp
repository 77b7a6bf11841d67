// Request and response bodies: the bytes the writers produce, every refusal of the readers,
// and a cross-check with Debian's python3-msgpack in both directions.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/src/crypto/sha256.hpp"
#include "core/src/msgpack.hpp"
#include "core/src/node/request_body.hpp"
#include "core/tests/system_python.hpp"
#include "core/tests/test_util.hpp"

namespace vorlane_core::test {
namespace {

using Kind = BodyError::Kind;

// Returns 16 bytes counting up from `first`, used as path hashes and request ids.
Hash16 id16(std::uint8_t first) {
    Hash16 h;
    for (std::size_t i = 0; i < h.size(); ++i)
        h[i] = static_cast<std::uint8_t>(first + i);
    return h;
}

// Wraps a nil in `depth` one-element array headers, giving a value nested `depth` arrays deep.
Bytes nested(std::size_t depth) {
    Bytes v(depth, 0x91);
    v.push_back(0xC0);
    return v;
}

TEST(RequestBody, WrittenBytes) {
    const Hash16 path = crypto::truncated_hash(as_bytes("/get"));
    Bytes empty;
    write_request_body(empty, 1'800'000'000.0, path, std::nullopt);
    // The 29 bytes are the array-of-3 header (1), the float64 timestamp (9), the bin8 header (2),
    // the 16 hash bytes and 1 nil byte for the absent data.
    ASSERT_EQ(empty.size(), 29u);
    // request_body_size must agree with what the writer produces, both without data and with 4
    // data bytes.
    EXPECT_EQ(empty.size(), request_body_size(std::nullopt));
    EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 10), H("93 cb 41da d274 8000 0000"));
    EXPECT_EQ(Bytes(empty.begin() + 10, empty.begin() + 12), H("c4 10"));
    EXPECT_TRUE(std::equal(path.begin(), path.end(), empty.begin() + 12));
    EXPECT_EQ(empty.back(), 0xC0);

    Bytes with_data;
    // The data is copied in as already encoded bytes, after the hash.
    write_request_body(with_data, 1.0, path, H("81 a1 6b 01"));
    EXPECT_EQ(with_data.size(), request_body_size(4));
    EXPECT_EQ(Bytes(with_data.end() - 4, with_data.end()), H("81 a1 6b 01"));

    Bytes response;
    write_response_body(response, id16(0x10), H("c0"));
    // A response is an array of two: the request id as a bin8 of 16 bytes, then the data bytes as
    // given.
    EXPECT_EQ(response, concat({H("92 c4 10"), id16(0x10), H("c0")}));
    const auto prefix = response_body_prefix(id16(0x10));
    // response_body_prefix matches the first 19 bytes of a written response.
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), response.begin()));
}

struct RequestCase {
    const char* name;
    Bytes body;
    // Refused with this kind and len; else accepted with `data`.
    std::optional<BodyError> error;
    // Data is empty by default for accepted cases, and error cases leave it unused.
    Bytes data = {};
};

TEST(RequestBody, ReaderTable) {
    const Bytes ts = H("cb 41da d274 8000 0000");
    const Bytes hash = concat({H("c4 10"), id16(1)});
    // The data field comes back as the raw bytes of exactly one MessagePack value, so nil, an
    // empty map and an empty bin are kept as encoded and bytes after that value are ignored.
    // Timestamps may be float32 or float64, but an integer is refused. Only a fixarray of three is
    // a valid header, so array16 of 3 is refused. A hash of the wrong length reports that length,
    // and nesting is allowed to 64 levels but not 65.
    const RequestCase cases[] = {
        {"nil data stays raw", concat({H("93"), ts, hash, H("c0")}), {}, H("c0")},
        {"empty map kept raw", concat({H("93"), ts, hash, H("80")}), {}, H("80")},
        {"empty bin kept raw", concat({H("93"), ts, hash, H("c4 00")}), {}, H("c4 00")},
        {"trailing bytes ignored", concat({H("93"), ts, hash, H("01 ff ff")}), {}, H("01")},
        {"float 32 timestamp", concat({H("93 ca 3fc00000"), hash, H("c0")}), {}, H("c0")},
        {"bin 16 path hash", concat({H("93"), ts, H("c5 0010"), id16(1), H("c0")}), {}, H("c0")},
        {"bin 32 path hash",
         concat({H("93"), ts, H("c6 00000010"), id16(1), H("c0")}),
         {},
         H("c0")},
        {"64 levels of data", concat({H("93"), ts, hash, nested(64)}), {}, nested(64)},
        {"empty", {}, BodyError{Kind::InvalidHeader}},
        {"array of 2", concat({H("92"), ts, hash}), BodyError{Kind::InvalidHeader}},
        {"array 16 of 3", concat({H("dc 0003"), ts, hash, H("c0")}),
         BodyError{Kind::InvalidHeader}},
        {"integer timestamp", concat({H("93 ce 6b49d200"), hash, H("c0")}),
         BodyError{Kind::InvalidTimestamp}},
        {"cut timestamp", H("93 cb 41da d2"), BodyError{Kind::InvalidTimestamp}},
        {"path hash as string", concat({H("93"), ts, H("b0"), id16(1), H("c0")}),
         BodyError{Kind::InvalidHash}},
        {"path hash runs past the body", concat({H("93"), ts, H("c4 10 01 02")}),
         BodyError{Kind::InvalidHash}},
        {"path hash of 15", concat({H("93"), ts, H("c4 0f"), Bytes(15, 1), H("c0")}),
         BodyError{Kind::HashWrongLength, 15}},
        {"path hash of 17", concat({H("93"), ts, H("c4 11"), Bytes(17, 1), H("c0")}),
         BodyError{Kind::HashWrongLength, 17}},
        {"missing data", concat({H("93"), ts, hash}), BodyError{Kind::InvalidData}},
        {"cut data", concat({H("93"), ts, hash, H("c4 05 01")}), BodyError{Kind::InvalidData}},
        {"65 levels of data", concat({H("93"), ts, hash, nested(65)}),
         BodyError{Kind::InvalidData}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_request_body(c.body);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
            continue;
        }
        // request_refusal turns the error kind into text for the failure message.
        ASSERT_TRUE(r) << request_refusal(r.error().kind);
        EXPECT_EQ(r->path_hash, id16(1));
        EXPECT_EQ(Bytes(r->data.begin(), r->data.end()), c.data);
    }
    // float64 timestamps are read as they are, and float32 1.5 comes back widened to the same
    // value.
    EXPECT_EQ(parse_request_body(concat({H("93"), ts, hash, H("c0")}))->timestamp, 1'800'000'000.0);
    EXPECT_EQ(parse_request_body(concat({H("93 ca 3fc00000"), hash, H("c0")}))->timestamp, 1.5);
}

TEST(ResponseBody, ReaderTable) {
    const Bytes id = concat({H("c4 10"), id16(7)});
    // Responses follow the same rules with two elements. 0xC1 is never a valid MessagePack byte,
    // so it is refused as data.
    const RequestCase cases[] = {
        {"nil answer stays nil", concat({H("92"), id, H("c0")}), {}, H("c0")},
        {"trailing bytes ignored", concat({H("92"), id, H("a1 78 00 00")}), {}, H("a1 78")},
        {"bin 16 id", concat({H("92 c5 0010"), id16(7), H("80")}), {}, H("80")},
        {"empty", {}, BodyError{Kind::InvalidHeader}},
        {"array of 3", concat({H("93"), id, H("c0")}), BodyError{Kind::InvalidHeader}},
        {"id as string", concat({H("92 b0"), id16(7), H("c0")}), BodyError{Kind::InvalidHash}},
        {"id cut short", H("92 c4 10 01"), BodyError{Kind::InvalidHash}},
        {"id of 15", concat({H("92 c4 0f"), Bytes(15, 7), H("c0")}),
         BodyError{Kind::HashWrongLength, 15}},
        {"missing data", concat({H("92"), id}), BodyError{Kind::InvalidData}},
        {"reserved byte", concat({H("92"), id, H("c1")}), BodyError{Kind::InvalidData}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_response_body(c.body);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(r) << response_refusal(r.error().kind);
        EXPECT_EQ(r->request_id, id16(7));
        EXPECT_EQ(Bytes(r->data.begin(), r->data.end()), c.data);
    }
}

// ---------------------------------------------------------------------------------------------
// Cross-check with python3-msgpack.

// One body case: a timestamp, a path, and a data value as Python spells it and as our
// writers build it (none: no data, written as nil).
struct XCase {
    double timestamp;
    const char* path;
    const char* py;
    // Builds the data value with the msgpack writers. A null writer means the request has no data,
    // which is written as nil.
    std::function<void(Bytes&)> write;
};

std::vector<XCase> xcases() {
    using namespace msgpack;
    // The last case reaches past the short encodings: a 500-byte bin, a 40-character string and
    // 70000 each need a wider bin, string or integer form. The third case nests ten arrays.
    return {
        {1'800'000'000.0, "/get", "None", nullptr},
        {1.0, "/offer", "['x', 5, b'\\x00\\x01\\x02', None]",
         [](Bytes& o) {
             write_array_len(o, 4);
             write_str(o, "x");
             write_uint(o, 5);
             write_bin(o, H("000102"));
             write_nil(o);
         }},
        {1'099'511'627'775.0, "/pn/get/stats", "[[[[[[[[[[1]]]]]]]]]]",
         [](Bytes& o) {
             for (int i = 0; i < 10; ++i)
                 write_array_len(o, 1);
             write_uint(o, 1);
         }},
        {0.0, "/pn/peer/sync", "[bytes(range(250)) * 2, 'a' * 40, 70000, 1.25]",
         [](Bytes& o) {
             Bytes big;
             for (int r = 0; r < 2; ++r)
                 for (int i = 0; i < 250; ++i)
                     big.push_back(static_cast<std::uint8_t>(i));
             write_array_len(o, 4);
             write_bin(o, big);
             write_str(o, std::string(40, 'a'));
             write_uint(o, 70000);
             write_f64(o, 1.25);
         }},
    };
}

// The script has two modes. In read mode it decodes our bodies, compares them with the expected
// Python values and checks that we wrote a float64 timestamp and a bin8 header for the 16-byte
// hash. In write mode it packs each case with bin headers 8, 16 and 32 bits wide and with float64
// or float32 timestamps. For float32 it rounds the expected timestamp through float32 so the
// expected bits match.
constexpr const char* kBodyScript = R"PY(
import hashlib, struct, sys, msgpack
from msgpack import fallback

CASES = [@CASES@]
RID = bytes(range(16))

# packb always picks the one-byte bin length; this packer writes the wider forms on demand.
class Packer(fallback.Packer):
    def __init__(self, width, single):
        super().__init__(use_bin_type=True, use_single_float=single)
        self.width = width
    def _pack_bin_header(self, n):
        if self.width == 16:
            return self._buffer.write(struct.pack('>BH', 0xC5, n))
        if self.width == 32:
            return self._buffer.write(struct.pack('>BI', 0xC6, n))
        return super()._pack_bin_header(n)

def path_hash(p):
    return hashlib.sha256(p.encode()).digest()[:16]

@SAME@

if sys.argv[1] == 'read':
    # Our bodies: "req|resp index hex", one a line.
    for line in open(sys.argv[2]):
        kind, i, body = line.split()
        ts, path, value = CASES[int(i)]
        body = bytes.fromhex(body)
        got = msgpack.unpackb(body, raw=False)
        if kind == 'req':
            want = [float(ts), path_hash(path), value]
            form = body[0] == 0x93 and body[1] == 0xcb and body[10:12] == b'\xc4\x10'
        else:
            want = [RID, value]
            form = body[0] == 0x92 and body[1:3] == b'\xc4\x10'
        print(kind, i, int(same(got, want) and form))
else:
    # Their bodies: "req index ts-bits body data" and "resp index - body data".
    for i, (ts, path, value) in enumerate(CASES):
        for width in (8, 16, 32):
            for single in (False, True):
                p = Packer(width, single)
                body = p.pack([float(ts), path_hash(path), value])
                data = p.pack(value)
                read_ts = struct.unpack('>f', struct.pack('>f', ts))[0] if single else float(ts)
                print('req', i, struct.pack('>d', read_ts).hex(), body.hex(), data.hex())
            p = Packer(width, False)
            print('resp', i, '-', p.pack([RID, value]).hex(), p.pack(value).hex())
)PY";

class RequestBodyInterop : public testing::Test {
protected:
    void SetUp() override {
        // Stops SetUp if require_python_msgpack reports a fatal failure, before the script is
        // written.
        ASSERT_NO_FATAL_FAILURE(require_python_msgpack());
        std::string list;
        // {:.17g} prints enough digits for Python to read each double back exactly.
        for (const auto& c : cases_)
            list += fmt::format("({:.17g}, '{}', {}),\n", c.timestamp, c.path, c.py);
        std::string script = kBodyScript;
        // 7 is the length of the "@CASES@" placeholder.
        script.replace(script.find("@CASES@"), 7, list);
        std::ofstream(tmp_.file("bodies.py")) << with_python_helpers(script);
    }

    std::vector<XCase> cases_ = xcases();
    TempDir tmp_{"request_xcheck"};
};

TEST_F(RequestBodyInterop, TheyDecodeOurBodies) {
    const Hash16 rid = id16(0);
    std::ofstream out(tmp_.file("ours.txt"));
    for (std::size_t i = 0; i < cases_.size(); ++i) {
        const auto& c = cases_[i];
        std::optional<Bytes> data;
        // Cases without a writer pass nullopt, which the request writer encodes as nil, and the
        // response gets an explicit nil byte.
        if (c.write) c.write(data.emplace());
        Bytes request;
        write_request_body(request, c.timestamp, crypto::truncated_hash(as_bytes(c.path)),
                           data ? std::optional<ByteView>(*data) : std::nullopt);
        Bytes response;
        write_response_body(response, rid, data ? *data : H("c0"));
        out << "req " << i << " " << to_hex(request) << "\n";
        out << "resp " << i << " " << to_hex(response) << "\n";
    }
    out.close();
    std::istringstream lines(run_python(tmp_.file("bodies.py"), "read " + tmp_.file("ours.txt")));
    std::size_t checked = 0;
    for (std::string kind, index, ok; lines >> kind >> index >> ok; ++checked)
        EXPECT_EQ(ok, "1") << kind << " body of case " << index << " decodes to another value";
    // Counting the lines makes a script that stops early or prints nothing fail instead of passing
    // with no checks.
    EXPECT_EQ(checked, 2 * cases_.size());
}

TEST_F(RequestBodyInterop, WeReadTheirBodies) {
    std::istringstream lines(run_python(tmp_.file("bodies.py"), "write"));
    std::size_t requests = 0, responses = 0;
    for (std::string kind, index, ts, body_hex, data_hex;
         lines >> kind >> index >> ts >> body_hex >> data_hex;) {
        // at() throws on an index outside the case list instead of reading past it.
        const auto& c = cases_.at(std::stoul(index));
        const Bytes body = H(body_hex);
        const Bytes data = H(data_hex);
        SCOPED_TRACE(kind + " " + index + " " + body_hex.substr(0, 40));
        if (kind == "req") {
            auto r = parse_request_body(body);
            ASSERT_TRUE(r) << request_refusal(r.error().kind);
            // The ts field is the hex of the expected float64 bits, most significant byte first.
            // Comparing bit patterns requires an exact match, including float32 values widened to
            // double.
            std::uint64_t bits = 0;
            for (std::uint8_t b : H(ts))
                bits = bits << 8 | b;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(r->timestamp), bits);
            EXPECT_EQ(r->path_hash, crypto::truncated_hash(as_bytes(c.path)));
            // The parsed data must equal Python's packing of the value alone, so the raw slice
            // spans exactly one value whatever encoding was used.
            EXPECT_EQ(Bytes(r->data.begin(), r->data.end()), data);
            ++requests;
        } else {
            auto r = parse_response_body(body);
            ASSERT_TRUE(r) << response_refusal(r.error().kind);
            EXPECT_EQ(r->request_id, id16(0));
            EXPECT_EQ(Bytes(r->data.begin(), r->data.end()), data);
            ++responses;
        }
    }
    // Each case yields 3 bin widths times 2 timestamp precisions for requests, and 3 widths for
    // responses.
    EXPECT_EQ(requests, 6 * cases_.size());
    EXPECT_EQ(responses, 3 * cases_.size());
}

}  // namespace
}  // namespace vorlane_core::test
