// The bodies of requests and responses over links, written and read.
//
//   request   0x93 | timestamp: 0xcb f64 (0xca f32 also read) | path hash: bin of 16 | data
//   response  0x92 | request id: bin of 16 | data
//
// The data element is one MessagePack value of any type, carried as its raw bytes and never
// decoded here; bytes after it are ignored. A bin may use any of its three length forms when
// read; the writers use the one-byte form. Readers give views into the body and reserve
// nothing from a length before its bytes are there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/src/bytes.hpp"

namespace vorlane_core {

// 0x93, the 9-byte timestamp and the 18-byte path hash element.
inline constexpr std::size_t kRequestBodyFixed = 28;
// 0x92 and the 18-byte request id element.
inline constexpr std::size_t kResponseBodyFixed = 19;

// The length of a request body whose data has `data_len` bytes; none is the one byte of nil.
constexpr std::size_t request_body_size(std::optional<std::size_t> data_len) {
    return kRequestBodyFixed + (data_len ? *data_len : 1);
}

// `data`, when given, is one complete MessagePack value; absent data is written as nil.
void write_request_body(Bytes& out, double timestamp, const Hash16& path_hash,
                        std::optional<ByteView> data);
// The 19 bytes a response body starts with.
std::array<std::uint8_t, kResponseBodyFixed> response_body_prefix(const Hash16& request_id);
void write_response_body(Bytes& out, const Hash16& request_id, ByteView data);

// Why a body was refused, in the order the checks run.
struct BodyError {
    enum class Kind : std::uint8_t {
        // Empty, or not the fixarray of the expected size.
        InvalidHeader,
        // Request only: not a float, or cut short.
        InvalidTimestamp,
        // The path hash or request id is not a bin, or its bytes run past the body.
        InvalidHash,
        // ... or it is a bin of another length than 16 (`len`).
        HashWrongLength,
        // The data element is missing, malformed or nested too deep.
        InvalidData,
    };
    Kind kind;
    std::size_t len = 0;
    friend bool operator==(const BodyError&, const BodyError&) = default;
};

// The log line of a refused request or response body (without its fields).
std::string_view request_refusal(BodyError::Kind kind);
std::string_view response_refusal(BodyError::Kind kind);

struct RequestBody {
    double timestamp = 0;
    Hash16 path_hash{};
    // The raw MessagePack value; nil stays the one byte 0xc0.
    ByteView data;
};

struct ResponseBody {
    Hash16 request_id{};
    // The raw MessagePack value.
    ByteView data;
};

std::expected<RequestBody, BodyError> parse_request_body(ByteView body);
std::expected<ResponseBody, BodyError> parse_response_body(ByteView body);

}  // namespace vorlane_core
