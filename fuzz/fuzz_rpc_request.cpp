// Request decoding over arbitrary messages, pickle and MessagePack alike. A decoded request
// prints its debug form; a reply encodes in the request's format; a MessagePack value that
// decodes and has a MessagePack form must decode again to the same value from its encoding.

#include "fuzz/fuzz_check.hpp"
#include "std/src/rpc/request.hpp"
#include "std/src/rpc/value.hpp"

using namespace vorlane_std::rpc;
using fuzz::check;
using vorlane_core::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView in(data, size);
    auto decoded = RpcRequest::decode(in);
    if (decoded) {
        check(!debug_string(decoded->first).empty());
        auto reply = encode_reply(RpcValue::str(debug_string(decoded->first)), decoded->second);
        check(reply.has_value());
        check(decoded->second == RpcFormat::Msgpack || (*reply)[0] == 0x80);
    } else {
        check(!to_string(decoded.error()).empty());
    }

    if (size > 0 && data[0] != 0x80) {
        auto value = decode_msgpack_value(in);
        check(value.has_value() || !decoded.has_value());
        if (value) {
            auto again = value->to_msgpack_bytes();
            if (again) {
                auto back = decode_msgpack_value(*again);
                check(back.has_value() && *back == *value);
            }
        }
    }
    return 0;
}
