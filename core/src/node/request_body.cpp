/*
 * Encodes and decodes the MessagePack bodies of link requests and responses laid out in the
 * header. Writers append to the caller's buffer after reserving the exact size. Parsers advance
 * one position through the body element by element and stop at the first failure with a BodyError
 * that names that element. Both id elements go through read_id and append_id. The two refusal
 * functions map each error kind to a fixed log line.
 */
#include "core/src/node/request_body.hpp"

#include <algorithm>

#include "core/src/msgpack.hpp"

namespace vorlane_core {

namespace {

// In MessagePack, 0x93 and 0x92 are fixarrays of three and two elements, 0xC4 is bin 8 and 0xC0 is
// nil.
constexpr std::uint8_t kRequestHeader = 0x93;
constexpr std::uint8_t kResponseHeader = 0x92;
constexpr std::uint8_t kBin8 = 0xC4;
constexpr std::uint8_t kNil = 0xC0;
constexpr std::size_t kIdLength = 16;

// len stays 0 except for HashWrongLength, which carries the bin's actual size.
std::unexpected<BodyError> refuse(BodyError::Kind kind, std::size_t len = 0) {
    return std::unexpected(BodyError{kind, len});
}

// The 16-byte bin at `pos`.
std::expected<Hash16, BodyError> read_id(ByteView body, std::size_t& pos) {
    auto bin = msgpack::read_bin(body, pos);
    if (!bin) return refuse(BodyError::Kind::InvalidHash);
    // Any bin length other than 16 is refused with its size, so the copy below fills id exactly.
    if (bin->size() != kIdLength) return refuse(BodyError::Kind::HashWrongLength, bin->size());
    Hash16 id;
    std::copy(bin->begin(), bin->end(), id.begin());
    return id;
}

void append_id(Bytes& out, const Hash16& id) {
    out.push_back(kBin8);
    // The one-byte length form of bin 8: marker, 16, then the bytes, which is 18 bytes in all.
    out.push_back(static_cast<std::uint8_t>(kIdLength));
    out.insert(out.end(), id.begin(), id.end());
}

}  // namespace

void write_request_body(Bytes& out, double timestamp, const Hash16& path_hash,
                        std::optional<ByteView> data) {
    // Reserves exactly what follows: with 10 bytes of data the body grows by 28 + 10 = 38, and
    // with no data by 29, the last byte being nil.
    out.reserve(out.size() + request_body_size(data ? std::optional(data->size()) : std::nullopt));
    out.push_back(kRequestHeader);
    msgpack::write_f64(out, timestamp);
    append_id(out, path_hash);
    // The data is inserted raw, not wrapped in a bin, so it must already be one complete
    // MessagePack value.
    if (data)
        out.insert(out.end(), data->begin(), data->end());
    else
        out.push_back(kNil);
}

std::array<std::uint8_t, kResponseBodyFixed> response_body_prefix(const Hash16& request_id) {
    std::array<std::uint8_t, kResponseBodyFixed> prefix{kResponseHeader, kBin8,
                                                        static_cast<std::uint8_t>(kIdLength)};
    // The id starts after the header, the bin marker and the length byte: 3 + 16 = 19 =
    // kResponseBodyFixed.
    std::copy(request_id.begin(), request_id.end(), prefix.begin() + 3);
    return prefix;
}

void write_response_body(Bytes& out, const Hash16& request_id, ByteView data) {
    out.reserve(out.size() + kResponseBodyFixed + data.size());
    const auto prefix = response_body_prefix(request_id);
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), data.begin(), data.end());
}

std::string_view request_refusal(BodyError::Kind kind) {
    switch (kind) {
        case BodyError::Kind::InvalidHeader:
            return "Request: invalid array header";
        case BodyError::Kind::InvalidTimestamp:
            return "Request: invalid timestamp";
        case BodyError::Kind::InvalidHash:
            return "Request: invalid path_hash";
        case BodyError::Kind::HashWrongLength:
            return "Request: path_hash wrong length";
        case BodyError::Kind::InvalidData:
            return "Request: invalid data value";
    }
    // Reached only for a kind value outside the enumerators.
    return "Request: refused";
}

std::string_view response_refusal(BodyError::Kind kind) {
    switch (kind) {
        case BodyError::Kind::InvalidHeader:
            return "Response: invalid array header";
        case BodyError::Kind::InvalidTimestamp:
            // A response body has no timestamp, so this kind falls through to the generic line.
            break;
        case BodyError::Kind::InvalidHash:
            return "Response: invalid request_id";
        case BodyError::Kind::HashWrongLength:
            return "Response: request_id wrong length";
        case BodyError::Kind::InvalidData:
            return "Response: invalid response data";
    }
    return "Response: refused";
}

std::expected<RequestBody, BodyError> parse_request_body(ByteView body) {
    // Only the fixarray form: a 3-element array in a wider form is refused.
    if (body.empty() || body[0] != kRequestHeader) return refuse(BodyError::Kind::InvalidHeader);
    std::size_t pos = 1;
    RequestBody out;
    // An integer timestamp is refused: the reader takes only the two float forms.
    auto timestamp = msgpack::read_f64(body, pos);
    if (!timestamp) return refuse(BodyError::Kind::InvalidTimestamp);
    out.timestamp = *timestamp;
    auto path_hash = read_id(body, pos);
    // read_id's error is passed on unchanged, so HashWrongLength keeps its len.
    if (!path_hash) return std::unexpected(path_hash.error());
    out.path_hash = *path_hash;
    // Takes one complete value as a view into the body; anything after it is ignored.
    auto data = msgpack::read_raw_value(body, pos);
    if (!data) return refuse(BodyError::Kind::InvalidData);
    out.data = *data;
    return out;
}

std::expected<ResponseBody, BodyError> parse_response_body(ByteView body) {
    // Same header rule as requests: only the two-element fixarray form is accepted.
    if (body.empty() || body[0] != kResponseHeader) return refuse(BodyError::Kind::InvalidHeader);
    std::size_t pos = 1;
    ResponseBody out;
    auto request_id = read_id(body, pos);
    if (!request_id) return std::unexpected(request_id.error());
    out.request_id = *request_id;
    auto data = msgpack::read_raw_value(body, pos);
    if (!data) return refuse(BodyError::Kind::InvalidData);
    out.data = *data;
    return out;
}

}  // namespace vorlane_core
