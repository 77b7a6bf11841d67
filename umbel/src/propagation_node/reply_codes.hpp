// The one-byte reply codes a propagation node answers requests with in place of a result,
// written as a MessagePack unsigned integer (0xcc and the byte).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorlane_umbel {

enum class ReplyCode : std::uint8_t {
    NoIdentity = 0xf0,
    NoAccess = 0xf1,
    InvalidKey = 0xf3,
    InvalidData = 0xf4,
    InvalidStamp = 0xf5,
    Throttled = 0xf6,
    NotFound = 0xfd,
    Timeout = 0xfe,
};

// The code with this value; absent for any value that is not one of the eight.
constexpr std::optional<ReplyCode> reply_code_from(std::uint64_t value) {
    switch (value) {
        case 0xf0:
        case 0xf1:
        case 0xf3:
        case 0xf4:
        case 0xf5:
        case 0xf6:
        case 0xfd:
        case 0xfe:
            return static_cast<ReplyCode>(value);
        default:
            return std::nullopt;
    }
}

constexpr std::string_view debug_string(ReplyCode c) {
    switch (c) {
        case ReplyCode::NoIdentity:
            return "NoIdentity";
        case ReplyCode::NoAccess:
            return "NoAccess";
        case ReplyCode::InvalidKey:
            return "InvalidKey";
        case ReplyCode::InvalidData:
            return "InvalidData";
        case ReplyCode::InvalidStamp:
            return "InvalidStamp";
        case ReplyCode::Throttled:
            return "Throttled";
        case ReplyCode::NotFound:
            return "NotFound";
        case ReplyCode::Timeout:
            return "Timeout";
    }
    return "";
}

}  // namespace vorlane_umbel
