/*
 * Builds and checks the bytes of a SOCKS5 CONNECT exchange without touching a stream: the request,
 * the check of the greeting's answer, and the length of a CONNECT reply, which a caller reads in
 * steps as that length becomes known.
 */
#include "std/src/interfaces/socks5.hpp"

#include <fmt/format.h>

namespace vorlane_std::interfaces {

namespace {

constexpr std::uint8_t kSocksConnect = 0x01;
constexpr std::uint8_t kSocksDomain = 0x03;

}  // namespace

using vorlane_core::Bytes;
using vorlane_core::ByteView;

std::expected<Bytes, PlatformIoError> socks5_request(std::string_view host, std::uint16_t port) {
    if (host.size() > 255)
        return std::unexpected(PlatformIoError::invalid_input("SOCKS5 host too long"));
    // The request is the version, CONNECT, a reserved zero, the domain-name type, the host's
    // length byte, the host, then the port high byte first: port 9050 ends in 0x23 0x5A.
    Bytes request{kSocksVersion, kSocksConnect, 0x00, kSocksDomain,
                  static_cast<std::uint8_t>(host.size())};
    request.insert(request.end(), host.begin(), host.end());
    request.push_back(static_cast<std::uint8_t>(port >> 8));
    request.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return request;
}

std::expected<void, PlatformIoError> socks5_check_method_reply(ByteView reply) {
    if (reply.size() != 2 || reply[0] != kSocksVersion || reply[1] != kSocksNoAuth)
        return std::unexpected(PlatformIoError::other("SOCKS5 proxy rejected no-auth"));
    return {};
}

std::expected<std::size_t, PlatformIoError> socks5_reply_length(ByteView head) {
    if (head.size() < kSocksReplyHeader)
        return std::unexpected(PlatformIoError::invalid_input("SOCKS5 reply header incomplete"));
    // The version and reserved bytes are not checked.
    if (head[1] != 0)
        return std::unexpected(
            PlatformIoError::other(fmt::format("SOCKS5 CONNECT failed (reply 0x{:02x})", head[1])));
    // The length depends on the address type: four or sixteen address bytes plus two port bytes. A
    // domain name needs its length byte first, so 0 asks the caller for one more byte.
    switch (head[3]) {
        case 0x01:
            return kSocksReplyHeader + 6;
        case 0x04:
            return kSocksReplyHeader + 18;
        case kSocksDomain:
            if (head.size() < kSocksReplyHeader + 1) return 0;
            return kSocksReplyHeader + 1 + head[kSocksReplyHeader] + 2;
        default:
            return std::unexpected(PlatformIoError::invalid_data(
                fmt::format("SOCKS5 reply has unknown ATYP 0x{:02x}", head[3])));
    }
}

}  // namespace vorlane_std::interfaces
