// The bytes of the SOCKS5 CONNECT hop (no authentication, the target by name), apart from
// the stream that carries them, so that the proxy's answers can be checked on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/src/bytes.hpp"
#include "std/src/platform_io_error.hpp"

namespace vorlane_std::interfaces {

inline constexpr std::uint8_t kSocksVersion = 0x05;
inline constexpr std::uint8_t kSocksNoAuth = 0x00;
inline constexpr std::size_t kSocksReplyHeader = 4;

// The CONNECT request for `host` (at most 255 bytes) and `port`, domain-name form.
std::expected<vorlane_core::Bytes, PlatformIoError> socks5_request(std::string_view host,
                                                                   std::uint16_t port);
// The proxy's answer to the greeting: it must choose "no authentication".
std::expected<void, PlatformIoError> socks5_check_method_reply(vorlane_core::ByteView reply);
// The whole length of a CONNECT reply whose first bytes are `head` (at least 4), or 0 when
// one more byte must be read to know it (a domain-name address's length byte). The version
// and reserved bytes are not checked.
std::expected<std::size_t, PlatformIoError> socks5_reply_length(vorlane_core::ByteView head);

}  // namespace vorlane_std::interfaces
